/*
 * Works out which of the agent's dockerd settings go into its configuration file and which become
 * extra switches. The switch names found on the command line and the properties of the current
 * file go into prepareDockerdConfiguration, which settles the storage driver, builds the desired
 * properties and has configureDockerd split them. Two tables translate between switch and property
 * names, the second derived from the first. Nothing is written to disk here: the result is the
 * text of the file and a list of switches for the caller to place.
 */
#include "agent/pkg/dist/cri/docker_config.h"

#include <re2/re2.h>

#include <map>

#include "agent/pkg/dist/cri/config_controller.h"
#include "agent/pkg/log/log.h"
#include "base/format.h"
#include "ormel/cast.h"
#include "ormel/formats.h"
#include "ormel/ormel.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"

namespace nuvra::cri {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::New(kLogTag);
  return instance;
}

// The first group is the name, the second the value together with its "=". "--log-level=info"
// gives "log-level" and "=info", while "-H" gives "H" and an empty second group, which tells
// collectDockerdSwitches that a value may follow as the next argument.
const RE2& switchPattern() {
  static const RE2 pattern("^--?([_a-zA-Z0-9][_a-zA-Z0-9\\-]*)(=.*)?$");
  return pattern;
}

// One-letter switches and their long names.
const std::map<std::string, std::string, std::less<>>& shortSwitches() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"b", "bridge"},    {"D", "debug"},   {"G", "group"},          {"H", "host"},
      {"l", "log-level"}, {"p", "pidfile"}, {"s", "storage-driver"},
  };
  return table;
}

// The property each switch controls; "-" for none. A switch that is not
// listed controls the property of its own name.
const std::map<std::string, std::string, std::less<>>& switchToProperty() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"authorization-plugin", "authorization-plugins"},
      {"dns-opt", "dns-opts"},
      {"exec-opt", "exec-opts"},
      {"host", "hosts"},
      {"insecure-registry", "insecure-registries"},
      {"label", "labels"},
      {"registry-mirror", "registry-mirrors"},
      {"storage-opt", "storage-opts"},
      {"cluster-store-opt", "cluster-store-opts"},
      {"default-ulimit", "default-ulimits"},
      {"log-opt", "log-opts"},
      {"add-runtime", "runtimes"},
      {"containerd", "-"},
      {"cpu-rt-period", "-"},
      {"cpu-rt-runtime", "-"},
      {"metrics-addr", "-"},
      {"config-file", "-"},
      {"help", "-"},
      {"version", "-"},
  };
  return table;
}

// The switch that sets each property; "-" for none. A property that is not
// listed is set by the switch of its own name.
const std::map<std::string, std::string, std::less<>>& propertyToSwitch() {
  // Inverts switchToProperty, so a new pair is added there and nowhere else. The "-" entries are
  // left out because they name no property. emplace keeps the first entry, so two switches must
  // not share a property.
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& [sw, property] : switchToProperty()) {
      if (property != "-") out.emplace(property, sw);
    }
    out.emplace("default-shm-size", "-");
    return out;
  }();
  return table;
}

std::string lookup(const std::map<std::string, std::string, std::less<>>& table,
                   const std::string& key) {
  auto it = table.find(key);
  return it == table.end() ? key : it->second;
}

// An absent key gives an empty Value, which the callers pass through the ormel conversions and
// then test for an empty or zero result.
Value member(const Value::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? Value() : it->second;
}

Value listValue(const std::vector<std::string>& list) {
  Value::List out;
  for (const auto& s : list) out.emplace_back(s);
  return Value(std::move(out));
}

}  // namespace

DockerdSwitches collectDockerdSwitches(const std::vector<std::string>& args) {
  DockerdSwitches out{{}, kDockerDefaultDaemonJSON};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name, inline_value;
    if (!RE2::FullMatch(args[i], switchPattern(), &name, &inline_value)) continue;
    out.Switches.insert(name);
    if (name != "config-file") continue;
    std::string value;
    // The "=" is cut off here: "=/etc/a.json" becomes "/etc/a.json". An empty value, as in
    // "--config-file=", leaves the file found so far in place.
    if (!inline_value.empty()) {
      value = inline_value.substr(1);
    } else if (i + 1 < args.size()) {
      // Steps over the value as well, so that the loop does not look at it as a switch of its own.
      value = args[++i];
    }
    if (!value.empty()) out.ConfigFile = value;
  }
  // The long names are gathered apart and merged after the loop, so the loop sees just the names
  // that were given. "-H" ends up as both "H" and "host", and the later lookups need the long name
  // alone.
  std::set<std::string> longNames;
  for (const auto& name : out.Switches) {
    if (auto it = shortSwitches().find(name); it != shortSwitches().end()) {
      longNames.insert(it->second);
    }
  }
  out.Switches.merge(longNames);
  return out;
}

Result<Value::Map> loadOriginalDockerJSONConfig(const std::string& path) {
  // Were the agent's file read back, a property since removed from nuvra^docker^config would live
  // on as if the host had set it, and the agent's own storage driver would count as already
  // chosen.
  if (path == kDockerNuvraDaemonJSON) return Value::Map{};
  std::string text = "{}";
  if (auto read = fs::NewOsFs()->ReadFile(path); read) {
    text = std::move(*read);
  } else if (!read.error().Is(ErrorKind::kNotExist)) {
    return std::unexpected(read.error());
  }
  auto parsed = ormel::ReadJson(text);
  if (!parsed) {
    logger().Warnf("Error unmarshaling docker daemon json file at %q: %v", path, parsed.error());
    return Value::Map{};
  }
  return std::move(*parsed);
}

// Testing the long name is enough for "-s" too, since collectDockerdSwitches adds "storage-driver"
// for it.
bool dockerStorageDriverChosen(const Value::Map& existing, const std::set<std::string>& switches,
                               bool storageOptionsReferenced) {
  return existing.contains("storage-driver") || switches.contains("storage-driver") ||
         storageOptionsReferenced;
}

// Either argument being empty or "auto" makes the choice automatic. With "overlay2" found and
// "auto" configured, the result is empty if the setup has a driver and "overlay2" if not; with
// "overlay2" configured it is "overlay2" in both cases.
std::string dockerStorageDriverToSet(const std::string& storageDriver,
                                     const std::string& fixedSetting, bool alreadyChosen) {
  const bool automatic = storageDriver.empty() || storageDriver == "auto" || fixedSetting.empty() ||
                         fixedSetting == "auto";
  if (automatic && alreadyChosen) return "";
  return storageDriver;
}

Value::Map generateRequiredDockerdConfigurationChanges(const ormel::Ormel& cfg,
                                                       const std::string& cgroupDriver,
                                                       const std::string& storageDriver,
                                                       bool nvidia) {
  Value::Map properties;
  if (auto sub = cfg.Sub("nuvra^docker^config")) properties = sub->AllSettings();
  // Mind the order: the callee takes the storage driver before the cgroup driver, the reverse of
  // this function's parameters. Both are strings, so the compiler would not notice a swap.
  return augmentDesiredDockerdConfig(std::move(properties), storageDriver, cgroupDriver, nvidia);
}

Value::Map augmentDesiredDockerdConfig(Value::Map properties, const std::string& storageDriver,
                                       const std::string& cgroupDriver, bool nvidia) {
  if (!storageDriver.empty()) {
    properties.insert_or_assign("storage-driver", Value(storageDriver));
    if (storageDriver == "overlay2") {
      // Options of other drivers would keep dockerd from starting.
      std::vector<std::string> kept;
      // The kernel check option is dropped too and added once below, so a configured value cannot
      // contradict it. {"dm.basesize=20G", "overlay2.size=10G"} becomes {"overlay2.size=10G",
      // "overlay2.override_kernel_check=true"}.
      for (auto& opt : ormel::ToStringSlice(member(properties, "storage-opts"))) {
        if (!opt.starts_with("overlay2.")) continue;
        if (opt == "overlay2.override_kernel_check" ||
            opt.starts_with("overlay2.override_kernel_check=")) {
          continue;
        }
        kept.push_back(std::move(opt));
      }
      kept.push_back("overlay2.override_kernel_check=true");
      properties.insert_or_assign("storage-opts", listValue(kept));
    }
  }
  if (!cgroupDriver.empty()) {
    std::vector<std::string> kept;
    // The cgroup driver passed in wins over one in the configuration; other exec options keep
    // their order in front of it.
    for (auto& opt : ormel::ToStringSlice(member(properties, "exec-opts"))) {
      if (opt == "native.cgroupdriver" || opt.starts_with("native.cgroupdriver=")) continue;
      kept.push_back(std::move(opt));
    }
    kept.push_back("native.cgroupdriver=" + cgroupDriver);
    properties.insert_or_assign("exec-opts", listValue(kept));
  }
  if (nvidia) {
    // Other configured runtimes stay, but an entry already called "nvidia" is replaced as a whole,
    // and so is a configured default runtime.
    Value::Map runtimes = ormel::ToStringMap(member(properties, "runtimes"));
    runtimes.insert_or_assign("nvidia",
                              Value(Value::Map{{"path", Value("/usr/bin/nvidia-container-runtime")},
                                               {"runtimeArgs", Value::MakeList()}}));
    properties.insert_or_assign("runtimes", Value(std::move(runtimes)));
    properties.insert_or_assign("default-runtime", Value("nvidia"));
  }
  return properties;
}

MergedDockerdConfig configureDockerd(const std::set<std::string>& switches,
                                     const Value::Map& existing, const Value::Map& desired) {
  MergedDockerdConfig out{existing, {}};
  for (const auto& name : switches) {
    // What the command line controls must leave the file under both names: "debug" is the same in
    // both, while "insecure-registry" stands for "insecure-registries". For a switch that maps to
    // "-" the second erase finds nothing to remove.
    out.Properties.erase(name);
    out.Properties.erase(lookup(switchToProperty(), name));
  }
  for (const auto& [property, value] : desired) {
    // With --insecure-registry on the command line, a desired "insecure-registries" of
    // ["reg.example.com:5000"] becomes the switch --insecure-registry=reg.example.com:5000.
    // Without it, the list goes into the file and replaces the host's list; the two are not
    // joined.
    const std::string switchName = lookup(propertyToSwitch(), property);
    if (!switches.contains(switchName)) {
      out.Properties.insert_or_assign(property, value);
      continue;
    }
    out.Properties.erase(property);
    std::vector<std::string> converted;
    if (property == "log-opts" || property == "cluster-store-opts") {
      converted = convertMapPropertyToKeyValueSwitch(ormel::ToStringMap(value), switchName);
    } else if (property == "runtimes") {
      converted = convertPropertyToSwitchRuntimes(ormel::ToStringMap(value));
    } else if (property == "default-ulimits") {
      converted = convertPropertyToSwitchDefaultUlimits(ormel::ToStringMap(value));
    } else if (value.IsList()) {
      // dockerd takes a list as a repeated switch: labels ["a", "b"] give --label=a and --label=b.
      // An empty list gives no switch.
      for (const Value& element : value.AsList()) {
        converted.push_back("--" + switchName + "=" + ormel::ToString(element));
      }
    } else {
      converted.push_back("--" + switchName + "=" + ormel::ToString(value));
    }
    out.Switches.insert(out.Switches.end(), converted.begin(), converted.end());
  }
  return out;
}

// For the switch name "log-opt", {"max-size": "10m"} becomes --log-opt=max-size=10m.
std::vector<std::string> convertMapPropertyToKeyValueSwitch(const Value::Map& m,
                                                            std::string_view switchName) {
  std::vector<std::string> out;
  for (const auto& [key, value] : m) {
    out.push_back(Sprintf("--%s=%s=%s", switchName, key, ormel::ToString(value)));
  }
  return out;
}

std::vector<std::string> convertPropertyToSwitchRuntimes(const Value::Map& runtimes) {
  std::vector<std::string> out;
  for (const auto& [name, value] : runtimes) {
    const Value::Map runtime = ormel::ToStringMap(value);
    const std::string path = ormel::ToString(member(runtime, "path"));
    if (path.empty()) {
      logger().Warnf("Nuvra docker configuration includes a runtime %q with empty path; ignoring",
                     name);
      continue;
    }
    auto args = ormel::ToStringSlice(member(runtime, "runtimeArgs"));
    if (args.empty()) args = ormel::ToStringSlice(member(runtime, "runtimeargs"));
    // The arguments are lost but the runtime is still added with its path, so a default-runtime
    // that names it can be resolved.
    if (!args.empty()) {
      logger().Warnf(
          "Nuvra docker configuration includes a runtime %q with non-empty argument list which "
          "cannot be converted to dockerd switches",
          name);
    }
    out.push_back("--add-runtime=" + name + "=" + path);
  }
  return out;
}

// The limit's name comes from inside the entry; the map key serves for the warnings. A zero limit
// counts as not given, which is why the lower-case spelling is tried after it.
std::vector<std::string> convertPropertyToSwitchDefaultUlimits(const Value::Map& ulimits) {
  std::vector<std::string> out;
  for (const auto& [key, value] : ulimits) {
    const Value::Map ulimit = ormel::ToStringMap(value);
    std::string name = ormel::ToString(member(ulimit, "Name"));
    if (name.empty()) name = ormel::ToString(member(ulimit, "name"));
    int64_t soft = ormel::ToInt64(member(ulimit, "Soft"));
    if (soft == 0) soft = ormel::ToInt64(member(ulimit, "soft"));
    int64_t hard = ormel::ToInt64(member(ulimit, "Hard"));
    if (hard == 0) hard = ormel::ToInt64(member(ulimit, "hard"));
    if (name.empty()) {
      logger().Warnf(
          "Nuvra docker configuration includes a default ulimit %q with empty name; ignoring", key);
      continue;
    }
    // A single limit serves for both: soft 1024 without hard gives 1024:1024. After these two
    // lines the limits are either both zero or both set, and the order check below can compare
    // them.
    if (soft == 0) soft = hard;
    if (hard == 0) hard = soft;
    if (soft == 0 && hard == 0) {
      logger().Warnf(
          "Nuvra docker configuration includes a default ulimit %q with both soft and hard limit "
          "equal to zero; ignoring",
          key);
      continue;
    }
    if (hard < soft) {
      logger().Warnf(
          "Nuvra docker configuration includes a default ulimit %q with soft limit greater than "
          "hard limit; ignoring",
          key);
      continue;
    }
    out.push_back(Sprintf("--default-ulimit=%s=%d:%d", name, soft, hard));
  }
  return out;
}

std::string marshalDockerJSONConfig(const Value::Map& properties) {
  json::WriteOptions options;
  options.indent = "    ";
  auto text = json::Write(Value(properties), options);
  if (!text) {
    logger().Warnf("Error marshaling prepared docker json configuration file, ignoring: %v",
                   text.error());
    return "{}";
  }
  return std::move(*text);
}

DockerdConfiguration prepareDockerdConfiguration(const ormel::Ormel& cfg,
                                                 const DockerdSwitches& used,
                                                 const Value::Map& existing,
                                                 bool storageOptionsReferenced,
                                                 const std::string& cgroupDriver,
                                                 const std::string& storageDriver, bool nvidia) {
  // Has to be settled before the desired properties are built: an empty driver makes
  // augmentDesiredDockerdConfig leave the storage properties as configured.
  const std::string driver = dockerStorageDriverToSet(
      storageDriver, cfg.GetString("nuvra^fixed^docker_storage"),
      dockerStorageDriverChosen(existing, used.Switches, storageOptionsReferenced));
  const Value::Map desired =
      generateRequiredDockerdConfigurationChanges(cfg, cgroupDriver, driver, nvidia);
  logger().Debugf("Docker target json config map prepared: %v", Value(desired));

  MergedDockerdConfig merged = configureDockerd(used.Switches, existing, desired);
  logger().Debugf("Docker json config map generated: %v", Value(merged.Properties));
  logger().Debugf("Docker switches generated: %v", merged.Switches);

  DockerdConfiguration out{marshalDockerJSONConfig(merged.Properties), std::move(merged.Switches)};
  // Comes after the host's own switches and the converted ones, because the last --config-file
  // counts, the same rule by which collectDockerdSwitches picks the file.
  out.Switches.push_back(kDockerNuvraConfigFileSwitch);
  return out;
}

}  // namespace nuvra::cri
