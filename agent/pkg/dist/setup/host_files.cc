// The files node setup installs on the host: the agent's executable, its
// service units and the host settings of the template set.

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/setup/provider.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "agent/pkg/utils/strings.h"
#include "base/fd.h"
#include "common/pkg/util/errors.h"
#include "platform/digest/digest.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/texttemplate/template.h"

namespace nuvra::setup {
namespace {

constexpr std::string_view kSetupAssets = "templates/setup";
constexpr std::string_view kLogRotation = "etc/logrotate.d/allvarlogs";

// Services that must not run beside the agent: a host firewall would cut
// the cluster network, and the kubelet and the runtime are started by the
// agent itself.
constexpr const char* kServicesToDisable[] = {"firewalld", "SuSEfirewall2", "nuvra-kubelet",
                                              "docker"};

}  // namespace

std::string systemdMemoryLimit(std::string_view quantity) {
  static const RE2 re(
      R"(([0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE]([+-]?[0-9]+))?(Ki|Mi|Gi|Ti|Pi|Ei|m|k|M|G|T|P|E)?)");
  std::string number, exponent, suffix;
  if (!RE2::FullMatch(quantity, re, &number, &exponent, &suffix)) return std::string(quantity);
  static const std::map<std::string, long double, std::less<>> scale = {
      {"", 1.0L},      {"m", 1e-3L},    {"k", 1e3L},     {"M", 1e6L},     {"G", 1e9L},
      {"T", 1e12L},    {"P", 1e15L},    {"E", 1e18L},    {"Ki", 0x1p10L}, {"Mi", 0x1p20L},
      {"Gi", 0x1p30L}, {"Ti", 0x1p40L}, {"Pi", 0x1p50L}, {"Ei", 0x1p60L}};
  long double bytes = std::strtold(number.c_str(), nullptr) * scale.at(suffix);
  if (!exponent.empty()) bytes *= std::pow(10.0L, std::strtold(exponent.c_str(), nullptr));
  bytes = std::ceil(bytes);
  if (!(bytes >= 0) || bytes > 0x1p63L) return std::string(quantity);
  return std::to_string(static_cast<uint64_t>(bytes));
}

Status LinuxPlatformProvider::copyFileFromAsset(std::string_view assetDir,
                                                std::string_view hostRoot, std::string_view relPath,
                                                fs::FileMode mode, Value::Map* data) {
  return setup::copyFileFromAsset(cfg(), assetDir, hostRoot, relPath, mode, data);
}

Status copyFileFromAsset(const config::Config& cfg, std::string_view assetDir,
                         std::string_view hostRoot, std::string_view relPath, fs::FileMode mode,
                         Value::Map* data) {
  const std::string dest = fs::Join(hostRoot, relPath);
  const std::string src = fs::Join(assetDir, relPath);
  auto bytes = cfg.Asset(src);
  if (!bytes) return std::unexpected(bytes.error());
  std::string content = std::move(*bytes);
  if (data != nullptr) {
    texttemplate::Template tmpl("asset");
    if (auto parsed = tmpl.Parse(content); !parsed) MustFail(parsed.error());
    (*data)["templateSha256"] = Value(digest::Sha256Hex(content));
    auto rendered = tmpl.Execute(Value(*data));
    if (!rendered) return std::unexpected(rendered.error());
    content = std::move(*rendered);
  }
  if (auto made = fs::Os().MkdirAll(fs::Dir(dest), 0755); !made) return made;
  // Replaced in one step: a unit or script read half-written would be worse
  // than the old one. The mode is set exactly, also on a file that existed.
  return fs::WriteFileAtomic(dest, content, withMode(mode));
}

Status LinuxPlatformProvider::installExecutable(const std::string& installDir) {
  return setup::installExecutable(host_.executable, fs::Join(installDir, "bin/nuvra"));
}

Status installExecutable(const std::string& executable, const std::string& target) {
  std::error_code ec;
  if (std::filesystem::equivalent(executable, target, ec)) return OkStatus();

  if (auto made = fs::Os().MkdirAll(fs::Dir(target), 0755); !made) return made;
  UniqueFd source(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return std::unexpected(Error::Errno(errno, "open", executable));
  // A new file renamed over the old one: the old executable may be running
  // (an agent started from it), and writing into it in place would fail or
  // corrupt that process.
  auto file = fs::AtomicFile::Create(target, withMode(0755));
  if (!file) return std::unexpected(file.error());
  std::string buf(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(source.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::Errno(errno, "read", executable));
    }
    if (n == 0) break;
    if (auto w = file->Write(std::string_view(buf.data(), static_cast<size_t>(n))); !w) return w;
  }
  return file->Commit();
}

Status LinuxPlatformProvider::SetupFiles() {
  const config::Config& c = cfg();
  const std::string installDir = c.NuvraDir();
  const std::string configDir = c.NuvraConfigDir();

  if (auto s = installExecutable(installDir); !s) return s;
  if (auto s = copyFileFromAsset(fs::Join(kSetupAssets, "opt/nuvra"), installDir,
                                 "bin/safe-format-and-mount.sh", 0755, nullptr);
      !s) {
    return s;
  }

  Value::Map cri;
  if (const system::ContainerRuntime* runtime = system::GetContainerRuntime()) {
    cri["service"] = Value(runtime->GetService());
    cri["type"] = Value(runtime->GetName());
  } else {
    cri["service"] = Value("");
    cri["type"] = Value("");
  }
  Value::Map data;
  data["config"] = Value(c.AllSettings());
  // The kubelet's memory limit is a Kubernetes quantity ("256Mi"), which
  // systemd would reject and ignore; its unit gets the bytes.
  if (Value* memory = data["config"]["nuvra"]["resources"]["kubelet"]["limits"].Find("memory");
      memory != nullptr && memory->IsString() && !memory->AsString().empty()) {
    *memory = Value(systemdMemoryLimit(memory->AsString()));
  }
  data["cri"] = Value(std::move(cri));
  data["templateSha256"] = Value("");

  // Rendered with the node's data, in this order; the host files land at
  // the same path under the host's root, the sample in the configuration
  // directory.
  const std::string root = hostPath("/");
  const std::string etcNuvra = fs::Join(kSetupAssets, "etc/nuvra");
  const struct {
    std::string_view assetDir;
    std::string_view hostRoot;
    std::string_view rel;
  } rendered[] = {
      {kSetupAssets, root, "etc/systemd/system/nuvra.service"},
      {etcNuvra, configDir, "daemon.sample.yaml"},
      {kSetupAssets, root, "etc/systemd/system/nuvra-kubelet.service"},
      {kSetupAssets, root, "etc/init/nuvra.conf"},
      {kSetupAssets, root, "etc/init/nuvra-kubelet.conf"},
      {kSetupAssets, root, "etc/systemd/system/iscsid.service.d/70-nuvra-override.conf"},
      {kSetupAssets, root, kLogRotation},
      {kSetupAssets, root, "etc/network/if-pre-up.d/nuvra"},
      {kSetupAssets, root, "etc/sysctl.d/70-nuvra-settings.conf"},
      {kSetupAssets, root, "etc/NetworkManager/conf.d/70-nuvra.conf"},
  };
  for (const auto& file : rendered) {
    // The rotation of every log file covers the docker containers' logs.
    if (file.rel == kLogRotation) {
      (void)osa_.OSRemove(hostPath("/etc/logrotate.d/docker-containers"));
    }
    if (auto s = copyFileFromAsset(file.assetDir, file.hostRoot, file.rel, 0644, &data); !s) {
      return s;
    }
  }

  const std::string sysctlFile =
      utils::QuoteArgumentForShell(hostPath("/etc/sysctl.d/70-nuvra-settings.conf"));
  for (const std::string& script :
       {std::string("sysctl --system || true"), "sysctl -p " + sysctlFile + " || true"}) {
    if (exe::Output out = ctx_.Execute(exe::Bash{.Script = script}); out.Err) {
      return std::unexpected(*out.Err);
    }
  }

  if (auto s = systemController_.DaemonReload(); !s) return s;

  std::optional<Error> errs = stopAndDisableServices(systemController_, kServicesToDisable);
  if (auto s = systemController_.ServiceEnable("nuvra"); !s) {
    errs = util::AppendErrors(errs, Error(Sprintf("Cannot enable service nuvra: '%v'", s.error())));
  }
  return util::ToStatus(errs);
}

std::optional<Error> stopAndDisableServices(const system::Controller& services,
                                            std::span<const char* const> names) {
  std::optional<Error> errs;
  for (const char* service : names) {
    auto installed = services.IsServiceInstalled(service);
    if (!installed) {
      errs = util::AppendErrors(
          errs, Error(Sprintf("could not check service for it installed: %v", installed.error())));
      continue;
    }
    if (!*installed) continue;
    if (services.ServiceStatus(service)) {
      if (auto s = services.ServiceStop(service); !s) {
        errs = util::AppendErrors(
            errs, Error(Sprintf("Cannot stop '%s' service: %v", service, s.error())));
      }
    }
    if (auto s = services.ServiceDisable(service); !s) {
      errs = util::AppendErrors(
          errs, Error(Sprintf("Cannot disable '%s' service: %v", service, s.error())));
    }
  }
  return errs;
}

}  // namespace nuvra::setup
