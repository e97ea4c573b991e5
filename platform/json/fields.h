#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Checked reading of a peer's JSON answer (a cloud API, the Kubernetes API
// server, the kubelet, a metadata service). Each accessor looks a member up,
// checks its JSON type and gives its value; a member that is absent or null
// gives the zero value, unknown members are ignored. A member of another
// type, or a number out of the field's range, makes the reading fail: the
// first such member is kept as the error, in the form of the decoders the
// cluster's other tools use ("json: cannot unmarshal string into field
// disks.boot of type bool"), and later accessors give zero values. So a
// reader takes every field it wants and asks once at the end:
//
//   json::Fields f(*doc, "Instance");
//   in.Name = f.Text("name");
//   for (const json::Fields& d : f.Objects("disks")) in.Disks.push_back({d.Bool("boot")});
//   return f.Finish(std::move(in));
namespace nuvra::json {

struct FieldsOptions {
  // Keys match in any letter case, as Go's decoder matches them; an exact
  // match wins over another spelling.
  bool AnyCase = false;
};

class Fields {
 public:
  // The document j read as the record type names (for the message of a
  // document that is no object: "json: cannot unmarshal array into a value
  // of type Instance"). Null reads as an empty object. j must outlive this
  // reader and every reader made from it.
  explicit Fields(const nlohmann::json& j, std::string_view type = "object",
                  FieldsOptions options = {});
  // A temporary document would be gone before the reader is used.
  explicit Fields(nlohmann::json&& j, std::string_view type = "object",
                  FieldsOptions options = {}) = delete;

  // The first wrong member, if any.
  [[nodiscard]] bool ok() const;
  [[nodiscard]] Status status() const;
  // value when every member read so far was right, else the error.
  template <class T>
  [[nodiscard]] Result<T> Finish(T value) const {
    if (!ok()) return std::unexpected(*state_->error);
    return value;
  }

  // Present and not null.
  bool Has(std::string_view key) const;
  // The member as it is, whatever its type; nullptr when absent or null.
  const nlohmann::json* Raw(std::string_view key) const;

  std::string Text(std::string_view key) const;
  bool Bool(std::string_view key) const;
  // An integer number (no fraction, no exponent beyond what the text
  // spells as a whole number) within [min, max].
  int64_t Int(std::string_view key, int64_t min = INT64_MIN, int64_t max = INT64_MAX) const;
  int32_t Int32(std::string_view key) const;
  // Any number.
  double Number(std::string_view key) const;
  // A 64-bit integer as Google's APIs write it: decimal text, or a plain
  // integer number; the text as given ("" when absent).
  std::string IntText(std::string_view key) const;
  // The same as a number.
  int64_t Int64Text(std::string_view key) const;

  // A nested object; absent or null reads as an empty one.
  Fields Object(std::string_view key) const;
  // A list of objects; a null item reads as an empty object.
  std::vector<Fields> Objects(std::string_view key) const;
  std::vector<std::string> Texts(std::string_view key) const;
  // An object of texts; members that are null are left out.
  std::map<std::string, std::string> TextMap(std::string_view key) const;

  // The object itself (null when this reader stands for an absent one).
  const nlohmann::json& json() const { return *j_; }

 private:
  struct State {
    std::optional<Error> error;
    FieldsOptions options;
  };
  Fields(const nlohmann::json* j, std::string path, std::shared_ptr<State> state);

  const nlohmann::json* find(std::string_view key) const;
  int64_t integer(std::string_view key, int64_t min, int64_t max, std::string_view want) const;
  // Records the first wrong member; what is the JSON kind found (or the
  // number's text), want the field's type.
  void wrong(std::string_view key, const std::string& what, std::string_view want) const;
  std::string pathOf(std::string_view key) const;
  std::string spelling(std::string_view key) const;

  const nlohmann::json* j_;
  std::string path_;  // "items.metadata." for a member of items' metadata
  std::shared_ptr<State> state_;
};

// The kind of a JSON value as the messages above name it: "object",
// "array", "string", "bool", "number", "null".
std::string KindOf(const nlohmann::json& j);

// The member of object j named key, or else one whose name equals key in
// another letter case; nullptr when there is none or j is no object.
nlohmann::json* MemberAnyCase(nlohmann::json& j, std::string_view key);

}  // namespace nuvra::json
