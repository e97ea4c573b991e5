#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "common/pkg/gencert/auth_files.h"
#include "common/pkg/gencert/cluster_certificates.h"

// The cluster's secret packages: gzip-compressed tar archives whose members
// are plain files named "./<name>", mode 0600, owned by root, all with one
// modification time. The master package holds the whole certificate set,
// the four credential files and the node package; the node package holds
// the CA certificate and the client key pairs of etcd, the kubelet and
// kube-proxy (not the CA's key).
namespace nuvra::gencert {

// What a master package is made for, in the order the master cycle passes
// it: the cluster name, the Kubernetes version, the API servers as
// "host:port" (the first is the administrator's server), the API server's
// and etcd's subject alternative names, and extra CA certificates (PEM) for
// the administrator kubeconfig.
struct MasterSecretParams {
  std::string ClusterName;
  std::string K8sVersion;
  std::vector<std::string> MasterAddresses;
  std::vector<std::string> ApiserverSANs;
  std::vector<std::string> EtcdSANs;
  std::vector<std::string> ExtraCAs;
};

// A master package unpacked: the set (pairs may lack Cert or Priv, and
// names outside the complete set stay as they came) and the credential
// files as plain text. The nested node package is not read.
struct MasterSecrets {
  ClusterCertificates Certs;
  AuthFiles Auth;
};

// The mode of every member of a package.
inline constexpr uint32_t kSecretFileMode = 0600;

// Bounds on what a package may unpack to, so that a damaged or hostile
// package cannot make a reader hold unbounded memory. Real packages are a
// few hundred kilobytes.
inline constexpr int64_t kMaxPackageMemberSize = 16LL << 20;
inline constexpr int64_t kMaxPackageSize = 64LL << 20;

// A brand-new master package: a new certificate set (new CAs), new
// passwords and tokens.
[[nodiscard]] Result<std::string> GetMasterSecretsTgzArchive(const MasterSecretParams& params,
                                                             const Clock& clock = SystemClock());

// What a master falls back on when its current package is damaged: the
// older packages of the store, newest first, each read only when it is
// needed, and the members of the master package this node applied last
// (its current/ files). Unset functions give nothing.
struct PackageFallbacks {
  std::vector<std::string> Older;
  std::function<Result<std::string>(const std::string& name)> ReadOlder;
  std::function<Result<std::map<std::string, std::string>>()> Held;
};

// Checks the current master package (named name in the store) and repairs
// what is wrong in it, keeping every sound part (a damaged certificate is
// issued again under the same CA; a damaged credential file is rendered
// again). Gives the bytes of the package to store as the new current one,
// or nothing when the current one is sound.
//
// A current package that cannot be unpacked is reported at ERROR and the
// older packages are tried, newest first, then the secrets the node holds;
// the first that unpacks is checked and repaired in the same way and given
// back as the new current package, even when it was sound.
//
// A package whose CA cannot serve (see ValidateCAPair) is reported at ERROR
// with the reason, and the cluster's CA is looked for in the older packages
// (newest first), then in the secrets the node holds; the first valid CA
// pair replaces the damaged one and the rest of the set is checked against
// it. Only when none holds one is a new CA made, at WARN with the reasons:
// it invalidates every certificate of every node. A brand-new package (new
// credentials too) only when nothing at all can be unpacked.
[[nodiscard]] Result<std::optional<std::string>> ValidateMasterSecretsTgzArchive(
    std::string_view name, std::string_view current, const MasterSecretParams& params,
    const PackageFallbacks& fallbacks = {}, const Clock& clock = SystemClock());

// The secrets held as files named like the members of a master package
// (the node's current/): key pairs from <id>.crt and <id>.key, the four
// credential files as plain text; other files are ignored.
MasterSecrets MasterSecretsFromFiles(const std::map<std::string, std::string>& files);

// The package of secrets after they were checked and repaired like a
// stored package's (their CA, when it cannot serve, replaced by a new one).
[[nodiscard]] Result<std::string> RepairedMasterSecretsTgzArchive(
    MasterSecrets secrets, const MasterSecretParams& params, const Clock& clock = SystemClock());

// The master package of a set and its credential files.
[[nodiscard]] Result<std::string> MakeMasterSecretsTgzArchive(const ClusterCertificates& certs,
                                                              const AuthFiles& auth);

// The node package of a set, which must hold "ca", "etcdclient", "kubelet"
// and "kube-proxy".
[[nodiscard]] Result<std::string> MakeNodeSecretsTgzArchive(const ClusterCertificates& certs);

// Unpacks a master package. A package is refused whole when it is not a
// gzip-compressed tar archive, when a member is neither a regular file nor
// a directory, when a member's name is not a plain file name (optionally
// after "./"), when a member or the whole exceeds the bounds above, or when
// it holds no file at all.
[[nodiscard]] Result<MasterSecrets> ExtractMasterSecretsTgzArchive(std::string_view bytes);

// The members as "./<name>" entries with the given mode, all stamped with
// one reading of the clock.
[[nodiscard]] Result<std::string> makeTgzArchive(const std::map<std::string, std::string>& members,
                                                 uint32_t mode, const Clock& clock = SystemClock());

// Why a package could not be read.
struct PackageReadError {
  enum class Kind {
    kGzip,      // not a gzip stream; Cause is the gzip reader's error
    kHeader,    // an entry header unreadable
    kFileType,  // an entry neither a regular file nor a directory; see TypeFlag
    kFileName,  // a member name not a plain file name; see Member
    kContent,   // a member's content unreadable or too large
    kEmpty,     // no regular file at all
  };
  Kind What;
  Error Cause;
  std::string Member;
  int TypeFlag = 0;
};

// The regular files of a package by their plain names (see
// packageMemberName); directory entries are skipped. Anything else in the
// package, a name that is not plain, a member or a whole above the bounds,
// a damaged stream or a package without files refuses the whole package.
[[nodiscard]] std::expected<std::map<std::string, std::string>, PackageReadError> readSecretPackage(
    std::string_view bytes);

// The file name a package member stands for: the entry name itself, or the
// name after one leading "./", when that is a plain file name; nothing for
// anything else (empty, ".", "..", absolute, or holding a directory).
std::optional<std::string> packageMemberName(std::string_view entryName);

}  // namespace nuvra::gencert
