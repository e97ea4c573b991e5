#include "agent/pkg/config/config.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "agent/gen/templates/templates.h"
#include "agent/pkg/config/flag_value.h"
#include "agent/pkg/log/log.h"
#include "base/format.h"
#include "common/pkg/util/errors.h"
#include "platform/cli/strconv.h"
#include "platform/digest/digest.h"
#include "platform/fs/path.h"
#include "platform/yaml/yaml.h"

namespace nuvra::config {
namespace {

const log::Logger logger = log::New("config");

// The configuration directory every build must carry in its defaults; the
// loader replaces it with the directory of the file it reads.
constexpr std::string_view kDefaultConfigDir = "/etc/nuvra";

std::vector<std::string> SplitKey(std::string_view key, std::string_view delim) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = key.find(delim, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(key.substr(start));
      return parts;
    }
    parts.emplace_back(key.substr(start, pos - start));
    start = pos + delim.size();
  }
}

// The process's level follows "log^verbose" of the configuration.
void setLogLevel(const Config& c) {
  log::LogLevel.store(c.GetBool("log^verbose") ? log::kDebug : log::kInfo);
}

// Applies the level once more on every way out of a load.
class LogLevelOnExit {
 public:
  explicit LogLevelOnExit(const Config& c) : c_(c) {}
  ~LogLevelOnExit() { setLogLevel(c_); }
  LogLevelOnExit(const LogLevelOnExit&) = delete;
  LogLevelOnExit& operator=(const LogLevelOnExit&) = delete;

 private:
  const Config& c_;
};

std::atomic<std::shared_ptr<Config>> currentConfig;

// Of a key set twice only one value is used and the other is lost without
// a word, as when a block is appended to a file that already has one. The
// load still goes on: a file that loaded before must keep loading, or an
// update of the agent would stop the node.
Error repeatedKeyWarning(const std::string& file, const yaml::RepeatedKey& repeat) {
  std::string parents;
  for (const std::string& p : repeat.parents) parents += p + std::string(Config::ourKeyDelim);
  if (repeat.first == repeat.second) {
    return Errorf(
        "The configuration file %s sets the key %s twice (lines %d and %d); the later value is "
        "used",
        file, parents + repeat.second, repeat.first_line, repeat.second_line);
  }
  return Errorf(
      "The configuration file %s sets the key %s twice, as %s (line %d) and %s (line %d); keys "
      "that differ only in letter case are one key",
      file, parents + repeat.second, repeat.first, repeat.first_line, repeat.second,
      repeat.second_line);
}

Status Load(std::string_view name, bool runtimeValidation,
            const std::optional<cli::FlagView>& flags,
            const std::vector<InitializerCallback>& callbacks, bool withExtensions) {
  std::shared_ptr<Config> c = New();
  SetCurrent(c);
  return c->LoadConfig(name, runtimeValidation, flags, callbacks, withExtensions);
}

}  // namespace

Config::Config() : fs_(fs::NewOsFs()), templates_(fs::NewMemFs(), fs_) {
  KeyPreserveCase()(*this);
  KeyDelimiter(std::string(ourKeyDelim))(*this);
  SetFs(fs_);
}

std::shared_ptr<Config> New() { return std::make_shared<Config>(); }

std::shared_ptr<Config> Current() { return currentConfig.load(); }

void SetCurrent(std::shared_ptr<Config> config) { currentConfig.store(std::move(config)); }

void Config::SetFs(std::shared_ptr<fs::Fs> fileSystem) {
  fs_ = std::move(fileSystem);
  templates_.SetFs(fs_);
  Ormel::SetFs(fs_);
}

Config& Config::SetMerge(std::string_view key, const Value& value) {
  if (value.IsNull()) return *this;
  Value doc;
  if (!key.empty()) {
    std::vector<std::string> parts = SplitKey(key, ourKeyDelim);
    doc = value;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      Value::Map level;
      level.emplace(*it, std::move(doc));
      doc = Value(std::move(level));
    }
  } else if (value.IsMap()) {
    doc = value;
  } else {
    return *this;
  }
  // The round trip through YAML stores the value exactly as a configuration
  // file holding it would.
  const std::string text = yaml::Write(doc);
  SetConfigType("yaml");
  (void)MergeConfig(text);
  return *this;
}

std::string Config::ConfigFileSha256() {
  if (configSha256_.empty()) configSha256_ = digest::Sha256Hex("");
  return configSha256_;
}

std::map<std::string, std::string> Config::ExtensionFilesSha256() const {
  return templates_.ExtensionFilesSha256();
}

std::map<std::string, FlagMap> Config::GetFlagMaps() const {
  return GetFlagMapsFromSettings(Value(AllSettings()));
}

Result<std::string> Config::Asset(std::string_view name) const { return templates_.Asset(name); }
Result<std::string> Config::AssetString(std::string_view name) const {
  return templates_.AssetString(name);
}
std::string Config::MustAsset(std::string_view name) const { return templates_.MustAsset(name); }
std::string Config::MustAssetString(std::string_view name) const {
  return templates_.MustAssetString(name);
}
Result<std::vector<std::string>> Config::AssetDir(std::string_view name) const {
  return templates_.AssetDir(name);
}
Result<fs::FileInfo> Config::AssetInfo(std::string_view name) const {
  return templates_.AssetInfo(name);
}
std::vector<std::string> Config::AssetNames() const { return templates_.AssetNames(); }

Status Config::loadAssets(std::string_view extensionDir) {
  AssetSources sources;
  sources.MergeDefaults = [this](std::string_view document) {
    SetConfigType("yaml");
    return MergeConfig(document);
  };
  sources.InlineExtensions = [this] { return InlineExtensionsFromValue(Get("extensions")); };
  return templates_.loadAssets(extensionDir, sources);
}

std::vector<std::string> Config::getSortedKeys(std::string_view key) const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : GetStringMap(key)) keys.push_back(k);
  // The map is already in byte order of its keys.
  return keys;
}

Status Config::loadAdditionalDefaultConfig(const std::string& path) {
  auto content = Asset(path);
  if (!content) return OkStatus();
  SetConfigType("yaml");
  if (auto st = MergeConfig(*content); !st) {
    return std::unexpected(
        Errorf("Error merging configuration from asset %q: %v", path, st.error()));
  }
  return OkStatus();
}

Status Config::LoadConfig(std::string_view name, bool runtimeValidation,
                          const std::optional<cli::FlagView>& flags,
                          const std::vector<InitializerCallback>& callbacks, bool withExtensions) {
  // The level follows the configuration however the load ends.
  LogLevelOnExit levelOnExit(*this);

  // Everything read during the load is YAML, whatever a file is called.
  SetConfigName("default");
  SetConfigType("yaml");

  // The built-in defaults are the whole configuration layer to start with.
  if (auto st = ReadConfig(gen_templates::MustAsset("templates/default.yaml")); !st) {
    return std::unexpected(
        logger.Errorf("Error loading default config (should never happen): %v", st.error()));
  }

  // A build whose defaults name another configuration directory is broken.
  if (GetString(kNuvraConfigDirKey) != kDefaultConfigDir) {
    return std::unexpected(logger.Error(
        "Invalid agent build is used, default nuvra config dir is inconsistent (should never "
        "happen)"));
  }

  // The verbose flag rules the load's own messages.
  if (flags) {
    if (const cli::Flag* verbose = flags->Lookup("verbose")) {
      if (auto st = BindFlagValue("log^verbose", NewFlagValue(*verbose)); !st) return st;
    }
  }
  setLogLevel(*this);

  // The file named on the command line, or the search.
  std::string configPath;
  if (flags) {
    if (const cli::Flag* config = flags->Lookup("config")) configPath = config->ValueString();
  }
  configSha256_.clear();
  configFileWarnings_.clear();
  if (!configPath.empty()) {
    SetConfigFile(configPath);
  } else {
    AddConfigPath(GetString(kNuvraConfigDirKey));
    if (!name.empty()) SetConfigName(name);
  }

  // Without a file the load goes on with the defaults; the caller learns
  // of it unless validation has worse news.
  // The file is read and parsed once; its document is merged again after
  // each layer of defaults below, and its bytes give the digest.
  std::optional<Error> pending;
  std::optional<Value::Map> fileDocument;
  if (auto file = ReadConfigFile(); !file) {
    if (ormel::IsConfigParseError(file.error())) {
      // The reader's message has a line number but no file name.
      return std::unexpected(Error::Wrap(file.error(), ConfigFileUsed()));
    }
    if (!ormel::IsConfigFileNotFoundError(file.error())) return std::unexpected(file.error());
    logger.Warn("Config file not found, temporarily ignoring");
    pending = file.error();
  } else {
    configSha256_ = digest::Sha256Hex(file->bytes);
    for (const yaml::RepeatedKey& repeat : file->repeatedKeys) {
      configFileWarnings_.push_back(repeatedKeyWarning(ConfigFileUsed(), repeat));
      logger.Warn(configFileWarnings_.back().text());
    }
    fileDocument = std::move(file->document);
    if (auto st = MergeConfigMap(*fileDocument); !st) return st;
  }

  // The configuration directory follows the file.
  const std::string fileUsed = ConfigFileUsed();
  std::string configDir(kDefaultConfigDir);
  if (fileDocument) {
    std::string absPath = fileUsed;
    if (!absPath.starts_with('/')) {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) {
        return std::unexpected(logger.Errorf(
            "Cannot calculate absolute parent dir path for the specified nuvra config file %q",
            fileUsed));
      }
      absPath = fs::Join(cwd, absPath);
    }
    configDir = fs::Dir(fs::Clean(absPath));
  }

  SetMerge(kNuvraConfigDirKey, Value(configDir));

  // Extension archives may merge their own defaults over the user's
  // values here.
  const std::string extensionDir =
      withExtensions ? fs::Join(GetString(kNuvraConfigDirKey), "extensions") : std::string();
  if (auto st = loadAssets(extensionDir); !st) return st;

  // The user's file wins over every layer of defaults, so it is
  // merged again after each.
  auto remergeFile = [&]() -> Status {
    if (!fileDocument) return OkStatus();
    return MergeConfigMap(*fileDocument);
  };
  if (auto st = remergeFile(); !st) return st;
  // The provider names are read after the merges before them, so the DNS
  // provider may come from the network provider's defaults.
  for (const auto& [key, dir] : {std::pair<std::string_view, std::string_view>{
                                     "cluster^network^provider", "templates/network/"},
                                 {"cluster^network^dnsprovider", "templates/dns/"}}) {
    const std::string provider = GetString(key);
    if (!provider.empty()) {
      if (auto st = loadAdditionalDefaultConfig(std::string(dir) + provider + "/default.yaml");
          !st) {
        return st;
      }
    }
    if (auto st = remergeFile(); !st) return st;
  }

  // No document merged since the directory was set may move it.
  SetMerge(kNuvraConfigDirKey, Value(configDir));

  // Values written as templates are rendered over the merged settings.
  if (auto st = processTemplateVars(); !st) return st;

  // The callers' initializers (cloud provider, node address) see the rendered values.
  for (const InitializerCallback& callback : callbacks) {
    if (!callback) continue;
    if (auto st = callback(*this); !st) return st;
  }

  // Flags given on the command line win over every file.
  if (flags) {
    if (auto st = bindFlags(*flags); !st) return st;
  }

  // Validation last, so that it judges the settings as they will be used.
  std::optional<Error> invalid = validateConfigSetup();
  if (runtimeValidation) invalid = util::AppendErrors(invalid, validateConfigRuntime());
  if (invalid) return std::unexpected(*invalid);
  if (pending) return std::unexpected(*pending);
  return OkStatus();
}

Status Config::bindFlags(const cli::FlagView& flags) {
  static const std::pair<std::string_view, std::string_view> kBound[] = {
      {"enable-server", "http_server^enable"},
      {"read-only-port", "http_server^read_only_port"},
      {"enable-nvidia-devices-support", "nuvra^features^nvidia_devices^enable"},
      {"ntp-servers", "ntp_servers"},
  };
  for (const auto& [flag, key] : kBound) {
    if (const cli::Flag* f = flags.Lookup(flag)) {
      if (auto st = BindFlagValue(key, NewFlagValue(*f)); !st) return st;
    }
  }
  if (const cli::Flag* f = flags.Lookup("skip-package-install"); f && f->Changed()) {
    if (auto st = BindFlagValue("nuvra^setup^packages^skip_install", NewFlagValue(*f)); !st) {
      return st;
    }
  }
  // Flags whose yes/no answer picks one of two words.
  static const struct {
    std::string_view flag, key, yes, no;
  } kChoice[] = {
      {"skip-kubernetes-images-pull", "nuvra^setup^docker_images^pull", "skip", "pull"},
      {"skip-package-upgrade", "nuvra^setup^packages^upgrade", "skip", "upgrade"},
  };
  for (const auto& choice : kChoice) {
    const cli::Flag* f = flags.Lookup(choice.flag);
    if (f == nullptr || !f->Changed()) continue;
    auto yes = cli::ParseBool(f->ValueString());
    if (!yes) continue;
    SetMerge(choice.key, Value(std::string(*yes ? choice.yes : choice.no)));
  }
  return OkStatus();
}

Status LoadConfigFull(std::string_view name, bool runtimeValidation,
                      const std::optional<cli::FlagView>& flags,
                      const std::vector<InitializerCallback>& callbacks) {
  return Load(name, runtimeValidation, flags, callbacks, true);
}

Status LoadConfigNoExtensions(std::string_view name, bool runtimeValidation,
                              const std::optional<cli::FlagView>& flags,
                              const std::vector<InitializerCallback>& callbacks) {
  return Load(name, runtimeValidation, flags, callbacks, false);
}

}  // namespace nuvra::config
