#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// Azure for tests, on 127.0.0.1: the instance metadata service of one VM,
// Azure AD's client-credentials token endpoint, and the compute part of
// Resource Manager (disks, virtual machines, scale sets and their VMs),
// each on a listener of its own and in the services' documented JSON
// forms. Resource Manager accepts only the bearer tokens the token
// endpoint handed out. Like the real service, a PUT of a VM replaces its
// data-disk list: a disk left out of the list is detached. Updates can be
// made long-running (followed through Azure-AsyncOperation or Location),
// and calls can be throttled or failed.
namespace nuvra::fake_azure {

struct Disk {
  std::string Name{};
  std::string Sku = "Premium_LRS";
  int SizeGB = 16;
};

struct DataDisk {
  int Lun = 0;
  std::string Disk{};  // the managed disk's name
  std::string Caching = "ReadWrite";
};

struct VirtualMachine {
  std::string Name{};  // a scale-set VM: "<scale set>_<instance id>"
  std::string ScaleSet{};
  std::string InstanceID{};
  std::string VMID = "13f56399-bd52-4150-9748-7190aae1ff21";
  std::string Location = "westeurope";
  // The tags as the metadata service shows them: "key:value" pairs joined
  // by ";".
  std::string MetadataTags{};
  std::string PrivateIP = "10.0.0.4";
  std::string PublicIP{};
  std::vector<DataDisk> DataDisks{};
};

struct Credentials {
  std::string TenantID = "72f988bf-86f1-41af-91ab-2d7cd011db47";
  std::string ClientID = "fake-client-id-4e3b";
  std::string ClientSecret = "fake-client-secret-9xZ";
};

// How an update answers: at once, or long-running and followed through the
// Azure-AsyncOperation or the Location header.
enum class Updates { kSync, kAsyncOperation, kLocation };

// One request as the fake saw it.
struct Call {
  std::string Service{};  // "metadata", "login", "arm"
  std::string Method{};
  std::string Path{};
  std::string Target{};  // the request target as sent, query included
  std::multimap<std::string, std::string> Query{};
  std::map<std::string, std::string> Headers{};  // names in lower case
  std::string Body{};
};

class FakeAzure {
 public:
  FakeAzure();
  ~FakeAzure();
  FakeAzure(const FakeAzure&) = delete;
  FakeAzure& operator=(const FakeAzure&) = delete;

  // "http://127.0.0.1:<port>/metadata/"
  std::string MetadataURL() const;
  // "http://127.0.0.1:<port>/"
  std::string LoginURL() const;
  std::string ResourceManagerURL() const;

  std::string SubscriptionID() const { return "3f4e5d6c-0000-4000-8000-00000000beef"; }
  std::string ResourceGroup() const { return "nuvra-rg"; }
  Credentials GetCredentials() const;
  void SetCredentials(Credentials credentials);
  // Lifetime of the tokens handed out, in seconds.
  void SetTokenLifetime(int seconds);

  // The VM the metadata service describes is the last one added.
  void AddVirtualMachine(const VirtualMachine& vm);
  void AddScaleSet(const std::string& name,
                   const std::map<std::string, std::optional<std::string>>& tags);
  void AddDisk(const Disk& disk);
  // The VM's data disks now, by its name.
  std::vector<DataDisk> DataDisks(const std::string& vmName) const;
  // The VM's Resource Manager document now.
  nlohmann::json Document(const std::string& vmName) const;

  // The next count metadata answers have this status (and an error body).
  void FailMetadata(int count, int status);
  // The next count Resource Manager calls of method on paths ending in
  // suffix (such as "PUT", "virtualMachines/vm-1") fail with status, code
  // and message.
  void FailArm(const std::string& method, const std::string& suffix, int count, int status,
               const std::string& code, const std::string& message);
  // From now on GET of method on paths ending in suffix (Resource Manager,
  // such as "GET", "virtualMachines/vm-1"; or the metadata path, such as
  // "GET", "/metadata/instance/compute") answers 200 with body, whatever the
  // fake holds; an empty body ends that.
  void SetAnswer(const std::string& method, const std::string& suffix, std::string body);
  // Updates answer as given; a long-running one is "InProgress" for polls
  // reads, then ends in final ("Succeeded", "Failed", "Canceled").
  void SetUpdates(Updates mode, int polls = 1, const std::string& final = "Succeeded");
  // Poll addresses are handed out on this origin instead of the fake's own.
  void SetPollOrigin(const std::string& origin);

  // The access keys Resource Manager lists for the storage account in the
  // fake's resource group (List Keys), each as its JSON entry
  // {"keyName", "value", "permissions"} (null: an answer without a key
  // list); an account without an entry is not found.
  void SetStorageAccountKeys(const std::string& account, nlohmann::json keys);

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
  void serveLogin(const httplib::Request& req, httplib::Response& res);
  void serveArm(const httplib::Request& req, httplib::Response& res);
  void serveOperation(const std::string& id, httplib::Response& res);
  void serveStorage(const std::vector<std::string>& seg, const httplib::Request& req,
                    httplib::Response& res);
  // Applies a PUT of a VM document; false after writing the refusal.
  bool applyVM(const std::string& key, const nlohmann::json& body, httplib::Response& res);
  void answerUpdate(const std::string& key, httplib::Response& res);
  // The body set for this request by SetAnswer; none when there is none.
  std::optional<std::string> setAnswer(const httplib::Request& req) const;
  std::string diskID(const std::string& name) const;
  nlohmann::json diskDocument(const std::string& name) const;
  // The key of the VM that holds the disk, empty when none.
  std::string diskHolder(const std::string& diskName) const;

  Listener metadata_, login_, arm_;

  struct Failure {
    int count = 0;
    int status = 0;
    std::string code, message;
  };
  struct PendingOperation {
    int polls = 0;
    std::string final;
  };

  mutable std::mutex mu_;
  // Everything below is guarded by mu_.
  Credentials credentials_;
  int tokenLifetime_ = 3599;
  std::vector<std::string> tokens_;
  // VM documents by key: the VM name, or "<scale set>/<instance id>".
  std::map<std::string, nlohmann::json> vms_;
  std::map<std::string, VirtualMachine> metadataVMs_;
  std::string current_;  // key of the VM the metadata service describes
  std::map<std::string, nlohmann::json> scaleSets_;
  std::map<std::string, Disk> disks_;
  std::map<std::string, nlohmann::json> storageKeys_;  // by account name
  int metadataFailures_ = 0;
  int metadataFailureStatus_ = 0;
  std::map<std::string, Failure> armFailures_;  // by "<method> <suffix>"
  std::map<std::string, std::string> answers_;  // by "<method> <suffix>"
  Updates updates_ = Updates::kSync;
  int updatePolls_ = 1;
  std::string updateFinal_ = "Succeeded";
  std::string pollOrigin_;
  std::map<std::string, PendingOperation> operations_;
  int nextID_ = 1;
  std::vector<Call> calls_;
};

}  // namespace nuvra::fake_azure
