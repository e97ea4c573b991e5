#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/value.h"
#include "ormel/cast.h"
#include "ormel/decode.h"
#include "ormel/env.h"
#include "ormel/errors.h"
#include "ormel/formats.h"
#include "ormel/remote.h"
#include "ormel/watch.h"
#include "platform/fs/fs.h"
#include "platform/yaml/yaml.h"

// The configuration registry: a layered key/value store with typed getters.
//
// Lookups go through the explicit overrides (Set), changed command-line
// flags, the environment (automatic lookups, then bound variables), the
// configuration layer (files, streams, merged maps), the remote key/value
// layer and the defaults (SetDefault), in this order, then the defaults of
// bound flags. Keys are paths split at the instance's delimiter
// and normalised by its key hook (lower-casing unless KeyPreserveCase).
//
// Everything handed out is a copy: changing what Get, a getter, AllSettings
// or Sub returned never changes the registry, and MergeConfigMap copies what
// it is given. The registry takes no locks; change an instance only while no
// other thread uses it.
namespace nuvra::ormel {

// One command-line flag as the registry sees it. The command-line layer
// adapts its own flags to this view.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // The flag was given on the command line.
  virtual bool HasChanged() const = 0;
  virtual std::string Name() const = 0;
  // The current value (the default when not given) as text.
  virtual std::string ValueString() const = 0;
  // "bool", "int", "string", "stringSlice", "intSlice", ...
  virtual std::string ValueType() const = 0;
};

class FlagValueSet {
 public:
  virtual ~FlagValueSet() = default;
  virtual void VisitAll(const std::function<void(std::shared_ptr<FlagValue>)>& fn) const = 0;
};

class Ormel;
using Option = std::function<void(Ormel&)>;
using KeyNormalizeHook = std::function<std::string(std::string_view)>;

// The configuration format names, in the order of the file search.
extern const std::vector<std::string> kSupportedConfigTypes;
extern const std::vector<std::string> kRemoteProviderNames;

class Ormel {
 public:
  Ormel();

  // Options, applied by NewWithOptions in order.
  static Option KeyDelimiter(std::string delimiter);
  static Option KeyPreserveCase();

  // --- keys and lookup ---
  std::string keyNormalize(std::string_view key) const;

  // The value found at key through the layers, copied; null when nothing
  // holds a non-null value there.
  Value Get(std::string_view key) const;
  std::string GetString(std::string_view key) const { return ToString(Get(key)); }
  bool GetBool(std::string_view key) const { return ToBool(Get(key)); }
  int64_t GetInt(std::string_view key) const { return ToInt64(Get(key)); }
  int32_t GetInt32(std::string_view key) const { return static_cast<int32_t>(GetInt(key)); }
  int64_t GetInt64(std::string_view key) const { return GetInt(key); }
  uint64_t GetUint(std::string_view key) const { return ToUint64(Get(key)); }
  uint32_t GetUint32(std::string_view key) const { return static_cast<uint32_t>(GetUint(key)); }
  uint64_t GetUint64(std::string_view key) const { return GetUint(key); }
  double GetFloat64(std::string_view key) const { return ToFloat64(Get(key)); }
  Time GetTime(std::string_view key) const { return ToTime(Get(key)); }
  Duration GetDuration(std::string_view key) const { return ToDuration(Get(key)); }
  std::vector<int64_t> GetIntSlice(std::string_view key) const { return ToIntSlice(Get(key)); }
  std::vector<std::string> GetStringSlice(std::string_view key) const {
    return ToStringSlice(Get(key));
  }
  Value::Map GetStringMap(std::string_view key) const { return ToStringMap(Get(key)); }
  std::map<std::string, std::string> GetStringMapString(std::string_view key) const {
    return ToStringMapString(Get(key));
  }
  std::map<std::string, std::vector<std::string>> GetStringMapStringSlice(
      std::string_view key) const {
    return ToStringMapStringSlice(Get(key));
  }
  uint64_t GetSizeInBytes(std::string_view key) const { return ParseSizeInBytes(GetString(key)); }

  bool IsSet(std::string_view key) const;
  bool InConfig(std::string_view key) const;
  void Set(std::string_view key, const Value& value);
  void SetDefault(std::string_view key, const Value& value);
  void RegisterAlias(std::string_view alias, std::string_view key);
  std::vector<std::string> AllKeys() const;
  Value::Map AllSettings() const;
  // A child holding a copy of the map at key, made with the package
  // defaults (delimiter ".", lower-casing); nullptr when the key holds no map.
  std::unique_ptr<Ormel> Sub(std::string_view key) const;
  void SetTypeByDefaultValue(bool enable) { typeByDefValue_ = enable; }
  // Prints the layers to standard output.
  void Debug() const;

  // --- configuration files and streams ---
  void SetConfigFile(std::string_view path);
  void SetConfigName(std::string_view name);
  void SetConfigType(std::string_view type);
  void SetConfigPermissions(uint32_t mode) { configPermissions_ = mode & 0777; }
  // Where configuration files are found, read and written.
  void SetFs(std::shared_ptr<fs::Fs> fileSystem) { fs_ = std::move(fileSystem); }
  void AddConfigPath(std::string_view dir);
  std::string ConfigFileUsed() const { return configFile_; }

  // The configuration file is read only up to this size; a larger one fails.
  static constexpr size_t kMaxConfigFileBytes = size_t{64} << 20;
  [[nodiscard]] Status ReadInConfig();
  [[nodiscard]] Status MergeInConfig();
  // The file that ReadInConfig and MergeInConfig find, read and parsed the
  // same way but not put into the registry: its bytes and its document, for
  // a caller that digests the bytes or merges the document more than once.
  struct ConfigFileContent {
    std::string bytes;
    Value::Map document;
    // Each key that one mapping of a YAML file sets again, keys compared
    // as merges compare them, whatever their letter case: of such keys
    // only one value reaches the registry.
    std::vector<yaml::RepeatedKey> repeatedKeys;
  };
  [[nodiscard]] Result<ConfigFileContent> ReadConfigFile();
  [[nodiscard]] Status ReadConfig(std::string_view content);
  [[nodiscard]] Status MergeConfig(std::string_view content);
  [[nodiscard]] Status MergeConfigMap(Value::Map map);

  // Writing AllSettings to a file, in the format named by the file's
  // extension (else the configuration type). The document is made before
  // the file is opened, so a writer's failure never truncates a file.
  [[nodiscard]] Status WriteConfig();
  [[nodiscard]] Status SafeWriteConfig();
  [[nodiscard]] Status WriteConfigAs(std::string_view path);
  [[nodiscard]] Status SafeWriteConfigAs(std::string_view path);

  // --- decoding ---
  template <class T>
  [[nodiscard]] Status Unmarshal(T& out, const std::vector<DecoderConfigOption>& opts = {}) const {
    return Decode(Value(AllSettings()), out, LenientDecoderConfig(opts));
  }
  template <class T>
  [[nodiscard]] Status UnmarshalKey(std::string_view key, T& out,
                                    const std::vector<DecoderConfigOption>& opts = {}) const {
    return Decode(Get(key), out, LenientDecoderConfig(opts));
  }
  template <class T>
  [[nodiscard]] Status UnmarshalExact(T& out,
                                      const std::vector<DecoderConfigOption>& opts = {}) const {
    DecoderConfig c = LenientDecoderConfig(opts);
    c.ErrorUnused = true;
    return Decode(Value(AllSettings()), out, c);
  }

  // --- command-line flags ---
  [[nodiscard]] Status BindFlagValue(std::string_view key, std::shared_ptr<FlagValue> flag);
  // The command-line layer passes its flag already adapted to FlagValue.
  [[nodiscard]] Status BindPFlag(std::string_view key, std::shared_ptr<FlagValue> flag) {
    return BindFlagValue(key, std::move(flag));
  }
  [[nodiscard]] Status BindFlagValues(const FlagValueSet& flags);
  [[nodiscard]] Status BindPFlags(const FlagValueSet& flags) { return BindFlagValues(flags); }

  // --- environment ---
  // Fails with "missing key to bind to".
  [[nodiscard]] Status BindEnv();
  // Binds the key to the variable named after it (upper-cased, after the
  // prefix and "_" when a prefix is set).
  [[nodiscard]] Status BindEnv(std::string_view key);
  // Binds the key to the named variable (no prefix added).
  [[nodiscard]] Status BindEnv(std::string_view key, std::string_view name);
  // Every lookup also reads the variable named after the key.
  void AutomaticEnv() { automaticEnvApplied_ = true; }
  // A non-empty prefix is put before automatic variable names; an empty one
  // is ignored.
  void SetEnvPrefix(std::string_view prefix);
  // Rewrites variable names before they are read (nullptr: no rewriting).
  void SetEnvKeyReplacer(std::shared_ptr<StringReplacer> replacer) {
    envKeyReplacer_ = std::move(replacer);
  }
  // A variable that is set but empty counts as a value.
  void AllowEmptyEnv(bool allowEmptyEnv) { allowEmptyEnv_ = allowEmptyEnv; }
  // Where variables are read; the process environment unless replaced.
  // Also used to expand "$HOME" and "$NAME/" in AddConfigPath.
  void SetEnvironment(std::shared_ptr<Environment> env) { environment_ = std::move(env); }

  // --- watching the configuration file ---
  // Watches the directory of the configuration file in use from a task of
  // its own; a write, a file moved into its place or a switched symbolic
  // link re-reads it (ReadInConfig) and then calls the OnConfigChange
  // function on that task. The task ends when the file is removed, on
  // StopWatchConfig, or with the instance. It changes the configuration
  // layer without any lock: nothing else may use the instance while a
  // change is read. Failures are written to standard error; a watch that
  // cannot be created at all ends the process with status 1.
  void WatchConfig();
  void OnConfigChange(std::function<void(const FileEvent&)> run) {
    onConfigChange_ = std::move(run);
  }
  // Ends the watch and waits for its task (not from the OnConfigChange
  // function). True when a watch was set up.
  bool StopWatchConfig() { return tasks_.StopWatcher(); }
  // The watch's task is running.
  bool WatchingConfig() const { return tasks_.Watching(); }

  // --- remote sources ---
  // provider: one of kRemoteProviderNames, else UnsupportedRemoteProviderError.
  // Registered only when provider and endpoint are both non-empty and no
  // equal record is registered yet.
  [[nodiscard]] Status AddRemoteProvider(std::string_view provider, std::string_view endpoint,
                                         std::string_view path);
  [[nodiscard]] Status AddSecureRemoteProvider(std::string_view provider, std::string_view endpoint,
                                               std::string_view path,
                                               std::string_view secretkeyring);
  // Without an installed RemoteConfigClient these fail with a
  // RemoteConfigError; with one, they fill the key/value layer from the
  // first source whose document arrives and parses ("No Files Found" when
  // none does).
  [[nodiscard]] Status ReadRemoteConfig();
  [[nodiscard]] Status WatchRemoteConfig();
  // Keeps the key/value layer up to date from the first source, from the
  // client's task, until the instance ends.
  [[nodiscard]] Status WatchRemoteConfigOnChannel();
  const std::vector<std::shared_ptr<RemoteProvider>>& RemoteProviders() const {
    return remoteProviders_;
  }

 private:
  friend std::unique_ptr<Ormel> NewWithOptions(const std::vector<Option>& options);

  std::vector<std::string> SplitPath(std::string_view key) const;
  std::string JoinPath(const std::vector<std::string>& path, size_t n) const;
  std::string realKey(std::string_view key) const;
  std::optional<Value> find(const std::string& lcaseKey, bool flagDefault) const;
  const Value* searchMap(const Value::Map& m, const std::vector<std::string>& path,
                         size_t n = 0) const;
  const Value* searchMapWithPathPrefixes(const Value::Map& m, const std::vector<std::string>& path,
                                         size_t from) const;
  bool isPathShadowedInDeepMap(const std::vector<std::string>& path, const Value::Map& m) const;
  Value flagValue(const FlagValue& flag) const;
  void normalizeMap(Value::Map& m) const;
  Value::Map copyAndNormalizeMap(const Value::Map& m) const;
  Value toNormalizedValue(const Value& v) const;
  void setInLayer(Value::Map& layer, std::string_view key, const Value& value);
  void flattenAndMergeMap(std::map<std::string, bool>& shadow, const Value::Map& m,
                          const std::string& prefix) const;
  void mergeFlatMap(std::map<std::string, bool>& shadow,
                    const std::vector<std::string>& keys) const;
  Result<std::string> getConfigFile();
  std::string getConfigType();
  Result<std::string> findConfigFile() const;
  std::string mergeWithEnvPrefix(std::string_view key) const;
  std::optional<std::string> getEnv(const std::string& name) const;
  bool isPathShadowedInAutoEnv(const std::vector<std::string>& path) const;
  [[nodiscard]] Result<std::string> marshalConfig(const std::string& type) const;
  [[nodiscard]] Status addRemoteProvider(std::string_view provider, std::string_view endpoint,
                                         std::string_view path, std::string_view secretkeyring);
  [[nodiscard]] Status getKeyValueConfig(bool watch);
  [[nodiscard]] Status unmarshalReader(std::string_view content, Value::Map& into,
                                       std::vector<yaml::RepeatedKey>* repeatedKeys = nullptr);
  [[nodiscard]] Status writeConfig(const std::string& path, bool force);

  std::string keyDelim_ = ".";
  KeyNormalizeHook keyNormalizeHook_;
  std::vector<std::string> configPaths_;
  std::shared_ptr<fs::Fs> fs_;
  std::string configName_ = "config";
  std::string configFile_;
  std::string configType_;
  uint32_t configPermissions_ = 0644;
  Value::Map config_;
  Value::Map override_;
  Value::Map defaults_;
  Value::Map kvstore_;
  std::map<std::string, std::shared_ptr<FlagValue>> pflags_;
  std::map<std::string, std::string> aliases_;
  bool typeByDefValue_ = false;
  std::string envPrefix_;
  bool automaticEnvApplied_ = false;
  std::shared_ptr<StringReplacer> envKeyReplacer_;
  bool allowEmptyEnv_ = false;
  // Bound variables: full key to variable name.
  std::map<std::string, std::string> env_;
  std::shared_ptr<Environment> environment_;
  // The last properties document read, reused when writing that format.
  std::optional<Properties> properties_;
  std::function<void(const FileEvent&)> onConfigChange_;
  std::vector<std::shared_ptr<RemoteProvider>> remoteProviders_;
  // Last, so that the tasks end before the layers they use are destroyed.
  BackgroundTasks tasks_;
};

std::unique_ptr<Ormel> New();
std::unique_ptr<Ormel> NewWithOptions(const std::vector<Option>& options);

// The merge of a source map into a target map: keys matched without regard
// to letter case (the target's spelling kept), maps merged entry by entry,
// lists and single values replaced, a value of another type than the target's
// dropped with an ERROR line naming the key and the two types.
void MergeMaps(const Value::Map& src, Value::Map& tgt);

}  // namespace nuvra::ormel
