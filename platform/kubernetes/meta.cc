/*
 * Converts the metadata records to and from the API's JSON, and times to and from RFC 3339 text.
 * Writers add members one by one to an ordered object, so the order of the statements is the order
 * of the output. Readers pull members through a Fields object, which remembers a member of the
 * wrong type while reading goes on; Finish at the end then returns either the record or that
 * error. NodeFromJSON builds on the readers for type, metadata and conditions, and times pass
 * through ParseTime and its range check.
 */
#include "platform/kubernetes/meta.h"

#include <charconv>

#include "base/clock.h"
#include "base/format.h"
#include "platform/http/date.h"
#include "platform/json/fields.h"
#include "platform/json/json.h"
#include "platform/kubernetes/json.h"

namespace nuvra::kubernetes {

using nlohmann::json;
using nlohmann::ordered_json;

std::string FormatTime(Time t) { return http::FormatRFC3339UTC(t); }

// Reads the date and time at fixed positions, then an optional fraction, then the zone, which must
// end the text. The result is in UTC with the offset taken off.
Result<Time> ParseTime(std::string_view text) {
  auto bad = [&] {
    return std::unexpected(
        Error(Sprintf("parsing time %q: not RFC 3339", text), ErrorKind::kInvalid));
  };
  // The number has to fill its whole field: for "1:" from_chars stops after one character, p falls
  // short of the end and the field is refused.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return ec == std::errc() && p == text.data() + pos + len;
  };
  int y, mo, d, h, mi, s;
  // The shortest form, "2026-12-17T03:04:05Z", has 20 characters. The length test must stay first,
  // because the fixed indexes after it rely on it. The numbers are set only once all the num calls
  // have succeeded, and a failure returns before they are used.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':' || !num(0, 4, y) ||
      !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s)) {
    return bad();
  }
  // Position 19 is the one after the seconds. For ".999999999Z" the loop moves pos to 29, the "Z";
  // the digits are dropped, not rounded. A dot without digits is an error.
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return bad();
  }
  // Stays zero for "Z", whose branch has nothing to do. A numeric offset must be exactly the last
  // six characters, as in "+02:00", which also keeps the look at pos + 3 inside the text.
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
  // ok() refuses dates such as month 13 or 30 February. Second 60 is let through for leap seconds
  // and carries over: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  // Local time minus offset gives UTC: 05:04:05+02:00 becomes 03:04:05, and 23:34:05-03:30 becomes
  // 03:04:05 on the following day.
  const Time t = Time(std::chrono::sys_days(ymd)) + std::chrono::hours(h) +
                 std::chrono::minutes(mi) + std::chrono::seconds(s) - offset;
  // Times are written and compared through the wall clock's nanoseconds: a
  // year it does not hold (such as 4052) is refused here, never an overflow
  // there.
  if (!WallClockHolds(t)) {
    return std::unexpected(
        Error(Sprintf("parsing time %q: year out of range", text), ErrorKind::kInvalid));
  }
  return t;
}

// The zero time becomes null and TimeFromJSON turns null back into the zero time, so an unset time
// survives a round trip.
ordered_json TimeToJSON(Time t) {
  if (IsZero(t)) return nullptr;
  return FormatTime(t);
}

Result<Time> TimeFromJSON(const json& j) {
  if (j.is_null()) return Time{};
  if (!j.is_string()) return std::unexpected(Error("time is not a string", ErrorKind::kInvalid));
  return ParseTime(j.get<std::string>());
}

namespace {

// j when it is an object; a null, read as an empty object, otherwise.
const json& ObjectOrNull(const json& j) {
  // Static, because the function returns a reference to it. When j itself is returned, the caller
  // has to keep it alive while the Fields object uses it.
  static const json kNull;
  return j.is_object() ? j : kNull;
}

}  // namespace

Result<std::string> TextMember(const json& j, std::string_view key) {
  const ::nuvra::json::Fields f(ObjectOrNull(j));
  // The argument is evaluated before Finish runs, so a mismatch that Text records is already there
  // when Finish looks for one.
  return f.Finish(f.Text(key));
}

Result<std::map<std::string, std::string>> TextMapMember(const json& j, std::string_view key) {
  const ::nuvra::json::Fields f(ObjectOrNull(j));
  return f.Finish(f.TextMap(key));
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
  // Written without a test for empty, unlike its neighbours; TimeToJSON supplies the null for an
  // unset time.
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
  // The test is for presence, not value: a count of 0 is written, whereas a Generation of 0 is
  // left out above.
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

// Two steps are needed because ## pastes its operands unexpanded; the outer macro lets __LINE__
// become a number first, giving names such as try_120.
#define NUVRA_KUBE_CAT2(a, b) a##b
#define NUVRA_KUBE_CAT(a, b) NUVRA_KUBE_CAT2(a, b)
// Evaluates expr once, returns its error from the enclosing function, or else moves the value into
// lhs. It expands to several statements and names its variable after the line, so it needs a
// braced block and a line of its own.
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

namespace {

// A time member: RFC 3339 text, null or absent for the zero time.
Result<Time> TimeMember(const ::nuvra::json::Fields& f, std::string_view key) {
  const json* m = f.Raw(key);
  if (m == nullptr) return Time{};
  if (!m->is_string()) (void)f.Text(key);  // records the member of another type
  // This also sees mismatches recorded by earlier reads on the same Fields, so a wrong "name" is
  // reported here ahead of a badly formed time. Past this point m is known to be a string.
  if (!f.ok()) return std::unexpected(f.status().error());
  return ParseTime(m->get<std::string>());
}

}  // namespace

Result<ObjectMeta> ObjectMetaFromJSON(const json& j) {
  ObjectMeta m;
  if (j.is_null()) return m;
  if (!j.is_object())
    return std::unexpected(Error("metadata is not an object", ErrorKind::kInvalid));
  // The plain reads below do not stop at a mismatch; it waits in f until TimeMember or Finish
  // returns it.
  const ::nuvra::json::Fields f(j, "ObjectMeta");
  m.Name = f.Text("name");
  m.GenerateName = f.Text("generateName");
  m.Namespace = f.Text("namespace");
  m.UID = f.Text("uid");
  m.ResourceVersion = f.Text("resourceVersion");
  m.Generation = f.Int("generation");
  m.Labels = f.TextMap("labels");
  m.Annotations = f.TextMap("annotations");
  m.Finalizers = f.Texts("finalizers");
  NUVRA_TRY(m.CreationTimestamp, TimeMember(f, "creationTimestamp"));
  // Without this test an absent member would come out as a set but zero deletion time instead of
  // an empty optional.
  if (f.Has("deletionTimestamp")) {
    Time t;
    NUVRA_TRY(t, TimeMember(f, "deletionTimestamp"));
    m.DeletionTimestamp = t;
  }
  return f.Finish(std::move(m));
}

Result<ListMeta> ListMetaFromJSON(const json& j) {
  // Anything but an object reads as an empty list metadata here, while ObjectMetaFromJSON refuses
  // everything except an object or null.
  const ::nuvra::json::Fields f(ObjectOrNull(j), "ListMeta");
  ListMeta m;
  m.ResourceVersion = f.Text("resourceVersion");
  m.Continue = f.Text("continue");
  if (f.Has("remainingItemCount")) m.RemainingItemCount = f.Int("remainingItemCount");
  return f.Finish(std::move(m));
}

Result<NodeCondition> NodeConditionFromJSON(const json& j) {
  NodeCondition c;
  if (!j.is_object()) {
    return std::unexpected(Error("condition is not an object", ErrorKind::kInvalid));
  }
  const ::nuvra::json::Fields f(j, "NodeCondition");
  c.Type = f.Text("type");
  c.Status = f.Text("status");
  c.Reason = f.Text("reason");
  c.Message = f.Text("message");
  NUVRA_TRY(c.LastHeartbeatTime, TimeMember(f, "lastHeartbeatTime"));
  NUVRA_TRY(c.LastTransitionTime, TimeMember(f, "lastTransitionTime"));
  return f.Finish(std::move(c));
}

Result<Node> NodeFromJSON(std::string_view text) {
  auto j = ::nuvra::json::Parse(text);
  if (!j) return std::unexpected(Error::Wrap(j.error(), "the answer is not a JSON object"));
  if (!j->is_object()) {
    return std::unexpected(Error("the answer is not a JSON object", ErrorKind::kInvalid));
  }
  Node node;
  NUVRA_TRY(node.Type, TypeMetaFromJSON(*j));
  if (auto it = j->find("metadata"); it != j->end()) {
    NUVRA_TRY(node.Metadata, ObjectMetaFromJSON(*it));
  }
  const ::nuvra::json::Fields f(*j, "Node");
  for (const auto& c : f.Object("status").Objects("conditions")) {
    NodeCondition cond;
    // A null entry counts as an empty condition; passed on as it is, NodeConditionFromJSON would
    // refuse it. Each condition is read through its own Fields, so its errors name "type", not the
    // path from the document's root.
    NUVRA_TRY(cond, NodeConditionFromJSON(c.json().is_null() ? json::object() : c.json()));
    node.Conditions.push_back(std::move(cond));
  }
  // A "status" or "conditions" of the wrong type gives the loop nothing to visit, and the error
  // surfaces here.
  return f.Finish(std::move(node));
}

std::optional<APIStatus> APIStatusFromJSON(std::string_view text) {
  auto j = ::nuvra::json::Parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  const ::nuvra::json::Fields f(*j, "Status");
  // The null test must come first, since Raw gives a null pointer for an absent member. Requiring
  // this kind keeps another object, such as a Node, from being taken for a status.
  if (f.Raw("kind") == nullptr || *f.Raw("kind") != "Status") return std::nullopt;
  APIStatus s;
  s.Status = f.Text("status");
  s.Message = f.Text("message");
  s.Reason = f.Text("reason");
  s.Code = f.Int32("code");
  // A failure's own document with members of another type says nothing
  // more than its status code does.
  if (!f.ok()) return std::nullopt;
  return s;
}

#undef NUVRA_TRY
#undef NUVRA_KUBE_CAT
#undef NUVRA_KUBE_CAT2

}  // namespace nuvra::kubernetes
