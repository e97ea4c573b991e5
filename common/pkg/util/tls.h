#pragma once

#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

 private:
  struct Free {
    void operator()(X509* x) const { X509_free(x); }
  };
  std::vector<std::shared_ptr<X509>> certs_;
};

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
    std::function<Status(const std::vector<std::string>& raw_certs, std::string_view host)>;
PeerCheck VerifyPeerCertificateSkipCommonNameVerificationFunc(const CertPool* roots);

}  // namespace nuvra::util
