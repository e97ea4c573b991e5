#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/pkg/util/openssl.h"

namespace nuvra::util {

// A set of trusted root certificates.
class CertPool {
 public:
  // Every certificate of a PEM bundle; a bundle without any is an error.
  [[nodiscard]] static Result<CertPool> FromPEM(std::string_view pem);
  void Add(X509* cert);  // takes its own reference
  size_t size() const { return certs_.size(); }
  bool empty() const { return certs_.empty(); }
  // A new store holding the pool's certificates; the caller owns it.
  X509_STORE* NewStore() const;
  const std::vector<std::shared_ptr<X509>>& certs() const { return certs_; }

 private:
  std::vector<std::shared_ptr<X509>> certs_;
};

// Extended key usages a certificate can be checked for.
enum class ExtKeyUsage {
  kAny,
  kServerAuth,
  kClientAuth,
  kCodeSigning,
  kEmailProtection,
  kTimeStamping,
  kOCSPSigning,
};

// The number of the usage's object identifier (NID_server_auth, ...).
int ExtKeyUsageNID(ExtKeyUsage usage);

// How a certificate chain is checked.
struct VerifyOptions {
  // The trusted roots; nullopt: the system's.
  std::optional<CertPool> Roots;
  // Certificates that may complete the chain without being trusted.
  CertPool Intermediates;
  // A host name or IP address the leaf must be valid for; empty: none.
  std::string DNSName;
  // The time at which every certificate of the chain must be valid; unset:
  // now.
  std::optional<std::chrono::system_clock::time_point> CurrentTime;
  // A certificate whose validity starts at most this long after that time
  // still counts as valid: the clocks of the machines that make and check
  // certificates may differ by so much.
  std::chrono::seconds NotBeforeLeeway{0};
  // The chain passes when it allows any one of these; empty means server
  // authentication. A certificate without the extension allows every usage,
  // and a CA that lists usages narrows what its leaves may be used for.
  std::vector<ExtKeyUsage> KeyUsages;
};

// Checks that leaf leads to a trusted root and is valid under the options.
// Every certificate of the chain must lie inside its validity period, the
// bounds included.
[[nodiscard]] Status VerifyCertificate(X509* leaf, const VerifyOptions& options);

// Whether the certificate carries the extended key usage extension and
// lists every one of the usages in it (an empty list: true).
bool HasExtKeyUsages(X509* cert, std::span<const ExtKeyUsage> usages);

// Checks a server's certificate chain (leaf first). With a private root set
// the chain must lead to one of those roots and no name is compared: the
// masters' own certificates are issued for addresses that change. Without
// roots the system's trusted roots apply and the host name must match, as
// any TLS client would check it: a publicly trusted certificate for another
// host never passes.
[[nodiscard]] Status VerifyPeerChain(const std::vector<X509*>& chain, std::string_view host,
                                     const CertPool* roots);

// The check in the form a TLS client installs as its own peer verification:
// it takes the DER certificates the server presented, leaf first, and the
// host that was dialled.
using PeerCheck =
    std::function<Status(const std::vector<std::string>& rawCerts, std::string_view host)>;
PeerCheck VerifyPeerCertificateSkipCommonNameVerificationFunc(const CertPool* roots);

// A certificate chain with the private key of its first certificate.
struct TLSKeyPair {
  std::vector<X509Ptr> Chain;  // at least one
  EvpPkeyPtr Key;
};

// Reads a certificate chain and its private key from PEM text, as a TLS
// server loads its pair: the "CERTIFICATE" blocks of certPem form the
// chain; the first block of keyPem whose type ends in "PRIVATE KEY" is the
// key, in PKCS #1, PKCS #8 or EC form, and must belong to the first
// certificate.
[[nodiscard]] Result<TLSKeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem);

// A private key from DER in PKCS #1 (RSA), PKCS #8 or SEC 1 (EC) form.
[[nodiscard]] Result<EvpPkeyPtr> ParsePrivateKey(std::string_view der);

// A certificate from DER; trailing bytes are an error.
[[nodiscard]] Result<X509Ptr> ParseCertificate(std::string_view der);

}  // namespace nuvra::util
