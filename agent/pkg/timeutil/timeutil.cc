/*
 * Chooses NTP servers from the host's cloud, the distribution name and the configured list, and
 * writes them into the configuration of chrony or timesyncd. Both setup functions start with
 * determineNTPServers(), which sorts the candidates into an optimal and a fallback list, and then
 * rank configured names above them. The chrony path streams a new file, server block first and
 * kept old lines after it; the timesyncd path loads the text, sets two keys and writes it back.
 * Either way the old file must exist and be readable.
 */
#include "agent/pkg/timeutil/timeutil.h"

#include <re2/re2.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/aws/aws.h"
#include "agent/pkg/utils/azure/azure.h"
#include "agent/pkg/utils/google-cloud/google_cloud.h"
#include "base/format.h"
#include "base/unicode.h"
#include "platform/fs/atomic_write.h"
#include "platform/ini/ini.h"

namespace nuvra::timeutil {
namespace {

const log::Logger logger = log::New("timeutil");

std::string join(const std::vector<std::string>& list) {
  std::string out;
  // The separator depends on the text so far, not on the position, so leading empty names add
  // nothing: {"", "a"} gives "a".
  for (const std::string& s : list) out += (out.empty() ? "" : " ") + s;
  return out;
}

// A name with white space or a control character would let a configured
// entry add words or whole lines, and so directives, to the file.
bool acceptable(const std::string& name) {
  size_t pos = 0;
  // DecodeRune() moves pos past the rune it returns, which is what ends this loop. An empty name
  // passes, so addServers() tests for that itself.
  while (pos < name.size()) {
    const char32_t r = DecodeRune(name, pos);
    // The range U+0080 to U+009F holds the control characters past ASCII; the no-break space,
    // U+00A0, lies just outside it and is caught by IsSpace().
    if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0) || IsSpace(r)) {
      logger.Warnf("NTP server name %q holds white space or a control character; it is skipped",
                   name);
      return false;
    }
  }
  return true;
}

std::vector<std::string> acceptableOnly(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (acceptable(n)) out.push_back(n);
  }
  return out;
}

struct FileClose {
  void operator()(FILE* f) const { ::fclose(f); }
};

// One line for each acceptable, non-empty name.
Status addServers(fs::AtomicFile& file, const std::vector<std::string>& servers, bool prefer) {
  if (servers.empty()) {
    logger.Debug("chrony::addServers() called with empty NTPServers");
    return OkStatus();
  }
  for (const std::string& name : servers) {
    if (name.empty() || !acceptable(name)) continue;
    if (auto s = file.Write("server " + name + " iburst" + (prefer ? " prefer" : "") + "\n"); !s) {
      logger.Errorf("Cannot add server '%s' to chronyd config: %s", name, s.error());
      return s;
    }
  }
  return OkStatus();
}

// The lines of the old file that are neither server lines nor the markers
// of an earlier block (nor the blank line after its end), in their order.
Status addRestChronyConf(fs::AtomicFile& file, const std::string& oldPath) {
  std::unique_ptr<FILE, FileClose> in(::fopen(oldPath.c_str(), "re"));
  if (!in) {
    const Error err = Error::Errno(errno, "open", oldPath);
    logger.Errorf("Cannot open file %s: %s", oldPath, err);
    return std::unexpected(err);
  }
  // The pattern wants a plain space after the word, so a "server" followed by a tab does not match
  // and that line is kept. The markers serve as patterns too: once their text changes, the marker
  // lines of earlier blocks are no longer recognised.
  static const RE2 server("^[[:space:]]*server ");
  static const RE2 start(kChronyStartMarker);
  static const RE2 end(kChronyEndMarker);
  // Lines of any length are copied whole.
  char* buf = nullptr;
  // getline() allocates buf and grows it when needed, so the single free() after the loop covers
  // each way out of it.
  size_t cap = 0;
  auto next = [&]() -> std::optional<std::string> {
    const ssize_t n = ::getline(&buf, &cap, in.get());
    if (n < 0) return std::nullopt;
    std::string line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  };
  Status result = OkStatus();
  for (auto line = next(); line; line = next()) {
    // A blank line after the end marker goes with it; any other line falls through to the tests
    // below. If the blank stayed, each run would leave one more, as makeChronyConf() writes one
    // after its block.
    if (RE2::PartialMatch(*line, end)) {
      line = next();
      if (!line) break;
      if (line->empty()) continue;
    }
    if (RE2::PartialMatch(*line, server) || RE2::PartialMatch(*line, start)) continue;
    if (auto s = file.Write(*line + "\n"); !s) {
      logger.Errorf("Cannot write to new chronyd config: %s", s.error());
      result = s;
      break;
    }
  }
  // getline() returns -1 both at the end of the file and on an error; ferror() tells them apart.
  // errno is saved here because the calls below may change it.
  const bool readFailed = ::ferror(in.get()) != 0;
  const int readErrno = errno;
  ::free(buf);
  if (readFailed && result) {
    const Error err = Error::Errno(readErrno, "read", oldPath);
    logger.Errorf("Cannot read file %s: %s", oldPath, err);
    result = std::unexpected(err);
  }
  // release() keeps the deleter from closing the stream a second time. A close error is returned
  // only if nothing failed earlier.
  if (::fclose(in.release()) != 0) {
    const Error err = Error::Errno(errno, "close", oldPath);
    logger.Errorf("Cannot close file %s: %s", oldPath, err);
    if (result) result = std::unexpected(err);
  }
  return result;
}

// The new file replaces the old in one rename, with the old file's mode
// and owner; a failure on the way leaves the old file and removes the new.
Status makeChronyConf(const std::string& path, const std::vector<std::string>& prefer,
                      const std::vector<std::string>& normal) {
  fs::AtomicWriteOptions options;
  options.perm = 0644;
  options.keepExisting = true;
  // The new text goes to a temporary file, so addRestChronyConf() can still read the old one at
  // path until Commit().
  auto file = fs::AtomicFile::Create(path, options);
  if (!file) {
    return std::unexpected(
        logger.Errorf("Cannot create temp file for chronyd config: '%s'", file.error()));
  }
  if (auto s = file->Write(std::string(kChronyStartMarker) + "\n"); !s) {
    return std::unexpected(
        logger.Errorf("Cannot write to temp file for chronyd config: %s", s.error()));
  }
  if (auto s = addServers(*file, prefer, true); !s) return s;
  if (auto s = addServers(*file, normal, false); !s) return s;
  if (auto s = file->Write(std::string(kChronyEndMarker) + "\n\n"); !s) {
    return std::unexpected(
        logger.Errorf("Cannot write to temp file for chronyd config: %s", s.error()));
  }
  if (auto s = addRestChronyConf(*file, path); !s) return s;
  if (auto s = file->Commit(); !s) {
    return std::unexpected(logger.Errorf("Cannot move new chrony config '%s' to '%s': %s",
                                         file->TempPath(), path, s.error()));
  }
  return OkStatus();
}

}  // namespace

std::vector<std::string> poolServers(const std::string& distro) {
  std::string zone;
  if (distro.starts_with("Debian")) {
    zone = "debian.";
  } else if (distro.starts_with("Ubuntu")) {
    zone = "ubuntu.";
  } else if (distro.starts_with("RedHat") || distro.starts_with("Red Hat")) {
    zone = "rhel.";
  } else if (distro.starts_with("CentOS")) {
    zone = "centos.";
  } else if (distro.starts_with("Fedora")) {
    zone = "fedora.";
  } else if (distro.starts_with("SLES") || distro.starts_with("openSUSE")) {
    zone = "opensuse.";
  }
  std::vector<std::string> out;
  // The zone brings its own dot, so both forms come out right: "0.debian.pool.ntp.org" with a
  // zone, "0.pool.ntp.org" without one. An unknown distribution gets the plain pool.
  for (int i = 0; i < 4; ++i) out.push_back(Sprintf("%d.%spool.ntp.org", i, zone));
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> determineNTPServers(
    const std::string& distro, const Host& host) {
  auto ask = [](const std::function<bool()>& f, const std::function<bool()>& real) {
    return f ? f() : real();
  };
  std::vector<std::string> optimal, fallback;
  // The checks stop at the first yes, so later ones are not run. Azure ends up with the same lists
  // as no cloud at all, but its branch spares the host the Google check.
  if (ask(host.isAWSCloud, [] { return aws::IsAWSCloud(); })) {
    optimal = {kAWSTimeServer};
    fallback = poolServers(distro);
  } else if (ask(host.isAzureCloud, [] { return azure::IsAzureCloud(); })) {
    optimal = poolServers(distro);
  } else if (ask(host.isGoogleCloud, [] { return google_cloud::IsGoogleCloud(); })) {
    optimal = {kGoogleTimeServer};
    fallback = poolServers(distro);
  } else {
    optimal = poolServers(distro);
  }
  logger.Debugf("determineNTPServers(): optimal NTP servers: %v; fallback: %v", optimal, fallback);
  return {optimal, fallback};
}

Status SetupChrony(const std::string& distro, const std::vector<std::string>& servers,
                   const Host& host) {
  auto [optimal, fallback] = determineNTPServers(distro, host);
  const std::vector<std::string>& prefer = servers.empty() ? optimal : servers;
  const std::vector<std::string>& normal = servers.empty() ? fallback : optimal;
  logger.Infof("Next NTP servers will be used: prefer: %v; normal: %v", prefer, normal);
  return makeChronyConf(host.chronyConf, prefer, normal);
}

Status SetupTimesyncd(const std::string& distro, const std::vector<std::string>& servers,
                      const Host& host) {
  auto [optimal, fallback] = determineNTPServers(distro, host);
  const std::vector<std::string> main = acceptableOnly(servers.empty() ? optimal : servers);
  // Without a fallback list, as on Azure or with no known cloud, the optimal servers fill both
  // keys. With configured servers on AWS, NTP holds those names and FallbackNTP the pool.
  const std::vector<std::string>& back = fallback.empty() ? optimal : fallback;
  logger.Infof("Next NTP servers will be used: main: %v; fallback: %v", main, back);
  const std::string& path = host.timesyncdConf;
  std::unique_ptr<FILE, FileClose> in(::fopen(path.c_str(), "re"));
  std::string text;
  if (in) {
    char buf[4096];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, in.get())) > 0) text.append(buf, n);
  }
  // The null test comes first because ferror() needs an open stream. fread() returns 0 at the end
  // and on an error alike, so this also keeps a partly read file from being written back.
  if (!in || ::ferror(in.get())) {
    const Error err = Error::Errno(errno, in ? "read" : "open", path);
    return std::unexpected(logger.Errorf("Cannot load '%s': %s ", path, err));
  }
  in.reset();
  ini::File file = ini::File::Parse(text);
  file.Set("Time", "NTP", join(main));
  file.Set("Time", "FallbackNTP", join(back));
  fs::AtomicWriteOptions options;
  options.perm = 0644;
  options.keepExisting = true;
  return fs::WriteFileAtomic(path, file.String(), options);
}

}  // namespace nuvra::timeutil
