#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The four built-in templates of the credential files, a one-level set:
// "abac-authz-policy.jsonl", "basic_auth.csv", "config" and
// "known_tokens.csv". A "\" in a name counts as "/".
namespace nuvra::gencert::templates {

// The template's text. Unknown name: "Asset <name> not found".
[[nodiscard]] Result<std::string> Asset(std::string_view name);
// Asset, or the end of the process (status 2) with
// "asset: Asset(<name>): <error>".
std::string MustAsset(std::string_view name);
// The empty name lists the four names (callers must not rely on their
// order); any other name gives "Asset <name> not found".
[[nodiscard]] Result<std::vector<std::string>> AssetDir(std::string_view name);

}  // namespace nuvra::gencert::templates
