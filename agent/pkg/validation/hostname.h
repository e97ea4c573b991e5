#pragma once

#include "base/error.h"

namespace nuvra::validation {

// Refuses a machine host name that holds "_": names outside RFC 952 upset
// some cluster components.
[[nodiscard]] Status ValidateHostname();

}  // namespace nuvra::validation
