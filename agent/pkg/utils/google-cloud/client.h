#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "base/timing.h"
#include "platform/gceapi/compute.h"
#include "platform/gceapi/metadata.h"

namespace nuvra::google_cloud {

// Where the clients send their requests (Google's own services unless a
// caller, such as a test, points them elsewhere) and how they wait.
struct Options {
  std::string MetadataURL = gceapi::kMetadataURL;
  std::string ComputeURL = gceapi::kComputeURL;
  // Zone operations are read this often; one that has not finished within
  // PollBound fails the step instead of holding it for ever.
  Duration PollInterval{10 * Duration::kSecond};
  Duration PollBound{30 * Duration::kMinute};
  Timing Time;
  // The environment the platform's application default credentials are
  // looked for in (GOOGLE_APPLICATION_CREDENTIALS, HOME); null: the
  // process's own.
  std::function<std::optional<std::string>(const std::string& name)> Getenv;
};

// The options NewClient uses from now on.
void SetOptions(Options options);
Options GetOptions();

// The instance the node runs on, as the metadata server names it, and the
// Compute Engine calls on it. The project, name and zone are read once.
class Client {
 public:
  Client(std::string projectID, std::string instanceName, std::string instanceZone,
         std::shared_ptr<gceapi::MetadataClient> metadata,
         std::shared_ptr<gceapi::ComputeClient> computeService, Options options);

  const std::string& GetInstanceName() const { return instanceName_; }
  const std::string& projectID() const { return projectID_; }
  const std::string& instanceZone() const { return instanceZone_; }

  [[nodiscard]] Result<std::string> GetInstanceInternalIP() const;
  [[nodiscard]] Result<gceapi::Instance> GetInstance() const;
  [[nodiscard]] Result<gceapi::Disk> GetDisk(const std::string& diskName) const;
  // Attaches the disk read-write under its own name as device name and
  // waits for the zone operation to finish.
  [[nodiscard]] Status AttachDisk(const gceapi::Disk& disk) const;
  // Reads the operation every PollInterval until it is "DONE"; a done
  // operation with errors fails with the first one.
  [[nodiscard]] Status waitForZoneOperation(const std::string& project, const std::string& zone,
                                            const std::string& operation) const;

 private:
  std::string projectID_;
  std::string instanceName_;
  std::string instanceZone_;
  std::shared_ptr<gceapi::MetadataClient> metadata_;
  std::shared_ptr<gceapi::ComputeClient> computeService_;
  Options options_;
};

// Asks the metadata server for the project, the instance name and its
// zone, and makes the Compute Engine client with tokens of the platform's
// application default credentials (a key file, else the instance's
// service account), the same chain the Cloud Storage store uses.
[[nodiscard]] Result<std::unique_ptr<Client>> NewClient();

}  // namespace nuvra::google_cloud
