/*
 * Creates the package's one logger on first use and returns that same instance afterwards.
 */
#include "agent/pkg/dist/kubelet/log.h"

namespace nuvra::kubelet {

const log::Logger& Logger() {
  static const log::Logger logger = log::New("kubelet-controller");
  return logger;
}

}  // namespace nuvra::kubelet
