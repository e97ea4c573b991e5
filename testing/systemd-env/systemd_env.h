#pragma once

#include <map>
#include <string>

#include "base/error.h"

// Environment files as the service manager reads them for a unit's
// EnvironmentFile=. The manager cannot run here (it needs to be PID 1), so
// its parser is called directly: load_env_file of systemd's own shared
// library, the function the manager runs for EnvironmentFile=. Its quoting,
// escape and comment rules are then exactly the installed systemd's.
namespace nuvra::testing_systemd {

// The variables the file defines, by name. Fails when systemd's library
// cannot be found or the parser rejects the file.
[[nodiscard]] Result<std::map<std::string, std::string>> LoadEnvironmentFile(
    const std::string& path);

}  // namespace nuvra::testing_systemd
