#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake-apiserver/pki.h"

namespace httplib {
class SSLServer;
}

// A Kubernetes API server on 127.0.0.1 for tests: HTTPS with client
// certificates (or a bearer token), discovery, Nodes with their "status"
// subresource (strategic merge patches that merge conditions by "type" and
// honour "$patch": "delete"), custom resource definitions, and the
// cluster-scoped custom resource "nuvranodes" of group core.nuvra.example
// (served once its definition exists; JSON merge patches after RFC 7386).
// Failures answer with the API's Status object: 404 NotFound, 409
// AlreadyExists, 422 Invalid (bad names, label values, annotations over
// 256 KiB, missing merge keys),
// 415 for patch types a resource does not take.
namespace nuvra::fake_apiserver {

struct RecordedRequest {
  std::string Method;
  std::string Path;
  std::string ContentType;
  std::string Body;
};

struct Options {
  // Accept only clients with a certificate of the PKI's authority.
  bool RequireClientCert = true;
  // When set, requests must carry "Authorization: Bearer <token>".
  std::string BearerToken;
};

class FakeAPIServer {
 public:
  explicit FakeAPIServer(const PKI& pki, Options options = {});
  ~FakeAPIServer();
  FakeAPIServer(const FakeAPIServer&) = delete;
  FakeAPIServer& operator=(const FakeAPIServer&) = delete;

  bool Running() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string URL() const;  // "https://127.0.0.1:<port>"

  // A kubeconfig for this server: its authority and the PKI's client
  // certificate, inline (base64 data) or as file paths.
  std::string Kubeconfig(bool inlineData = true) const;

  // The objects, as the server stores them (with its metadata).
  void PutNode(nlohmann::json node);
  std::optional<nlohmann::json> Node(const std::string& name) const;
  void DeleteNode(const std::string& name);
  void PutCRD(nlohmann::json crd);
  std::optional<nlohmann::json> CRD(const std::string& name) const;
  void PutNuvraNode(nlohmann::json object);
  std::optional<nlohmann::json> NuvraNode(const std::string& name) const;

  // Requests on the resources (not discovery), in arrival order.
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  // While stalled every request is held without an answer until the stall
  // ends or the server stops.
  void SetStalled(bool stalled);

 private:
  struct Impl;
  std::unique_ptr<httplib::SSLServer> server_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
  PKI pki_;
};

// RFC 7386: the merge of patch into target.
nlohmann::json MergePatch(nlohmann::json target, const nlohmann::json& patch);

}  // namespace nuvra::fake_apiserver
