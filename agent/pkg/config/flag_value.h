#pragma once

#include <memory>

#include "ormel/ormel.h"
#include "platform/cli/flag.h"

namespace nuvra::config {

// The registry's view of one command-line flag. The flag belongs to the
// command tree, which must outlive every registry the view is bound to: a
// bound flag is read again on every lookup of its key.
std::shared_ptr<ormel::FlagValue> NewFlagValue(const cli::Flag& flag);

}  // namespace nuvra::config
