#include "common/pkg/communication/status.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/value.h"
#include "platform/http/date.h"
#include "platform/yaml/yaml.h"

namespace nuvra::communication {
namespace {

// Keys of the version record, in field order, with its fields.
std::vector<std::pair<std::string_view, const std::string*>> VersionFields(const NuvraVersion& v,
                                                                           bool json) {
  return {{"version", &v.Version},
          {"buildNumber", &v.BuildNumber},
          {"buildDate", &v.BuildDate},
          {"gitCommit", &v.GitCommit},
          {"gitBranch", &v.GitBranch},
          {"gitTreeState", &v.GitTreeState},
          {"goVersion", &v.GoVersion},
          {"compiler", &v.Compiler},
          {json ? "platform " : "platform", &v.Platform}};
}

// A block mapping written in the order the caller gives its entries. Each
// entry goes through the shared YAML writer as a one-key document, so
// quoting and literal blocks follow the same rules as every other document
// we write; nested entries are indented by prefixing every line.
class OrderedYAML {
 public:
  explicit OrderedYAML(size_t indent) : indent_(indent) {}

  void Entry(std::string_view key, Value value) {
    Append(yaml::Write(Value(Value::Map{{std::string(key), std::move(value)}})));
  }
  // A key whose value is written plain as given (times).
  void Raw(std::string_view key, std::string_view text) {
    Append(std::string(key) + ": " + std::string(text) + "\n");
  }
  void Block(std::string_view key, const OrderedYAML& child) {
    Append(std::string(key) + ":\n");
    out_ += child.out_;
  }
  // A list of mappings under key, items at the key's indentation.
  void List(std::string_view key, const std::vector<OrderedYAML>& items) {
    Append(std::string(key) + ":\n");
    for (const auto& item : items) {
      std::string text = item.out_;
      // The item was written two columns in; its first line takes the dash.
      text.replace(indent_, 2, "- ");
      out_ += text;
    }
  }
  bool empty() const { return out_.empty(); }
  const std::string& text() const { return out_; }

 private:
  void Append(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) out_.append(indent_, ' ');
      out_.append(text, start, end - start);
      out_.push_back('\n');
      start = end + 1;
    }
  }

  size_t indent_;
  std::string out_;
};

Value::Map StringMap(const std::map<std::string, std::string>& m) {
  Value::Map out;
  for (const auto& [k, v] : m) out.emplace(k, Value(v));
  return out;
}

OrderedYAML ConditionYAML(const NuvraCondition& c, size_t indent) {
  OrderedYAML y(indent);
  if (!c.Type.empty()) y.Entry("type", c.Type);
  if (!c.Status.empty()) y.Entry("status", c.Status);
  y.Raw("lastHeartbeatTime", http::FormatRFC3339UTC(c.LastHeartbeatTime));
  y.Raw("lastTransitionTime", http::FormatRFC3339UTC(c.LastTransitionTime));
  if (!c.Reason.empty()) y.Entry("reason", c.Reason);
  if (!c.Message.empty()) y.Entry("message", c.Message);
  return y;
}

std::string JSONTime(Time t) {
  return t == Time{} ? "0001-01-01T00:00:00Z" : http::FormatRFC3339UTC(t);
}

}  // namespace

Result<std::string> ToYAML(const NuvraNodeStatus& s) {
  OrderedYAML y(0);
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) y.Entry(key, v);
  };
  text("clusterName", s.ClusterName);
  text("location", s.Location);
  text("nodeGroup", s.NodeGroup);
  y.Entry("nodeOrdinal", s.NodeOrdinal);
  text("nodeIdentifier", s.NodeIdentifier);
  text("nodeName", s.NodeName);
  if (s.MasterNumber != 0) y.Entry("masterNumber", s.MasterNumber);
  text("binarySha256", s.BinarySha256);
  text("configSha256", s.ConfigSha256);
  if (!s.ExtensionSha256.empty()) y.Entry("extensionSha256", StringMap(s.ExtensionSha256));
  OrderedYAML version(2);
  for (const auto& [key, field] : VersionFields(s.Version, false)) {
    if (!field->empty()) version.Entry(key, *field);
  }
  if (!version.empty()) y.Block("version", version);
  if (s.StartTime != Time{}) y.Raw("startTime", http::FormatRFC3339UTC(s.StartTime));
  if (s.LastHeartbeatTime != Time{})
    y.Raw("lastHeartbeatTime", http::FormatRFC3339UTC(s.LastHeartbeatTime));
  if (!s.Conditions.empty()) {
    std::vector<OrderedYAML> items;
    for (const auto& c : s.Conditions) items.push_back(ConditionYAML(c, 2));
    y.List("conditions", items);
  }
  text("agentBinarySha256", s.AgentBinarySha256);
  text("agentConfigSha256", s.AgentConfigSha256);
  if (!s.AgentExtensionSha256.empty()) {
    y.Entry("agentExtensionSha256", StringMap(s.AgentExtensionSha256));
  }
  return y.text();
}

Result<std::string> ToJSON(const NuvraNodeStatus& s) {
  using json = nlohmann::ordered_json;
  json j = json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("clusterName", s.ClusterName);
  text("location", s.Location);
  text("nodeGroup", s.NodeGroup);
  j["nodeOrdinal"] = s.NodeOrdinal;
  text("nodeIdentifier", s.NodeIdentifier);
  text("nodeName", s.NodeName);
  if (s.MasterNumber != 0) j["masterNumber"] = s.MasterNumber;
  text("binarySha256", s.BinarySha256);
  text("configSha256", s.ConfigSha256);
  if (!s.ExtensionSha256.empty()) j["extensionSha256"] = s.ExtensionSha256;
  json version = json::object();
  for (const auto& [key, field] : VersionFields(s.Version, true)) {
    if (!field->empty()) version[std::string(key)] = *field;
  }
  j["version"] = version;
  j["startTime"] = JSONTime(s.StartTime);
  j["lastHeartbeatTime"] = JSONTime(s.LastHeartbeatTime);
  if (!s.Conditions.empty()) {
    json list = json::array();
    for (const auto& c : s.Conditions) {
      json o = json::object();
      if (!c.Type.empty()) o["type"] = c.Type;
      if (!c.Status.empty()) o["status"] = c.Status;
      o["lastHeartbeatTime"] = JSONTime(c.LastHeartbeatTime);
      o["lastTransitionTime"] = JSONTime(c.LastTransitionTime);
      if (!c.Reason.empty()) o["reason"] = c.Reason;
      if (!c.Message.empty()) o["message"] = c.Message;
      list.push_back(std::move(o));
    }
    j["conditions"] = std::move(list);
  }
  text("agentBinarySha256", s.AgentBinarySha256);
  text("agentConfigSha256", s.AgentConfigSha256);
  if (!s.AgentExtensionSha256.empty()) j["agentExtensionSha256"] = s.AgentExtensionSha256;

  // Bytes that are not UTF-8 become U+FFFD rather than failing the report.
  std::string raw = j.dump(-1, ' ', false, json::error_handler_t::replace);
  // Readers of the annotation expect the HTML-safe escapes that the
  // cluster's other JSON writers use; these characters occur only inside
  // strings, so replacing them everywhere is safe.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (raw.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (raw.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace nuvra::communication
