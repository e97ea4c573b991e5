#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/exe/context.h"
#include "base/error.h"
#include "base/format.h"
#include "common/pkg/communication/manifest.h"
#include "common/pkg/object-store/object_store.h"
#include "platform/fs/fs.h"

// How the seeder keeps the agent at what the manifest asks for: reading the
// manifest, the digests of the installed agent, staging and verifying new
// parts, and running the agent's setup.
namespace nuvra::cmd {

using communication::NuvraManifest;
using communication::NuvraManifestAgent;
using communication::NuvraManifestContentDescriptor;
using object_store::ObjectInfo;
using object_store::ObjectStore;

inline constexpr std::string_view kMasterManifestKey = "data/master/manifest.yaml";
inline constexpr std::string_view kNodeManifestKey = "data/node/manifest.yaml";
// The most a secret-store object may hold to be taken as a file's content.
inline constexpr int64_t kSecretStoreObjectLimit = 65576;

// What the self-update needs of the seeder's configuration and of the host.
// The seeder fills it once from its configuration; tests point the
// directories into a temporary tree and replace the run functions.
struct SelfUpdateEnv {
  bool IsMaster = false;
  std::string NodeGroup;
  int64_t NodeOrdinal = -1;
  std::string NodeIdentifier;
  std::string NuvraDir;        // "nuvra^fixed^nuvra_dir"
  std::string NuvraConfigDir;  // "nuvra^fixed^nuvra_config_dir"
  // The shared runner: the agent's setup command runs through it.
  exe::Context Runner;
  // The run function of the fresh runner each service-controller call gets
  // (empty: the real one).
  exe::RunFunc ServiceRunFunc;
  // Downloads by URL never wait longer than this for a connection, nor
  // longer than the stall limit for the next byte: the seeder has one
  // thread, and a stalled server must not stop it.
  Duration DownloadConnectTimeout{30 * Duration::kSecond};
  Duration DownloadStallTimeout{60 * Duration::kSecond};

  std::string installedBinary() const;      // <nuvra_dir>/bin/nuvra
  std::string installedConfig() const;      // <nuvra_config_dir>/daemon.yaml
  std::string installedExtensions() const;  // <nuvra_config_dir>/extensions
  std::string stagingDir() const;           // <nuvra_dir>/updated-agent
  std::string stagedBinary() const;
  std::string stagedConfig() const;
  std::string stagedExtensions() const;
};

// The outcome of reading the manifest.
struct ManifestRetrieval {
  enum class Outcome { kNew, kUnchanged, kNoneFound, kError };
  Outcome outcome = Outcome::kNoneFound;
  std::optional<NuvraManifest> manifest;  // kNew only
  std::optional<ObjectInfo> info;         // kNew only
  std::optional<Error> err;               // kError only
};

// Reads the masters' manifest (masters only) or else the nodes' one; an
// object whose information equals last is neither read nor parsed again.
ManifestRetrieval retrieveManifest(const SelfUpdateEnv& env, const std::optional<ObjectInfo>& last,
                                   ObjectStore* store);

// Each path's digest (the digest of empty input where it failed), and the
// failures joined in path order.
struct FileHashes {
  std::vector<std::string> sums;
  std::optional<Error> err;
};
FileHashes currentSha256Hashes(const std::vector<std::string>& paths);

// Every entry of dir by name with its digest; a missing dir gives an empty
// map. The map may come together with the joined digest failures.
struct DirHashes {
  std::optional<std::map<std::string, std::string>> sums;
  std::optional<Error> err;
};
DirHashes dirSha256Hashes(const std::string& dir);

// The node's agent description and what was staged for it; a path is empty
// when that part needs no update. With err set everything else is empty.
struct UpdateCheck {
  std::optional<NuvraManifestAgent> agent;
  std::string binary;
  std::string config;
  std::string extensions;
  std::optional<Error> err;
};
UpdateCheck checkIfNeedToRunSetupAndPrepare(
    const SelfUpdateEnv& env, const NuvraManifest* manifest, const std::string& binarySha,
    const std::string& configSha, const std::optional<std::map<std::string, std::string>>& extSha,
    ObjectStore* store);

// Writes one content source to path with mode (inline value, store object
// of at most kSecretStoreObjectLimit bytes, or URL; plain or the first
// regular member of a gzip tar) and checks its SHA-256 when one is expected.
// A positive limit caps the bytes taken from a URL. No source: nothing.
[[nodiscard]] Status dehydrateToFileAndVerify(const SelfUpdateEnv& env,
                                              const NuvraManifestContentDescriptor* source,
                                              ObjectStore* store, int64_t limit,
                                              const std::string& expectedSha,
                                              const std::string& path, fs::FileMode mode);

// Stops the agent's services, installs the staged configuration and
// extensions and runs the agent's setup with the staged (or a copy of the
// installed) executable, then disables the agent service.
[[nodiscard]] Status runAgentSetup(const SelfUpdateEnv& env,
                                   const std::optional<NuvraManifestAgent>& agent,
                                   const std::string& binary, const std::string& config,
                                   const std::string& extensions);

}  // namespace nuvra::cmd
