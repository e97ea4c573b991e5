#pragma once

#include <string>
#include <string_view>

#include "base/value.h"

namespace nuvra::config {

// Renders one text as a template with data as its root; the text comes back
// unchanged when it does not parse (logged at DEBUG with key, never the
// text) or fails to execute.
std::string getTemplateVarString(std::string_view key, const std::string& text, const Value& data);

// Renders the texts inside a value (lists and maps walked, map keys never
// rendered, other scalars kept) and sets changed when any text changed.
Value processTemplateVarsRecursively(std::string_view key, const Value& value, const Value& data,
                                     bool& changed);

}  // namespace nuvra::config
