#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace nuvra::ormel {
class Ormel;
}

// dockerd's settings come from switches on its command line and from
// properties in its configuration file, and it refuses to start when one
// setting is given both ways. What the agent wants is merged with what the
// command line already holds: a property that the command line controls is
// handed over as extra switches, every other one goes into the agent's
// configuration file.
namespace nuvra::cri {

// The agent's configuration file, and the one dockerd reads by default.
inline constexpr const char* kDockerNuvraDaemonJSON = "/etc/docker/nuvra-daemon.json";
inline constexpr const char* kDockerDefaultDaemonJSON = "/etc/docker/daemon.json";
// The switch that points dockerd at the agent's file.
inline constexpr const char* kDockerNuvraConfigFileSwitch =
    "--config-file=/etc/docker/nuvra-daemon.json";

// The switch names on a command line (one-letter names also under their
// long names) and the configuration file it names (the last one given; the
// default file when none).
struct DockerdSwitches {
  std::set<std::string> Switches;
  std::string ConfigFile;
};
DockerdSwitches collectDockerdSwitches(const std::vector<std::string>& args);

// The properties of the configuration file dockerd reads now. The agent's
// own file is not read (its properties are made anew each time); a missing
// file has none, and one that is no JSON object is taken as empty with a
// warning. Only a failure to read is an error.
[[nodiscard]] Result<Value::Map> loadOriginalDockerJSONConfig(const std::string& path);

// Whether the setup dockerd runs with already chooses a storage driver: the
// property, the switch, or (under systemd) a reference to
// DOCKER_STORAGE_OPTIONS on the unit's command line.
bool dockerStorageDriverChosen(const Value::Map& existing, const std::set<std::string>& switches,
                               bool storageOptionsReferenced);
// The storage driver the agent sets, empty for none: a driver named in
// nuvra^fixed^docker_storage (fixedSetting) always; one found automatically
// only where the setup has none yet.
std::string dockerStorageDriverToSet(const std::string& storageDriver,
                                     const std::string& fixedSetting, bool alreadyChosen);

// The desired properties: nuvra^docker^config as the configuration's child
// view gives it, with the agent's properties added.
Value::Map generateRequiredDockerdConfigurationChanges(const ormel::Ormel& cfg,
                                                       const std::string& cgroupDriver,
                                                       const std::string& storageDriver,
                                                       bool nvidia);
Value::Map augmentDesiredDockerdConfig(Value::Map properties, const std::string& storageDriver,
                                       const std::string& cgroupDriver, bool nvidia);

// The agent's configuration and the extra switches that go after dockerd's
// own, in the order made.
struct MergedDockerdConfig {
  Value::Map Properties;
  std::vector<std::string> Switches;
};
MergedDockerdConfig configureDockerd(const std::set<std::string>& switches,
                                     const Value::Map& existing, const Value::Map& desired);

// Switches for the map-valued properties, in byte order of the keys.
std::vector<std::string> convertMapPropertyToKeyValueSwitch(const Value::Map& m,
                                                            std::string_view switchName);
std::vector<std::string> convertPropertyToSwitchRuntimes(const Value::Map& runtimes);
std::vector<std::string> convertPropertyToSwitchDefaultUlimits(const Value::Map& ulimits);

// The agent's configuration file: indented by four blanks, members in byte
// order, "<", ">" and "&" escaped, no line feed at the end; "{}" when the
// properties cannot be written.
std::string marshalDockerJSONConfig(const Value::Map& properties);

// What both init-system writers do once they know dockerd's command line:
// the storage driver rule, the desired properties, the merge, the agent's
// document, and the switch to it appended last.
struct DockerdConfiguration {
  std::string Document;
  std::vector<std::string> Switches;
};
DockerdConfiguration prepareDockerdConfiguration(const ormel::Ormel& cfg,
                                                 const DockerdSwitches& used,
                                                 const Value::Map& existing,
                                                 bool storageOptionsReferenced,
                                                 const std::string& cgroupDriver,
                                                 const std::string& storageDriver, bool nvidia);

}  // namespace nuvra::cri
