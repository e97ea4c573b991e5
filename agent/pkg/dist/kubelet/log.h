#pragma once

#include "agent/pkg/log/log.h"

namespace nuvra::kubelet {

// The package's logger ("kubelet-controller").
const log::Logger& Logger();

}  // namespace nuvra::kubelet
