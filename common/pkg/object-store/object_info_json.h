#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/pkg/object-store/object_store.h"

namespace nuvra::object_store {

// RFC 3339 with an optional fraction and "Z" or a numeric offset; the result
// is the same instant in UTC.
[[nodiscard]] Result<Time> ParseModTime(std::string_view text);

// The JSON form of a record: "name", "size", "modtime", "sha256hash",
// "eTag" in that order, every key present.
nlohmann::ordered_json ObjectInfoToJSON(const ObjectInfo& info);
// Reads the JSON form back; absent keys leave their field empty.
[[nodiscard]] Result<ObjectInfo> ObjectInfoFromJSON(const nlohmann::json& j);

}  // namespace nuvra::object_store
