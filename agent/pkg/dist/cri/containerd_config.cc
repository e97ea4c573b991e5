#include "agent/pkg/dist/cri/containerd_config.h"

#include <toml++/toml.h>

#include <initializer_list>

#include "agent/pkg/config/config.h"
#include "agent/pkg/log/log.h"
#include "base/format.h"
#include "ormel/cast.h"
#include "ormel/formats.h"
#include "ormel/ormel.h"
#include "ormel/toml_table.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/fs.h"

namespace nuvra::cri {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::New(kLogTag);
  return instance;
}

// Drops what TOML cannot hold: null values, also inside lists.
Value withoutNulls(const Value& v) {
  if (v.IsMap()) {
    Value::Map out;
    for (const auto& [k, e] : v.AsMap()) {
      if (!e.IsNull()) out.emplace(k, withoutNulls(e));
    }
    return Value(std::move(out));
  }
  if (v.IsList()) {
    Value::List out;
    for (const auto& e : v.AsList()) {
      if (!e.IsNull()) out.push_back(withoutNulls(e));
    }
    return Value(std::move(out));
  }
  return v;
}

// The configuration's rule for a child view: keys are lower case, so a key
// holding an upper-case letter is not part of it. Lists are values and are
// taken as they are.
Value::Map lowerCaseKeysOnly(const Value::Map& m) {
  Value::Map out;
  for (const auto& [k, v] : m) {
    if (k != ormel::ToLower(k)) continue;
    out.emplace(k, v.IsMap() ? Value(lowerCaseKeysOnly(v.AsMap())) : v);
  }
  return out;
}

// The document as the log shows it: registry passwords and tokens, which
// containerd's files may hold, are masked.
Value forLog(const Value& v) {
  if (v.IsList()) {
    Value::List out;
    for (const auto& e : v.AsList()) out.push_back(forLog(e));
    return Value(std::move(out));
  }
  if (!v.IsMap()) return v;
  Value::Map out;
  for (const auto& [k, e] : v.AsMap()) {
    const std::string key = ormel::ToLower(k);
    const bool secret =
        key == "password" || key == "auth" || key == "identitytoken" || key == "registrytoken";
    out.emplace(k, secret && e.IsString() ? Value("xxxxx") : forLog(e));
  }
  return Value(std::move(out));
}

// Merges src into dst; src wins, maps merge entry by entry.
void mergeInto(Value::Map& dst, const Value::Map& src) {
  for (const auto& [k, v] : src) {
    auto it = dst.find(k);
    if (it != dst.end() && it->second.IsMap() && v.IsMap()) {
      mergeInto(it->second.AsMap(), v.AsMap());
    } else {
      dst.insert_or_assign(k, v);
    }
  }
}

// The table at path, made (or made a table) where needed.
Value::Map& tableAt(Value::Map& root, std::initializer_list<std::string_view> path) {
  Value::Map* m = &root;
  for (std::string_view key : path) {
    Value& next = (*m)[std::string(key)];
    if (!next.IsMap()) next = Value::MakeMap();
    m = &next.AsMap();
  }
  return *m;
}

// The value at path, or null when a step is missing or no table.
Value* findAt(Value::Map& root, std::initializer_list<std::string_view> path) {
  Value::Map* m = &root;
  Value* v = nullptr;
  for (std::string_view key : path) {
    if (m == nullptr) return nullptr;
    auto it = m->find(key);
    if (it == m->end()) return nullptr;
    v = &it->second;
    m = v->IsMap() ? &v->AsMap() : nullptr;
  }
  return v;
}

Status writeTomlFile(const std::string& path, std::string_view text) {
  // An existing file keeps its permissions; a new one is readable by root
  // only, as registry credentials may be in it.
  fs::AtomicWriteOptions options;
  options.perm = 0600;
  if (auto info = fs::NewOsFs()->Stat(path); info) options.perm = info->Mode() & fs::kModePerm;
  return fs::WriteFileAtomic(path, text, options);
}

// A copy of list without the string entries drop (non-string entries are
// kept as they are); found tells whether drop was there.
toml::array without(const toml::array* list, std::string_view drop, bool& found) {
  toml::array out;
  found = false;
  if (list == nullptr) return out;
  for (const toml::node& n : *list) {
    if (const auto* s = n.as_string(); s != nullptr && s->get() == drop) {
      found = true;
      continue;
    }
    out.push_back(n);
  }
  return out;
}

}  // namespace

std::string containerdSnapshotter(std::string_view storageDriver) {
  if (storageDriver == "overlay2") return "overlayfs";
  if (storageDriver == "devicemapper") return "devmapper";
  return std::string(storageDriver);
}

Value::Map containerdAdminConfig(const ormel::Ormel& cfg) {
  Value v = cfg.Get("nuvra^containerd^config");
  if (!v.IsMap()) return {};
  return withoutNulls(Value(lowerCaseKeysOnly(v.AsMap()))).AsMap();
}

Value::Map augmentDesiredContainerdConfig(Value::Map adminPart, const std::string& storageDriver,
                                          const std::string& cgroupDriver) {
  if (auto plugins = adminPart.find("plugins");
      plugins != adminPart.end() && plugins->second.IsMap()) {
    Value::Map& byName = plugins->second.AsMap();
    if (auto shortName = byName.find("cri"); shortName != byName.end()) {
      Value::Map merged = shortName->second.IsMap() ? shortName->second.AsMap() : Value::Map{};
      byName.erase(shortName);
      if (auto full = byName.find(kContainerdCRIPlugin);
          full != byName.end() && full->second.IsMap()) {
        mergeInto(merged, full->second.AsMap());
      }
      byName.insert_or_assign(kContainerdCRIPlugin, Value(std::move(merged)));
    }
  }

  if (cgroupDriver == "systemd") {
    Value::Map& runc =
        tableAt(adminPart, {"plugins", kContainerdCRIPlugin, "containerd", "runtimes", "runc"});
    runc.insert_or_assign("runtime_type", Value("io.containerd.runc.v2"));
    tableAt(runc, {"options"}).insert_or_assign("SystemdCgroup", Value(true));
  }
  const std::string snapshotter = containerdSnapshotter(storageDriver);
  if (!snapshotter.empty()) {
    tableAt(adminPart, {"plugins", kContainerdCRIPlugin, "containerd"})
        .insert_or_assign("snapshotter", Value(snapshotter));
  } else if (Value* containerd = findAt(adminPart, {"plugins", kContainerdCRIPlugin, "containerd"});
             containerd != nullptr && containerd->IsMap()) {
    containerd->AsMap().erase("snapshotter");
  }
  return adminPart;
}

Value::Map generateRequiredContainerdConfigurationChanges(const ormel::Ormel& cfg,
                                                          const std::string& cgroupDriver,
                                                          const std::string& storageDriver,
                                                          bool /*nvidia*/) {
  return augmentDesiredContainerdConfig(containerdAdminConfig(cfg), storageDriver, cgroupDriver);
}

UpdateResult ContainerdConfigController::UpdateConfigs(const std::string& cgroupDriver,
                                                       const std::string& storageDriver,
                                                       bool /*nvidia*/) {
  auto cfg = config::Current();
  return updateContainerdConfigs(cfg.get(), cgroupDriver, storageDriver);
}

UpdateResult updateContainerdConfigs(const ormel::Ormel* cfg, const std::string& cgroupDriver,
                                     const std::string& storageDriver) {
  auto osFs = fs::NewOsFs();
  UpdateResult result;

  // The main file: only its plugin switch-off list and its imports are ours.
  std::string mainText;
  bool mainExists = true;
  if (auto read = osFs->ReadFile(kContainerdConfigPath); read) {
    mainText = std::move(*read);
  } else if (read.error().Is(ErrorKind::kNotExist)) {
    mainExists = false;
    if (auto made = osFs->MkdirAll(kContainerdConfigDir, 0755); !made) {
      result.Err = made.error();
      return result;
    }
  } else {
    result.Err = read.error();
    return result;
  }
  auto mainMap = ormel::ReadToml(mainText);
  if (!mainMap) {
    result.Err = Error::Wrap(mainMap.error(), Sprintf("Cannot parse %s", kContainerdConfigPath));
    return result;
  }
  logger().Debugf("Container original TOML config map loaded: %v", forLog(Value(*mainMap)));

  // Entries that are no strings are not expected there and are kept.
  bool criDisabled = false;
  if (auto disabled = mainMap->find("disabled_plugins");
      disabled != mainMap->end() && disabled->second.IsList()) {
    for (const Value& p : disabled->second.AsList()) {
      criDisabled |= p.IsString() && p.AsString() == "cri";
    }
  }
  bool imported = false;
  if (auto imports = mainMap->find("imports");
      imports != mainMap->end() && imports->second.IsList()) {
    for (const Value& p : imports->second.AsList()) {
      imported |= p.IsString() && p.AsString() == kContainerdNuvraConfigPath;
    }
  }

  if (!imported || criDisabled) {
    toml::table doc;
    if (mainExists) {
      auto parsed = ormel::ParseTomlTable(mainText);
      if (!parsed) {
        result.Err = Error::Wrap(parsed.error(), Sprintf("Cannot parse %s", kContainerdConfigPath));
        return result;
      }
      doc = std::move(*parsed);
    }
    // containerd reads a file without a version as the old layout, in which
    // the full plugin names of the agent's file mean nothing.
    if (!mainExists) doc.insert_or_assign("version", 2);
    bool found = false;
    toml::array disabled = without(doc["disabled_plugins"].as_array(), "cri", found);
    toml::array imports;
    imports.push_back(kContainerdNuvraConfigPath);
    for (toml::node& n : without(doc["imports"].as_array(), kContainerdNuvraConfigPath, found)) {
      imports.push_back(std::move(n));
    }
    doc.insert_or_assign("disabled_plugins", std::move(disabled));
    doc.insert_or_assign("imports", std::move(imports));
    // The rest of the file is the administrator's: a value that would read
    // back as another is no reason to change it.
    auto text = ormel::TomlTableText(doc);
    if (!text) {
      result.Err = Error::Wrap(text.error(), Sprintf("Cannot write %s", kContainerdConfigPath));
      return result;
    }
    if (auto written = writeTomlFile(kContainerdConfigPath, *text); !written) {
      logger().Errorf("Cannot open file %s for writing: %v", kContainerdConfigPath,
                      written.error());
      result.Err = written.error();
      return result;
    }
    result.Changed = true;
  }

  // The agent's own file.
  Value::Map desired;
  if (cfg != nullptr) {
    desired =
        generateRequiredContainerdConfigurationChanges(*cfg, cgroupDriver, storageDriver, false);
  } else {
    desired = augmentDesiredContainerdConfig({}, storageDriver, cgroupDriver);
  }
  logger().Debugf("Containerd target json config map prepared: %v", forLog(Value(desired)));

  Value::Map actual;
  auto current = osFs->ReadFile(kContainerdNuvraConfigPath);
  Result<Value::Map> parsed =
      current ? ormel::ReadToml(*current) : Result<Value::Map>(std::unexpected(current.error()));
  if (parsed) {
    actual = std::move(*parsed);
  } else if (!parsed.error().Is(ErrorKind::kNotExist)) {
    logger().Infof("Error loading %s: %v\nUsing empty config\n", kContainerdNuvraConfigPath,
                   parsed.error());
  }
  logger().Debugf("Actual config: %v\n, Desired config: %v\n", forLog(Value(actual)),
                  forLog(Value(desired)));

  if (!SameDocument(Value(actual), Value(desired))) {
    auto text = ormel::WriteToml(desired);
    Status written = text ? writeTomlFile(kContainerdNuvraConfigPath, *text)
                          : Status(std::unexpected(text.error()));
    if (!written) {
      logger().Errorf("Cannot open file %s for writing: %v", kContainerdNuvraConfigPath,
                      written.error());
      result.Err = written.error();
      return result;
    }
    result.Changed = true;
  }
  return result;
}

}  // namespace nuvra::cri
