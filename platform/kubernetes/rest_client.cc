/*
 * Turns calls on Nodes into HTTP requests and the answers back into values or errors. A Clientset
 * method fills a ResourceRequest and hands it to RESTClient::Do, which goes through DoRaw to the
 * shared transport and converts a code outside 200 to 299 with StatusError. GetNode also passes
 * the body through CheckKind before decoding it. Each layer returns the first error it meets as
 * std::unexpected and does no further work.
 */
#include "platform/kubernetes/rest_client.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "platform/http/url.h"
#include "platform/json/fields.h"
#include "platform/json/json.h"

namespace nuvra::kubernetes {
namespace {

// Percent-escapes everything but the unreserved characters, so that a name
// can never add a path segment or a query.
std::string EscapeSegment(std::string_view s) { return http::PercentEncode(s, ":"); }

std::string ReasonPhrase(int code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      return "Unknown";
  }
}

}  // namespace

// The kind comes from the status code alone, so callers can branch on it even when the body is
// empty or not JSON; the body decides only the text. A code without a case here, such as 500,
// stays kOther.
Error StatusError(const HTTPResponse& response) {
  ErrorKind kind = ErrorKind::kOther;
  switch (response.StatusCode) {
    case 404:
      kind = ErrorKind::kNotExist;
      break;
    case 409:
      kind = ErrorKind::kExist;
      break;
    case 422:
      kind = ErrorKind::kInvalid;
      break;
    case 401:
    case 403:
      kind = ErrorKind::kPermission;
      break;
    case 408:
    case 504:
      kind = ErrorKind::kTimeout;
      break;
    default:
      break;
  }
  // A Status object with an empty message is passed over, so that the caller gets one of the texts
  // below instead of a blank error.
  if (auto status = APIStatusFromJSON(response.Body); status && !status->Message.empty()) {
    return Error(status->Message, kind);
  }
  // At most 256 bytes of the body are quoted, which keeps a long error page from swamping the
  // message.
  std::string body = response.Body.substr(0, 256);
  if (body.empty()) {
    return Error(Sprintf("the server responded with the status code %d (%s) but did not return "
                         "more information",
                         response.StatusCode, ReasonPhrase(response.StatusCode)),
                 kind);
  }
  return Error(Sprintf("an error on the server (%q) has prevented the request from succeeding "
                       "(status code %d)",
                       body, response.StatusCode),
               kind);
}

// The scheme is borrowed, not owned, and must outlive the client; SharedScheme() meets this
// because its object is static.
RESTClient::RESTClient(std::shared_ptr<Transport> transport, std::string apiPath, GroupVersion gv,
                       const Scheme* scheme)
    : transport_(std::move(transport)),
      api_path_(std::move(apiPath)),
      gv_(std::move(gv)),
      scheme_(scheme) {}

// With api_path_ "/api", an empty group and version "v1", the node "node-1" gives
// "/api/v1/nodes/node-1". Only the name is escaped, so Resource and Subresource must already be
// valid path text. A subresource counts only together with a name.
std::string RESTClient::Path(const ResourceRequest& r) const {
  std::string path = api_path_;
  if (!gv_.Group.empty()) path += "/" + gv_.Group;
  path += "/" + gv_.Version + "/" + r.Resource;
  if (!r.Name.empty()) {
    path += "/" + EscapeSegment(r.Name);
    if (!r.Subresource.empty()) path += "/" + r.Subresource;
  }
  return path;
}

Result<HTTPResponse> RESTClient::DoRaw(const ResourceRequest& r) const {
  HTTPRequest req{r.Verb, Path(r), r.ContentType, r.Body};
  // CurlTransport attaches a body only when a content type is set, so POST and PUT get a default
  // here. PATCH gets none, as there are several patch formats and its caller has to choose one.
  if (req.ContentType.empty() && (r.Verb == "POST" || r.Verb == "PUT")) {
    req.ContentType = kJSONContentType;
  }
  return transport_->RoundTrip(req);
}

Result<std::string> RESTClient::Do(const ResourceRequest& r) const {
  auto resp = DoRaw(r);
  if (!resp) return std::unexpected(resp.error());
  // The first check covers requests that got no answer; this one covers answers that report a
  // failure. A redirect such as 301 also ends up here as an error.
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return std::unexpected(StatusError(*resp));
  }
  return std::move(resp->Body);
}

Result<GroupVersionKind> RESTClient::CheckKind(std::string_view body) const {
  auto j = json::Parse(body);
  if (!j || !j->is_object()) {
    return std::unexpected(Error("the answer is not a JSON object", ErrorKind::kInvalid));
  }
  const json::Fields f(*j);
  const std::string apiVersion = f.Text("apiVersion");
  const std::string kind = f.Text("kind");
  // Both fields are read first, then one check covers both reads.
  if (!f.ok()) return std::unexpected(f.status().error());
  if (apiVersion.empty() || kind.empty()) {
    return std::unexpected(Error("Object 'Kind' is missing in the answer", ErrorKind::kInvalid));
  }
  // For the core group String() is just "v1", so an answer marked "apps/v1" is refused here even
  // if the scheme knows its kind.
  if (apiVersion != gv_.String()) {
    return std::unexpected(
        Error(Sprintf("the answer's version %q is not %q", apiVersion, gv_.String()),
              ErrorKind::kInvalid));
  }
  return scheme_->KindFor(apiVersion, kind);
}

Result<std::shared_ptr<RESTClient>> UnversionedRESTClientFor(const RestConfig& config,
                                                             const GroupVersion& gv,
                                                             std::string apiPath) {
  auto transport = NewTransport(config);
  if (!transport) return std::unexpected(transport.error());
  // A path given by the caller is kept; only an empty one is derived from the group.
  if (apiPath.empty()) apiPath = gv.Group.empty() ? "/api" : "/apis";
  return std::make_shared<RESTClient>(std::move(*transport), std::move(apiPath), gv,
                                      &SharedScheme());
}

Result<Node> Clientset::GetNode(std::string_view name) const {
  // Without a name, Path would stop at "/api/v1/nodes" and the request would address the whole
  // collection.
  if (name.empty()) return std::unexpected(Error("resource name may not be empty"));
  ResourceRequest get;
  get.Verb = "GET";
  get.Resource = "nodes";
  get.Name = std::string(name);
  auto body = core_->Do(get);
  if (!body) return std::unexpected(body.error());
  // The check comes before decoding, so that a body of an unregistered kind is reported as such
  // and not read as a Node.
  if (auto kind = core_->CheckKind(*body); !kind) return std::unexpected(kind.error());
  return NodeFromJSON(*body);
}

Result<Node> Clientset::PatchNode(std::string_view name, std::string_view patchType,
                                  std::string body, std::string_view subresource) const {
  // The same guard as in GetNode: an empty name would aim the patch at the collection.
  if (name.empty()) return std::unexpected(Error("resource name may not be empty"));
  ResourceRequest patch;
  patch.Verb = "PATCH";
  patch.Resource = "nodes";
  patch.Name = std::string(name);
  patch.Subresource = std::string(subresource);
  patch.ContentType = std::string(patchType);
  patch.Body = std::move(body);
  auto answer = core_->Do(patch);
  if (!answer) return std::unexpected(answer.error());
  return NodeFromJSON(*answer);
}

Result<Clientset> NewClientsetForConfig(const RestConfig& config) {
  // The empty group selects the "/api" path.
  auto core = UnversionedRESTClientFor(config, {"", "v1"});
  if (!core) return std::unexpected(core.error());
  return Clientset(std::move(*core));
}

}  // namespace nuvra::kubernetes
