#include "platform/kubernetes/meta.h"

#include <charconv>

#include "base/format.h"
#include "platform/http/date.h"
#include "platform/kubernetes/json.h"

namespace nuvra::kubernetes {

using nlohmann::json;
using nlohmann::ordered_json;

std::string FormatTime(Time t) { return http::FormatRFC3339UTC(t); }

Result<Time> ParseTime(std::string_view text) {
  auto bad = [&] {
    return std::unexpected(
        Error(Sprintf("parsing time %q: not RFC 3339", text), ErrorKind::kInvalid));
  };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return ec == std::errc() && p == text.data() + pos + len;
  };
  int y, mo, d, h, mi, s;
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':' || !num(0, 4, y) ||
      !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s)) {
    return bad();
  }
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return bad();
  }
  std::chrono::seconds offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z') && pos + 1 == text.size()) {
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') &&
             text[pos + 3] == ':') {
    int oh, om;
    if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om)) return bad();
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (text[pos] == '-') offset = -offset;
  } else {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  return Time(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s) - offset;
}

ordered_json TimeToJSON(Time t) {
  if (IsZero(t)) return nullptr;
  return FormatTime(t);
}

Result<Time> TimeFromJSON(const json& j) {
  if (j.is_null()) return Time{};
  if (!j.is_string()) return std::unexpected(Error("time is not a string", ErrorKind::kInvalid));
  return ParseTime(j.get<std::string>());
}

Result<std::string> TextMember(const json& j, std::string_view key) {
  if (!j.is_object()) return std::string();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return std::unexpected(Error(Sprintf("member %q is not a string", key), ErrorKind::kInvalid));
  }
  return it->get<std::string>();
}

Result<std::map<std::string, std::string>> TextMapMember(const json& j, std::string_view key) {
  std::map<std::string, std::string> out;
  if (!j.is_object()) return out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_object()) {
    return std::unexpected(Error(Sprintf("member %q is not an object", key), ErrorKind::kInvalid));
  }
  for (auto& [k, v] : it->items()) {
    if (!v.is_string()) {
      return std::unexpected(
          Error(Sprintf("member %q of %q is not a string", k, key), ErrorKind::kInvalid));
    }
    out[k] = v.get<std::string>();
  }
  return out;
}

ordered_json ToJSON(const TypeMeta& t) {
  ordered_json j = ordered_json::object();
  if (!t.Kind.empty()) j["kind"] = t.Kind;
  if (!t.APIVersion.empty()) j["apiVersion"] = t.APIVersion;
  return j;
}

ordered_json ToJSON(const ObjectMeta& m) {
  ordered_json j = ordered_json::object();
  if (!m.Name.empty()) j["name"] = m.Name;
  if (!m.GenerateName.empty()) j["generateName"] = m.GenerateName;
  if (!m.Namespace.empty()) j["namespace"] = m.Namespace;
  if (!m.UID.empty()) j["uid"] = m.UID;
  if (!m.ResourceVersion.empty()) j["resourceVersion"] = m.ResourceVersion;
  if (m.Generation != 0) j["generation"] = m.Generation;
  j["creationTimestamp"] = TimeToJSON(m.CreationTimestamp);
  if (m.DeletionTimestamp) j["deletionTimestamp"] = TimeToJSON(*m.DeletionTimestamp);
  if (!m.Labels.empty()) j["labels"] = m.Labels;
  if (!m.Annotations.empty()) j["annotations"] = m.Annotations;
  if (!m.Finalizers.empty()) j["finalizers"] = m.Finalizers;
  return j;
}

ordered_json ToJSON(const ListMeta& m) {
  ordered_json j = ordered_json::object();
  if (!m.ResourceVersion.empty()) j["resourceVersion"] = m.ResourceVersion;
  if (!m.Continue.empty()) j["continue"] = m.Continue;
  if (m.RemainingItemCount) j["remainingItemCount"] = *m.RemainingItemCount;
  return j;
}

ordered_json ToJSON(const NodeCondition& c) {
  ordered_json j = ordered_json::object();
  j["type"] = c.Type;
  j["status"] = c.Status;
  j["lastHeartbeatTime"] = TimeToJSON(c.LastHeartbeatTime);
  j["lastTransitionTime"] = TimeToJSON(c.LastTransitionTime);
  if (!c.Reason.empty()) j["reason"] = c.Reason;
  if (!c.Message.empty()) j["message"] = c.Message;
  return j;
}

#define NUVRA_KUBE_CAT2(a, b) a##b
#define NUVRA_KUBE_CAT(a, b) NUVRA_KUBE_CAT2(a, b)
#define NUVRA_TRY(lhs, expr)                                        \
  auto NUVRA_KUBE_CAT(try_, __LINE__) = (expr);                     \
  if (!NUVRA_KUBE_CAT(try_, __LINE__))                              \
    return std::unexpected(NUVRA_KUBE_CAT(try_, __LINE__).error()); \
  lhs = std::move(*NUVRA_KUBE_CAT(try_, __LINE__))

Result<TypeMeta> TypeMetaFromJSON(const json& j) {
  TypeMeta t;
  NUVRA_TRY(t.APIVersion, TextMember(j, "apiVersion"));
  NUVRA_TRY(t.Kind, TextMember(j, "kind"));
  return t;
}

Result<ObjectMeta> ObjectMetaFromJSON(const json& j) {
  ObjectMeta m;
  if (j.is_null()) return m;
  if (!j.is_object())
    return std::unexpected(Error("metadata is not an object", ErrorKind::kInvalid));
  NUVRA_TRY(m.Name, TextMember(j, "name"));
  NUVRA_TRY(m.GenerateName, TextMember(j, "generateName"));
  NUVRA_TRY(m.Namespace, TextMember(j, "namespace"));
  NUVRA_TRY(m.UID, TextMember(j, "uid"));
  NUVRA_TRY(m.ResourceVersion, TextMember(j, "resourceVersion"));
  if (auto it = j.find("generation"); it != j.end() && it->is_number_integer()) {
    m.Generation = it->get<int64_t>();
  }
  if (auto it = j.find("creationTimestamp"); it != j.end()) {
    NUVRA_TRY(m.CreationTimestamp, TimeFromJSON(*it));
  }
  if (auto it = j.find("deletionTimestamp"); it != j.end() && !it->is_null()) {
    Time t;
    NUVRA_TRY(t, TimeFromJSON(*it));
    m.DeletionTimestamp = t;
  }
  NUVRA_TRY(m.Labels, TextMapMember(j, "labels"));
  NUVRA_TRY(m.Annotations, TextMapMember(j, "annotations"));
  if (auto it = j.find("finalizers"); it != j.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_string()) m.Finalizers.push_back(f.get<std::string>());
    }
  }
  return m;
}

Result<ListMeta> ListMetaFromJSON(const json& j) {
  ListMeta m;
  NUVRA_TRY(m.ResourceVersion, TextMember(j, "resourceVersion"));
  NUVRA_TRY(m.Continue, TextMember(j, "continue"));
  if (j.is_object()) {
    if (auto it = j.find("remainingItemCount"); it != j.end() && it->is_number_integer()) {
      m.RemainingItemCount = it->get<int64_t>();
    }
  }
  return m;
}

Result<NodeCondition> NodeConditionFromJSON(const json& j) {
  NodeCondition c;
  if (!j.is_object()) {
    return std::unexpected(Error("condition is not an object", ErrorKind::kInvalid));
  }
  NUVRA_TRY(c.Type, TextMember(j, "type"));
  NUVRA_TRY(c.Status, TextMember(j, "status"));
  NUVRA_TRY(c.Reason, TextMember(j, "reason"));
  NUVRA_TRY(c.Message, TextMember(j, "message"));
  if (auto it = j.find("lastHeartbeatTime"); it != j.end()) {
    NUVRA_TRY(c.LastHeartbeatTime, TimeFromJSON(*it));
  }
  if (auto it = j.find("lastTransitionTime"); it != j.end()) {
    NUVRA_TRY(c.LastTransitionTime, TimeFromJSON(*it));
  }
  return c;
}

Result<Node> NodeFromJSON(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(Error("the answer is not a JSON object", ErrorKind::kInvalid));
  }
  Node node;
  NUVRA_TRY(node.Type, TypeMetaFromJSON(j));
  if (auto it = j.find("metadata"); it != j.end()) {
    NUVRA_TRY(node.Metadata, ObjectMetaFromJSON(*it));
  }
  if (auto status = j.find("status"); status != j.end() && status->is_object()) {
    if (auto conds = status->find("conditions"); conds != status->end() && conds->is_array()) {
      for (const auto& c : *conds) {
        NodeCondition cond;
        NUVRA_TRY(cond, NodeConditionFromJSON(c));
        node.Conditions.push_back(std::move(cond));
      }
    }
  }
  return node;
}

std::optional<APIStatus> APIStatusFromJSON(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto kind = j.find("kind");
  if (kind == j.end() || *kind != "Status") return std::nullopt;
  APIStatus s;
  auto text_of = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  s.Status = text_of("status");
  s.Message = text_of("message");
  s.Reason = text_of("reason");
  if (auto it = j.find("code"); it != j.end() && it->is_number_integer()) s.Code = it->get<int>();
  return s;
}

#undef NUVRA_TRY
#undef NUVRA_KUBE_CAT
#undef NUVRA_KUBE_CAT2

}  // namespace nuvra::kubernetes
