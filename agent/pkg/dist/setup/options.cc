/*
 * Holds the process-wide options object, built on the first call.
 */
#include "agent/pkg/dist/setup/options.h"

namespace nuvra::setup {

Options& SetupOptions() {
  static Options options;
  return options;
}

}  // namespace nuvra::setup
