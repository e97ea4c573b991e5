#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/value.h"
#include "platform/json/json.h"

namespace nuvra::texttemplate {

// Test data written as JSON: whole numbers become ints, others floats.
inline Value Data(std::string_view text) {
  return text.empty() ? Value() : json::Read(text, {.wholeNumbersAsInt = true}).value();
}

}  // namespace nuvra::texttemplate
