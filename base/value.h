#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nuvra {

// Value is the dynamic value that configuration, template data and status
// documents are made of: what a YAML or JSON document decodes to. Maps keep
// their keys sorted, so everything that walks a map (templates, writers,
// digests) sees one fixed order.
class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  enum class Kind { kNull, kBool, kInt, kFloat, kString, kList, kMap };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}
  Value(const std::vector<std::string>& l);

  static Value MakeList() { return Value(List{}); }
  static Value MakeMap() { return Value(Map{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsFloat() const { return kind() == Kind::kFloat; }
  bool IsNumber() const { return IsInt() || IsFloat(); }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsMap() const { return kind() == Kind::kMap; }

  // Accessors that require the matching kind (checked by assertion in debug
  // builds); callers test the kind first.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  Map& AsMap() { return std::get<Map>(v_); }

  // Map helpers: Find returns nullptr when this is not a map or lacks key.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Turns a null value into an empty map, then returns the entry for key,
  // creating a null entry when missing. Requires a map or null.
  Value& operator[](std::string_view key);
  // List helper: appends, turning a null value into a list first.
  void Append(Value v);

  // Number of entries of a list, map or string; 0 otherwise.
  size_t size() const;

  // Go's name of the dynamic type as %T would print it for the Go value this
  // mirrors ("string", "int", "float64", "bool", "[]interface {}",
  // "map[string]interface {}", "<nil>"); used in error texts.
  std::string TypeName() const;

  // The default text form (Go's %v).
  std::string String() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map> v_;
};

const char* KindName(Value::Kind k);

// Equality of documents: == except that NaN equals NaN, so that a document
// read back from its own text is the same document.
bool SameDocument(const Value& a, const Value& b);

}  // namespace nuvra
