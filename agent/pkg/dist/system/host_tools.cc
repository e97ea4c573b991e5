#include "agent/pkg/dist/system/host_tools.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/files.h"
#include "agent/pkg/utils/mount.h"
#include "agent/pkg/utils/strings.h"
#include "base/format.h"
#include "common/pkg/util/errors.h"
#include "ormel/ormel.h"
#include "platform/fs/atomic_write.h"

namespace nuvra::system {
namespace {

const log::Logger logger = log::New("system");

// "<stderr>: <runner error>", the form every failure of this file takes.
Error withStderr(const exe::Output& out) { return Error::Wrap(*out.Err, out.Stderr); }

// "tmpfs <dir> tmpfs defaults" matches dir only in its escaped form.
std::string escapeFstab(std::string_view dir) {
  std::string out;
  for (char c : dir) {
    if (c == ' ') {
      out += "\\040";
    } else if (c == '\t') {
      out += "\\011";
    } else {
      out += c;
    }
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The fields of an fstab line split at blanks and tabs.
std::vector<std::string_view> fstabFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() &&
           (isBlank(line[i]) || line[i] == '\r' || line[i] == '\v' || line[i] == '\f'))
      ++i;
    const size_t start = i;
    while (i < line.size() && !isBlank(line[i]) && line[i] != '\r' && line[i] != '\v' &&
           line[i] != '\f')
      ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Whether line (without its line feed) is a tmpfs entry for the escaped dir.
bool isEntry(std::string_view line, std::string_view escaped) {
  size_t i = 0;
  while (i < line.size() &&
         (isBlank(line[i]) || line[i] == '\r' || line[i] == '\v' || line[i] == '\f'))
    ++i;
  line.remove_prefix(i);
  if (!line.starts_with("tmpfs")) return false;
  line.remove_prefix(5);
  if (line.empty() || !isBlank(line[0])) return false;
  while (!line.empty() && isBlank(line[0])) line.remove_prefix(1);
  if (!line.starts_with(escaped)) return false;
  line.remove_prefix(escaped.size());
  return line.empty() || isBlank(line[0]);
}

// Whether an entry is the one earlier versions wrote, "tmpfs <dir> tmpfs
// defaults" (with or without zero dump and pass fields), which mounts the
// directory open to everyone (1777).
bool isPlainDefaultsEntry(std::string_view line) {
  const std::vector<std::string_view> f = fstabFields(line);
  if (f.size() != 4 && f.size() != 6) return false;
  if (f[2] != "tmpfs" || f[3] != "defaults") return false;
  return f.size() == 4 || (f[4] == "0" && f[5] == "0");
}

// The content of fstab; none when the file does not exist.
Result<std::optional<std::string>> readFstab(const std::string& fstab) {
  auto read = utils::Safe(nullptr).IoutilReadFile(fstab);
  if (read) return std::optional<std::string>(std::move(*read));
  if (read.error().Is(ErrorKind::kNotExist)) return std::optional<std::string>();
  return std::unexpected(read.error());
}

// Every boot mounts what fstab says: a write that is cut short must not
// leave a part of it, and an unchanged table is not rewritten at all.
Status writeFstab(const std::string& fstab, const std::optional<std::string>& old,
                  const std::string& content) {
  if (old && *old == content) return OkStatus();
  fs::AtomicWriteOptions options;
  options.perm = 0644;
  options.keepExisting = true;
  Status s = fs::WriteFileAtomic(fstab, content, options);
  // A table that is itself a mount point (bound into a container) cannot
  // be replaced by a rename; it can only be rewritten in place.
  if (!s && s.error().errnum() == EBUSY) return utils::WriteFile(fstab, content, 0644);
  return s;
}

bool which(const exe::Context& ctx, const char* program) {
  return !ctx.Execute(exe::Bash{.Script = Sprintf("which %s", program)}).Err;
}

}  // namespace

bool isKernelModuleName(std::string_view name) {
  static const RE2 pattern("[A-Za-z0-9][A-Za-z0-9_-]{0,63}");
  return RE2::FullMatch(name, pattern);
}

Status modprobe(const exe::Context& ctx, const std::string& name) {
  // The list may come from the seeder's manifest: a name is one argument of
  // modprobe, never shell text nor an option.
  if (!isKernelModuleName(name)) {
    return std::unexpected(Errorf(
        "invalid kernel module name %q: letters, digits, \"_\" and \"-\" only, beginning with "
        "a letter or digit, at most 64",
        name));
  }
  exe::Output out = ctx.Execute(exe::Cmd{.Args = {"modprobe", name}});
  if (out.Err) return std::unexpected(withStderr(out));
  return {};
}

std::optional<Error> modprobeList(const exe::Context& ctx, const std::vector<std::string>& names,
                                  std::optional<Error> errs) {
  for (const std::string& name : names) {
    if (auto s = modprobe(ctx, name); !s) {
      errs = errs ? Error::Wrap(*errs, s.error().text() + "\n") : s.error();
    }
  }
  return errs;
}

Status LoadKernelModules(const exe::Context& ctx, const ormel::Ormel& cfg) {
  std::optional<Error> errs = modprobeList(ctx, {"br_netfilter", "overlay"}, std::nullopt);
  exe::Output out = ctx.Execute(exe::Bash{.Script = "sysctl net.bridge.bridge-nf-call-iptables=1"});
  if (out.Err) {
    errs = errs ? Error::Wrap(*errs, out.Stderr + "\n") : withStderr(out);
  }
  logger.Info("Loading optional kernel modules");
  if (auto opt =
          modprobeList(ctx, {"ip_vs", "ip_vs_rr", "ip_vs_wrr", "ip_vs_sh", "rbd"}, std::nullopt)) {
    logger.Warnf("Cannot load optional kernel modules: %v", *opt);
    logger.Warn("Setup will continue");
  }
  std::vector<std::string> custom = cfg.GetStringSlice("nuvra^setup^kernel_modules");
  if (!custom.empty()) {
    logger.Info("Loading custom kernel modules");
    errs = modprobeList(ctx, custom, errs);
  }
  if (errs) return std::unexpected(*errs);
  return {};
}

std::string switchTmpfsFstabEntry(std::string_view content, std::string_view dir, bool add) {
  if (dir.empty()) return std::string(content);
  const std::string escaped = escapeFstab(dir);
  if (add) {
    const std::string entry = "tmpfs " + escaped + " tmpfs " + kTmpfsOptions;
    size_t start = 0;
    while (start <= content.size()) {
      size_t end = content.find('\n', start);
      if (end == std::string_view::npos) end = content.size();
      const std::string_view line = content.substr(start, end - start);
      if (isEntry(line, escaped)) {
        // An entry of the operator's own stays as it is (the mount gives
        // the mode anyway); the plain one of earlier versions is replaced.
        if (!isPlainDefaultsEntry(line)) return std::string(content);
        return std::string(content.substr(0, start)) + entry + std::string(content.substr(end));
      }
      start = end + 1;
    }
    std::string_view kept = content;
    while (kept.ends_with('\n')) kept.remove_suffix(1);
    return std::string(kept) + "\n" + entry + "\n";
  }
  // Removing takes the entry with the white space before it, so the line
  // feed ending the previous line goes and the one ending the entry stays.
  std::string out;
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (isEntry(line, escaped)) {
      while (!out.empty() && (isBlank(out.back()) || out.back() == '\n' || out.back() == '\r' ||
                              out.back() == '\v' || out.back() == '\f'))
        out.pop_back();
    } else {
      out.append(line);
    }
    if (!last) out += '\n';
    start = end + 1;
  }
  return out;
}

Status EnsureDirTmpfs(const exe::Context& ctx, const std::string& dir, const std::string& fstab) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  const stdfs::file_status st = stdfs::status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(Error::Errno(ec.value(), "stat", dir));
  }
  if (stdfs::exists(st) && !stdfs::is_directory(st)) {
    stdfs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(Error::Errno(ec.value(), "remove", dir));
    }
  }
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error::Errno(ec.value(), "mkdir", dir));

  auto old = readFstab(fstab);
  if (!old) return std::unexpected(old.error());
  if (auto s = writeFstab(fstab, *old, switchTmpfsFstabEntry(old->value_or(""), dir, true)); !s) {
    return s;
  }
  const std::string quoted = utils::QuoteArgumentForShell(dir);
  if (ctx.Execute(exe::Bash{.Script = Sprintf("findmnt --list --noheadings -o SOURCE,TARGET %s "
                                              "| grep '^tmpfs' &> /dev/null",
                                              quoted)})
          .Err) {
    // The mode comes with the mount: a tmpfs starts open to everyone
    // (1777), and the secrets must never be, not even for a moment. The
    // option given here wins over whatever the table's line says.
    exe::Output out = ctx.Execute(exe::Cmd{.Args = {"mount", "-o", kTmpfsModeOption, dir}});
    if (out.Err) return std::unexpected(*out.Err);
  }
  // A tmpfs mounted earlier from an older table line (at boot, say) is put
  // right here; the mount's own root keeps what chmod sets.
  if (::chmod(dir.c_str(), kTmpfsMode) != 0) {
    return std::unexpected(Error::Errno(errno, "chmod", dir));
  }
  return {};
}

Status RemoveDirTmpfs(const exe::Context& ctx, const std::string& dir, const std::string& fstab) {
  const Status unmounted = utils::RecursiveUnmount(ctx, dir);
  auto old = readFstab(fstab);
  if (!old) return util::ToStatus(util::AppendErrors(unmounted, old.error()));
  if (!*old) return unmounted;
  return util::ToStatus(util::AppendErrors(
      unmounted, writeFstab(fstab, *old, switchTmpfsFstabEntry(**old, dir, false))));
}

bool CheckSocatInstalled(const exe::Context& ctx) { return which(ctx, "socat"); }
bool CheckGlusterInstalled(const exe::Context& ctx) { return which(ctx, "mount.glusterfs"); }
bool CheckNFSInstalled(const exe::Context& ctx) { return which(ctx, "mount.nfs"); }
bool CheckISCSIInstalled(const exe::Context& ctx) { return which(ctx, "iscsiadm"); }
bool CheckCephInstalled(const exe::Context& ctx) { return which(ctx, "rbd"); }
bool CheckGitInstalled(const exe::Context& ctx) { return which(ctx, "git"); }

}  // namespace nuvra::system
