/*
 * Runs the seeder loop that keeps a node's agent installed, current and running, and on masters
 * with the nuvraagent provider also keeps the secret store server up. run() first repeats
 * initializeOnce() until configuration, store and own digest are all good, which sets config_;
 * cycle() relies on it. Each cycle then prepares the instance, tends the server, fetches the
 * manifest, compares it with the installed digests, runs the setup if they differ, starts the
 * service if needed and reports conditions. What has to survive from one cycle to the next, such
 * as the manifest, digests, done flags and server, is kept in members. Errors are gathered into
 * conditions instead of ending the cycle.
 */
#include "agent/cmd/seeder.h"

#include <cstdlib>

#include "agent/cmd/cmd.h"
#include "agent/pkg/conditions/conditions.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/system/service.h"
#include "agent/pkg/metrics/collectors.h"
#include "agent/pkg/utils/digest.h"
#include "base/random.h"
#include "base/value.h"
#include "common/pkg/object-store/multi_store.h"
#include "common/pkg/util/errors.h"

namespace nuvra::cmd {
namespace {

// The retry message in initializeOnce() spells this wait out as 10s, so the two have to change
// together.
constexpr Duration kInitRetry{10 * Duration::kSecond};
constexpr auto kDigestMaxAge = std::chrono::seconds(60);
// Inclusive upper bound of the random extra in cycle(), hence the + 1 where it is drawn.
constexpr int64_t kMaxJitterMillis = 1999;

Value mapValue(const std::map<std::string, std::string>& m) {
  Value::Map out;
  for (const auto& [k, v] : m) out[k] = Value(v);
  return Value(std::move(out));
}

// Turns success into nullopt, so that results of different steps can be joined with
// util::AppendErrors and tested alike.
std::optional<Error> errorOf(const Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

}  // namespace

// startTime_ is set through now(), which reads d_.clock, so d_ must be declared before startTime_
// in the class: members are initialised in declaration order.
Seeder::Seeder(SeederDeps deps) : d_(std::move(deps)), startTime_(now()) {}

communication::Time Seeder::now() const {
  return std::chrono::time_point_cast<communication::Time::duration>(d_.clock->Now());
}

SelfUpdateEnv Seeder::updateEnv(const config::Config& cfg) const {
  SelfUpdateEnv env;
  env.IsMaster = cfg.IsMaster();
  env.NodeGroup = cfg.NodeGroup();
  env.NodeOrdinal = cfg.NodeOrdinal();
  env.NodeIdentifier = cfg.NodeIdentifier();
  env.NuvraDir = cfg.NuvraDir();
  env.NuvraConfigDir = cfg.NuvraConfigDir();
  env.Runner = d_.runner;
  env.ServiceRunFunc = d_.serviceRunFunc;
  env.DownloadConnectTimeout = d_.downloadConnectTimeout;
  env.DownloadStallTimeout = d_.downloadStallTimeout;
  return env;
}

// One attempt at start-up; nullopt means success. Loading, probing and hashing must all succeed in
// the same attempt, and only then is config_ set. If loading fails the probe is skipped, and
// lastProbeErr_ keeps what an earlier attempt found, so that it still appears in the joined error.
std::optional<Error> Seeder::initializeOnce() {
  std::optional<Error> loadErr = errorOf(d_.config->Load());
  std::shared_ptr<config::Config> cfg = d_.config->Current();
  if (!loadErr) {
    if (cfg == nullptr) {
      loadErr = Error("the configuration was not loaded");
    } else {
      // Opened only to prove that a client can be made, and closed at once; cycle() opens a store
      // of its own each time.
      auto store = d_.store->GetObjectStore(*cfg);
      if (store) {
        (void)(*store)->Close();
        lastProbeErr_.reset();
      } else {
        lastProbeErr_ = store.error();
      }
    }
  }
  FileHashes own = currentSha256Hashes({d_.ownExecutable});
  // Read before own.err is considered, so sums must have an entry for the one path given even when
  // hashing failed.
  ownSha_ = own.sums.front();
  logger.Debugf("Binary hash calculated, file: %q, hash: %q, error: %v", d_.ownExecutable, ownSha_,
                own.err);

  std::optional<Error> joined = util::AppendErrors(loadErr, lastProbeErr_, own.err);
  if (!joined) {
    config_ = std::move(cfg);
    return std::nullopt;
  }
  // A node stuck here still reports why. The report carries only the digest and start time, since
  // there may be no usable configuration or store yet.
  conditions::UpdateNuvraSeederInstanceReady(std::nullopt, joined, *d_.conditions);
  SeederReport report;
  report.ownSha = ownSha_;
  report.start = startTime_;
  d_.reporter->ReportConditions(report);
  logger.LogErrorf(
      "Problems loading configuration and/or initializing secret store client, waiting for 10s to "
      "retry: %v",
      *joined);
  return joined;
}

// Blocks without a limit on attempts, so a node whose configuration appears late recovers without
// a restart of the seeder.
void Seeder::initialize() {
  while (initializeOnce()) d_.pacer->Sleep(kInitRetry);
  logger.Info("Seeder initialized");
}

namespace {

// The failures of one replication pass, joined.
std::optional<Error> passErrors(const object_store::ResyncStatus& status) {
  std::optional<Error> peers;
  for (const auto& e : status.PeerSyncErrors) peers = util::AppendErrors(peers, e);
  return util::AppendErrors(status.Err, status.DiscoveryStoreErrors, peers);
}

constexpr const char* kFullResyncOperation = "secret_store_full_resync";

}  // namespace

// The server's counters are running totals while the metrics take increments, so only the growth
// is added: with 3 passes seen and 5 now reported, 2 are added. The comparisons also keep the
// unsigned subtraction from wrapping.
void Seeder::countFullPasses(const AgentStoreServer::ReplicationStatus& status) {
  const uint64_t passes = status.FullResyncCounter;
  const uint64_t failed = status.FailedFullResyncCounter;
  if (passes > fullPassesSeen_) {
    metrics::RuntimeOperations()
        .WithLabelValues({kFullResyncOperation})
        .Add(static_cast<double>(passes - fullPassesSeen_));
  }
  if (failed > failedFullPassesSeen_) {
    metrics::RuntimeOperationsErrors()
        .WithLabelValues({kFullResyncOperation})
        .Add(static_cast<double>(failed - failedFullPassesSeen_));
  }
  fullPassesSeen_ = passes;
  failedFullPassesSeen_ = failed;
}

// Leaves a started server of the right type in server_, or null if none could be started. The
// order matters: both checks that drop a server come before the creation step, so a replacement is
// made in the same call.
std::optional<Error> Seeder::keepStoreServer(config::Config& cfg) {
  std::optional<Error> resultErr;
  std::optional<Error> createErr;
  std::optional<Error> replicationErr;

  // Until persistence is configured the server runs in emergency mode. cycle() sets
  // persistenceDone_ before calling here, so the change to a regular server happens in the same
  // cycle.
  const bool emergencyFits = !persistenceDone_;
  if (server_ && server_->emergency() != emergencyFits) {
    logger.Info(
        "Stopping nuvraagent secret store server to change its type from emergency to "
        "regular");
    (void)server_->Stop();
    server_.reset();
  }
  if (server_ && server_->HasCompleted()) {
    // Fetched before the server is dropped. It stays in the returned error even if a new server
    // starts below, so the failure shows in this cycle's condition.
    resultErr = server_->Result();
    logger.LogErrorf("nuvraagent secret store server stopped unexpectedly with an error: %v",
                     resultErr);
    (void)server_->Stop();
    server_.reset();
  }
  if (!server_) {
    logger.Debug("Creating nuvraagent secret store server");
    auto made = d_.store->CreateNewAgentStoreServer(!persistenceDone_, cfg);
    if (made) {
      logger.Info("Starting nuvraagent secret store server");
      if (auto s = (*made)->Start(); s) {
        // Ownership moves only after a successful start, so a non-null server_ has been started.
        server_ = std::move(*made);
        // The totals seen belong to the previous server; kept, they would hide the new server's
        // passes until it had caught up.
        fullPassesSeen_ = failedFullPassesSeen_ = 0;
      } else {
        createErr = s.error();
        // A server that did not start holds its listening socket until it
        // is stopped; the next cycle makes a new one.
        (void)(*made)->Stop();
      }
    } else {
      createErr = made.error();
    }
    if (createErr) {
      logger.LogErrorf("Error creating and starting nuvraagent secret store server: %v",
                       *createErr);
    }
  }
  if (server_) {
    if (auto status = server_->ProcessStatus()) {
      replicationErr = passErrors(status->Last);
      // A full pass that failed stays in the report until a full pass
      // succeeds: the partial passes after it cover only the keys written
      // since, and say nothing of the rest.
      if (!status->LastWasFull) {
        // Added only after a partial pass; when the last pass was the full one, its errors are
        // already in replicationErr.
        replicationErr = util::AppendErrors(replicationErr, passErrors(status->LastFull));
      }
      countFullPasses(*status);
      if (replicationErr) {
        logger.Warnf("Nuvra secret store resynchronization errors encountered: %v",
                     *replicationErr);
      }
    }
  }
  return util::AppendErrors(resultErr, createErr, replicationErr);
}

std::shared_ptr<ObjectStore> Seeder::manifestStore(ObjectStore* store) const {
  std::shared_ptr<ObjectStore> shared;
  // The deleter does nothing because the caller keeps ownership, so the returned store must not be
  // used after the caller's is gone.
  if (store != nullptr) shared = std::shared_ptr<ObjectStore>(store, [](ObjectStore*) {});
  // In emergency mode this master's server refuses to answer for anything
  // but the masters' own files, its own seeder included; the seeder reads
  // its store directly when the masters cannot answer.
  std::shared_ptr<ObjectStore> own =
      server_ && server_->emergency() ? server_->OwnStore() : nullptr;
  // With no emergency server this is simply the shared store, which may be null; the two are
  // combined only when both exist.
  if (!own) return shared;
  if (!shared) return own;
  return object_store::NewMultiStore({shared, own}, false);
}

// Does one round of work and returns how long to wait before the next. No step returns early, so
// an unreachable store, for instance, does not keep the service status from being checked and
// reported.
Duration Seeder::cycle() {
  config::Config& cfg = *config_;
  SelfUpdateEnv env = updateEnv(cfg);

  // The node's name in the cluster, when it has one yet.
  NodeNameResult node = d_.node->KubernetesNodeName(cfg);
  // An unknown name is only logged; the cycle goes on and the report carries the name as it was
  // returned.
  if (node.err || node.name.empty()) {
    logger.Warnf("Cannot find Kubernetes node name for this node, error: %v", node.err);
  }

  // Preparations of the instance, until each has once succeeded.
  std::optional<Error> persistenceErr;
  if (!persistenceDone_) {
    logger.Debug("Configuring persistence");
    persistenceErr = errorOf(d_.node->ConfigurePersistence(cfg));
    if (persistenceErr) {
      logger.LogErrorf("Cannot complete persistence configuration, due to error: %v",
                       *persistenceErr);
    } else {
      // Never cleared here, so persistence is not configured again by this process. While it is
      // unset, a master still goes on with an emergency server.
      persistenceDone_ = true;
    }
  }
  std::optional<Error> instanceErr;
  if (!instanceDone_) {
    logger.Debug("Configuring instance");
    instanceErr = errorOf(d_.node->ConfigureInstance(cfg));
    if (instanceErr) {
      logger.LogErrorf("Cannot complete instance configuration, due to error: %v", *instanceErr);
    } else {
      instanceDone_ = true;
    }
  }

  // The node identifier file.
  std::optional<Error> identifierErr = errorOf(d_.node->EnforceLocalNodeIdentifier(cfg));
  // Unlike the two preparations, the identifier is enforced every cycle, so its error can turn up
  // long after they are done.
  conditions::UpdateNuvraSeederInstanceReady(
      persistenceErr, util::AppendErrors(instanceErr, identifierErr), *d_.conditions);

  // The masters' own secret store.
  std::optional<Error> serverErr;
  if (cfg.IsMaster() && cfg.SecretProviderType() == "nuvraagent") {
    // A persistence error counts against the store condition as well as the instance condition.
    serverErr = util::AppendErrors(persistenceErr, keepStoreServer(cfg));
  }

  // The access probe; the store serves the rest of the cycle.
  std::unique_ptr<ObjectStore> store;
  std::optional<Error> accessErr;
  if (auto made = d_.store->GetObjectStore(cfg); made) {
    store = std::move(*made);
    // The key need not exist: a not-found answer shows that the store was reached, so only other
    // errors count as failed access.
    if (auto info = store->GetObjectInfo(std::string(kStoreCheckKey));
        !info && !object_store::IsNotExist(info.error())) {
      accessErr = info.error();
    }
  } else if (!object_store::IsNotExist(made.error())) {
    // A not-found error from opening is passed over too, so store can be null with accessErr
    // empty; the steps below have to cope with a null store.
    accessErr = made.error();
  }
  if (accessErr) logger.Debugf("Error accessing secret store during access check: %v", *accessErr);

  conditions::UpdateNuvraSeederSecretStoreReady(serverErr, accessErr, *d_.conditions);

  // The manifest.
  logger.Debug("Checking/loading manifest in the secret store");
  std::optional<Error> manifestErr;
  bool newManifest = false;
  // The temporary shared_ptr lives until the end of this statement, which keeps a combined store
  // alive for the whole call; its raw pointer must not be kept.
  ManifestRetrieval got =
      retrieveManifest(env, lastManifestInfo_, manifestStore(store.get()).get());
  // Only kNew replaces manifest_. After an error, or when none is found, the manifest accepted
  // earlier stays in use for the update check below.
  switch (got.outcome) {
    case ManifestRetrieval::Outcome::kError:
      manifestErr = got.err;
      logger.LogErrorf("Checking/loading manifest in the secret store error: %v", *got.err);
      break;
    case ManifestRetrieval::Outcome::kNew:
      logger.Debug("Manifest refreshed successfuly from the secret store");
      manifest_ = std::move(got.manifest);
      lastManifestInfo_ = std::move(got.info);
      newManifest = true;
      break;
    case ManifestRetrieval::Outcome::kUnchanged:
      logger.Debug("Manifest has not changed");
      break;
    case ManifestRetrieval::Outcome::kNoneFound:
      logger.Debug("Manifest is not available in the secret store");
      break;
  }

  // The installed agent's digests, at most once a minute unless asked.
  std::optional<Error> digestErr;
  const communication::Time now = this->now();
  // At exactly 60 seconds the digests are still reused, and at 61 they are recalculated. An empty
  // binary or config digest forces a new calculation in every cycle until it is filled.
  if (digestTime_ == communication::Time{} || now - digestTime_ > kDigestMaxAge ||
      agentBinarySha_.empty() || agentConfigSha_.empty() || !agentExtSha_ || newManifest) {
    logger.Debug("Recalculating sha256 hashes of the agent binary and config");
    const std::string binaryPath = env.installedBinary();
    const std::string configPath = env.installedConfig();
    std::optional<Error> fileErrs;
    utils::FileDigest binary = utils::Sha256SumFile(binaryPath);
    utils::FileDigest config = utils::Sha256SumFile(configPath);
    for (const auto& digest : {binary, config}) {
      // A missing file is not an error, since the agent may not be installed yet.
      if (digest.Err && !digest.Err->Is(ErrorKind::kNotExist)) {
        fileErrs = util::AppendErrors(fileErrs, digest.Err);
      }
    }
    if (fileErrs) {
      logger.Debugf("Recalculating sha256 hashes of the agent binary and config error: %v",
                    *fileErrs);
    }
    agentBinarySha_ = binary.Sum;
    agentConfigSha_ = config.Sum;
    const std::string extDir = env.installedExtensions();
    DirHashes ext = dirSha256Hashes(extDir);
    // Set even when hashing failed, so nullopt only means that the digests are due for
    // calculation; the log line below relies on there being a value.
    agentExtSha_ = ext.sums.value_or(std::map<std::string, std::string>{});
    digestErr = util::AppendErrors(fileErrs, ext.err);
    digestTime_ = now;
    logger.Debugf("Hashes recalculated; binary %q - %q, config %q - %q, extensions %q - %q",
                  binaryPath, agentBinarySha_, configPath, agentConfigSha_, extDir,
                  mapValue(*agentExtSha_));
  }

  // What differs from the manifest, staged.
  UpdateCheck check;
  // Runs for any manifest held, not just a new one, so an update that failed is tried again in a
  // later cycle.
  if (manifest_) {
    logger.Debug("Checking if the agent needs to be updated");
    check = checkIfNeedToRunSetupAndPrepare(env, &*manifest_, agentBinarySha_, agentConfigSha_,
                                            agentExtSha_, store.get());
    if (check.err) logger.Debugf("Checking if the agent needs to be updated error: %v", *check.err);
  }

  // The update itself.
  std::optional<Error> setupErr;
  // Setup needs the agent to run it with and at least one staged part; an empty path means that
  // part is not to be changed.
  if (!check.err && check.agent &&
      (!check.binary.empty() || !check.config.empty() || !check.extensions.empty())) {
    logger.Debug("Running downloaded agent setup");
    setupErr =
        errorOf(runAgentSetup(env, check.agent, check.binary, check.config, check.extensions));
    if (setupErr) logger.Warnf("Running downloaded agent setup error: %v", *setupErr);
    // The staged files are removed whether setup succeeded or not.
    for (const auto& [path, format] :
         {std::pair{check.binary, "Error (ignored) cleaning up update file %q: %v"},
          std::pair{check.config, "Error (ignored) cleaning up update file %q: %v"},
          std::pair{check.extensions, "Error (ignored) cleaning up update files %q: %v"}}) {
      if (path.empty()) continue;
      if (auto s = fs::Os().RemoveAll(path); !s) logger.Warnf(format, path, s.error());
    }
    // Setup may have changed the installed files even if it failed, so the digests are dropped and
    // the next cycle recalculates them. This cycle's report goes out without them.
    agentBinarySha_.clear();
    agentConfigSha_.clear();
    agentExtSha_.reset();
    digestTime_ = {};
  }

  // The agent service runs whenever a manifest is in use and nothing
  // failed.
  exe::Context serviceCtx;
  serviceCtx.WithRunFunc(d_.serviceRunFunc);
  // Any error here is taken to mean that the service is not running, and is what triggers the
  // start below.
  std::optional<Error> statusErr =
      errorOf(system::NewServiceController(serviceCtx).ServiceStatus("nuvra"));
  bool started = false;
  std::optional<Error> restartErr;
  if (statusErr && !manifestErr && !setupErr && manifest_) {
    exe::Context startCtx;
    startCtx.WithRunFunc(d_.serviceRunFunc);
    started = true;
    restartErr = errorOf(system::NewServiceController(startCtx).ServiceStart("nuvra"));
  }

  // Once a start was attempted, statusErr is left out: it was the reason for the start, and
  // restartErr tells how that went.
  conditions::UpdateNuvraSeederAgentReady(
      started, util::AppendErrors(manifestErr, digestErr, started ? std::nullopt : statusErr),
      util::AppendErrors(check.err, setupErr), restartErr, *d_.conditions);

  logger.Debug("Reporting conditions");
  // The report borrows cfg and store by pointer, so it has to be made before the store is closed.
  d_.reporter->ReportConditions(SeederReport{&cfg, store.get(), node.name, ownSha_, startTime_,
                                             agentBinarySha_, agentConfigSha_, agentExtSha_});
  if (store) (void)store->Close();

  // The period does not shrink after failures.
  Duration sleep = cfg.GetDuration("node_monitor_period");
  // The extra is only ever added, so the configured period is the minimum: 60 s with a draw of
  // 1500 gives 61.5 s. It keeps nodes from staying in step.
  sleep.ns += static_cast<int64_t>(rnd::Intn(kMaxJitterMillis + 1)) * Duration::kMillisecond;
  logger.Debugf("Sleeping for %v", sleep);
  return sleep;
}

// Does not return. initialize() must come first because cycle() dereferences config_ without a
// check.
void Seeder::run() {
  initialize();
  for (;;) d_.pacer->Sleep(cycle());
}

}  // namespace nuvra::cmd
