/*
 * Implements lookup, growth, naming and comparison for the dynamic Value, whose kind is the index
 * of the alternative its variant holds. A null value becomes a container on its first keyed access
 * or append, which lets callers build nested documents without creating each level. SameDocument
 * walks two documents in parallel and calls itself for the elements of lists and maps.
 */
#include "base/value.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "base/format.h"

namespace nuvra {

Value::Value(const std::vector<std::string>& l) : v_(List(l.begin(), l.end())) {}

const Value* Value::Find(std::string_view key) const {
  if (!IsMap()) return nullptr;
  const auto& m = AsMap();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

Value* Value::Find(std::string_view key) {
  if (!IsMap()) return nullptr;
  auto& m = AsMap();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  // Only null is converted. Another kind trips the assertion, or makes std::get throw where
  // assertions are disabled.
  if (IsNull()) v_ = Map{};
  assert(IsMap());
  auto& m = AsMap();
  auto it = m.find(key);
  // The lookup works on the view itself; a std::string is built only for a new key. Map nodes do
  // not move, so references to other entries survive the insertion.
  if (it == m.end()) it = m.emplace(std::string(key), Value()).first;
  return it->second;
}

void Value::Append(Value v) {
  if (IsNull()) v_ = List{};
  assert(IsList());
  AsList().push_back(std::move(v));
}

size_t Value::size() const {
  switch (kind()) {
    case Kind::kString:
      // Counts bytes, not runes.
      return AsString().size();
    case Kind::kList:
      return AsList().size();
    case Kind::kMap:
      return AsMap().size();
    default:
      return 0;
  }
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
  }
  return "";
}

std::string Value::String() const { return Sprintf("%v", *this); }

const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kFloat:
      return "float";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kMap:
      return "map";
  }
  return "";
}

bool SameDocument(const Value& a, const Value& b) {
  // Handled before the kind check because == would make NaN differ from itself.
  if (a.IsFloat() && b.IsFloat()) {
    const double x = a.AsFloat(), y = b.AsFloat();
    return (std::isnan(x) && std::isnan(y)) || x == y;
  }
  // An integer and a float never match, so 1 and 1.0 are different documents.
  if (a.kind() != b.kind()) return false;
  if (a.IsList()) {
    const auto& l = a.AsList();
    const auto& m = b.AsList();
    // The sizes come first because std::equal reads as many elements from m as l has.
    return l.size() == m.size() && std::equal(l.begin(), l.end(), m.begin(), SameDocument);
  }
  if (a.IsMap()) {
    const auto& l = a.AsMap();
    const auto& m = b.AsMap();
    return l.size() == m.size() &&
           std::equal(l.begin(), l.end(), m.begin(), [](const auto& x, const auto& y) {
             // Both maps are sorted by key, so equal documents line up pair by pair.
             return x.first == y.first && SameDocument(x.second, y.second);
           });
  }
  return a == b;
}

}  // namespace nuvra
