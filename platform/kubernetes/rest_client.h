#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/kubernetes/kubeconfig.h"
#include "platform/kubernetes/meta.h"
#include "platform/kubernetes/scheme.h"
#include "platform/kubernetes/transport.h"

namespace nuvra::kubernetes {

// Content types of the three patch kinds.
inline constexpr std::string_view kJSONPatchType = "application/json-patch+json";
inline constexpr std::string_view kMergePatchType = "application/merge-patch+json";
inline constexpr std::string_view kStrategicMergePatchType =
    "application/strategic-merge-patch+json";
inline constexpr std::string_view kJSONContentType = "application/json";

// One request on a resource of a client's group version (cluster scope).
struct ResourceRequest {
  std::string Verb;         // "GET", "POST", "PATCH", "DELETE"
  std::string Resource;     // "nodes", "nuvranodes"
  std::string Name;         // empty: the collection
  std::string Subresource;  // "status"
  std::string ContentType;  // empty with no body; a patch type for PATCH
  std::string Body;
};

// The error of an answer outside 2xx. Its text is the message of the API's
// Status object when the answer carries one, else a text naming the code;
// the kind tells 404 (kNotExist), 409 (kExist), 422 (kInvalid) and 504/408
// (kTimeout) apart, and the code itself is the response's.
[[nodiscard]] Error StatusError(const HTTPResponse& response);
inline bool IsNotFound(const Error& e) { return e.Is(ErrorKind::kNotExist); }
inline bool IsAlreadyExists(const Error& e) { return e.Is(ErrorKind::kExist); }
inline bool IsInvalid(const Error& e) { return e.Is(ErrorKind::kInvalid); }

// A REST client for one group version, under the API path "/api" (core
// group) or "/apis" (named groups).
class RESTClient {
 public:
  RESTClient(std::shared_ptr<Transport> transport, std::string apiPath, GroupVersion gv,
             const Scheme* scheme);

  // The escaped path of a request: /apis/<group>/<version>/<resource>[/<name>[/<sub>]].
  std::string Path(const ResourceRequest& request) const;
  // Sends the request; any answer is returned with its code.
  [[nodiscard]] Result<HTTPResponse> DoRaw(const ResourceRequest& request) const;
  // Sends the request; the body of a 2xx answer, otherwise StatusError.
  [[nodiscard]] Result<std::string> Do(const ResourceRequest& request) const;
  // Checks that an answer's "apiVersion" and "kind" name a kind that the
  // scheme knows for this client's group version.
  [[nodiscard]] Result<GroupVersionKind> CheckKind(std::string_view body) const;

  const GroupVersion& GetGroupVersion() const { return gv_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::string api_path_;
  GroupVersion gv_;
  const Scheme* scheme_;
};

// An unversioned REST client for the group version: "/api" for the core
// group, "/apis" for the others, the shared scheme.
[[nodiscard]] Result<std::shared_ptr<RESTClient>> UnversionedRESTClientFor(
    const RestConfig& config, const GroupVersion& gv, std::string apiPath = "");

// The typed operations on core objects that this system needs.
class Clientset {
 public:
  explicit Clientset(std::shared_ptr<RESTClient> core) : core_(std::move(core)) {}
  [[nodiscard]] Result<Node> GetNode(std::string_view name) const;
  // A patch of the Node, or of one of its subresources ("status"), with the
  // patch's content type and body; the Node as the server now has it.
  [[nodiscard]] Result<Node> PatchNode(std::string_view name, std::string_view patchType,
                                       std::string body, std::string_view subresource = "") const;
  const RESTClient& CoreV1() const { return *core_; }

 private:
  std::shared_ptr<RESTClient> core_;
};

[[nodiscard]] Result<Clientset> NewClientsetForConfig(const RestConfig& config);

}  // namespace nuvra::kubernetes
