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

// The instance metadata service, EC2 and ECR of one instance on 127.0.0.1,
// for tests. Three listeners on ports of their own speak the services' wire
// forms: the metadata paths with session tokens (IMDSv2, or plain reads
// once token requests are refused), the EC2 Query API (form-encoded POST,
// the documented XML answers and error form) and the ECR JSON 1.1 API.
// Every EC2 and ECR request must carry a valid Signature Version 4 of one
// of the known keys; a wrong one is answered 403 "SignatureDoesNotMatch".
// Answers can be scripted: throttling or failing the next calls of an
// action, attachments that take a number of descriptions to complete (or
// never do), attachments of other instances that are detaching.
namespace nuvra::fake_aws {

struct Tag {
  std::string Key;
  std::string Value;
};

struct Instance {
  std::string InstanceID = "i-0123456789abcdef0";
  std::string Region = "us-east-1";
  std::string AvailabilityZone = "us-east-1a";
  std::string PrivateIP = "10.0.0.10";  // empty: no "local-ipv4" key
  std::string PublicIP;                 // empty: no "public-ipv4" key
  std::string Mac = "0e:00:00:00:00:01";
  std::string PrivateDNSName = "ip-10-0-0-10.ec2.internal";
  std::string AccountID = "123456789012";
  std::vector<Tag> Tags;
  // device name -> EBS volume id
  std::vector<std::pair<std::string, std::string>> BlockDevices;
};

struct Attachment {
  std::string InstanceID;
  std::string Device;
  std::string State;  // attaching, attached, detaching
  // Descriptions of the volume after which the state moves on (attaching
  // -> attached, detaching -> gone); -1: never.
  int DescribesLeft = 0;
};

struct Volume {
  std::string VolumeID;
  std::string AvailabilityZone = "us-east-1a";
  std::string State = "available";
  std::vector<Attachment> Attachments;
  std::vector<Tag> Tags;
  // How many descriptions a new attachment of this volume stays
  // "attaching" (-1: for ever).
  int AttachingDescribes = 1;
};

struct Address {
  std::string PublicIP;
  std::string AllocationID;
  std::string AssociationID;
  std::string InstanceID;
};

struct NetworkInterface {
  std::string NetworkInterfaceID;
  std::string Mac;
  std::string PrivateIP;
  std::vector<std::string> SecondaryIPs;
  bool WithoutAddressList = false;  // answer without privateIpAddressesSet
};

// One request as the fake saw it.
struct Call {
  std::string Service;  // "metadata", "ec2", "ecr"
  std::string Action;   // EC2 action, ECR operation, or the metadata path
  std::string Method;
  std::map<std::string, std::string> Params;  // EC2 form parameters
  std::string Body;
  std::map<std::string, std::string> Headers;  // names in lower case
};

struct Keys {
  std::string AccessKeyID;
  std::string SecretAccessKey;
};

class FakeAWS {
 public:
  FakeAWS();
  ~FakeAWS();
  FakeAWS(const FakeAWS&) = delete;
  FakeAWS& operator=(const FakeAWS&) = delete;

  std::string MetadataURL() const;
  std::string EC2URL() const;
  std::string ECRURL() const;

  void SetInstance(Instance instance);
  Instance GetInstance() const;
  void PutVolume(Volume volume);
  std::optional<Volume> GetVolume(const std::string& id) const;
  void RemoveVolume(const std::string& id);
  void PutAddress(Address address);
  std::optional<Address> GetAddress(const std::string& publicIP) const;
  void PutNetworkInterface(NetworkInterface ni);
  std::optional<NetworkInterface> GetNetworkInterface(const std::string& id) const;
  // The last SourceDestCheck value set for the instance, if any.
  std::optional<bool> SourceDestCheck() const;

  // Answer token requests with this status (200: sessions work; 403, 404
  // or 405: refused). While sessions work, reads without a valid token are
  // answered 401.
  void SetTokenStatus(int status);
  // The role whose keys the metadata service hands out (they are also
  // accepted for signatures). Expiration in ISO 8601.
  void SetRole(const std::string& name, const Keys& keys, const std::string& token,
               const std::string& expiration);
  // Keys accepted for signatures besides the role's.
  void AcceptKeys(const Keys& keys);

  // The next count calls of the EC2 action or ECR operation fail with the
  // status, code and message.
  void FailNext(const std::string& action, int count, int status, const std::string& code,
                const std::string& message);
  // AssociateAddress answers without an association id this many times.
  void AssociateWithoutID(int count);
  // GetAuthorizationToken hands out this token, valid until expiresAt
  // (seconds since the epoch); with noData the answer holds no record.
  void SetEcrToken(const std::string& token, double expiresAt, bool noData = false);

  std::vector<Call> Calls() const;
  // Calls of one service and action.
  int Count(const std::string& service, const std::string& action) const;
  void ClearCalls();
  // The session tokens handed out so far.
  std::vector<std::string> IssuedTokens() const;

 private:
  void serveMetadata(const httplib::Request& req, httplib::Response& res);
  void serveEC2(const httplib::Request& req, httplib::Response& res);
  void serveECR(const httplib::Request& req, httplib::Response& res);
  // Checks the signature; false after writing the refusal.
  bool verify(const httplib::Request& req, const std::string& service, const std::string& action,
              httplib::Response& res, bool json);
  bool scriptedFailure(const std::string& action, httplib::Response& res, bool json);
  std::string ec2Action(const std::string& action, const std::map<std::string, std::string>& p,
                        httplib::Response& res);

  struct Listener {
    std::unique_ptr<httplib::Server> server;
    std::future<bool> serving;
    int port = 0;
  };
  void start(Listener& l);

  Listener metadata_, ec2_, ecr_;

  struct Failure {
    int count;
    int status;
    std::string code;
    std::string message;
  };

  mutable std::mutex mu_;
  // Everything below is guarded by mu_.
  Instance instance_;
  std::map<std::string, Volume> volumes_;
  std::map<std::string, Address> addresses_;
  std::map<std::string, NetworkInterface> interfaces_;
  std::optional<bool> sourceDestCheck_;
  int tokenStatus_ = 200;
  std::vector<std::string> tokens_;
  std::string roleName_;
  Keys roleKeys_;
  std::string roleToken_;
  std::string roleExpiration_;
  std::vector<Keys> keys_;
  std::map<std::string, Failure> failures_;
  int associateWithoutID_ = 0;
  int nextID_ = 1;
  std::string ecrToken_ = "QVdTOnNlY3JldA==";
  double ecrExpiresAt_ = 1.7e9;
  bool ecrNoData_ = false;
  std::vector<Call> calls_;
};

}  // namespace nuvra::fake_aws
