#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "common/pkg/util/openssl.h"
#include "platform/fs/fs.h"

// The cluster's small certificate authority: key pairs in PEM, the issuing
// factory, the checks of issued certificates and the cluster's whole set.
namespace nuvra::gencert {

// A named certificate and private key as PEM text. Name is also the base
// name of the pair's files (<Name>.crt, <Name>.key) and of its members in the
// secret packages.
struct KeyPair {
  std::string Name;
  std::string Priv;  // one "RSA PRIVATE KEY" block (PKCS #1)
  std::string Cert;  // one "CERTIFICATE" block ("PUBLIC KEY" for the service-account key)

  // The JSON/YAML document {"name", "priv", "cert"}.
  Value ToValue() const;
  // The reverse; absent keys stay empty, a key of another type is an error.
  [[nodiscard]] static Result<KeyPair> FromValue(const Value& v);

  // Creates dir with its parents (0750; an existing one is left as it is)
  // and writes <dir>/<Name>.key, then <dir>/<Name>.crt. A Name that is not
  // a plain file name is refused before anything is written.
  [[nodiscard]] Status SaveToDir(std::string_view dir, fs::Fs* fsys = nullptr) const;
  // Writes Priv to keyPath, then Cert to certPath, truncating in place.
  // The key file always ends with mode 0600 (an existing wider file is
  // narrowed before the key is written into it); a new certificate file
  // gets 0666 less the umask and an existing one keeps its mode.
  [[nodiscard]] Status SaveToFiles(std::string_view keyPath, std::string_view certPath,
                                   fs::Fs* fsys = nullptr) const;

  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// A key pair read from files with its parsed certificate and RSA key.
struct LoadedKeyPair {
  KeyPair Pair;
  util::X509Ptr Cert;
  util::EvpPkeyPtr Key;
};

// Reads <dir>/<name>.crt and <dir>/<name>.key. A file-system error is
// returned unchanged (a missing file keeps its not-exist kind); the two must
// form a matching pair with an RSA key. The returned Cert holds only the
// first certificate of a chain file, and Priv the key in PKCS #1 form.
[[nodiscard]] Result<LoadedKeyPair> LoadKeyPair(std::string_view dir, std::string_view name,
                                                fs::Fs* fsys = nullptr);

// The text of the error for a key that is not RSA.
inline constexpr const char* kNotRSA = "private key type is not RSA";

// PEM of an RSA key: the private key as "RSA PRIVATE KEY" (PKCS #1) and the
// public key as "PUBLIC KEY" (PKIX SubjectPublicKeyInfo).
std::string EncodeRSAPrivateKeyPEM(EVP_PKEY* key);
std::string EncodePublicKeyPEM(EVP_PKEY* key);

}  // namespace nuvra::gencert
