#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "platform/http/client.h"
#include "platform/http/retry.h"
#include "platform/oauth2/token.h"

namespace nuvra::gceapi {

// The Compute Engine API, version 1.
inline constexpr const char* kComputeURL = "https://compute.googleapis.com/compute/v1/";

// A disk as an instance lists it, and as an attach request names it.
struct AttachedDisk {
  std::string DeviceName;
  std::string Source;  // the disk's self link
  std::string Mode;    // "READ_WRITE", "READ_ONLY"
  bool Boot = false;
};

struct Instance {
  std::string Name;
  std::string SelfLink;
  std::string Zone;
  std::string Status;
  std::map<std::string, std::string> Labels;
  std::vector<AttachedDisk> Disks;
};

struct Disk {
  std::string Name;
  std::string SelfLink;
  std::string Zone;
  std::string Status;
  std::vector<std::string> Users;  // self links of the instances using it
};

struct OperationError {
  std::string Code;
  std::string Location;
  std::string Message;
};

// A zone operation.
struct Operation {
  std::string ID;  // a decimal number as text
  std::string Name;
  std::string OperationType;
  std::string Status;  // "PENDING", "RUNNING", "DONE"
  int Progress = 0;
  std::string TargetLink;
  int HTTPErrorStatusCode = 0;
  std::string HTTPErrorMessage;
  std::vector<OperationError> Errors;
};

// The error of a failed call, in the form the platform's own clients print
// it: "googleapi: Error <code>: <message>" and ", <reason>" when the answer
// named one. 404 has the kind kNotExist.
Error ApiError(int code, std::string_view message, std::string_view reason = {});
// The ApiError of a failed answer: its JSON error document's message and
// first reason, else the status.
Error ApiErrorFromAnswer(const http::Response& response);

struct ComputeOptions {
  std::string Endpoint = kComputeURL;
  std::shared_ptr<oauth2::TokenSource> Token;
  std::shared_ptr<http::Client> Client;  // null: a client of its own
  // Throttled (429) and failed (5xx) calls are tried again; a POST only
  // after 429.
  http::RetryOptions Retry;
};

// Compute Engine calls with bearer tokens of the token source. Project,
// zone and resource names are each escaped as one path segment. Safe for
// concurrent use.
class ComputeClient {
 public:
  explicit ComputeClient(ComputeOptions options);

  [[nodiscard]] Result<Instance> GetInstance(std::string_view project, std::string_view zone,
                                             std::string_view name) const;
  [[nodiscard]] Result<Disk> GetDisk(std::string_view project, std::string_view zone,
                                     std::string_view name) const;
  // instances.attachDisk with exactly the fields set in disk (device name,
  // source, mode); the operation it started.
  [[nodiscard]] Result<Operation> AttachDisk(std::string_view project, std::string_view zone,
                                             std::string_view instance,
                                             const AttachedDisk& disk) const;
  [[nodiscard]] Result<Operation> GetZoneOperation(std::string_view project, std::string_view zone,
                                                   std::string_view operation) const;

 private:
  [[nodiscard]] Result<std::string> send(std::string_view method, const std::string& path,
                                         const std::string& body) const;
  static std::string zonePath(std::string_view project, std::string_view zone);

  ComputeOptions options_;
};

}  // namespace nuvra::gceapi
