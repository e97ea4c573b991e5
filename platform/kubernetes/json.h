#pragma once

// JSON forms of the metadata records, for packages that build or read API
// objects with nlohmann::json. Writers use ordered_json so that members come
// in the order the API server itself writes them.
#include <nlohmann/json.hpp>

#include "platform/kubernetes/meta.h"

namespace nuvra::kubernetes {

nlohmann::ordered_json TimeToJSON(Time t);
[[nodiscard]] Result<Time> TimeFromJSON(const nlohmann::json& j);

nlohmann::ordered_json ToJSON(const TypeMeta& t);  // {"apiVersion", "kind"}, empty ones left out
nlohmann::ordered_json ToJSON(const ObjectMeta& m);
nlohmann::ordered_json ToJSON(const ListMeta& m);
nlohmann::ordered_json ToJSON(const NodeCondition& c);

// Readers tolerate absent members and reject members of the wrong type.
[[nodiscard]] Result<TypeMeta> TypeMetaFromJSON(const nlohmann::json& j);
[[nodiscard]] Result<ObjectMeta> ObjectMetaFromJSON(const nlohmann::json& j);
[[nodiscard]] Result<ListMeta> ListMetaFromJSON(const nlohmann::json& j);
[[nodiscard]] Result<NodeCondition> NodeConditionFromJSON(const nlohmann::json& j);

// The text member key of an object, "" when absent or null; an error when
// it has another type.
[[nodiscard]] Result<std::string> TextMember(const nlohmann::json& j, std::string_view key);
// A map of texts, such as labels; absent or null gives an empty map.
[[nodiscard]] Result<std::map<std::string, std::string>> TextMapMember(const nlohmann::json& j,
                                                                       std::string_view key);

}  // namespace nuvra::kubernetes
