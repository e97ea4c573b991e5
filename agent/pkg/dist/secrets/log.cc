/*
 * Gives the secrets code one shared logger, built on first use.
 */
#include "agent/pkg/dist/secrets/log.h"

namespace nuvra::secrets {

const log::Logger& Logger() {
  static const log::Logger logger = log::New("secrets-controller");
  return logger;
}

}  // namespace nuvra::secrets
