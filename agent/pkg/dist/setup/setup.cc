/*
 * Turns a host into a node that can run the agent. MustSetup goes through one fixed sequence:
 * checks, packages, network, container runtime, agent files, images and configuration, with the
 * other methods serving single steps of it. It sets platformProvider_ before the runtime
 * installations use it, and records the chosen runtime through ForceContainerRuntime, from where
 * the later steps read it. A step that fails fatally ends the process. The hash file is removed
 * near the start and written near the end, so a run that stops in between leaves none behind.
 */
#include "agent/pkg/dist/setup/setup.h"

#include <re2/re2.h>

#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cri/cri.h"
#include "agent/pkg/dist/setup/bootstrap.h"
#include "agent/pkg/dist/setup/options.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "agent/pkg/dist/system/host_tools.h"
#include "agent/pkg/dist/system/service.h"
#include "agent/pkg/utils/strings.h"
#include "agent/pkg/version/version.h"
#include "base/unicode.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"

namespace nuvra::setup {
namespace {

// Turns a Status into the optional form that handleErrorf takes, where empty means success.
std::optional<Error> errorOf(const Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

// A stop of the whole run: the ERROR line, then the process ends with err.
template <class... A>
void fatal(const std::optional<Error>& err, std::string_view format, const A&... args) {
  (void)handleErrorf(true, err, format, args...);
}

// Built anew for each use on exe::NewContext(), not on the controller's ctx_, so these service
// calls do not go through the runner that the caller supplied.
system::Controller serviceController() { return system::NewServiceController(exe::NewContext()); }

// A command of the user's configuration: an argument vector, its streams
// on setup's own, as long as a package run may take.
Status runUserCommand(const exe::Context& ctx, const std::vector<std::string>& command) {
  exe::Output out =
      ctx.ExecuteWithTimeout(exe::Cmd{.Args = command, .CopyStreams = true}, kPackageTimeout);
  if (out.Err) return std::unexpected(*out.Err);
  return OkStatus();
}

// One runtime's editions: the installation each configured name stands
// for, "custom" being the user's own command.
struct EditionLoop {
  std::string_view runtime;  // "docker" or "containerd", as the texts name it
  std::string orderKey;
  std::string customKey;
  // The installations refer to the controller's provider, so they may run only while that provider
  // exists.
  std::map<std::string, std::pair<std::string_view, std::function<Status()>>, std::less<>>
      editions;  // name -> (text, installation)
};

// The comma-separated pieces of text, each without surrounding blanks.
std::vector<std::string> splitTrimmed(std::string_view text) {
  // Gives at least one piece, even for empty text, so callers may use front(). For "a, b" the
  // first comma is at 1, giving "a"; the next search finds none, substr stops at the end of the
  // text, and " b" is trimmed to "b". A trailing comma adds an empty piece.
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    out.emplace_back(TrimSpace(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Tries the configured editions from left to right and stops at the first that installs. With
// "existing, ce", CE is tried only after the existing runtime failed. A list without a usable name
// ends in the same error as one whose editions all failed.
Status runEditionLoop(const exe::Context& ctx, const config::Config& cfg, const EditionLoop& loop) {
  for (const std::string& name : splitTrimmed(cfg.GetString(loop.orderKey))) {
    if (name.empty()) continue;
    Status installed;
    std::string_view text;
    // Tested before the map is searched, so an entry named "custom" in editions would never be
    // reached.
    if (name == "custom") {
      text = "custom";
      Logger().Infof("Installing %s - custom", loop.runtime);
      const std::vector<std::string> command = cfg.GetStringSlice(loop.customKey);
      // An empty command counts as a failed edition instead of being run, so the loop moves on to
      // the next name.
      if (command.empty()) {
        Logger().LogErrorf(
            "Installing %s - custom: no custom %s installation command in the configuration",
            loop.runtime, loop.runtime);
        installed = std::unexpected(
            Error(Sprintf("no custom %s installation command in the configuration", loop.runtime)));
      } else {
        installed = runUserCommand(ctx, command);
      }
    } else if (auto it = loop.editions.find(name); it != loop.editions.end()) {
      text = it->second.first;
      Logger().Infof("Installing %s - %s", loop.runtime, text);
      installed = it->second.second();
    } else {
      Logger().Warnf("Unknown %s edition: %q", loop.runtime, name);
      // Has to bypass the success check below, since no installation ran for this name.
      continue;
    }
    if (installed) return OkStatus();
    // The cause is kept in this log line alone; the error returned after the last edition does not
    // repeat it.
    Logger().Infof("Installing %s - %s - failed: %v", loop.runtime, text, installed.error());
  }
  const std::string msg = Sprintf("Installing %s: no edition could be installed", loop.runtime);
  Logger().LogError(msg);
  return std::unexpected(Error(msg));
}

}  // namespace

// The setting decides when it is "skip" or "upgrade". Any other value, an empty one included,
// leaves it to the mode: packages are upgraded for a machine image and not on an ordinary node.
bool Controller::needPackageUpgrade() const {
  const std::string upgrade = currentConfig().GetString("nuvra^setup^packages^upgrade");
  if (upgrade == "skip") return false;
  if (upgrade == "upgrade") return true;
  return SetupOptions().PrepareImage;
}

bool Controller::needPackageInstall() const {
  return !currentConfig().GetBool("nuvra^setup^packages^skip_install");
}

// Needs platformProvider_, which MustSetup sets before it comes here.
Status Controller::installDocker() {
  PlatformProvider& p = *platformProvider_;
  return runEditionLoop(
      ctx_, currentConfig(),
      EditionLoop{
          .runtime = "docker",
          .orderKey = "nuvra^setup^docker^edition_fallback_order",
          .customKey = "nuvra^setup^docker^custom^cmd",
          .editions = {{"existing", {"existing", [&] { return p.InstallDockerExisting(); }}},
                       {"os", {"OS default", [&] { return p.InstallDockerOS(); }}},
                       {"ce", {"CE", [&] { return p.InstallDockerCE(); }}},
                       {"ee", {"EE", [&] { return p.InstallDockerEE(); }}}}});
}

// Works like installDocker but has no "ee" edition, so that name in the containerd order is warned
// about and skipped.
Status Controller::installContainerd() {
  PlatformProvider& p = *platformProvider_;
  return runEditionLoop(
      ctx_, currentConfig(),
      EditionLoop{
          .runtime = "containerd",
          .orderKey = "nuvra^setup^containerd^edition_fallback_order",
          .customKey = "nuvra^setup^containerd^custom^cmd",
          .editions = {{"existing", {"existing", [&] { return p.InstallContainerdExisting(); }}},
                       {"os", {"OS default", [&] { return p.InstallContainerdOS(); }}},
                       {"ce", {"CE", [&] { return p.InstallContainerdCE(); }}}}});
}

// Only a failure to find out whether the service is installed is returned. A missing service, one
// that is not running and a failed restart all count as success.
Status Controller::restartNetworkManager() {
  const system::Controller services = serviceController();
  auto installed = services.IsServiceInstalled("NetworkManager");
  if (!installed) {
    return std::unexpected(
        Error::Wrap(installed.error(), "unable to get information about NetworkManager"));
  }
  if (!*installed) {
    Logger().Debug("NetworkManager is not installed");
    return OkStatus();
  }
  // An error from the status query is taken as "not running", and the service is then left stopped
  // rather than started.
  if (auto running = services.ServiceStatus("NetworkManager"); !running) {
    Logger().Infof("NetworkManager is not running err: %v", running.error());
    return OkStatus();
  }
  if (auto s = services.ServiceRestart("NetworkManager"); !s) {
    Logger().Warnf("unable to restart NetworkManager err: %v", s.error());
  }
  return OkStatus();
}

// Pulls the images one after the other. With strict the first image that fails all its attempts
// ends the run of pulls with its error; without it the failure is logged, the next image follows
// and the result is still success.
Status Controller::pullKubernetesImages(bool strict) {
  const config::Config& cfg = currentConfig();
  const utils::RegexpSlice excludes =
      utils::ToRegexpSlice(cfg.GetStringSlice("nuvra^setup^docker_images^exclude_regexp"));
  if (excludes.err) Logger().Warnf("Pull image exclude regexp parsing error(s): %v", *excludes.err);

  std::vector<std::string> images;
  for (const auto& [name, image] : cfg.GetStringMapString("nuvra^docker_image")) {
    bool excluded = false;
    // The pattern may match anywhere in the image name, so "pause" would also exclude
    // "registry/pause:3". Anchors are needed to match a whole name.
    for (const auto& re : excludes.patterns) excluded = excluded || RE2::PartialMatch(image, *re);
    if (!excluded) images.push_back(image);
  }
  // These are added after the filtering, so the exclude patterns do not apply to them.
  for (const std::string& image : cfg.GetStringSlice("nuvra^setup^docker_images^additional")) {
    images.push_back(image);
  }

  // The images must land where the kubelet's runtime looks for them: on a
  // containerd node that is containerd's Kubernetes namespace, which the
  // docker client cannot reach.
  const system::ContainerRuntime* runtime = system::GetContainerRuntime();
  // Without a selected runtime this is false and the docker client is used.
  const bool containerd = runtime != nullptr && !runtime->IsDocker();
  for (const std::string& image : images) {
    if (image.empty()) continue;
    Logger().Infof("Pulling image %s", image);
    constexpr int kAttempts = 3;
    // The loop has no condition of its own: it is left on success or after the third attempt.
    // Attempts 1 and 2 log a retry and start again without a pause; attempt 3 logs the error.
    for (int attempt = 1;; ++attempt) {
      exe::Output out =
          containerd ? ctx_.ExecuteWithTimeout(
                           exe::CtrPull{.Image = image, .Namespace = "k8s.io", .CopyStreams = true},
                           kPackageTimeout)
                     : ctx_.ExecuteWithTimeout(
                           exe::Cmd{.Args = {"docker", "pull", image}, .CopyStreams = true},
                           kPackageTimeout);
      if (!out.Err) break;
      if (attempt < kAttempts) {
        Logger().Infof("Pulling image %s failed, will re-try", image);
        continue;
      }
      Logger().LogErrorf("Pulling image %s failed", image);
      if (strict) return std::unexpected(*out.Err);
      break;
    }
  }
  return OkStatus();
}

// Needs the configuration to be loaded already. The order of the steps matters, as later ones rely
// on what earlier ones installed or selected. The function returns only when no fatal step failed.
// digestOf gets the path of the configuration file the agent will use and supplies the text of the
// hash file.
void Controller::MustSetup(const DigestFunc& digestOf) {
  const Options& options = SetupOptions();
  const bool prepareImage = options.PrepareImage;

  if (auto s = validateAndProcessFlags(); !s) {
    fatal(s.error(), "Error validating command flags: %v", s.error());
  }
  Logger().Infof("Nuvra %v", version::Get().Version);

  auto provider = GetPlatformProvider(ctx_, host_);
  // The format is empty because the process ends with the provider's own error, which already
  // names the unsupported platform.
  if (!provider) fatal(provider.error(), "");
  platformProvider_ = std::move(*provider);
  PlatformProvider& p = *platformProvider_;
  Logger().Infof("Platform identified as %v", p.GetPlatform().String());
  // Comes before the removal of the hash file and the service and package changes below, so a run
  // without root rights ends ahead of them.
  p.AssertRootUser();

  const config::Config& cfg = currentConfig();
  const std::string hashFile = fs::Join(cfg.VarLibDir(), kStageHashFile);
  const utils::OSAbstraction files = utils::Safe(&host_.files);
  // A missing file is normal on a first setup. Any other failure is fatal, because an old hash
  // left in place would still vouch for a complete setup if this run stopped halfway.
  if (auto s = files.OSRemove(hashFile); !s && !s.error().Is(ErrorKind::kNotExist)) {
    fatal(s.error(), "Cannot remove hash file %q", hashFile);
  }

  if (const auto before = cfg.GetStringSlice("nuvra^setup^cmd^before"); !before.empty()) {
    Logger().Info("Running nuvra.setup.cmd.before command");
    // A failing user command is fatal only while a machine image is prepared; on an ordinary node
    // it is logged and setup goes on.
    if (auto s = runUserCommand(ctx_, before); !s) {
      (void)handleErrorf(prepareImage, s.error(),
                         "Error running nuvra.setup.cmd.before command: %v", s.error());
    }
  }

  p.GetPlatform().AssertPlatformSupported(cfg, options.SkipPlatformSupportCheck);

  Logger().Info("Stopping services");
  // The results are dropped, so a service that cannot be stopped, for example because it does not
  // exist yet, does not end setup.
  for (const char* service : {"nuvra", "nuvra-kubelet", "docker"}) {
    (void)serviceController().ServiceStop(service);
  }

  if (!options.SkipSwapDisable) {
    Logger().Info("Disabling swap");
    if (auto s = p.DisableSwap(); !s)
      fatal(s.error(), "Kubelet needs disabled swap: %v", s.error());
  }

  const bool upgrade = needPackageUpgrade();
  const bool install = needPackageInstall();
  // Both later steps rely on this update, so it runs when either is wanted. With upgrade set to
  // "skip" and skip_install true, all three package steps are left out.
  if (upgrade || install) {
    Logger().Info("Updating packages");
    if (auto s = p.UpdatePackages(); !s) fatal(s.error(), "Error updating packages: %v", s.error());
  }
  if (upgrade) {
    Logger().Info("Upgrading packages");
    if (auto s = p.UpgradePackages(); !s) {
      fatal(s.error(), "Error upgrading packages: %v", s.error());
    }
  }
  if (install) {
    Logger().Info("Installing packages");
    // A configured command replaces the standard package set; the two are not combined.
    if (const auto command = cfg.GetStringSlice("nuvra^setup^packages^cmd"); !command.empty()) {
      Logger().Info("Running nuvra.setup.packages.cmd command");
      if (auto s = runUserCommand(ctx_, command); !s) {
        (void)handleErrorf(prepareImage, s.error(),
                           "Error running nuvra.setup.packages.cmd command: %v", s.error());
      }
    } else {
      Logger().Info("Installing standard Nuvra packages");
      // prepareImage serves as the strict flag, so outside image preparation a failed required
      // group is only logged inside. An error that still comes back ends setup in both modes.
      if (auto s = p.InstallPackages(prepareImage); !s) {
        fatal(s.error(), "Error installing standard Nuvra packages: %v", s.error());
      }
    }
  }

  if (auto s = p.SetupNetwork(); !s) fatal(s.error(), "Error configuring network: %v", s.error());
  p.SetupTimeSync(cfg.GetStringSlice("ntp_servers"));

  Logger().Info("Loading kernel modules");
  if (auto s = system::LoadKernelModules(ctx_, cfg); !s) {
    fatal(s.error(), "Error loading modules: %v", s.error());
  }

  Logger().Info("Installing container runtime");
  // An empty setting yields one empty piece, so front() is valid and the run ends up in the
  // invalid branch below.
  const std::string runtime =
      splitTrimmed(cfg.GetString("nuvra^setup^runtime_fallback_order")).front();
  std::optional<Error> runtimeErr;
  if (runtime == "docker") {
    runtimeErr = errorOf(installDocker());
    // The selection is what the restart, the image pull and the runtime lookup below go by, so it
    // is made only once the installation succeeded.
    if (!runtimeErr) system::ForceContainerRuntime(&system::DockerRuntime());
  } else if (runtime == "containerd") {
    runtimeErr = errorOf(installContainerd());
    if (!runtimeErr) system::ForceContainerRuntime(&system::ContainerdRuntime());
  } else {
    runtimeErr = Error("Invalid runtime specified");
    // Clears the selection, so that the check below stops the run.
    system::ForceContainerRuntime(nullptr);
  }
  if (system::GetContainerRuntime() == nullptr) {
    // fatal does nothing when it gets no error, and its message reads the error's value, so one
    // has to be present here.
    if (!runtimeErr) runtimeErr = Error("no container runtime is selected");
    fatal(runtimeErr, "Error installing container runtime: %v", *runtimeErr);
  }

  Logger().Info("Updating binary and configuration files");
  if (auto s = p.SetupFiles(); !s) {
    fatal(s.error(), "Error updating binary and configuration files: %v", s.error());
  }
  // The message leaves out the cause, but the process still ends with the error itself.
  if (auto s = restartNetworkManager(); !s) fatal(s.error(), "Unable to restart NetworkManager");

  // Stopping and starting makes the runtime run with the files just written. Both results are
  // dropped; the health check that follows decides whether the runtime works.
  const std::string& runtimeService = system::GetContainerRuntime()->GetService();
  (void)serviceController().ServiceStop(runtimeService);
  (void)serviceController().ServiceStart(runtimeService);

  Logger().Info("Testing container runtime");
  if (auto s = cri::NewContainerRuntimeController()->HealthCheck(); !s) {
    fatal(s.error(), "Docker does not seem to be working: %v", s.error());
  }

  const std::string pull = cfg.GetString("nuvra^setup^docker_images^pull");
  // "pull" pulls in both modes and "skip" in neither; any other value pulls only while an image is
  // prepared.
  if (pull == "pull" || (pull != "skip" && prepareImage)) {
    if (auto s = pullKubernetesImages(prepareImage); !s) {
      fatal(s.error(), "Error while pulling docker images: %v", s.error());
    }
  }

  const std::string safeDir = cfg.SafeConfigDir();
  // A tmpfs is held in memory, so what is placed in this directory does not survive a reboot.
  if (auto s = system::EnsureDirTmpfs(ctx_, safeDir); !s) {
    fatal(s.error(), "Error while mounting tmpfs as Nuvra safe_config_dir %q: %v", safeDir,
          s.error());
  }

  // The agent's unit starts it with the bootstrap file when there is one.
  std::string configFile = cfg.ConfigFileUsed();
  if (options.Bootstrap == "bare") {
    if (auto s = prepareBootstrapBaremetalConfig(); !s) {
      fatal(s.error(), "Error while preparing bootstrap Nuvra configuration: %v", s.error());
    }
    // The digest below must cover the bootstrap file, since that is the one the agent will be
    // started with.
    configFile = bootstrapConfigPath(cfg);
  }

  // Runs before the digest is taken, so a change this command makes to the configuration file is
  // covered by it.
  if (const auto after = cfg.GetStringSlice("nuvra^setup^cmd^after"); !after.empty()) {
    Logger().Info("Running nuvra.setup.cmd.after command");
    if (auto s = runUserCommand(ctx_, after); !s) {
      (void)handleErrorf(prepareImage, s.error(), "Error running nuvra.setup.cmd.after command: %v",
                         s.error());
    }
  }

  // Placed after the user's command, so the clean-up also comes after whatever that command left
  // on the host.
  if (prepareImage) {
    if (auto s = p.PrepareImage(); !s)
      fatal(s.error(), "Error while preparing image: %v", s.error());
  }

  // Written last and in one step: the agent takes this file as the proof
  // that every step above succeeded for this executable and configuration.
  // Taken only now, so that it covers the configuration file as written.
  const std::string hash = digestOf(configFile);
  // saved keeps the first error: the file is written only when its directory exists or could be
  // created.
  std::optional<Error> saved = errorOf(fs::Os().MkdirAll(fs::Dir(hashFile), 0755));
  if (!saved) saved = errorOf(fs::WriteFileAtomic(hashFile, hash, withMode(0640)));
  if (saved) fatal(saved, "Error saving setup hash file %q: %v", hashFile, *saved);

  // Must stay behind the writing of the hash file, which the agent looks for as proof of a
  // finished setup.
  if (options.StartNuvra) {
    if (auto s = serviceController().ServiceStart("nuvra"); !s) {
      fatal(s.error(), "Error starting nuvra service: %v", s.error());
    }
  }
}

}  // namespace nuvra::setup
