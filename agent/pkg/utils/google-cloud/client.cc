/*
 * Keeps one process-wide set of options behind a mutex and builds clients from a snapshot of it. A
 * build makes three metadata reads in sequence, then looks up credentials, then makes the compute
 * client, and the first failure ends it. The finished client holds its own copy of the options, so
 * a later SetOptions affects only later builds. Attaching a disk takes two phases: the request
 * yields a zone operation, which is then polled until it ends, cannot be read or runs out of time.
 */
#include "agent/pkg/utils/google-cloud/client.h"

#include <mutex>

#include "agent/pkg/log/log.h"
#include "platform/gceapi/default_credentials.h"

namespace nuvra::google_cloud {
namespace {

const log::Logger logger = log::New("gcputil");

struct OptionsSlot {
  std::mutex mu;
  Options options;  // guarded by mu
};

// The function-local static is built on first use, under the language's thread-safe
// initialisation, so a call during another file's static initialisation still finds a constructed
// mutex.
OptionsSlot& Slot() {
  static OptionsSlot slot;
  return slot;
}

}  // namespace

void SetOptions(Options options) {
  std::lock_guard lock(Slot().mu);
  Slot().options = std::move(options);
}

// Returns by value: the copy is made while the lock is still held, so a concurrent SetOptions
// cannot change it halfway.
Options GetOptions() {
  std::lock_guard lock(Slot().mu);
  return Slot().options;
}

Result<std::unique_ptr<Client>> NewClient() {
  logger.Debug("NewClient");
  // One snapshot serves the whole build, so the URLs, the clock and the environment lookup belong
  // together even if SetOptions runs meanwhile.
  const Options options = GetOptions();
  gceapi::MetadataOptions mo;
  mo.BaseURL = options.MetadataURL;
  mo.Retry.Time = options.Time;
  auto metadata = std::make_shared<gceapi::MetadataClient>(mo);

  auto project = metadata->ProjectID();
  if (!project)
    return std::unexpected(Error::Wrap(project.error(), "cannot get project-id from metadata"));
  logger.Debugf("projectID: %s", *project);
  auto name = metadata->InstanceName();
  if (!name)
    return std::unexpected(Error::Wrap(name.error(), "cannot get instance name from metadata"));
  logger.Debugf("instanceName: %s", *name);
  auto zone = metadata->Zone();
  if (!zone)
    return std::unexpected(Error::Wrap(zone.error(), "cannot get instance zone from metadata"));
  logger.Debugf("instanceZone: %s", *zone);

  gceapi::DefaultCredentialsOptions credentials;
  credentials.Getenv = options.Getenv;
  // The credential lookup gets the same metadata settings, so a changed MetadataURL covers token
  // requests too.
  credentials.Metadata = mo;
  credentials.Time = options.Time;
  // A key file that cannot be parsed fails here, while the token itself is fetched only when a
  // compute call needs it.
  auto tokens = gceapi::FindDefaultCredentials({gceapi::kCloudPlatformScope, gceapi::kComputeScope},
                                               std::move(credentials));
  if (!tokens)
    return std::unexpected(Error::Wrap(tokens.error(), "cannot create OAuth token source"));
  gceapi::ComputeOptions co;
  co.Endpoint = options.ComputeURL;
  co.Token = std::move(*tokens);
  co.Retry.Time = options.Time;
  auto compute = std::make_shared<gceapi::ComputeClient>(co);
  return std::make_unique<Client>(*project, *name, *zone, std::move(metadata), std::move(compute),
                                  options);
}

// Sends no request. Both client pointers must be non-null, because the methods dereference them
// directly.
Client::Client(std::string projectID, std::string instanceName, std::string instanceZone,
               std::shared_ptr<gceapi::MetadataClient> metadata,
               std::shared_ptr<gceapi::ComputeClient> computeService, Options options)
    : projectID_(std::move(projectID)),
      instanceName_(std::move(instanceName)),
      instanceZone_(std::move(instanceZone)),
      metadata_(std::move(metadata)),
      computeService_(std::move(computeService)),
      options_(std::move(options)) {}

Result<std::string> Client::GetInstanceInternalIP() const {
  // Asked anew on each call, unlike the name and zone, so a missing address does not stop
  // NewClient.
  auto ip = metadata_->InternalIP();
  if (!ip) {
    return std::unexpected(
        Error::Wrap(ip.error(), "cannot get instance internal IP from metadata"));
  }
  return ip;
}

Result<gceapi::Instance> Client::GetInstance() const {
  logger.Debugf("GetInstance: project=%s, zone=%s, name=%s", projectID_, instanceZone_,
                instanceName_);
  return computeService_->GetInstance(projectID_, instanceZone_, instanceName_);
}

// Searches only the instance's own project and zone.
Result<gceapi::Disk> Client::GetDisk(const std::string& diskName) const {
  logger.Debugf("GetDisk: project=%s, zone=%s, name=%s", projectID_, instanceZone_, diskName);
  return computeService_->GetDisk(projectID_, instanceZone_, diskName);
}

Status Client::AttachDisk(const gceapi::Disk& disk) const {
  logger.Debugf("AttachDisk: project=%s, zone=%s, instanceName=%s, diskName=%s", projectID_,
                instanceZone_, instanceName_, disk.Name);
  const std::string context =
      Sprintf("cannot attach disk %s to instance %s", disk.Name, instanceName_);
  gceapi::AttachedDisk attached;
  attached.DeviceName = disk.Name;
  // The request identifies the disk by its SelfLink, so pass a disk obtained from GetDisk, not one
  // with only Name filled in.
  attached.Source = disk.SelfLink;
  attached.Mode = "READ_WRITE";
  auto op = computeService_->AttachDisk(projectID_, instanceZone_, instanceName_, attached);
  if (!op) return std::unexpected(Error::Wrap(op.error(), context));
  logger.Debugf("Waiting for disk attach operation complete: %s", op->Name);
  // An accepted request only starts the attachment, so success is reported after the operation has
  // ended without errors.
  if (auto done = waitForZoneOperation(projectID_, instanceZone_, op->Name); !done) {
    return std::unexpected(Error::Wrap(done.error(), context));
  }
  return OkStatus();
}

Status Client::waitForZoneOperation(const std::string& project, const std::string& zone,
                                    const std::string& operation) const {
  const auto deadline = options_.Time.monotonicNow() + options_.PollBound.chrono();
  for (;;) {
    logger.Debugf("WaitForZoneOperation: project=%s, zone=%s, operation=%s", project, zone,
                  operation);
    // The read comes before any sleep, so an operation that is already finished costs no wait.
    auto op = computeService_->GetZoneOperation(project, zone, operation);
    if (!op) {
      return std::unexpected(
          Error::Wrap(op.error(), Sprintf("cannot get operation: %s", operation)));
    }
    logger.Debugf("Operation: id=%v, type=%v, status=%v, progress=%v", op->ID, op->OperationType,
                  op->Status, op->Progress);
    if (op->Status == "DONE") {
      // "DONE" means finished, not successful.
      if (!op->Errors.empty()) {
        return std::unexpected(gceapi::ApiError(op->HTTPErrorStatusCode, op->Errors[0].Message));
      }
      return OkStatus();
    }
    // Gives up when the next sleep would pass the deadline. With 10 s and 30 min, the read at 1790
    // s still sleeps, since 1800 is not beyond 1800; the one at 1800 s fails.
    if (options_.Time.monotonicNow() + options_.PollInterval.chrono() > deadline) {
      return std::unexpected(Errorf("operation %s did not finish within %v (last status %s)",
                                    operation, options_.PollBound, op->Status));
    }
    options_.Time.sleep(options_.PollInterval);
  }
}

}  // namespace nuvra::google_cloud
