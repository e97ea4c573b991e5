#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

// The configuration formats other than YAML: one reader per format that
// turns a document into a map, and one writer per format that turns a nested
// map back into a document. Readers report the reader's own message; the
// registry wraps it as a parse error.
namespace nuvra::ormel {

// JSON: the top-level object's members; every number is a float.
[[nodiscard]] Result<Value::Map> ReadJson(std::string_view text);
// Indented by two blanks per level, a line break at the end.
[[nodiscard]] Result<std::string> WriteJson(const Value::Map& m);

// TOML: tables as nested maps; dates and times as their TOML text.
[[nodiscard]] Result<Value::Map> ReadToml(std::string_view text);
// Null values cannot be written in TOML and fail.
[[nodiscard]] Result<std::string> WriteToml(const Value::Map& m);

// HCL: attributes (k = v), blocks (name "label" { ... }, nested maps; blocks
// of one name are merged), lists, object literals ({ k = v }), quoted
// strings with escapes, heredocs (<<EOF / <<-EOF), numbers, true/false/null,
// comments (#, //, /* */).
[[nodiscard]] Result<Value::Map> ReadHcl(std::string_view text);
// Maps as blocks, lists and scalars as attributes.
[[nodiscard]] Result<std::string> WriteHcl(const Value::Map& m);

// INI: every key of every section as one flat entry "section.key" holding
// its value as a string; keys before the first section are in "DEFAULT".
// Lines are "key = value" or "key: value"; ";" and "#" start comment lines
// and, after a blank, end unquoted values; a value in "…", '…' or """…"""
// is taken literally ("""…""" may span lines); an unquoted value ending in
// "\" continues on the next line.
[[nodiscard]] Result<Value::Map> ReadIni(std::string_view text);
// One entry per flat key "section.name" (the text before the last "."; a
// key without "." and the section "default" go to the unnamed section).
// Values that would not read back as written are quoted.
struct IniEntry {
  std::string key;
  std::string value;
};
[[nodiscard]] Result<std::string> WriteIni(const std::vector<IniEntry>& entries);

// dotenv: NAME=value lines, optionally after "export "; '…' literal, "…"
// with \n \r \t \\ \" \$ escapes and line breaks; unquoted values end at
// " #". A malformed line is an error.
[[nodiscard]] Result<Value::Map> ReadDotenv(std::string_view text);
// One NAME=value line per entry, lines joined by a line break. A value that
// would not read back unchanged is written in double quotes with escapes.
struct DotenvEntry {
  std::string name;
  std::string value;
};
std::string WriteDotenv(const std::vector<DotenvEntry>& entries);

// A document of the properties format, kept so that writing it again keeps
// the comments and the order of the keys it was read with.
//
// Reading: lines starting with "#" or "!" are comments; a key ends at the
// first unescaped "=", ":" or blank; a line ending in an odd number of "\"
// continues on the next line (its leading blanks dropped); escapes \t \n \r
// \f \uXXXX, and "\" before any other character stands for that character;
// "${key}" is replaced by the (expanded) value of another key of the
// document, "\${" is a literal "${"; an unknown or circular reference is an
// error.
class Properties {
 public:
  [[nodiscard]] static Result<Properties> Load(std::string_view text);

  // Keys in document order, then keys added by Set.
  const std::vector<std::string>& Keys() const { return keys_; }
  // The value with references expanded; empty when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);

  // Comments of a key as lines "# text", then "key = value" with every
  // character escaped that would otherwise read back differently.
  std::string Write() const;

 private:
  struct Entry {
    std::string value;
    std::vector<std::string> comments;
  };
  std::vector<std::string> keys_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace nuvra::ormel
