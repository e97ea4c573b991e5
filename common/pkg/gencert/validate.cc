/*
 * Checks issued certificates against what the factory is expected to have put in them. The
 * Validate functions for leaf certificates supply a fixed common name and pass through small
 * wrappers to validateCertificate, which does the comparing; ValidateCA and Verify go straight to
 * the chain check. All of them, and IsExpired, load the pair through getX509Certificate, so a null
 * or unreadable pair is reported as an error before anything is compared.
 */
#include <openssl/x509v3.h>

#include "base/format.h"
#include "common/pkg/gencert/cert_factory.h"
#include "common/pkg/gencert/san.h"

// The checks of certificates the factory issued earlier.
namespace nuvra::gencert {

namespace {

// What one certificate is compared with. It borrows the name and the list from the caller, so it
// must not outlive the call it is built for.
struct Expected {
  std::string_view CommonName;
  const std::vector<std::string>* SubjectAltNames = nullptr;  // null: not compared
  bool BothUsages = false;
};

// The checks run in a fixed order and the first failure is returned: loading, common name,
// alternative names, chain, usages. A certificate with both a wrong name and a broken chain is
// therefore reported for its name.
Status validateCertificate(const KeyPair* kp, const VerifyOptions& options, const Expected& e) {
  auto cert = getX509Certificate(kp);
  if (!cert) {
    return std::unexpected(
        Error(Sprintf("failed to get certificate '%s': '%+v'", e.CommonName, cert.error())));
  }
  // A missing or unconvertible common name comes back as "", so it ends in the wrong CN error with
  // an empty name in quotes.
  const std::string cn = commonName(cert->get());
  if (cn != e.CommonName) {
    return std::unexpected(Error(Sprintf("certificate '%s' has wrong CN '%s'", e.CommonName, cn)));
  }
  if (e.SubjectAltNames != nullptr && !validateSubjectAltNames(cert->get(), *e.SubjectAltNames)) {
    return std::unexpected(Error(Sprintf("certificate '%s' contains wrong SANs", e.CommonName)));
  }
  if (auto st = util::VerifyCertificate(cert->get(), options); !st) {
    return std::unexpected(
        Error(Sprintf("failed to verify certificate '%s': '%+v'", e.CommonName, st.error())));
  }
  // With BothUsages false no usage is compared here; what is then required of the usages rests
  // with the options given to VerifyCertificate.
  if (e.BothUsages &&
      !CompareCertKeyUsage(cert->get(), {ExtKeyUsage::kClientAuth, ExtKeyUsage::kServerAuth})) {
    return std::unexpected(Error(
        Sprintf("certificate %s must be valid for both client and server auth", e.CommonName)));
  }
  return {};
}

Status validateServerAuthCertificate(const KeyPair* kp, const VerifyOptions& options,
                                     std::string_view cn, const std::vector<std::string>& sans) {
  // The address of sans is enough because validateCertificate finishes with it before this call
  // returns.
  return validateCertificate(kp, options, {cn, &sans, false});
}

Status validateClientServerAuthCertificate(const KeyPair* kp, const VerifyOptions& options,
                                           std::string_view cn,
                                           const std::vector<std::string>& sans, bool bothUsages) {
  return validateCertificate(kp, options, {cn, &sans, bothUsages});
}

// The organisation a client certificate was issued with is not compared.
Status validateClientAuthCertificate(const KeyPair* kp, const VerifyOptions& options,
                                     std::string_view cn) {
  return validateCertificate(kp, options, {cn, nullptr, false});
}

}  // namespace

// Gives the last common name in the subject as UTF-8, or "" when there is none or it cannot be
// converted.
std::string commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int last = -1;
  // Each search resumes after the index found before, starting from -1, until OpenSSL returns a
  // negative value. For a subject with CN, O, CN the calls give 0, 2 and -1, so last ends as 2.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) last = i;
  if (last < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return {};
  // ASN1_STRING_to_UTF8 allocates the buffer, and the owner frees it after the return value has
  // been copied. It is set up after the length check because a failed conversion leaves nothing to
  // free.
  util::SslPtr<unsigned char> owned(utf8);
  // The explicit length keeps embedded zero bytes: "kubelet", a zero byte and "x" make 9
  // characters and do not compare equal to the 7 of "kubelet".
  return std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
}

// Certificate and private key are loaded together, and a failure is wrapped with the pair's name.
// The null check comes first because both the loading and the message read kp.
Result<util::X509Ptr> getX509Certificate(const KeyPair* kp) {
  if (kp == nullptr) return std::unexpected(Error("keyPair is nil"));
  auto pair = util::X509KeyPair(kp->Cert, kp->Priv);
  if (!pair)
    return std::unexpected(Error::Wrap(pair.error(), "unable to read Certificate " + kp->Name));
  // Takes the first certificate out of the chain; the key and the other certificates go away with
  // pair. This relies on a successful load giving a chain of at least one.
  return std::move(pair->Chain.front());
}

// Checks the loading and the chain alone. The last argument is unnamed and not compared with the
// certificate's common name.
Status ValidateCA(const KeyPair* ca, const VerifyOptions& options, std::string_view) {
  auto cert = getX509Certificate(ca);
  if (!cert) {
    return std::unexpected(Error(Sprintf("failed to get certificate CA: '%+v'", cert.error())));
  }
  if (auto st = util::VerifyCertificate(cert->get(), options); !st) {
    return std::unexpected(Error(Sprintf("failed to verify certificate CA: '%+v'", st.error())));
  }
  return {};
}

Status ValidateKubeApiserver(const KeyPair* kp, const VerifyOptions& options,
                             const std::vector<std::string>& sans) {
  return validateServerAuthCertificate(kp, options, "kube-apiserver", sans);
}

Status ValidateEtcdServer(const KeyPair* kp, const VerifyOptions& options,
                          const std::vector<std::string>& sans) {
  // The true makes this the one check here that demands client and server usage together.
  return validateClientServerAuthCertificate(kp, options, "etcdserver", sans, true);
}

Status ValidateEtcdPeer(const KeyPair* kp, const VerifyOptions& options,
                        const std::vector<std::string>& sans) {
  return validateClientServerAuthCertificate(kp, options, "etcdpeer", sans, false);
}

Status ValidateKubeApiserverKubeletClient(const KeyPair* kp, const VerifyOptions& options) {
  return validateClientAuthCertificate(kp, options, "kube-apiserver-kubelet-client");
}

Status ValidateKubelet(const KeyPair* kp, const VerifyOptions& options) {
  return validateClientAuthCertificate(kp, options, "kubelet");
}

Status ValidateAddonManager(const KeyPair* kp, const VerifyOptions& options) {
  return validateClientAuthCertificate(kp, options, "addon-manager");
}

Status ValidateKubecfg(const KeyPair* kp, const VerifyOptions& options) {
  return validateClientAuthCertificate(kp, options, "kubecfg");
}

Status ValidateFrontProxyClient(const KeyPair* kp, const VerifyOptions& options) {
  return validateClientAuthCertificate(kp, options, "front-proxy-client");
}

Status ValidateKubeControllerManager(const KeyPair* kp, const VerifyOptions& options) {
  return validateClientAuthCertificate(kp, options, "system:kube-controller-manager");
}

Status ValidateCloudControllerManager(const KeyPair* kp, const VerifyOptions& options) {
  return validateClientAuthCertificate(kp, options, "system:cloud-controller-manager");
}

Status ValidateKubeProxy(const KeyPair* kp, const VerifyOptions& options) {
  return validateClientAuthCertificate(kp, options, "system:kube-proxy");
}

Status ValidateKubeScheduler(const KeyPair* kp, const VerifyOptions& options) {
  return validateClientAuthCertificate(kp, options, "system:kube-scheduler");
}

Status ValidateEtcdClient(const KeyPair* kp, const VerifyOptions& options) {
  return validateClientAuthCertificate(kp, options, "etcdclient");
}

// Unlike the named checks, this returns the loading and verification errors as they are, without a
// message of its own around them.
Status Verify(const KeyPair* kp, const VerifyOptions& options) {
  auto cert = getX509Certificate(kp);
  if (!cert) return std::unexpected(cert.error());
  return util::VerifyCertificate(cert->get(), options);
}

// Looks at the end of the validity alone: a certificate that is not valid yet gives false, and no
// chain is checked. The time comes from clock, so callers can choose the moment that is tested.
Result<bool> IsExpired(const KeyPair* kp, const Clock& clock) {
  auto cert = getX509Certificate(kp);
  if (!cert) return std::unexpected(cert.error());
  const auto notAfter = util::ASN1TimeToTimePoint(X509_get0_notAfter(cert->get()));
  if (!notAfter) {
    // kp can be read here because getX509Certificate has already turned a null pair into an error.
    return std::unexpected(
        Error::Wrap(Error("x509: malformed validity"), "unable to parse Certificate " + kp->Name));
  }
  // The comparison is strict, so at exactly notAfter the certificate does not yet count as
  // expired.
  return clock.Now() > *notAfter;
}

bool CompareCertKeyUsage(X509* cert, const std::vector<ExtKeyUsage>& usages) {
  return util::HasExtKeyUsages(cert, usages);
}

}  // namespace nuvra::gencert
