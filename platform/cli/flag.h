#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace nuvra::cli {

enum class FlagType { kBool, kString, kInt, kUint32, kStringSlice };

// One command-line flag: its definition, its current value and whether the
// command line gave it. Values are typed; ValueString is the text form the
// configuration loader reads back ("true", "11250", "[a,b]").
class Flag {
 public:
  using Value = std::variant<bool, std::string, int64_t, uint32_t, std::vector<std::string>>;

  Flag(std::string name, std::string shorthand, std::string usage, Value def);

  const std::string& Name() const { return name_; }
  const std::string& Shorthand() const { return shorthand_; }
  const std::string& Usage() const { return usage_; }
  FlagType Type() const { return type_; }
  // "bool", "string", "int", "uint32" or "stringSlice".
  std::string_view TypeName() const;
  // The default value in ValueString's form.
  const std::string& DefValue() const { return def_value_; }
  // True once the command line (or Set) gave the flag a value.
  bool Changed() const { return changed_; }
  // Bool flags need no value on the command line ("--verbose" means true).
  bool TakesNoValue() const { return type_ == FlagType::kBool; }

  std::string ValueString() const;
  // Typed values; calling the accessor of another type is a programming
  // error and ends the process.
  bool BoolValue() const;
  const std::string& StringValue() const;
  int64_t IntValue() const;
  uint32_t Uint32Value() const;
  const std::vector<std::string>& StringSliceValue() const;

  // Converts text by the flag's type and stores it. A list flag's first use
  // replaces the default and later uses append. The failure reads
  // `invalid argument "abc" for "--read-only-port" flag: <reason>`.
  [[nodiscard]] Status Set(std::string_view text);

 private:
  std::string name_;
  std::string shorthand_;
  std::string usage_;
  FlagType type_;
  Value value_;
  std::string def_value_;
  bool changed_ = false;
};

class FlagView;

// The flags one command defines in one role (its local or its persistent
// flags). It owns them; their addresses stay fixed for its lifetime.
class FlagSet {
 public:
  Flag& Bool(std::string name, std::string shorthand, bool def, std::string usage);
  Flag& String(std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& Int(std::string name, std::string shorthand, int64_t def, std::string usage);
  Flag& Uint32(std::string name, std::string shorthand, uint32_t def, std::string usage);
  Flag& StringSlice(std::string name, std::string shorthand, std::vector<std::string> def,
                    std::string usage);

  Flag* Lookup(std::string_view name) const;
  std::vector<Flag*> All() const;  // in definition order
  FlagView View() const;

 private:
  Flag& add(std::string name, std::string shorthand, std::string usage, Flag::Value def);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// A read-only view of a group of flags sorted by name: the flags a command
// understands, or one part of them. This is what the configuration loader
// receives as "the flag set of the command being run". The flags it points
// to belong to the command tree (or FlagSet) it was taken from.
class FlagView {
 public:
  FlagView() = default;
  explicit FlagView(std::vector<const Flag*> flags);

  const Flag* Lookup(std::string_view name) const;
  const Flag* ShorthandLookup(std::string_view shorthand) const;
  bool empty() const { return flags_.empty(); }
  size_t size() const { return flags_.size(); }
  const std::vector<const Flag*>& Flags() const { return flags_; }
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // False when the flag is not defined.
  bool Changed(std::string_view name) const;

  // Fail with "flag accessed but not defined: <name>" or "trying to get
  // <type> value of flag of type <type>".
  [[nodiscard]] Result<bool> GetBool(std::string_view name) const;
  [[nodiscard]] Result<std::string> GetString(std::string_view name) const;
  [[nodiscard]] Result<int64_t> GetInt(std::string_view name) const;
  [[nodiscard]] Result<uint32_t> GetUint32(std::string_view name) const;
  [[nodiscard]] Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;

  // The help lines of the flags: "  -v, --verbose   verbose output", the
  // texts aligned in one column, defaults that are not the zero value
  // appended, continuation lines indented to the text column.
  std::string FlagUsages() const;

 private:
  Result<const Flag*> typed(std::string_view name, FlagType type) const;
  std::vector<const Flag*> flags_;
};

}  // namespace nuvra::cli
