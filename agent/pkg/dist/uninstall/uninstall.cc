#include "agent/pkg/dist/uninstall/uninstall.h"

#include <cstdlib>

#include "agent/pkg/log/log.h"

namespace nuvra::uninstall {
namespace {

const log::Logger logger = log::New("uninstall-controller");

[[noreturn]] void fail(std::string_view what) {
  logger.LogErrorf("%s failed: %s", what, kNotAvailable);
  std::exit(2);
}

}  // namespace

void Controller::MustUninstall() const { fail("Uninstall"); }

void SeederController::MustUninstall() const { fail("Seeder uninstall"); }

}  // namespace nuvra::uninstall
