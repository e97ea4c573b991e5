#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/value.h"

namespace nuvra::texttemplate {

// Test data written as JSON: whole numbers become ints, others floats.
inline Value FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::List l;
      for (const auto& e : j) l.push_back(FromJSON(e));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Value::Map m;
      for (const auto& [k, e] : j.items()) m.emplace(k, FromJSON(e));
      return Value(std::move(m));
    }
    default:
      return Value();
  }
}

inline Value Data(std::string_view json) {
  return json.empty() ? Value() : FromJSON(nlohmann::json::parse(json));
}

}  // namespace nuvra::texttemplate
