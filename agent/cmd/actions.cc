/*
 * Prints the build's version on the command's output and flushes it at once.
 */
#include <ostream>

#include "agent/cmd/cmd.h"
#include "agent/pkg/version/version.h"

namespace nuvra::cmd {

void versionCmdFunc(cli::Command& cmd, const Args&) {
  cmd.Out() << version::Get().String() << "\n";
  cmd.Out().flush();
}

}  // namespace nuvra::cmd
