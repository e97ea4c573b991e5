#include "common/pkg/util/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <optional>

#include "base/format.h"

namespace nuvra::util {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string OpenSSLErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<CertPool> CertPool::FromPEM(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPool pool;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    pool.certs_.emplace_back(x, Free{});
  }
  ERR_clear_error();
  if (pool.certs_.empty()) return std::unexpected(Error("no certificate found in PEM data"));
  return pool;
}

void CertPool::Add(X509* cert) {
  X509_up_ref(cert);
  certs_.emplace_back(cert, Free{});
}

X509_STORE* CertPool::NewStore() const {
  X509_STORE* store = X509_STORE_new();
  for (const auto& c : certs_) X509_STORE_add_cert(store, c.get());
  return store;
}

Status VerifyPeerChain(const std::vector<X509*>& chain, std::string_view host,
                       const CertPool* roots) {
  if (chain.empty()) return std::unexpected(Error("nuvra: the server presented no certificate"));
  std::unique_ptr<X509_STORE, StoreFree> store;
  if (roots != nullptr) {
    store.reset(roots->NewStore());
  } else {
    store.reset(X509_STORE_new());
    X509_STORE_set_default_paths(store.get());
  }
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i]);
  std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
  if (!X509_STORE_CTX_init(ctx.get(), store.get(), chain[0], untrusted.get())) {
    return std::unexpected(Error("x509: " + OpenSSLErrorText()));
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  if (roots == nullptr) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    const std::string h(host);
    if (h.empty()) return std::unexpected(Error("x509: no host name to verify"));
    unsigned char buf[16];
    const bool is_ip = ::inet_pton(AF_INET, h.c_str(), buf) == 1 ||
                       ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
    // A name the library refuses to take would leave no name to compare.
    const int set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size());
    if (set != 1) {
      ERR_clear_error();
      return std::unexpected(Error("x509: cannot verify the host name " + Quote(h)));
    }
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return std::unexpected(Error(std::string("x509: ") + X509_verify_cert_error_string(err)));
  }
  return {};
}

PeerCheck VerifyPeerCertificateSkipCommonNameVerificationFunc(const CertPool* roots) {
  std::optional<CertPool> pool;
  if (roots != nullptr) pool = *roots;
  return [pool](const std::vector<std::string>& raw_certs, std::string_view host) -> Status {
    std::vector<std::unique_ptr<X509, X509Free>> owned;
    std::vector<X509*> chain;
    for (const auto& der : raw_certs) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (x == nullptr) {
        return std::unexpected(
            Error("nuvra: failed to parse certificate from server: " + OpenSSLErrorText()));
      }
      owned.emplace_back(x);
      chain.push_back(x);
    }
    return VerifyPeerChain(chain, host, pool ? &*pool : nullptr);
  };
}

}  // namespace nuvra::util
