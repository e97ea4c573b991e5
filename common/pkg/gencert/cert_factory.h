#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "common/pkg/gencert/key_pair.h"
#include "common/pkg/util/openssl.h"
#include "common/pkg/util/tls.h"
#include "platform/fs/fs.h"

namespace nuvra::gencert {

using util::ExtKeyUsage;
using util::VerifyOptions;

// Every certificate is issued with a fresh RSA key of this size and is valid
// for this long from the moment it is made.
inline constexpr int kRSAKeyBits = 2048;
inline constexpr std::chrono::seconds kValidity{3650LL * 24 * 3600};

// One CA and the certificates it issues. A factory is made, used and
// dropped on one thread.
class CertFactory {
 public:
  CertFactory(CertFactory&&) = default;
  CertFactory& operator=(CertFactory&&) = default;

  // The CA as a key pair.
  const KeyPair& GetCA() const { return ca_; }
  // The factory's name: the new CA's common name, the cluster name with the
  // seconds it was made from CA files, or a loaded CA's common name.
  const std::string& ClusterName() const { return clusterName_; }

  // A server certificate for cn with the given subject alternative
  // names; the key pair is named after cn.
  [[nodiscard]] Result<KeyPair> CreateServerAuthCertificate(std::string_view cn,
                                                            const std::vector<std::string>& sans);
  [[nodiscard]] Result<KeyPair> CreateKubeApiserver(const std::vector<std::string>& sans);
  // Client-and-server certificates.
  [[nodiscard]] Result<KeyPair> CreateEtcdServer(const std::vector<std::string>& sans);
  [[nodiscard]] Result<KeyPair> CreateEtcdPeer(const std::vector<std::string>& sans);
  // Client certificates.
  [[nodiscard]] Result<KeyPair> CreateKubeApiserverKubeletClient();
  [[nodiscard]] Result<KeyPair> CreateKubelet();
  [[nodiscard]] Result<KeyPair> CreateAddonManager();
  [[nodiscard]] Result<KeyPair> CreateKubecfg();
  [[nodiscard]] Result<KeyPair> CreateFrontProxyClient();
  [[nodiscard]] Result<KeyPair> CreateKubeControllerManager();
  [[nodiscard]] Result<KeyPair> CreateCloudControllerManager();
  [[nodiscard]] Result<KeyPair> CreateKubeProxy();
  [[nodiscard]] Result<KeyPair> CreateKubeScheduler();
  [[nodiscard]] Result<KeyPair> CreateEtcdClient();

  // What a certificate is made from; prepared with the profile every
  // certificate shares, then given the settings of its profile.
  struct Template {
    std::string Serial;  // big-endian bytes
    std::chrono::system_clock::time_point NotBefore, NotAfter;
    std::string CommonName;
    std::vector<std::string> Organization;
    bool IsCA = false;
    std::vector<int> KeyUsageBits;  // bit numbers of the key usage extension
    std::vector<ExtKeyUsage> ExtKeyUsages;
    std::vector<std::string> SubjectAltNames;
  };

 private:
  friend Result<CertFactory> NewCertFactory(std::string_view, std::string_view, const Clock&);
  friend Result<CertFactory> NewCertFactoryFromCAPath(std::string_view, std::string_view, fs::Fs*,
                                                      const Clock&);
  friend Result<CertFactory> LoadCertFactory(const KeyPair&, const Clock&);
  explicit CertFactory(const Clock& clock) : clock_(&clock) {}

  [[nodiscard]] Result<KeyPair> createCA(std::string_view name, std::string_view prefix);
  [[nodiscard]] Result<KeyPair> createServerAuthCertificate(std::string_view cn,
                                                            const std::vector<std::string>& orgs,
                                                            const std::vector<std::string>& sans);
  [[nodiscard]] Result<KeyPair> createClientAuthCertificate(std::string_view cn,
                                                            const std::vector<std::string>& orgs,
                                                            std::string_view name);
  [[nodiscard]] Result<KeyPair> createClientServerAuthCertificate(
      std::string_view name, const std::vector<std::string>& sans);
  [[nodiscard]] Result<KeyPair> createKeyPair(const Template& tmpl, std::string_view name);

  const Clock* clock_;  // when certificates are made
  std::string clusterName_;
  util::X509Ptr rootCert_;
  util::EvpPkeyPtr rootPriv_;
  KeyPair ca_;
};

// A factory with a brand-new CA whose common name is
// "<prefix>.<clusterName>@<Unix seconds>" and whose key pair is named prefix.
[[nodiscard]] Result<CertFactory> NewCertFactory(std::string_view prefix,
                                                 std::string_view clusterName,
                                                 const Clock& clock = SystemClock());
// A factory over ca.crt and ca.key of dir, named "<clusterName>@<seconds>";
// errors of loading the pair are returned unchanged.
[[nodiscard]] Result<CertFactory> NewCertFactoryFromCAPath(std::string_view clusterName,
                                                           std::string_view dir,
                                                           fs::Fs* fsys = nullptr,
                                                           const Clock& clock = SystemClock());
// A factory over a CA key pair, named after its certificate's common name.
[[nodiscard]] Result<CertFactory> LoadCertFactory(const KeyPair& ca,
                                                  const Clock& clock = SystemClock());

// The shared profile: a random 128-bit serial and a validity of kValidity
// from now.
CertFactory::Template prepareCertificate(const Clock& clock = SystemClock());

// Checks of issued certificates. A null key pair is an absent one. Each
// returns nothing when the certificate is valid, else why it is not.
[[nodiscard]] Status ValidateCA(const KeyPair* ca, const VerifyOptions& options,
                                std::string_view clusterName);
[[nodiscard]] Status ValidateKubeApiserver(const KeyPair* kp, const VerifyOptions& options,
                                           const std::vector<std::string>& sans);
[[nodiscard]] Status ValidateEtcdServer(const KeyPair* kp, const VerifyOptions& options,
                                        const std::vector<std::string>& sans);
[[nodiscard]] Status ValidateEtcdPeer(const KeyPair* kp, const VerifyOptions& options,
                                      const std::vector<std::string>& sans);
[[nodiscard]] Status ValidateKubeApiserverKubeletClient(const KeyPair* kp,
                                                        const VerifyOptions& options);
[[nodiscard]] Status ValidateKubelet(const KeyPair* kp, const VerifyOptions& options);
[[nodiscard]] Status ValidateAddonManager(const KeyPair* kp, const VerifyOptions& options);
[[nodiscard]] Status ValidateKubecfg(const KeyPair* kp, const VerifyOptions& options);
[[nodiscard]] Status ValidateFrontProxyClient(const KeyPair* kp, const VerifyOptions& options);
[[nodiscard]] Status ValidateKubeControllerManager(const KeyPair* kp, const VerifyOptions& options);
[[nodiscard]] Status ValidateCloudControllerManager(const KeyPair* kp,
                                                    const VerifyOptions& options);
[[nodiscard]] Status ValidateKubeProxy(const KeyPair* kp, const VerifyOptions& options);
[[nodiscard]] Status ValidateKubeScheduler(const KeyPair* kp, const VerifyOptions& options);
[[nodiscard]] Status ValidateEtcdClient(const KeyPair* kp, const VerifyOptions& options);

// The pair's key and certificate match and the chain verifies; no name is
// compared.
[[nodiscard]] Status Verify(const KeyPair* kp, const VerifyOptions& options);
// Whether now lies after the certificate's not-after time.
[[nodiscard]] Result<bool> IsExpired(const KeyPair* kp, const Clock& clock = SystemClock());
// Whether every listed usage is among the certificate's extended key usages
// (an empty list: true).
bool CompareCertKeyUsage(X509* cert, const std::vector<ExtKeyUsage>& usages);

// The parsed first certificate of a pair whose key matches it; the errors
// name the pair.
[[nodiscard]] Result<util::X509Ptr> getX509Certificate(const KeyPair* kp);

// The subject's common name (the last one, when there are several); "" when
// it has none.
std::string commonName(X509* cert);

}  // namespace nuvra::gencert
