#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value.h"

// Checking rendered Kubernetes objects against the schemas of their kinds
// (the npm package kubernetes-models, run with node; installed by
// scripts/install-deps.sh), strictly: a field the kind does not have is an
// error as well. The audit policy, which the package does not model, is
// checked against a schema of its fields.
namespace nuvra::testutil {

// The documents of a YAML stream ("---" lines between them), each read
// with the project's YAML rules; empty documents are left out.
[[nodiscard]] Result<std::vector<Value>> ReadYamlDocuments(std::string_view text);

// Every (name, object) checked; the error lists each problem on a line of
// its own, prefixed with the name. Fails loudly when node or the packages
// are missing.
[[nodiscard]] Status ValidateKubernetesObjects(
    const std::vector<std::pair<std::string, Value>>& objects);

// ReadYamlDocuments and ValidateKubernetesObjects of one file's text.
[[nodiscard]] Status ValidateKubernetesYaml(const std::string& name, std::string_view text);

}  // namespace nuvra::testutil
