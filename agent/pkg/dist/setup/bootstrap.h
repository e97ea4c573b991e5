#pragma once

#include <string>
#include <string_view>

#include "agent/pkg/dist/setup/options.h"
#include "base/error.h"
#include "base/value.h"

namespace nuvra::config {
class Config;
}

// The bootstrap profile: node setup writes the agent's configuration file
// itself from a few command-line options, for development and
// demonstration clusters on bare machines.
namespace nuvra::setup {

inline constexpr const char* kBootstrapBareTemplate =
    "templates/setup/etc/nuvra/daemon.bootstrap.bare.yaml";

// Checks the bootstrap options and brings --masters into its list form
// (and --master, --node trimmed); may rewrite them even when it fails. With
// no --bootstrap nothing is checked.
[[nodiscard]] Status validateAndProcessFlags(Options& options);
[[nodiscard]] Status validateAndProcessFlags();

// Whether text names a host the way the addresses of the profile must: a
// dotted-quad IPv4 address or a DNS name.
bool isIPv4OrDNSName(std::string_view text);

// The template data of the bootstrap file, from validated options and the
// configuration's ntp_servers.
Value::Map bootstrapData(const Options& options, const config::Config& cfg);

// Where the bootstrap file goes: <nuvra_config_dir>/daemon.yaml, the file
// the installed agent unit starts the agent with.
std::string bootstrapConfigPath(const config::Config& cfg);

// Renders the bootstrap file of cfg's template set with the options and
// writes it to bootstrapConfigPath (mode 0644), replacing the
// earlier file in one step. A template that cannot be read or parsed ends
// the process.
[[nodiscard]] Status writeBootstrapBaremetalConfig(const Options& options,
                                                   const config::Config& cfg);

}  // namespace nuvra::setup
