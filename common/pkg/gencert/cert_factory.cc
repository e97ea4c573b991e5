/*
 * Issues the X.509 certificates of a Kubernetes cluster, each with a fresh RSA key and signed by
 * one CA that the factory holds. The factory comes from one of three functions: NewCertFactory
 * makes a self-signed CA, while the other two take over an existing one from a directory or from
 * PEM text. The Create methods pick the names, organizations and key usages, fill a template
 * through prepareCertificate and pass it to createKeyPair. That method builds, signs and encodes
 * the certificate, using the shared rootCert_ and rootPriv_, which must be set before a non-CA
 * certificate can be issued.
 */
#include "common/pkg/gencert/cert_factory.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "common/pkg/gencert/san.h"

namespace nuvra::gencert {

namespace {

using util::SslPtr;

// Bit numbers of the key usage extension (RFC 5280, 4.2.1.3).
constexpr int kDigitalSignature = 0;
constexpr int kKeyEncipherment = 2;
constexpr int kCertSign = 5;
constexpr int kCRLSign = 6;

Error OpenSSLError(std::string_view what) {
  return Error("x509: " + std::string(what) + ": " + util::OpenSSLErrorText());
}

// The SHA-1 of the subjectPublicKey bit string (RFC 5280, 4.2.1.2, method 1),
// taken from the key's PKIX encoding.
Result<std::string> subjectKeyID(EVP_PKEY* key) {
  // The PKIX encoding wraps the key bits in an algorithm identifier. It is parsed again below so
  // that just the bits are hashed; a digest of the whole encoding would be a different identifier.
  const std::string spki = util::ToDER<EVP_PKEY>(key, i2d_PUBKEY);
  if (spki.empty()) return std::unexpected(OpenSSLError("cannot marshal public key"));
  const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
  // d2i advances the pointer it is given, hence the separate p rather than the string's own data
  // pointer.
  SslPtr<X509_PUBKEY> parsed(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  const unsigned char* bits = nullptr;
  int len = 0;
  // bits points into parsed and is not a copy, so parsed has to stay alive until the digest is
  // done.
  if (!parsed || X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, parsed.get()) != 1) {
    return std::unexpected(OpenSSLError("cannot parse public key"));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bits, static_cast<size_t>(len), digest, &n, EVP_sha1(), nullptr) != 1) {
    return std::unexpected(OpenSSLError("cannot hash public key"));
  }
  // The result is 20 raw bytes, not hex text. They may include zero bytes, so the length is passed
  // explicitly.
  return std::string(reinterpret_cast<const char*>(digest), n);
}

// Fractions of a second are lost here, as certificate times have whole-second precision.
Status setTime(ASN1_TIME* field, std::chrono::system_clock::time_point t) {
  if (ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(t)) == nullptr) {
    return std::unexpected(OpenSSLError("cannot set validity"));
  }
  return {};
}

// Puts the organizations first and the common name last, so a kubelet certificate reads
// O=system:nodes, CN=kubelet. Kubernetes takes O as the group and CN as the user name of a client.
// An empty common name is left out.
Result<SslPtr<X509_NAME>> subjectName(const CertFactory::Template& t) {
  SslPtr<X509_NAME> name(X509_NAME_new());
  auto add = [&](int nid, const std::string& v) {
    // -1 appends at the end and 0 starts a new name component, so several organizations stay
    // separate entries in list order. OpenSSL checks length here: common names and organizations
    // must have 1 to 64 characters, so an empty organization is an error.
    return X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  if (!name) return std::unexpected(OpenSSLError("cannot make subject"));
  for (const auto& o : t.Organization) {
    if (!add(NID_organizationName, o)) return std::unexpected(OpenSSLError("cannot set subject"));
  }
  if (!t.CommonName.empty() && !add(NID_commonName, t.CommonName)) {
    return std::unexpected(OpenSSLError("cannot set subject"));
  }
  return name;
}

// Empty usage lists and a false IsCA leave their extension out altogether. Key usage and basic
// constraints are marked critical (the 1 after the value), so a verifier that can't process them
// must reject the certificate; the identifiers and extended key usage are not.
Status addExtensions(X509* x, const CertFactory::Template& t, const std::string& ski,
                     const ASN1_OCTET_STRING* authority_key_id) {
  if (!t.KeyUsageBits.empty()) {
    SslPtr<ASN1_STRING> ku(ASN1_BIT_STRING_new());
    for (int bit : t.KeyUsageBits) {
      // Bit 0 is the highest bit of the first byte. Bits 0 and 2 of a server certificate give
      // 10100000, or 0xA0; bits 5 and 6 of a CA give 00000110, or 0x06.
      if (!ku || ASN1_BIT_STRING_set_bit(ku.get(), bit, 1) != 1) {
        return std::unexpected(OpenSSLError("cannot set key usage"));
      }
    }
    // The add1 call encodes the value into the certificate, so ku still belongs to this function
    // and is freed here.
    if (X509_add1_ext_i2d(x, NID_key_usage, ku.get(), 1, X509V3_ADD_REPLACE) != 1) {
      return std::unexpected(OpenSSLError("cannot set key usage"));
    }
  }
  if (!t.ExtKeyUsages.empty()) {
    SslPtr<EXTENDED_KEY_USAGE> eku(sk_ASN1_OBJECT_new_null());
    for (auto u : t.ExtKeyUsages) {
      // The push returns the new number of entries, so zero or less means failure.
      if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(util::ExtKeyUsageNID(u))) <= 0) {
        return std::unexpected(OpenSSLError("cannot set extended key usage"));
      }
    }
    if (X509_add1_ext_i2d(x, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_REPLACE) != 1) {
      return std::unexpected(OpenSSLError("cannot set extended key usage"));
    }
  }
  if (t.IsCA) {
    SslPtr<BASIC_CONSTRAINTS> bc(BASIC_CONSTRAINTS_new());
    if (!bc) return std::unexpected(OpenSSLError("cannot set basic constraints"));
    bc->ca = 0xFF;  // DER TRUE; no path length limit
    if (X509_add1_ext_i2d(x, NID_basic_constraints, bc.get(), 1, X509V3_ADD_REPLACE) != 1) {
      return std::unexpected(OpenSSLError("cannot set basic constraints"));
    }
  }
  SslPtr<ASN1_STRING> ski_value(ASN1_OCTET_STRING_new());
  if (!ski_value ||
      ASN1_OCTET_STRING_set(ski_value.get(), reinterpret_cast<const unsigned char*>(ski.data()),
                            static_cast<int>(ski.size())) != 1 ||
      X509_add1_ext_i2d(x, NID_subject_key_identifier, ski_value.get(), 0, X509V3_ADD_REPLACE) !=
          1) {
    return std::unexpected(OpenSSLError("cannot set subject key identifier"));
  }
  // A null identifier, as from a root certificate that has no subject key identifier, means the
  // extension is omitted and is not an error.
  if (authority_key_id != nullptr) {
    SslPtr<AUTHORITY_KEYID> aki(AUTHORITY_KEYID_new());
    // AUTHORITY_KEYID frees its keyid, while authority_key_id still belongs to the caller, so a
    // duplicate is stored.
    if (!aki || (aki->keyid = ASN1_OCTET_STRING_dup(authority_key_id)) == nullptr ||
        X509_add1_ext_i2d(x, NID_authority_key_identifier, aki.get(), 0, X509V3_ADD_REPLACE) != 1) {
      return std::unexpected(OpenSSLError("cannot set authority key identifier"));
    }
  }
  return setSubjectAltNames(x, t.SubjectAltNames);
}

std::string Seconds(Clock::WallTime t) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// Sets the fields shared by all certificates; the callers add names and usages. The clock is read
// once, so the validity period is exactly kValidity long.
CertFactory::Template prepareCertificate(const Clock& clock) {
  CertFactory::Template t;
  // A random positive 128-bit serial: unique per issue, also for
  // certificates made in the same instant.
  unsigned char serial[16];
  do {
    // The return type can't carry an error, so a failing random source ends the process. The loop
    // draws again on all zeros, since a serial number must be positive.
    if (RAND_bytes(serial, sizeof serial) != 1) std::abort();
  } while (
      std::all_of(std::begin(serial), std::end(serial), [](unsigned char c) { return c == 0; }));
  t.Serial.assign(reinterpret_cast<const char*>(serial), sizeof serial);
  t.NotBefore = clock.Now();
  t.NotAfter = t.NotBefore + kValidity;
  return t;
}

// Turns a template into a signed certificate and its private key. name goes into the returned pair
// and not into the certificate. The members are assigned only at the end, for a CA, so a failure
// leaves the factory as it was.
Result<KeyPair> CertFactory::createKeyPair(const Template& tmpl, std::string_view name) {
  util::EvpPkeyPtr key(EVP_RSA_gen(kRSAKeyBits));
  if (!key) return std::unexpected(OpenSSLError("cannot generate RSA key"));
  auto ski = subjectKeyID(key.get());
  if (!ski) return std::unexpected(ski.error());

  util::X509Ptr x(X509_new());
  // Extensions are allowed only in version 3 certificates.
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) {
    return std::unexpected(OpenSSLError("cannot make certificate"));
  }
  // The bytes are read as an unsigned big-endian number. If the top bit is set, the DER form gains
  // a leading zero byte, making 17 bytes, still within the 20 that RFC 5280 allows.
  SslPtr<BIGNUM> serial_bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(tmpl.Serial.data()),
                                     static_cast<int>(tmpl.Serial.size()), nullptr));
  if (!serial_bn ||
      BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return std::unexpected(OpenSSLError("cannot set serial number"));
  }
  auto subject = subjectName(tmpl);
  if (!subject) return std::unexpected(subject.error());
  // A CA signs itself: it is its own issuer and its key signs.
  X509_NAME* issuer = tmpl.IsCA ? subject->get() : X509_get_subject_name(rootCert_.get());
  // Issuer name and signing key hang on the same flag and must belong together, or the signature
  // would not verify against the named issuer.
  EVP_PKEY* signer = tmpl.IsCA ? key.get() : rootPriv_.get();
  // The names are copied and the certificate takes its own reference to the key, so subject,
  // issuer and key remain usable afterwards.
  if (X509_set_subject_name(x.get(), subject->get()) != 1 ||
      X509_set_issuer_name(x.get(), issuer) != 1 || X509_set_pubkey(x.get(), key.get()) != 1) {
    return std::unexpected(OpenSSLError("cannot make certificate"));
  }
  if (auto st = setTime(X509_getm_notBefore(x.get()), tmpl.NotBefore); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = setTime(X509_getm_notAfter(x.get()), tmpl.NotAfter); !st) {
    return std::unexpected(st.error());
  }
  SslPtr<ASN1_STRING> own_id(ASN1_OCTET_STRING_new());
  if (!own_id ||
      ASN1_OCTET_STRING_set(own_id.get(), reinterpret_cast<const unsigned char*>(ski->data()),
                            static_cast<int>(ski->size())) != 1) {
    return std::unexpected(OpenSSLError("cannot set key identifier"));
  }
  // Either pointer is borrowed: own_id must outlive the addExtensions call, and the root's
  // identifier belongs to rootCert_. In a CA, authority and subject identifiers are equal.
  const ASN1_OCTET_STRING* authority =
      tmpl.IsCA ? own_id.get() : X509_get0_subject_key_id(rootCert_.get());
  if (auto st = addExtensions(x.get(), tmpl, *ski, authority); !st) {
    return std::unexpected(st.error());
  }
  // The signature covers all fields and extensions, so it comes last; a later change to x would
  // invalidate it. The call returns the signature's size, or zero on failure.
  if (X509_sign(x.get(), signer, EVP_sha256()) <= 0) {
    return std::unexpected(OpenSSLError("cannot sign certificate"));
  }
  KeyPair kp{std::string(name), EncodeRSAPrivateKeyPEM(key.get()),
             util::EncodePEM("CERTIFICATE", util::ToDER<X509>(x.get(), i2d_X509))};
  if (kp.Priv.empty() || kp.Cert.empty()) {
    return std::unexpected(OpenSSLError("cannot encode key pair"));
  }
  // The moves empty x and key, so they must follow the encoding above. From here on, non-CA
  // certificates are signed by this root.
  if (tmpl.IsCA) {
    rootCert_ = std::move(x);
    rootPriv_ = std::move(key);
  }
  return kp;
}

// name becomes the subject's common name, prefix just the name of the returned pair.
Result<KeyPair> CertFactory::createCA(std::string_view name, std::string_view prefix) {
  Template t = prepareCertificate(*clock_);
  t.CommonName = std::string(name);
  t.IsCA = true;
  t.KeyUsageBits = {kCertSign, kCRLSign};
  return createKeyPair(t, prefix);
}

Result<KeyPair> CertFactory::createServerAuthCertificate(std::string_view cn,
                                                         const std::vector<std::string>& orgs,
                                                         const std::vector<std::string>& sans) {
  Template t = prepareCertificate(*clock_);
  t.CommonName = std::string(cn);
  t.Organization = orgs;
  t.KeyUsageBits = {kDigitalSignature, kKeyEncipherment};
  t.ExtKeyUsages = {ExtKeyUsage::kServerAuth};
  t.SubjectAltNames = sans;
  return createKeyPair(t, cn);
}

// cn is the identity inside the certificate and name labels the pair; they differ for
// system:kube-scheduler, labelled kube-scheduler. No alternative names are set.
Result<KeyPair> CertFactory::createClientAuthCertificate(std::string_view cn,
                                                         const std::vector<std::string>& orgs,
                                                         std::string_view name) {
  Template t = prepareCertificate(*clock_);
  t.CommonName = std::string(cn);
  t.Organization = orgs;
  t.KeyUsageBits = {kDigitalSignature};
  t.ExtKeyUsages = {ExtKeyUsage::kClientAuth};
  return createKeyPair(t, name);
}

// One certificate serves both ends of a connection, as etcd members both accept and open
// connections to each other.
Result<KeyPair> CertFactory::createClientServerAuthCertificate(
    std::string_view name, const std::vector<std::string>& sans) {
  Template t = prepareCertificate(*clock_);
  t.CommonName = std::string(name);
  t.KeyUsageBits = {kDigitalSignature, kKeyEncipherment};
  t.ExtKeyUsages = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth};
  t.SubjectAltNames = sans;
  return createKeyPair(t, name);
}

Result<KeyPair> CertFactory::CreateServerAuthCertificate(std::string_view cn,
                                                         const std::vector<std::string>& sans) {
  return createServerAuthCertificate(cn, {}, sans);
}

Result<KeyPair> CertFactory::CreateKubeApiserver(const std::vector<std::string>& sans) {
  return createServerAuthCertificate("kube-apiserver", {}, sans);
}

Result<KeyPair> CertFactory::CreateEtcdServer(const std::vector<std::string>& sans) {
  return createClientServerAuthCertificate("etcdserver", sans);
}

Result<KeyPair> CertFactory::CreateEtcdPeer(const std::vector<std::string>& sans) {
  return createClientServerAuthCertificate("etcdpeer", sans);
}

// system:masters is the Kubernetes group with unrestricted access, so whoever holds this key has
// full control of the cluster.
Result<KeyPair> CertFactory::CreateKubeApiserverKubeletClient() {
  return createClientAuthCertificate("kube-apiserver-kubelet-client", {"system:masters"},
                                     "kube-apiserver-kubelet-client");
}

Result<KeyPair> CertFactory::CreateKubelet() {
  return createClientAuthCertificate("kubelet", {"system:nodes"}, "kubelet");
}

Result<KeyPair> CertFactory::CreateAddonManager() {
  return createClientAuthCertificate("addon-manager", {"system:masters"}, "addon-manager");
}

Result<KeyPair> CertFactory::CreateKubecfg() {
  return createClientAuthCertificate("kubecfg", {"system:masters"}, "kubecfg");
}

Result<KeyPair> CertFactory::CreateFrontProxyClient() {
  return createClientAuthCertificate("front-proxy-client", {}, "front-proxy-client");
}

// The system: prefix belongs to the user name that Kubernetes' built-in role bindings refer to, so
// it must stay in the common name; the pair is named without it.
Result<KeyPair> CertFactory::CreateKubeControllerManager() {
  return createClientAuthCertificate("system:kube-controller-manager", {},
                                     "kube-controller-manager");
}

Result<KeyPair> CertFactory::CreateCloudControllerManager() {
  return createClientAuthCertificate("system:cloud-controller-manager", {},
                                     "cloud-controller-manager");
}

Result<KeyPair> CertFactory::CreateKubeProxy() {
  return createClientAuthCertificate("system:kube-proxy", {}, "kube-proxy");
}

Result<KeyPair> CertFactory::CreateKubeScheduler() {
  return createClientAuthCertificate("system:kube-scheduler", {}, "kube-scheduler");
}

Result<KeyPair> CertFactory::CreateEtcdClient() {
  return createClientAuthCertificate("etcdclient", {}, "etcdclient");
}

Result<CertFactory> NewCertFactory(std::string_view prefix, std::string_view clusterName,
                                   const Clock& clock) {
  CertFactory f(clock);
  // The name must be set before createCA, which uses it as common name. Prefix "ca" and cluster
  // "c1" at second 1700000000 give "ca.c1@1700000000". With ten-digit seconds, 12 of the 64
  // characters allowed are taken, leaving 52 for prefix and cluster name together.
  f.clusterName_ =
      std::string(prefix) + "." + std::string(clusterName) + "@" + Seconds(clock.Now());
  auto ca = f.createCA(f.clusterName_, prefix);
  if (!ca) return std::unexpected(ca.error());
  f.ca_ = std::move(*ca);
  return f;
}

Result<CertFactory> NewCertFactoryFromCAPath(std::string_view clusterName, std::string_view dir,
                                             fs::Fs* fsys, const Clock& clock) {
  auto loaded = LoadKeyPair(dir, "ca", fsys);
  if (!loaded) return std::unexpected(loaded.error());
  CertFactory f(clock);
  // This name has no prefix and carries the current time. It does not alter the loaded CA: issued
  // certificates take their issuer from the subject of rootCert_.
  f.clusterName_ = std::string(clusterName) + "@" + Seconds(clock.Now());
  f.rootCert_ = std::move(loaded->Cert);
  f.rootPriv_ = std::move(loaded->Key);
  f.ca_ = std::move(loaded->Pair);
  return f;
}

Result<CertFactory> LoadCertFactory(const KeyPair& ca, const Clock& clock) {
  auto parsed = util::X509KeyPair(ca.Cert, ca.Priv);
  if (!parsed) return std::unexpected(parsed.error());
  // A CA with another key type, such as an elliptic curve key, is refused before a factory is
  // made.
  if (EVP_PKEY_get_base_id(parsed->Key.get()) != EVP_PKEY_RSA) {
    return std::unexpected(Error(kNotRSA));
  }
  CertFactory f(clock);
  // The first certificate of the chain becomes the issuer, so the CA's own certificate must come
  // first in the PEM text. ca_ keeps that text unchanged.
  f.rootCert_ = std::move(parsed->Chain.front());
  f.rootPriv_ = std::move(parsed->Key);
  f.clusterName_ = commonName(f.rootCert_.get());
  f.ca_ = ca;
  return f;
}

}  // namespace nuvra::gencert
