#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "common/pkg/gencert/cert_factory.h"
#include "common/pkg/gencert/key_pair.h"
#include "common/pkg/util/openssl.h"
#include "common/pkg/util/tls.h"
#include "testing/fake-apiserver/pki.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::gencert {
// Failure messages name a key pair instead of dumping its bytes.
inline void PrintTo(const KeyPair& kp, std::ostream* os) { *os << "KeyPair " << kp.Name; }
}  // namespace nuvra::gencert

// Fixtures shared by the package's tests: damaged key pairs and the openssl
// tool's view of issued certificates.
namespace nuvra::gencert::testsupport {

inline util::X509Ptr ParseFirst(const std::string& pem) {
  auto blocks = util::DecodePEM(pem);
  if (blocks.empty()) return nullptr;
  auto x = util::ParseCertificate(blocks.front().Bytes);
  return x ? std::move(*x) : nullptr;
}

// The pair's certificate with its validity replaced, signed again by ca:
// everything else about it stays right.
inline KeyPair WithValidity(const KeyPair& kp, const KeyPair& ca,
                            std::chrono::system_clock::time_point notBefore,
                            std::chrono::system_clock::time_point notAfter) {
  auto cert = ParseFirst(kp.Cert);
  auto signer = util::X509KeyPair(ca.Cert, ca.Priv);
  if (!cert || !signer) return {};
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::chrono::system_clock::to_time_t(notBefore));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), std::chrono::system_clock::to_time_t(notAfter));
  if (X509_sign(cert.get(), signer->Key.get(), EVP_sha256()) <= 0) return {};
  KeyPair out = kp;
  out.Cert = util::EncodePEM("CERTIFICATE", util::ToDER<X509>(cert.get(), i2d_X509));
  return out;
}

// A pair that expired a day ago.
inline KeyPair Expired(const KeyPair& kp, const KeyPair& ca) {
  const auto now = std::chrono::system_clock::now();
  return WithValidity(kp, ca, now - std::chrono::hours(24 * 400), now - std::chrono::hours(24));
}

// Runs openssl with args; its exit status and combined output.
struct Run {
  int status = -1;
  std::string output;
};
inline Run Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  Run r;
  auto rc = fake_apiserver::RunProgram(args, &r.output);
  r.status = rc ? *rc : -1;
  if (!rc) r.output = rc.error().text();
  return r;
}

// The text dump of a certificate ("openssl x509 -text").
inline std::string Dump(const testutil::TempDir& dir, const std::string& certPem) {
  const std::string path = dir.Write("dump.crt", certPem);
  return Openssl({"x509", "-noout", "-text", "-in", path}).output;
}

// Whether "openssl verify" accepts the certificate under the CA alone.
inline Run OpensslVerify(const testutil::TempDir& dir, const std::string& caPem,
                         const std::string& certPem) {
  const std::string ca = dir.Write("verify-ca.crt", caPem);
  const std::string cert = dir.Write("verify.crt", certPem);
  return Openssl({"verify", "-CAfile", ca, cert});
}

}  // namespace nuvra::gencert::testsupport
