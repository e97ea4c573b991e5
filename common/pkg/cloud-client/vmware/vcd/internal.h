#pragma once

#include "agent/pkg/log/log.h"

namespace nuvra::vcd {

// The package's own progress lines, whatever the configured level.
inline const log::PlainLogger logger = log::NewPlain("vcdutil ");

}  // namespace nuvra::vcd
