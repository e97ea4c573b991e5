#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// Compute Engine for tests, on 127.0.0.1: the metadata server of one
// instance (with the access tokens of its service account) and the compute
// calls (instances, disks, attachDisk, zone operations), each on a listener
// of its own and in the documented JSON forms. The compute calls accept
// only the tokens the metadata server handed out. An attach starts a zone
// operation that is read as running a number of times before it is done,
// with or without errors.
namespace nuvra::fake_gce {

struct AttachedDisk {
  std::string DeviceName{};
  std::string Disk{};  // the disk's name
  std::string Mode = "READ_WRITE";
  bool Boot = false;
};

struct Instance {
  std::string Project = "nuvra-project";
  std::string NumericProject = "123456789012";
  std::string Zone = "europe-west1-b";
  std::string Name = "web-1";
  std::string InternalIP = "10.132.0.5";
  std::map<std::string, std::string> Labels{};
  std::vector<AttachedDisk> Disks{};
};

struct Disk {
  std::string Name{};
  // Instances that use the disk, by name; an instance's own disks list it
  // as a user on their own.
  std::vector<std::string> Users{};
};

struct OperationError {
  std::string Code{};
  std::string Message{};
};

// One request as the fake saw it.
struct Call {
  std::string Service{};  // "metadata", "compute"
  std::string Method{};
  std::string Path{};
  std::string Target{};  // the request target as sent, query included
  std::multimap<std::string, std::string> Query{};
  std::map<std::string, std::string> Headers{};  // names in lower case
  std::string Body{};
};

class FakeGCE {
 public:
  FakeGCE();
  ~FakeGCE();
  FakeGCE(const FakeGCE&) = delete;
  FakeGCE& operator=(const FakeGCE&) = delete;

  // "http://127.0.0.1:<port>/", the metadata server's root.
  std::string RootURL() const;
  // "<root>computeMetadata/v1/"
  std::string MetadataURL() const;
  // "http://127.0.0.1:<port>/compute/v1/"
  std::string ComputeURL() const;
  // "http://127.0.0.1:<port>/token": Google's token endpoint for a key
  // file's grants; a refresh-token grant with kRefreshToken gets a token
  // the compute calls accept.
  std::string TokenURL() const;
  static constexpr const char* kRefreshToken = "1//fake-refresh-token";

  // The instance the metadata server describes.
  void SetInstance(Instance instance);
  Instance GetInstance() const;
  void AddDisk(const Disk& disk);
  std::optional<Disk> GetDisk(const std::string& name) const;
  // Replaces a metadata value (path below computeMetadata/v1/); none
  // removes it, so that the server answers 404.
  void SetMetadataValue(const std::string& path, std::optional<std::string> value);

  // Attach operations are read as running reads times, then are done; a
  // done operation carries errors and httpStatus when errors are given.
  void SetOperations(int reads, std::vector<OperationError> errors = {}, int httpStatus = 400);
  // Operation reads fail with status from now on (0: they answer again).
  void FailOperationReads(int status);
  // The next count compute calls of method on paths ending in suffix fail
  // with status, reason and message.
  void FailNext(const std::string& method, const std::string& suffix, int count, int status,
                const std::string& reason, const std::string& message);

  std::vector<Call> Calls() const;
  // Calls of a service whose path contains part, with method (empty: any).
  int Count(const std::string& service, const std::string& method, const std::string& part) const;
  void ClearCalls();
  std::vector<std::string> IssuedTokens() const;

 private:
  struct Listener {
    std::unique_ptr<httplib::Server> server;
    std::future<bool> serving;
    int port = 0;
  };
  void start(Listener& l);
  void record(const std::string& service, const httplib::Request& req);
  void serveMetadata(const httplib::Request& req, httplib::Response& res);
  void serveCompute(const httplib::Request& req, httplib::Response& res);
  void serveToken(const httplib::Request& req, httplib::Response& res);
  std::string selfLink(const std::string& kind, const std::string& name) const;

  Listener metadata_, compute_;

  struct Failure {
    int count = 0;
    int status = 0;
    std::string reason, message;
  };
  struct PendingOperation {
    std::string id, name, target;
    int reads = 0;
    std::vector<OperationError> errors;
    int httpStatus = 0;
  };

  mutable std::mutex mu_;
  // Everything below is guarded by mu_.
  Instance instance_;
  std::map<std::string, Disk> disks_;
  std::map<std::string, std::optional<std::string>> overrides_;
  int operationReads_ = 1;
  std::vector<OperationError> operationErrors_;
  int operationStatus_ = 400;
  int failOperationReads_ = 0;
  std::map<std::string, Failure> failures_;
  std::map<std::string, PendingOperation> operations_;
  std::vector<std::string> tokens_;
  int nextID_ = 1;
  std::vector<Call> calls_;
};

}  // namespace nuvra::fake_gce
