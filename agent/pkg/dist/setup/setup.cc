#include "agent/pkg/dist/setup/setup.h"

#include <cstdlib>

#include "agent/pkg/dist/setup/provider.h"

namespace nuvra::setup {
namespace {

// The stage-hash file is left alone: a setup that did nothing must not make
// the agent believe the installation is the one it hashes.
[[noreturn]] void fail(std::string_view what) {
  Logger().LogErrorf("%s failed: %s", what, kNotAvailable);
  std::exit(2);
}

}  // namespace

void Controller::MustSetup(const std::string&) const { fail("Setup"); }

void SeederController::MustSetup() const { fail("Seeder setup"); }

}  // namespace nuvra::setup
