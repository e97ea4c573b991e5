#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

// Points the host's time service (chrony or systemd-timesyncd) at NTP
// servers: the configured ones, the cloud's own time endpoint, and the
// distribution's zone of the public NTP pool.
namespace nuvra::timeutil {

inline constexpr const char* kChronyConfPath = "/etc/chrony.conf";
inline constexpr const char* kTimesyncdConfPath = "/etc/systemd/timesyncd.conf";

// The start and end lines of the block of server lines written into
// chrony's configuration.
inline constexpr const char* kChronyStartMarker =
    "# The following time servers was added by nuvra automatically.";
inline constexpr const char* kChronyEndMarker = "# End of time servers list. Added by Nuvra";

// The time endpoints of the clouds.
inline constexpr const char* kAWSTimeServer = "169.254.169.123";
inline constexpr const char* kGoogleTimeServer = "metadata.google.internal";

// What the time setup reads of the host: where the two files are and on
// which cloud it runs. The defaults are the host's own.
struct Host {
  std::string chronyConf = kChronyConfPath;
  std::string timesyncdConf = kTimesyncdConfPath;
  std::function<bool()> isAWSCloud;     // empty: the host's AWS check
  std::function<bool()> isAzureCloud;   // empty: the host's Azure check
  std::function<bool()> isGoogleCloud;  // empty: asks the metadata server
};

// Rewrites chrony's configuration: a block of server lines (the configured
// servers preferred, else the cloud's or the pool's), then every line of the
// old file that is no server line and no line of an earlier block. A failed
// run leaves the file as it was; its mode and owner stay.
[[nodiscard]] Status SetupChrony(const std::string& distro, const std::vector<std::string>& servers,
                                 const Host& host = {});

// Sets NTP (the configured servers, else the best ones) and FallbackNTP in
// the Time section of timesyncd's configuration; every other line stays.
[[nodiscard]] Status SetupTimesyncd(const std::string& distro,
                                    const std::vector<std::string>& servers, const Host& host = {});

// (optimal, fallback) for the distribution on this host.
std::pair<std::vector<std::string>, std::vector<std::string>> determineNTPServers(
    const std::string& distro, const Host& host = {});

// The four servers of the distribution's zone of the public NTP pool.
std::vector<std::string> poolServers(const std::string& distro);

}  // namespace nuvra::timeutil
