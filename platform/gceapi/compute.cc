/*
 * Calls the Compute Engine REST API and turns its JSON answers into plain structs. A public call
 * builds a path from escaped segments, hands it to send, which adds the bearer token and retries,
 * then to Document, which insists on a JSON object, and last reads the fields through a checked
 * accessor. A failure at one stage is returned at once and skips the later ones. Wrongly typed
 * fields are collected by the accessor, so its state has to be tested after the reads and before
 * the struct is returned. ApiErrorFromAnswer also serves the Cloud Storage client.
 */
#include "platform/gceapi/compute.h"

#include <nlohmann/json.hpp>

#include "platform/http/url.h"
#include "platform/json/fields.h"
#include "platform/json/json.h"

namespace nuvra::gceapi {
namespace {

using nlohmann::json;

// Does not report wrongly typed fields itself: both callers test f.ok() afterwards and drop the
// operation if it is false.
Operation ParseOperation(const ::nuvra::json::Fields& f) {
  Operation op;
  op.ID = f.IntText("id");
  op.Name = f.Text("name");
  op.OperationType = f.Text("operationType");
  op.Status = f.Text("status");
  op.Progress = f.Int32("progress");
  op.TargetLink = f.Text("targetLink");
  op.HTTPErrorStatusCode = f.Int32("httpErrorStatusCode");
  op.HTTPErrorMessage = f.Text("httpErrorMessage");
  for (const auto& e : f.Object("error").Objects("errors")) {
    op.Errors.push_back({e.Text("code"), e.Text("location"), e.Text("message")});
  }
  return op;
}

// Takes the result of send unopened, so that a call can nest the two; an error of send passes
// through unchanged.
Result<json> Document(const Result<std::string>& body) {
  if (!body) return std::unexpected(body.error());
  auto j = ::nuvra::json::Parse(*body);
  // Valid JSON of another kind, such as [] or 7, is refused as well, so callers can build Fields
  // on the value without asking again.
  if (!j || !j->is_object()) {
    return std::unexpected(Error("Compute Engine answered no JSON object"));
  }
  return j;
}

// A Compute Engine record read through checked accessors: a field of
// another type fails the call, naming the field.
Error Malformed(std::string_view what, const Error& cause) {
  return Error::Wrap(cause, "Compute Engine answered a malformed " + std::string(what));
}

// Keeps a name from adding path levels: "a/b" becomes "a%2Fb".
std::string Segment(std::string_view s) { return http::PercentEncode(s); }

}  // namespace

// For example, 404 with "no such disk" and "notFound" gives "googleapi: Error 404: no such disk,
// notFound". Callers can tell a missing resource by the kind and need not search the text.
Error ApiError(int code, std::string_view message, std::string_view reason) {
  std::string text = "googleapi: Error " + std::to_string(code) + ": " + std::string(message);
  if (!reason.empty()) text += ", " + std::string(reason);
  return Error(std::move(text), code == 404 ? ErrorKind::kNotExist : ErrorKind::kOther);
}

Error ApiErrorFromAnswer(const http::Response& response) {
  // The answer failed already: its status decides, a member of another
  // type in its error document is left out of the message.
  std::string message, reason;
  if (auto j = ::nuvra::json::Parse(response.body); j && j->is_object()) {
    ::nuvra::json::Fields f(*j);
    const auto e = f.Object("error");
    const auto list = e.Objects("errors");
    // This test covers the types of "error" and "errors"; the one after it covers "message" and
    // "reason". If either fails, both texts are given up together, so no half-read document
    // reaches the error.
    if (f.ok()) {
      message = e.Text("message");
      if (!list.empty()) reason = list[0].Text("reason");
    }
    if (!f.ok()) {
      message.clear();
      reason.clear();
    }
  }
  // Covers a body that is no JSON, such as a gateway's HTML page, as well as a document without a
  // message.
  if (message.empty()) message = response.status;
  return ApiError(response.status_code, message, reason);
}

ComputeClient::ComputeClient(ComputeOptions options) : options_(std::move(options)) {
  // Paths are appended without a leading slash: an endpoint ending in "v1" would otherwise give
  // "v1projects/...".
  if (!options_.Endpoint.ends_with('/')) options_.Endpoint += '/';
  if (!options_.Client) {
    http::ClientOptions o;
    o.connect_timeout = Duration{10 * Duration::kSecond};
    o.request_timeout = Duration{5 * Duration::kMinute};
    // A redirect thus comes back as a 3xx answer, which send turns into an error, and the request
    // with its bearer token is not carried on to another address.
    o.follow_redirects = false;
    options_.Client = http::NewClient(o);
  }
}

// Ends in a slash so that callers append the collection directly: "p" and "z" give
// "projects/p/zones/z/".
std::string ComputeClient::zonePath(std::string_view project, std::string_view zone) {
  return "projects/" + Segment(project) + "/zones/" + Segment(zone) + "/";
}

Result<std::string> ComputeClient::send(std::string_view method, const std::string& path,
                                        const std::string& body) const {
  // A missing token source shows only here, at the first call, since the constructor cannot return
  // an error.
  if (!options_.Token) return std::unexpected(Error("no token source for Compute Engine"));
  // Asked for once per call, ahead of the retries, so repeated tries carry the same Authorization
  // header.
  auto token = options_.Token->GetToken();
  if (!token) return std::unexpected(token.error());
  http::Request r;
  r.method = std::string(method);
  // The query is added here, so path must not bring one of its own.
  r.url = options_.Endpoint + path + "?alt=json";
  r.headers.push_back({"Authorization", oauth2::AuthorizationValue(*token)});
  r.headers.push_back({"Accept", "application/json"});
  if (method == "POST") {
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = body;
  }
  auto response = http::DoWithRetries(*options_.Client, r, options_.Retry);
  if (!response) return std::unexpected(response.error());
  // Retrying can still end in a failed answer, so the status has to be judged here before the body
  // is taken for a document.
  if (response->status_code < 200 || response->status_code > 299) {
    return std::unexpected(ApiErrorFromAnswer(*response));
  }
  return response->body;
}

Result<Instance> ComputeClient::GetInstance(std::string_view project, std::string_view zone,
                                            std::string_view name) const {
  auto j = Document(send("GET", zonePath(project, zone) + "instances/" + Segment(name), ""));
  if (!j) return std::unexpected(j.error());
  ::nuvra::json::Fields f(*j, "Instance");
  Instance in;
  in.Name = f.Text("name");
  in.SelfLink = f.Text("selfLink");
  in.Zone = f.Text("zone");
  in.Status = f.Text("status");
  in.Labels = f.TextMap("labels");
  for (const auto& d : f.Objects("disks")) {
    in.Disks.push_back({d.Text("deviceName"), d.Text("source"), d.Text("mode"), d.Bool("boot")});
  }
  // One test after the loop covers the instance's own fields and those of its disks; a partly read
  // instance is not returned.
  if (!f.ok()) return std::unexpected(Malformed("instance", f.status().error()));
  return in;
}

Result<Disk> ComputeClient::GetDisk(std::string_view project, std::string_view zone,
                                    std::string_view name) const {
  auto j = Document(send("GET", zonePath(project, zone) + "disks/" + Segment(name), ""));
  if (!j) return std::unexpected(j.error());
  ::nuvra::json::Fields f(*j, "Disk");
  Disk d;
  d.Name = f.Text("name");
  d.SelfLink = f.Text("selfLink");
  d.Zone = f.Text("zone");
  d.Status = f.Text("status");
  d.Users = f.Texts("users");
  if (!f.ok()) return std::unexpected(Malformed("disk", f.status().error()));
  return d;
}

// Success means only that the request was accepted. The disk may not be attached yet, so the
// caller follows the operation by passing its Name to GetZoneOperation.
Result<Operation> ComputeClient::AttachDisk(std::string_view project, std::string_view zone,
                                            std::string_view instance,
                                            const AttachedDisk& disk) const {
  json body = json::object();
  // Unset fields are left out, not sent as empty strings, so the service applies its own defaults;
  // Boot is sent only when true.
  if (!disk.DeviceName.empty()) body["deviceName"] = disk.DeviceName;
  if (!disk.Source.empty()) body["source"] = disk.Source;
  if (!disk.Mode.empty()) body["mode"] = disk.Mode;
  if (disk.Boot) body["boot"] = true;
  auto j = Document(send("POST",
                         zonePath(project, zone) + "instances/" + Segment(instance) + "/attachDisk",
                         body.dump()));
  if (!j) return std::unexpected(j.error());
  ::nuvra::json::Fields f(*j, "Operation");
  Operation op = ParseOperation(f);
  if (!f.ok()) return std::unexpected(Malformed("operation", f.status().error()));
  return op;
}

// Reads the state once and does not wait; a caller polls until Status is "DONE". An operation that
// failed is still a successful result here, with its failure in Errors and the HTTPError fields.
Result<Operation> ComputeClient::GetZoneOperation(std::string_view project, std::string_view zone,
                                                  std::string_view operation) const {
  auto j = Document(send("GET", zonePath(project, zone) + "operations/" + Segment(operation), ""));
  if (!j) return std::unexpected(j.error());
  ::nuvra::json::Fields f(*j, "Operation");
  Operation op = ParseOperation(f);
  if (!f.ok()) return std::unexpected(Malformed("operation", f.status().error()));
  return op;
}

}  // namespace nuvra::gceapi
