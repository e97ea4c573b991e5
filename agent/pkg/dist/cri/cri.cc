#include "agent/pkg/dist/cri/cri.h"

namespace nuvra::cri {
namespace {

class UnavailableController : public Controller {
 public:
  RestartResult RestartGuarded() override { return {false, Error(kNotAvailable)}; }
};

}  // namespace

std::unique_ptr<Controller> NewContainerRuntimeController() {
  return std::make_unique<UnavailableController>();
}

}  // namespace nuvra::cri
