#include "agent/pkg/dist/deactivate/deactivate.h"

#include <cstdlib>

#include "agent/pkg/log/log.h"

namespace nuvra::deactivate {
namespace {

const log::Logger logger = log::New("deactivate-controller");

}  // namespace

void Controller::MustDeactivate() const {
  logger.LogErrorf("Deactivation failed: %s", kNotAvailable);
  std::exit(2);
}

}  // namespace nuvra::deactivate
