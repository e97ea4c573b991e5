#include "platform/gceapi/compute.h"

#include <nlohmann/json.hpp>

#include "platform/http/url.h"

namespace nuvra::gceapi {
namespace {

using nlohmann::json;

std::string Text(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return "";
}

int Int(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}

Operation ParseOperation(const json& j) {
  Operation op;
  op.ID = Text(j, "id");
  op.Name = Text(j, "name");
  op.OperationType = Text(j, "operationType");
  op.Status = Text(j, "status");
  op.Progress = Int(j, "progress");
  op.TargetLink = Text(j, "targetLink");
  op.HTTPErrorStatusCode = Int(j, "httpErrorStatusCode");
  op.HTTPErrorMessage = Text(j, "httpErrorMessage");
  if (auto e = j.find("error"); e != j.end() && e->is_object()) {
    if (auto list = e->find("errors"); list != e->end() && list->is_array()) {
      for (const json& item : *list) {
        op.Errors.push_back({Text(item, "code"), Text(item, "location"), Text(item, "message")});
      }
    }
  }
  return op;
}

Result<json> Document(const Result<std::string>& body) {
  if (!body) return std::unexpected(body.error());
  auto j = json::parse(*body, nullptr, false);
  if (!j.is_object()) return std::unexpected(Error("Compute Engine answered no JSON object"));
  return j;
}

std::string Segment(std::string_view s) { return http::PercentEncode(s); }

}  // namespace

Error ApiError(int code, std::string_view message, std::string_view reason) {
  std::string text = "googleapi: Error " + std::to_string(code) + ": " + std::string(message);
  if (!reason.empty()) text += ", " + std::string(reason);
  return Error(std::move(text), code == 404 ? ErrorKind::kNotExist : ErrorKind::kOther);
}

Error ApiErrorFromAnswer(const http::Response& response) {
  const auto j = json::parse(response.body, nullptr, false);
  std::string message, reason;
  if (j.is_object()) {
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
      message = Text(*e, "message");
      if (auto list = e->find("errors"); list != e->end() && list->is_array() && !list->empty()) {
        reason = Text((*list)[0], "reason");
      }
    }
  }
  if (message.empty()) message = response.status;
  return ApiError(response.status_code, message, reason);
}

ComputeClient::ComputeClient(ComputeOptions options) : options_(std::move(options)) {
  if (!options_.Endpoint.ends_with('/')) options_.Endpoint += '/';
  if (!options_.Client) {
    http::ClientOptions o;
    o.connect_timeout = Duration{10 * Duration::kSecond};
    o.request_timeout = Duration{5 * Duration::kMinute};
    o.follow_redirects = false;
    options_.Client = http::NewClient(o);
  }
}

std::string ComputeClient::zonePath(std::string_view project, std::string_view zone) {
  return "projects/" + Segment(project) + "/zones/" + Segment(zone) + "/";
}

Result<std::string> ComputeClient::send(std::string_view method, const std::string& path,
                                        const std::string& body) const {
  if (!options_.Token) return std::unexpected(Error("no token source for Compute Engine"));
  auto token = options_.Token->GetToken();
  if (!token) return std::unexpected(token.error());
  http::Request r;
  r.method = std::string(method);
  r.url = options_.Endpoint + path + "?alt=json";
  r.headers.push_back({"Authorization", oauth2::AuthorizationValue(*token)});
  r.headers.push_back({"Accept", "application/json"});
  if (method == "POST") {
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = body;
  }
  auto response = http::DoWithRetries(*options_.Client, r, options_.Retry);
  if (!response) return std::unexpected(response.error());
  if (response->status_code < 200 || response->status_code > 299) {
    return std::unexpected(ApiErrorFromAnswer(*response));
  }
  return response->body;
}

Result<Instance> ComputeClient::GetInstance(std::string_view project, std::string_view zone,
                                            std::string_view name) const {
  auto j = Document(send("GET", zonePath(project, zone) + "instances/" + Segment(name), ""));
  if (!j) return std::unexpected(j.error());
  Instance in;
  in.Name = Text(*j, "name");
  in.SelfLink = Text(*j, "selfLink");
  in.Zone = Text(*j, "zone");
  in.Status = Text(*j, "status");
  if (auto labels = j->find("labels"); labels != j->end() && labels->is_object()) {
    for (const auto& [key, value] : labels->items()) {
      if (value.is_string()) in.Labels[key] = value.get<std::string>();
    }
  }
  if (auto disks = j->find("disks"); disks != j->end() && disks->is_array()) {
    for (const json& d : *disks) {
      AttachedDisk a;
      a.DeviceName = Text(d, "deviceName");
      a.Source = Text(d, "source");
      a.Mode = Text(d, "mode");
      a.Boot = d.is_object() && d.value("boot", false);
      in.Disks.push_back(std::move(a));
    }
  }
  return in;
}

Result<Disk> ComputeClient::GetDisk(std::string_view project, std::string_view zone,
                                    std::string_view name) const {
  auto j = Document(send("GET", zonePath(project, zone) + "disks/" + Segment(name), ""));
  if (!j) return std::unexpected(j.error());
  Disk d;
  d.Name = Text(*j, "name");
  d.SelfLink = Text(*j, "selfLink");
  d.Zone = Text(*j, "zone");
  d.Status = Text(*j, "status");
  if (auto users = j->find("users"); users != j->end() && users->is_array()) {
    for (const json& u : *users) {
      if (u.is_string()) d.Users.push_back(u.get<std::string>());
    }
  }
  return d;
}

Result<Operation> ComputeClient::AttachDisk(std::string_view project, std::string_view zone,
                                            std::string_view instance,
                                            const AttachedDisk& disk) const {
  json body = json::object();
  if (!disk.DeviceName.empty()) body["deviceName"] = disk.DeviceName;
  if (!disk.Source.empty()) body["source"] = disk.Source;
  if (!disk.Mode.empty()) body["mode"] = disk.Mode;
  if (disk.Boot) body["boot"] = true;
  auto j = Document(send("POST",
                         zonePath(project, zone) + "instances/" + Segment(instance) + "/attachDisk",
                         body.dump()));
  if (!j) return std::unexpected(j.error());
  return ParseOperation(*j);
}

Result<Operation> ComputeClient::GetZoneOperation(std::string_view project, std::string_view zone,
                                                  std::string_view operation) const {
  auto j = Document(send("GET", zonePath(project, zone) + "operations/" + Segment(operation), ""));
  if (!j) return std::unexpected(j.error());
  return ParseOperation(*j);
}

}  // namespace nuvra::gceapi
