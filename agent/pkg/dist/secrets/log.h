#pragma once

#include "agent/pkg/log/log.h"

namespace nuvra::secrets {

// The package's logger ("secrets-controller").
const log::Logger& Logger();

}  // namespace nuvra::secrets
