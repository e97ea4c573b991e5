#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/kubernetes/scheme.h"

namespace nuvra::v1 {

inline constexpr std::string_view GroupName = "core.nuvra.example";
inline constexpr std::string_view Version = "v1";
inline constexpr std::string_view Kind = "NuvraNode";
inline constexpr std::string_view ListKind = "NuvraNodeList";
inline constexpr std::string_view Plural = "nuvranodes";
inline constexpr std::string_view Singular = "nuvranode";
// "nuvranodes.core.nuvra.example"
inline constexpr std::string_view CRDName = "nuvranodes.core.nuvra.example";

// core.nuvra.example/v1
const kubernetes::GroupVersion& SchemeGroupVersion();

// Registers NuvraNode and NuvraNodeList under the group version, with the
// group version's standard option kinds. Never fails.
[[nodiscard]] Status addKnownTypes(kubernetes::Scheme& scheme);

// The package's registrations; the command layer applies them to the
// clients' shared scheme at start-up.
const kubernetes::SchemeBuilder& SchemeBuilder();
[[nodiscard]] Status AddToScheme(kubernetes::Scheme& scheme);

}  // namespace nuvra::v1
