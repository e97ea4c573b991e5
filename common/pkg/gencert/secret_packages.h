#pragma once

#include <cstdint>
#include <expected>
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

// Checks the current master package and repairs what is wrong in it,
// keeping every sound part (a damaged certificate is issued again under the
// same CA; a damaged credential file is rendered again). Gives the bytes of
// the package to store as the new current one, or nothing when the current
// one is sound.
//
// A current package that cannot be unpacked is reported at ERROR and the
// older packages are tried in the order given (newest first); the first one
// that unpacks is checked and repaired in the same way and given back as
// the new current package, even when it was sound. Only when no package can
// be unpacked is a brand-new package made, which replaces every credential
// of the cluster.
[[nodiscard]] Result<std::optional<std::string>> ValidateMasterSecretsTgzArchive(
    std::string_view current, const MasterSecretParams& params,
    const std::vector<std::string_view>& older = {}, const Clock& clock = SystemClock());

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
