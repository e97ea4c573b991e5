/*
 * Reads typed members out of a parsed JSON object, turning the first mismatch into an error
 * instead of throwing. Accessors go through find(), which treats a null member as missing, and
 * report a wrong kind through wrong(). Readers made for nested objects share one state with their
 * parent, so an error anywhere silences the whole family and can be checked once at the end
 * through ok() or status(). Readers hold pointers into the document, which must outlive them.
 */
#include "platform/json/fields.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"

namespace nuvra::json {
namespace {

// A static value, so readers standing in for a missing object can point at it for as long as they
// like.
const nlohmann::json& Null() {
  static const nlohmann::json kNull;
  return kNull;
}

template <class J>
auto memberAnyCase(J& j, std::string_view key) -> decltype(j.begin()) {
  // An exact match wins over one in another letter case; among several of the latter, the first in
  // the object's iteration order is taken. Anything but an object has no members.
  if (!j.is_object()) return j.end();
  if (auto it = j.find(key); it != j.end()) return it;
  for (auto m = j.begin(); m != j.end(); ++m) {
    if (AsciiEqualFold(m.key(), key)) return m;
  }
  return j.end();
}

// The number as its text, for the message of a number out of range.
std::string NumberText(const nlohmann::json& j) {
  if (j.is_number_float()) return Sprintf("%v", j.get<double>());
  return j.dump();
}

}  // namespace

// Points into j, so the caller may change the member in place; null when there is none.
nlohmann::json* MemberAnyCase(nlohmann::json& j, std::string_view key) {
  const auto it = memberAnyCase(j, key);
  return it == j.end() ? nullptr : &*it;
}

std::string KindOf(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// A null document reads like an empty object. Any other non-object records the error at once and
// the reader moves to the null value, so later reads find nothing.
Fields::Fields(const nlohmann::json& j, std::string_view type, FieldsOptions options)
    : j_(&j), state_(std::make_shared<State>()) {
  state_->options = options;
  if (j.is_null() || j.is_object()) return;
  state_->error =
      Error(Sprintf("json: cannot unmarshal %s into a value of type %s", KindOf(j), type),
            ErrorKind::kInvalid);
  j_ = &Null();
}

Fields::Fields(const nlohmann::json* j, std::string path, std::shared_ptr<State> state)
    : j_(j), path_(std::move(path)), state_(std::move(state)) {}

// Covers this reader and those sharing its state: a wrong member found through Object() shows here
// as well.
bool Fields::ok() const { return !state_->error.has_value(); }

Status Fields::status() const {
  if (state_->error) return std::unexpected(*state_->error);
  return OkStatus();
}

std::string Fields::spelling(std::string_view key) const {
  // A key matched in another letter case is named as the document spells
  // it.
  if (state_->options.AnyCase) {
    if (auto m = memberAnyCase(*j_, key); m != j_->end()) return m.key();
  }
  return std::string(key);
}

std::string Fields::pathOf(std::string_view key) const { return path_ + spelling(key); }

// Only the first mismatch is kept; the path prefix makes it name the full place, such as "a.b" for
// member b read through Object("a").
void Fields::wrong(std::string_view key, const std::string& what, std::string_view want) const {
  if (state_->error) return;
  state_->error =
      Error(Sprintf("json: cannot unmarshal %s into field %s of type %s", what, pathOf(key), want),
            ErrorKind::kInvalid);
}

const nlohmann::json* Fields::find(std::string_view key) const {
  // After the first wrong member every accessor gives its zero value, so
  // that no reader goes on to act on a half-read answer.
  if (state_->error || !j_->is_object()) return nullptr;
  const auto it = state_->options.AnyCase ? memberAnyCase(*j_, key) : j_->find(key);
  return it == j_->end() || it->is_null() ? nullptr : &*it;
}

bool Fields::Has(std::string_view key) const { return find(key) != nullptr; }

const nlohmann::json* Fields::Raw(std::string_view key) const { return find(key); }

std::string Fields::Text(std::string_view key) const {
  const nlohmann::json* m = find(key);
  if (m == nullptr) return "";
  if (!m->is_string()) {
    wrong(key, KindOf(*m), "string");
    return "";
  }
  return m->get<std::string>();
}

bool Fields::Bool(std::string_view key) const {
  const nlohmann::json* m = find(key);
  if (m == nullptr) return false;
  if (!m->is_boolean()) {
    wrong(key, KindOf(*m), "bool");
    return false;
  }
  return m->get<bool>();
}

int64_t Fields::Int(std::string_view key, int64_t min, int64_t max) const {
  return integer(key, min, max, "int64");
}

// Shared by the integer accessors, which differ in their range and in the type named in the error.
// A missing member gives 0 even when 0 lies outside the range.
int64_t Fields::integer(std::string_view key, int64_t min, int64_t max,
                        std::string_view want) const {
  const nlohmann::json* m = find(key);
  if (m == nullptr) return 0;
  if (!m->is_number()) {
    wrong(key, KindOf(*m), want);
    return 0;
  }
  int64_t v = 0;
  bool inRange = false;
  if (m->is_number_unsigned()) {
    const uint64_t u = m->get<uint64_t>();
    // Checked before the cast, as 9223372036854775808 fits uint64_t but not int64_t. It is refused
    // here with v left at 0.
    inRange = u <= static_cast<uint64_t>(INT64_MAX);
    v = inRange ? static_cast<int64_t>(u) : 0;
  } else if (m->is_number_integer()) {
    v = m->get<int64_t>();
    inRange = true;
  }
  // A fraction or an exponent is a float to the parser, and no integer to
  // a decoder of an integer field.
  if (!inRange || v < min || v > max) {
    wrong(key, "number " + NumberText(*m), want);
    return 0;
  }
  return v;
}

int32_t Fields::Int32(std::string_view key) const {
  return static_cast<int32_t>(integer(key, INT32_MIN, INT32_MAX, "int32"));
}

double Fields::Number(std::string_view key) const {
  const nlohmann::json* m = find(key);
  if (m == nullptr) return 0;
  if (!m->is_number()) {
    wrong(key, KindOf(*m), "float64");
    return 0;
  }
  return m->get<double>();
}

// Keeps the number as text, so values beyond int64_t survive, such as 18446744073709551615. A
// float is refused like any other wrong kind.
std::string Fields::IntText(std::string_view key) const {
  const nlohmann::json* m = find(key);
  if (m == nullptr) return "";
  if (m->is_number_unsigned()) return std::to_string(m->get<uint64_t>());
  if (m->is_number_integer()) return std::to_string(m->get<int64_t>());
  if (!m->is_string()) {
    wrong(key, KindOf(*m), "int64");
    return "";
  }
  const auto& s = m->get_ref<const std::string&>();
  // Decimal digits with an optional minus; what the number is does not
  // matter here, only that it is one.
  const size_t digits = !s.empty() && s[0] == '-' ? 1 : 0;
  // With a lone "-", digits is 1 and equals the size, so it is refused just like the empty string.
  if (s.size() == digits || s.find_first_not_of("0123456789", digits) != std::string::npos) {
    wrong(key, Sprintf("string %q", s), "int64");
    return "";
  }
  return s;
}

int64_t Fields::Int64Text(std::string_view key) const {
  const nlohmann::json* m = find(key);
  if (m == nullptr) return 0;
  // A JSON number follows the rules of Int, so a fraction is an error here too.
  if (m->is_number()) return Int(key);
  if (!m->is_string()) {
    wrong(key, KindOf(*m), "int64");
    return 0;
  }
  const auto& s = m->get_ref<const std::string&>();
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse has to consume the whole string: "12a" stops early, "+5" does not start, and a value
  // too large sets ec.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    wrong(key, Sprintf("string %q", s), "int64");
    return 0;
  }
  return v;
}

// A missing or wrong member still gives a usable reader, one on the null value whose accessors
// return their zero values, so nested reads need no check in between.
Fields Fields::Object(std::string_view key) const {
  const nlohmann::json* m = find(key);
  std::string path = pathOf(key) + ".";
  if (m == nullptr) return Fields(&Null(), std::move(path), state_);
  if (!m->is_object()) {
    wrong(key, KindOf(*m), "object");
    return Fields(&Null(), std::move(path), state_);
  }
  return Fields(m, std::move(path), state_);
}

std::vector<Fields> Fields::Objects(std::string_view key) const {
  std::vector<Fields> out;
  const nlohmann::json* m = find(key);
  if (m == nullptr) return out;
  if (!m->is_array()) {
    wrong(key, KindOf(*m), "list");
    return out;
  }
  // Items share one path without an index, so an error in any item reads like "list.name".
  const std::string path = pathOf(key) + ".";
  for (const auto& item : *m) {
    if (!item.is_null() && !item.is_object()) {
      wrong(key, KindOf(item), "object");
      // One wrong item drops the whole list, so callers never see part of it.
      return {};
    }
    out.push_back(Fields(&item, path, state_));
  }
  return out;
}

std::vector<std::string> Fields::Texts(std::string_view key) const {
  std::vector<std::string> out;
  const nlohmann::json* m = find(key);
  if (m == nullptr) return out;
  if (!m->is_array()) {
    wrong(key, KindOf(*m), "list");
    return out;
  }
  for (const auto& item : *m) {
    if (item.is_null()) {
      // A null item becomes an empty string, which keeps the later items at their positions.
      // TextMap leaves null entries out instead.
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      wrong(key, KindOf(item), "string");
      return {};
    }
  }
  return out;
}

std::map<std::string, std::string> Fields::TextMap(std::string_view key) const {
  std::map<std::string, std::string> out;
  const nlohmann::json* m = find(key);
  if (m == nullptr) return out;
  if (!m->is_object()) {
    wrong(key, KindOf(*m), "object");
    return out;
  }
  for (const auto& [k, v] : m->items()) {
    if (v.is_null()) continue;
    if (!v.is_string()) {
      // Joins the map's key and the entry's, so the error names the entry at fault.
      wrong(std::string(key) + "." + k, KindOf(v), "string");
      return {};
    }
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

}  // namespace nuvra::json
