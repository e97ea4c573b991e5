/*
 * Brings a node's cluster secrets and runtime settings in line with an object store and restarts
 * the services that use them when something changed. One call repairs an interrupted save, opens
 * the store, computes the wanted files and settings for the node's role, and compares their
 * checksums with the recorded ones and with the files on disk. It then saves the files, merges the
 * settings into the current config, restarts, and records the new checksums last. That order
 * matters: a call that fails part way leaves outdated checksums outdated, so the next call tries
 * again.
 */
#include "agent/pkg/dist/secrets/secrets.h"

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cri/cri.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/secret-provider/object_store_factory.h"
#include "agent/pkg/dist/secrets/log.h"
#include "agent/pkg/dist/secrets/worker.h"
#include "agent/pkg/metrics/collectors.h"
#include "agent/pkg/utils/files.h"
#include "base/clock.h"
#include "base/format.h"
#include "common/pkg/object-store/object_store.h"
#include "common/pkg/util/errors.h"
#include "platform/digest/digest.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/fs/replace_files.h"
#include "platform/yaml/yaml.h"

namespace nuvra::secrets {
namespace {

// Counts a call that got a store and observes its duration from then on;
// an error recorded before the end counts as the call's failure.
class CallMetrics {
 public:
  CallMetrics() : start_(SystemClock().MonotonicNow()) {
    metrics::RuntimeOperations().WithLabelValues({kCheckSecretsOperation}).Inc();
  }
  ~CallMetrics() {
    if (failed_) metrics::RuntimeOperationsErrors().WithLabelValues({kCheckSecretsOperation}).Inc();
    const auto elapsed = SystemClock().MonotonicNow() - start_;
    // Nanoseconds are divided as a double, so fractions of a microsecond survive: 1,500 ns is
    // observed as 1.5.
    const double micros =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
        1000.0;
    metrics::RuntimeOperationsLatencyMicroseconds()
        .WithLabelValues({kCheckSecretsOperation})
        .Observe(micros);
  }
  // A copy would observe the latency a second time, and could count the failure twice, when its
  // own destructor ran.
  CallMetrics(const CallMetrics&) = delete;
  CallMetrics& operator=(const CallMetrics&) = delete;

  // Hands the status back unchanged so that it can wrap a return value; the destructor, which runs
  // after that value is built, then reads the flag. The last recorded status decides.
  Status record(Status s) {
    failed_ = !s.has_value();
    return s;
  }

 private:
  Clock::MonotonicTime start_;
  bool failed_ = false;
};

// The store is closed after the metrics are recorded, whichever way the
// call ends; a failure to close is only logged.
class ClosingStore {
 public:
  // Takes ownership, and needs a non-null store because the destructor calls Close through the
  // pointer without a check.
  explicit ClosingStore(std::unique_ptr<object_store::ObjectStore> store)
      : store_(std::move(store)) {}
  ~ClosingStore() {
    if (auto s = store_->Close(); !s) {
      Logger().Warnf("Error closing ObjectStore after checking secrets: %v", s.error());
    }
  }
  ClosingStore(const ClosingStore&) = delete;
  ClosingStore& operator=(const ClosingStore&) = delete;
  object_store::ObjectStore& operator*() const { return *store_; }

 private:
  std::unique_ptr<object_store::ObjectStore> store_;
};

// A missing or unreadable checksum file reads as no checksum.
std::string readChecksum(const std::string& path) {
  // The text is returned untrimmed, so even a trailing newline would make it differ from a
  // computed sum.
  Result<std::string> text = fs::Os().ReadFile(path);
  return text ? *text : std::string();
}

// Hashes the YAML text of the map, not the map itself. The result is 64 hex characters even for an
// empty map, so it never equals the empty string that readChecksum gives for a missing file, and a
// first run counts as a change.
std::string mastersChecksum(const Value::Map& runtimeConfig) {
  return digest::Sha256Hex(yaml::Write(Value(runtimeConfig)));
}

// Creates the parent directory first because the file may be the first thing written there. The
// sum is stored exactly as given, which is what lets the next call compare it as plain text.
Status writeChecksum(fs::Fs& files, const std::string& path, const std::string& sum) {
  if (auto s = files.MkdirAll(fs::Dir(path), 0755); !s) return s;
  fs::AtomicWriteOptions options;
  options.perm = 0600;
  return fs::WriteFileAtomic(path, sum, options);
}

}  // namespace

Controller::~Controller() = default;

// The file system pointer is borrowed and must outlive the controller; null selects the real one.
// Component factories left empty by the caller get defaults, while those supplied are kept.
Controller::Controller(exe::Context ctx, Components components, MasterEnv master, fs::Fs* files)
    : ctx_(std::move(ctx)),
      components_(std::move(components)),
      master_(std::move(master)),
      files_(files != nullptr ? files : &fs::Os()) {
  if (!components_.Runtime) {
    components_.Runtime = [] { return cri::NewContainerRuntimeController(exe::Context()); };
  }
  if (!components_.Kubelet) {
    // The context is captured by copy, so the factory does not depend on the controller's own
    // member. It runs once per restart, not at construction.
    components_.Kubelet = [ctx = ctx_] {
      return std::make_unique<kubelet::Controller>(kubelet::NewKubeletController(ctx));
    };
  }
}

// Stops the kubelet before touching the container runtime and brings it back last. Failures to
// stop do not fail the call; failures to restart are gathered, and the method carries on to the
// end before reporting them.
Status Controller::restartComponents(const config::Config& cfg) const {
  std::unique_ptr<kubelet::Controller> kubelet = components_.Kubelet();
  Logger().Info("Stopping kubelet");
  (void)kubelet->StopKubelet();

  std::optional<Error> failed;
  // Other nodes keep their container runtime running and have only the kubelet restarted.
  if (cfg.IsMaster()) {
    std::unique_ptr<cri::Controller> runtime = components_.Runtime();
    Logger().Info("Stopping docker");
    if (auto s = runtime->Stop(); !s) {
      Logger().LogErrorf("Error while stopping docker: %v", s.error());
    }
    Logger().Info("Restarting docker");
    if (cri::RestartResult r = runtime->Restart(); r.Err) {
      Logger().LogErrorf("Error while restarting docker: %v", *r.Err);
      failed = util::AppendErrors(failed, *r.Err);
    }
  }

  Logger().Info("Restarting kubelet");
  // Attempted even after a failed runtime restart, since the kubelet was told to stop above and
  // would otherwise stay down. If both restarts fail, the returned error carries both texts.
  if (auto s = kubelet->RestartKubelet(); !s) {
    Logger().LogErrorf("Error while restarting kubelet: %v", s.error());
    failed = util::AppendErrors(failed, s.error());
  }

  if (failed) {
    return std::unexpected(
        Error("Error while restarting docker and kubelet after secrets update: " + failed->text()));
  }
  return {};
}

Status Controller::UpdateAndRestartAllOnChange(const std::string& nodeName,
                                               const std::string& binarySha,
                                               const std::string& /*configSha*/, Time startTime) {
  // The shared pointer is held for the whole call so that the reference taken from it stays valid.
  std::shared_ptr<config::Config> current = config::Current();
  config::Config& cfg = *current;

  const std::string safeDir = cfg.SafeConfigDir();
  const std::string currentDir = fs::Join(safeDir, kCurrentDir);
  // What the node holds must be whole before anything compares it, also
  // when the store cannot be reached.
  if (auto s = fs::FinishReplaceFiles(*files_, currentDir); !s) {
    Logger().LogErrorf("Error finishing an interrupted save of cluster secrets into %v: %v",
                       currentDir, s.error());
    return s;
  }

  auto made = secret_provider::GetObjectStore(ctx_, cfg);
  if (!made) {
    return std::unexpected(
        Error::Wrap(made.error(), "Error initializing ObjectStore when checking secrets"));
  }
  // Destroyed in reverse order: the metrics are recorded, then the store
  // closed.
  ClosingStore store(std::move(*made));
  CallMetrics metrics;

  auto secrets = calculateSecrets(cfg, *store, nodeName, binarySha, startTime);
  if (!secrets) {
    Logger().LogErrorf("Error calculating secrets: %v", secrets.error());
    return metrics.record(std::unexpected(secrets.error()));
  }

  const std::string checksumPath = fs::Join(safeDir, kCurrentChecksumFile);
  const std::string mastersChecksumPath = fs::Join(safeDir, kCurrentMastersChecksumFile);

  const std::string oldChecksum = readChecksum(checksumPath);
  const std::string oldMastersChecksum = readChecksum(mastersChecksumPath);
  const std::string newChecksum = digest::DoubleSha256SumMapStr(secrets->Files);
  const std::string newMastersChecksum = mastersChecksum(secrets->Runtime);

  // On a first run the directory does not exist yet, and it has to be there before it is read
  // below.
  if (auto s = files_->MkdirAll(currentDir, 0700); !s) {
    Logger().LogErrorf("Error creating directory %v for cluster secrets: %v", currentDir,
                       s.error());
    return metrics.record(s);
  }
  auto onDisk = utils::ReadDirToMap(currentDir);
  if (!onDisk) {
    Logger().LogErrorf("Error reading current cluster secret files from %v: %v", currentDir,
                       onDisk.error());
    return metrics.record(std::unexpected(onDisk.error()));
  }
  const std::string onDiskChecksum = digest::DoubleSha256SumMapStr(*onDisk);

  Logger().Debugf("Secret checksums, old    : %q", oldChecksum);
  Logger().Debugf("Secret checksums, on-disk: %q", onDiskChecksum);
  Logger().Debugf("Secret checksums, new    : %q", newChecksum);
  Logger().Debugf("Master checksums, old: %q", oldMastersChecksum);
  Logger().Debugf("Master checksums, new: %q", newMastersChecksum);
  Logger().Debug("Comparing secret package");

  // Two comparisons catch different cases. With recorded A, new A and disk B, a file was altered
  // locally and is put back. With recorded A, disk B and new B, an earlier call saved the files
  // but ended before recording the sum, so the restart is still owed.
  const bool filesChanged = onDiskChecksum != newChecksum || oldChecksum != newChecksum;
  if (!secrets->Files.empty() && filesChanged) {
    Logger().Info("Saving the cluster secrets");
    std::map<std::string, fs::SetFile> set;
    for (const auto& [name, content] : secrets->Files) set[name] = {content, 0600};
    // The directory stays the one the control plane's pods mount.
    if (auto s =
            fs::ReplaceFiles(*files_, currentDir, set, {.RemoveOthers = true, .DirMode = 0700});
        !s) {
      Logger().LogErrorf("Error saving cluster secrets into %v: %v", currentDir, s.error());
      return metrics.record(s);
    }
  }

  // Merged whenever there are settings, even if their checksum is unchanged, and before the
  // restart so that restartComponents works from the merged config.
  if (!secrets->Runtime.empty()) {
    const Value runtimeConfig(secrets->Runtime);
    Logger().Debugf("Merging runtime config: %v", runtimeConfig);
    cfg.SetMerge("", runtimeConfig);
  }

  // Changed settings alone are enough for a restart, even when no file differs. A failure returns
  // before the checksums are written, so a sum that was out of date stays so and triggers another
  // attempt.
  if (filesChanged || oldMastersChecksum != newMastersChecksum) {
    if (auto s = restartComponents(cfg); !s) {
      Logger().LogErrorf("Error restating docker and/or kubelet: %v", s.error());
      return metrics.record(s);
    }
  }

  for (const auto& [path, sum, old] :
       {std::tuple{checksumPath, newChecksum, oldChecksum},
        std::tuple{mastersChecksumPath, newMastersChecksum, oldMastersChecksum}}) {
    // Rewritten only on change, and in one step, so that a crash never
    // leaves an empty checksum that makes the next start apply and restart
    // for nothing.
    if (sum == old) continue;
    if (auto s = writeChecksum(*files_, path, sum); !s) {
      Logger().LogErrorf("Error writing %v: %v", path, s.error());
      return metrics.record(s);
    }
  }
  return metrics.record({});
}

// Picks the inputs by role. A worker only downloads, from the node prefix; a master also reads the
// master, legacy master and client prefixes and gets callbacks for uploading. The legacy prefix
// has no upload callback, so it is a source only.
Result<SecretsResult> Controller::calculateSecrets(config::Config& cfg,
                                                   object_store::ObjectStore& store,
                                                   const std::string& nodeName,
                                                   const std::string& binarySha,
                                                   Time startTime) const {
  if (!cfg.IsMaster()) {
    return workerProcess(cfg, DownloadFrom(store, std::string(kNodePrefix)), master_.registry);
  }
  // The last entry reads the directory that UpdateAndRestartAllOnChange saves into. Its path is
  // fixed here, but the files are read only when the callback runs.
  const MasterDownloads downloads{
      .Master = DownloadFrom(store, std::string(kMasterPrefix)),
      .LegacyMaster = DownloadFrom(store, std::string(kLegacyMasterPrefix)),
      .Node = DownloadFrom(store, std::string(kNodePrefix)),
      .Client = DownloadFrom(store, std::string(kClientPrefix)),
      .Held = [dir =
                   fs::Join(cfg.SafeConfigDir(), kCurrentDir)] { return utils::ReadDirToMap(dir); },
  };
  const MasterUploads uploads{
      .Master = UploadTo(store, std::string(kMasterPrefix)),
      .Node = UploadTo(store, std::string(kNodePrefix)),
      .Client = UploadTo(store, std::string(kClientPrefix)),
  };
  return masterProcess(cfg, nodeName, binarySha, startTime, downloads, uploads, master_);
}

std::unique_ptr<Controller> NewSecretsController(const exe::Context& ctx, Components components,
                                                 MasterEnv master) {
  return std::make_unique<Controller>(ctx, std::move(components), std::move(master));
}

}  // namespace nuvra::secrets
