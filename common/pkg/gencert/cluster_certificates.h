#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "common/pkg/gencert/key_pair.h"
#include "platform/fs/fs.h"

namespace nuvra::gencert {

// The identifier of a key pair in a set: its Name.
using KeyPairID = std::string;

// The identifiers of a complete set.
inline constexpr std::string_view kCAID = "ca";
inline constexpr std::string_view kFrontProxyCAID = "front-proxy-ca";
inline constexpr std::string_view kFrontProxyClientID = "front-proxy-client";
inline constexpr std::string_view kServiceAccountID = "kube-sa";

// How far in the future a certificate's validity may start and still count
// as valid when a master checks the set: the masters' clocks may differ by
// that much, and a master whose clock lags must not replace what another
// made a moment ago (above all not the cluster's CA).
inline constexpr std::chrono::seconds kClockSkewLeeway{3600};

// Why ca cannot serve as the cluster's CA (absent, unreadable, not RSA, its
// key not the certificate's, or not valid now, give or take
// kClockSkewLeeway), or nothing when it can.
[[nodiscard]] Status ValidateCAPair(const KeyPair* ca, const Clock& clock = SystemClock());

// The outcome of a validation pass: whether the set changed, and the error
// that stopped it.
struct [[nodiscard]] Updated {
  bool Changed = false;
  std::optional<Error> Err{};
};

// The cluster's certificates and keys: the cluster CA with the twelve
// certificates it signs, the front-proxy CA with its client certificate, and
// the service-account key pair "kube-sa" (whose Cert is the public key).
// Operations change the set in place; after an error it may be partly
// replaced.
struct ClusterCertificates {
  std::map<KeyPairID, KeyPair> Pairs;
  // When certificates are made and checked.
  const Clock* TimeSource = &SystemClock();

  const KeyPair* Find(std::string_view id) const;

  // (Re)issues "ca" and the twelve certificates it signs.
  [[nodiscard]] Status Generate(std::string_view clusterName,
                                const std::vector<std::string>& apiserverSANs,
                                const std::vector<std::string>& etcdSANs);
  // (Re)issues "front-proxy-ca" and "front-proxy-client".
  [[nodiscard]] Status GenerateAggLayerCertificates(std::string_view clusterName);

  // Validates the whole set against the cluster's current names and
  // repairs it: a missing or invalid certificate is issued again by its CA,
  // a missing or invalid CA makes that CA's part of the set new (callers
  // that can look for the cluster's CA elsewhere do so first). A failure
  // to issue a certificate is returned and never replaces a sound CA. Each
  // certificate repaired prints one line on standard output.
  Updated ValidateAndUpdate(std::string_view clusterName,
                            const std::vector<std::string>& apiserverSANs,
                            const std::vector<std::string>& etcdSANs);
  // The cluster CA's part; an invalid CA is an error (and no repair).
  Updated ValidateAndUpdateCerts(std::string_view clusterName,
                                 const std::vector<std::string>& apiserverSANs,
                                 const std::vector<std::string>& etcdSANs);
  // The front-proxy CA's part; an invalid CA is an error (and no repair).
  Updated ValidateAndUpdateAggLayerCerts(std::string_view clusterName);
  // Makes "kube-sa" when it is missing: from the key of "kube-apiserver"
  // when that pair has one, else a new key. An existing one is kept.
  Updated validateAndUpdateSAKeys();

  // Creates dir (0750) and writes every pair as <Name>.key and <Name>.crt.
  // Pair names that are not plain file names are refused before anything
  // is written.
  [[nodiscard]] Status SaveToDir(std::string_view dir, fs::Fs* fsys = nullptr) const;
};

// A new complete set: "kube-sa", the cluster CA's part and the front-proxy
// CA's part.
[[nodiscard]] Result<ClusterCertificates> GetClusterCertificates(
    std::string_view clusterName, const std::vector<std::string>& apiserverSANs,
    const std::vector<std::string>& etcdSANs, const Clock& clock = SystemClock());

}  // namespace nuvra::gencert
