#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/config/assets.h"
#include "agent/pkg/config/derived.h"
#include "agent/pkg/config/flag_map.h"
#include "base/error.h"
#include "base/value.h"
#include "ormel/ormel.h"
#include "platform/cli/flag.h"
#include "platform/fs/fs.h"

// The node agent's configuration: one registry whose keys keep their letter
// case and are paths joined by "^" (so a segment may contain "."), the file
// system it reads from, the template set and the digests of what the load
// read. Every command except `version` starts by loading one with
// LoadConfigFull or LoadConfigNoExtensions; the loaded object becomes the
// process-wide current configuration that every subsystem reads.
namespace nuvra::config {

class Config;

// Run by the loader after the templated values are resolved and before the
// command-line flags are bound; it reads the configuration and records what
// it discovers with SetMerge. The first failure ends the load.
using InitializerCallback = std::function<Status(Config&)>;

// The keys that several packages read or set; their values through the
// named getters of Config.
inline constexpr std::string_view kVarLibDirKey = "nuvra^fixed^var_lib_dir";
inline constexpr std::string_view kSafeConfigDirKey = "nuvra^fixed^safe_config_dir";
inline constexpr std::string_view kNuvraDirKey = "nuvra^fixed^nuvra_dir";
inline constexpr std::string_view kNuvraConfigDirKey = "nuvra^fixed^nuvra_config_dir";
inline constexpr std::string_view kLogDirKey = "nuvra^fixed^log_dir";
inline constexpr std::string_view kClusterNameKey = "cluster^name";
inline constexpr std::string_view kLocationKey = "location";
inline constexpr std::string_view kNodeGroupKey = "node_group";
inline constexpr std::string_view kNodeOrdinalKey = "node_ordinal";
inline constexpr std::string_view kNodeIdentifierKey = "node_identifier";
inline constexpr std::string_view kMasterNumberKey = "master_number";
inline constexpr std::string_view kSecretProviderTypeKey = "secret_provider^type";
inline constexpr std::string_view kEtcdStoragePathKey = "etcd_storage^path";

class Config : public ormel::Ormel {
 public:
  // What New does; prefer New, which hands out the shared form every
  // subsystem keeps.
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Sets both this configuration's file system and the registry's (the one
  // the configuration file is searched for and read through).
  void SetFs(std::shared_ptr<fs::Fs> fileSystem);
  const std::shared_ptr<fs::Fs>& FileSystem() const { return fs_; }

  // Merges value at the "^" path key into the configuration layer by the
  // registry's merge rules (maps entry by entry, other values replace, a
  // value of another type than the stored one is dropped with the registry's
  // ERROR line). An empty key merges a map value at the top. Null values and
  // failures change nothing. Returns *this so calls can be chained.
  Config& SetMerge(std::string_view key, const Value& value);

  // The lower-case hex SHA-256 of the configuration file the load read; the
  // digest of empty input when none was read.
  std::string ConfigFileSha256();
  // Extension archive base name to the hex SHA-256 of the archive.
  std::map<std::string, std::string> ExtensionFilesSha256() const;
  // What the load warned about in the configuration file, in file order:
  // each key that one mapping of the file sets twice (letter case aside),
  // of which only one value is used. `nuvra validate` lists them as errors.
  const std::vector<Error>& ConfigFileWarnings() const { return configFileWarnings_; }

  // One FlagMap per component section "nuvra^<component>_flag".
  std::map<std::string, FlagMap> GetFlagMaps() const;

  // The settings that several packages read, by name.
  std::string VarLibDir() const;
  std::string SafeConfigDir() const;
  std::string NuvraDir() const;
  std::string NuvraConfigDir() const;
  std::string LogDir() const;
  std::string ClusterName() const;
  std::string Location() const;
  std::string NodeGroup() const;
  int64_t NodeOrdinal() const;
  std::string NodeIdentifier() const;
  int64_t MasterNumber() const;
  std::string SecretProviderType() const;
  std::string EtcdStoragePath() const;

  // Values read through a rule rather than a plain getter (derived.cc).
  bool IsMaster() const;
  // Off only when the setting reads exactly "false".
  bool MasterAutodiscoveryEnabled() const;
  // (serve metrics, read-only port).
  std::pair<bool, int64_t> HTTPServerConfig() const;
  // The first entry of the runtime fallback order, trimmed; may be "".
  std::string ContainerRuntimeName() const;
  [[nodiscard]] Result<NuvraAgentSecretStoreConfig> GetSecretStoreNuvraAgent() const;
  // The credential lists end the process when they do not decode; the
  // message names the key and the entry, never a value.
  utils::DockerLoginParams GetDockerLoginParams() const;
  std::vector<NuvraAgentRepositoryLoginParams> GetRepositoryLoginParams() const;
  std::vector<NuvraAgentRepositoryTLSParams> GetRepositoryTLSParams() const;
  // The groups of "master_addresses" in group-name order, each cleaned and
  // sorted (then shuffled when asked); empty and repeated groups left out.
  std::vector<std::vector<std::string>> CollectOrderedMasterGroupAddresses(
      bool shuffle, bool uniqueAcrossGroups) const;
  APIServerServingCerts CollectExtrasKubernetesAPIServerServingCerts() const;
  // <var_lib_dir>/nuvra/nuvra-node-identifier through FileSystem(); a
  // missing file reads as "". A var_lib_dir that is not absolute is an error
  // of both.
  [[nodiscard]] Result<std::string> ReadLocalNodeIdentifier() const;
  [[nodiscard]] Status WriteLocalNodeIdentifier(std::string_view identifier) const;
  // Keeps the file at the configured "node_identifier".
  [[nodiscard]] Status EnforceLocalNodeIdentifier() const;

  // The template set as extended by this load; names with or without a
  // leading "/".
  [[nodiscard]] Result<std::string> Asset(std::string_view name) const;
  [[nodiscard]] Result<std::string> AssetString(std::string_view name) const;
  std::string MustAsset(std::string_view name) const;
  std::string MustAssetString(std::string_view name) const;
  [[nodiscard]] Result<std::vector<std::string>> AssetDir(std::string_view name) const;
  [[nodiscard]] Result<fs::FileInfo> AssetInfo(std::string_view name) const;
  std::vector<std::string> AssetNames() const;
  // Fills the template set: built-in files, the archives of extensionDir
  // (none when empty; each archive's templates/default.yaml merged into this
  // configuration) and the inline extensions of the key "extensions".
  [[nodiscard]] Status loadAssets(std::string_view extensionDir);
  const std::shared_ptr<fs::Fs>& templatesFs() const { return templates_.templatesFs(); }

  // Renders every templated value against the whole configuration and
  // writes the results back, pass after pass until nothing changes (at most
  // five passes).
  [[nodiscard]] Status processTemplateVars();
  // The keys of the map held at key, in byte order; empty when no map.
  std::vector<std::string> getSortedKeys(std::string_view key) const;

  // Checks of the end of every load; each returns the joined failures.
  std::optional<Error> validateConfigSetup() const;
  std::optional<Error> validateConfigRuntime() const;
  std::optional<Error> assertConfigDefined(const std::vector<std::string>& keys) const;
  std::optional<Error> assertConfigPathIsAbsolute(const std::vector<std::string>& keys) const;
  // The node's directories go into unit files, upstart jobs and scripts:
  // each absolute value must be clean and hold no white space, control,
  // quote or shell character.
  std::optional<Error> assertConfigPathIsPlain(const std::vector<std::string>& keys) const;

  // The loading sequence on this (fresh) configuration.
  [[nodiscard]] Status LoadConfig(std::string_view name, bool runtimeValidation,
                                  const std::optional<cli::FlagView>& flags,
                                  const std::vector<InitializerCallback>& callbacks,
                                  bool withExtensions);

  // The separator SetMerge splits key paths at.
  static constexpr std::string_view ourKeyDelim = "^";

 private:
  Status loadAdditionalDefaultConfig(const std::string& path);
  Status bindFlags(const cli::FlagView& flags);

  std::shared_ptr<fs::Fs> fs_;
  TemplateSet templates_;
  std::string configSha256_;
  std::vector<Error> configFileWarnings_;
};

// A configuration made the way the loader makes one: keys keep their case,
// "^" as delimiter, an empty template set, the operating-system file system.
// Components that build a separate document with the same key rules (the
// kubelet's configuration) fill one with MergeConfigMap and SetMerge.
std::shared_ptr<Config> New();

// The process-wide current configuration (null before the first load). A
// load replaces it before it runs, so after a failed load it holds the
// partly loaded object.
std::shared_ptr<Config> Current();
// Replaces the current configuration; the loaders do this, and tests that
// need a configuration in place.
void SetCurrent(std::shared_ptr<Config> config);

// Loads the configuration of the command: name is the base name of the file
// searched for in the configuration directory ("daemon" or "seeder"),
// runtimeValidation adds the runtime checks, flags is the command's flag set
// (cmd.AllFlags()) or nullopt, callbacks run in order (empty ones skipped).
// The flag set's flags must outlive the configuration: bound flags are read
// on every lookup.
[[nodiscard]] Status LoadConfigFull(std::string_view name, bool runtimeValidation,
                                    const std::optional<cli::FlagView>& flags,
                                    const std::vector<InitializerCallback>& callbacks);
// The same without the extension archives of the configuration directory
// (inline extensions still apply).
[[nodiscard]] Status LoadConfigNoExtensions(std::string_view name, bool runtimeValidation,
                                            const std::optional<cli::FlagView>& flags,
                                            const std::vector<InitializerCallback>& callbacks);

// Whether no value occurs twice; when one does, the first repeated value in
// byte order.
std::pair<bool, std::string> sliceIsUnique(const std::vector<std::string>& values);

}  // namespace nuvra::config
