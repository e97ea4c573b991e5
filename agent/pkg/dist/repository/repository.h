#pragma once

#include "base/error.h"

// Registry credentials of the container runtime.
namespace nuvra::repository {

// Holds no state.
class Controller {
 public:
  // Refreshes the runtime's registry credentials. This build has no
  // credential writers yet: it fails with a text naming what is missing.
  [[nodiscard]] Status AuthenticateRegistries() const;
};

inline constexpr const char* kNotAvailable =
    "registry authentication (the runtime's credentials file and registry tokens) is not "
    "available in this build";

}  // namespace nuvra::repository
