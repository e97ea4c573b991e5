#pragma once

#include <toml++/toml.h>

#include <string>
#include <string_view>

#include "base/error.h"

// toml++ tables for code that edits a TOML document in place (keeping what
// the registry's maps cannot tell apart, such as integers and dates), read
// and written under the same rules as ReadToml and WriteToml.
namespace nuvra::ormel {

// The document, or "toml: line L, column C: what" for text that is no TOML.
[[nodiscard]] Result<toml::table> ParseTomlTable(std::string_view text);

// The table's text, with every string in quotes and escapes: toml++'s
// multi-line and literal strings do not read back as what was written. A
// table whose text would not read back as the same table fails.
[[nodiscard]] Result<std::string> TomlTableText(const toml::table& tbl);

}  // namespace nuvra::ormel
