/*
 * Decides whether an X.509 certificate can be accepted and turns PEM or DER input into OpenSSL
 * objects. A peer check parses the DER certificates it is given, treats the first as the leaf and
 * the rest as untrusted intermediates, and hands them to VerifyCertificate. There OpenSSL builds
 * the chain and compares the name, after which the code here checks validity periods and then
 * extended key usages on the chain that was built. X509KeyPair is a separate path that loads a
 * certificate chain with its key and confirms that the two belong together.
 */
#include "common/pkg/util/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/format.h"
#include "platform/http/date.h"

namespace nuvra::util {

namespace {

struct UsageNames {
  ExtKeyUsage usage;
  int nid;       // the object identifier's number
  uint32_t bit;  // the flag of X509_get_extended_key_usage
};
// A usage needs a row here to be recognised: the flag serves the checks in this code, the NID only
// ExtKeyUsageNID.
constexpr UsageNames kUsages[] = {
    {ExtKeyUsage::kAny, NID_anyExtendedKeyUsage, XKU_ANYEKU},
    {ExtKeyUsage::kServerAuth, NID_server_auth, XKU_SSL_SERVER},
    {ExtKeyUsage::kClientAuth, NID_client_auth, XKU_SSL_CLIENT},
    {ExtKeyUsage::kCodeSigning, NID_code_sign, XKU_CODE_SIGN},
    {ExtKeyUsage::kEmailProtection, NID_email_protect, XKU_SMIME},
    {ExtKeyUsage::kTimeStamping, NID_time_stamp, XKU_TIMESTAMP},
    {ExtKeyUsage::kOCSPSigning, NID_OCSP_sign, XKU_OCSP_SIGN},
};

uint32_t UsageBit(ExtKeyUsage u) {
  for (const auto& n : kUsages) {
    if (n.usage == u) return n.bit;
  }
  // Zero shares no bit with any mask, so a usage without a row counts as not listed.
  return 0;
}

bool HasExtKeyUsageExtension(X509* cert) {
  // The flag has to be asked for separately because X509_get_extended_key_usage returns all bits
  // set when the extension is absent, which would look like a certificate listing everything.
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0;
}

// Walks the chain from the root down: every certificate that lists usages
// removes the requested ones it does not list; the chain passes while any
// requested usage is left.
bool ChainAllowsAnyUsage(STACK_OF(X509) * chain, std::vector<ExtKeyUsage> wanted) {
  // The list is taken by value, so the default and the removals below never reach the caller's
  // options.
  if (wanted.empty()) wanted.push_back(ExtKeyUsage::kServerAuth);
  for (auto u : wanted) {
    if (u == ExtKeyUsage::kAny) return true;
  }
  // OpenSSL stores the leaf at index 0 and the root last, hence the downward count.
  for (int i = sk_X509_num(chain) - 1; i >= 0; --i) {
    X509* c = sk_X509_value(chain, i);
    if (!HasExtKeyUsageExtension(c)) continue;
    const uint32_t listed = X509_get_extended_key_usage(c);
    if ((listed & XKU_ANYEKU) != 0) continue;
    // Removals accumulate, so a leaf cannot regain a usage its CA left out. With server and client
    // wanted, a CA listing only client leaves {client}; a leaf listing only server then removes
    // that too, and the chain fails.
    std::erase_if(wanted, [&](ExtKeyUsage u) { return (listed & UsageBit(u)) == 0; });
    if (wanted.empty()) return false;
  }
  return true;
}

// Whole seconds, as the validity period of a certificate has them.
std::string RFC3339(std::chrono::system_clock::time_point t) {
  return http::FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(t));
}

Status CheckValidity(X509* cert, std::chrono::system_clock::time_point now,
                     std::chrono::seconds notBeforeLeeway) {
  const auto notBefore = ASN1TimeToTimePoint(X509_get0_notBefore(cert));
  const auto notAfter = ASN1TimeToTimePoint(X509_get0_notAfter(cert));
  if (!notBefore || !notAfter) {
    return std::unexpected(Error("x509: certificate has a malformed validity period"));
  }
  // The leeway shifts only the start. With notBefore at 12:00:05 and a leeway of 10 s, 12:00:00
  // passes because 12:00:10 is not earlier, while 11:59:50 fails.
  if (now + notBeforeLeeway < *notBefore) {
    return std::unexpected(
        Error("x509: certificate has expired or is not yet valid: current time " + RFC3339(now) +
              " is before " + RFC3339(*notBefore)));
  }
  if (now > *notAfter) {
    return std::unexpected(
        Error("x509: certificate has expired or is not yet valid: current time " + RFC3339(now) +
              " is after " + RFC3339(*notAfter)));
  }
  return {};
}

}  // namespace

Result<CertPool> CertPool::FromPEM(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPool pool;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    pool.certs_.emplace_back(x, OpenSSLFree{});
  }
  // The reader signals the end of input by failing, which leaves an entry in the thread's OpenSSL
  // error queue that a later call could mistake for its own.
  ERR_clear_error();
  if (pool.certs_.empty()) return std::unexpected(Error("no certificate found in PEM data"));
  return pool;
}

void CertPool::Add(X509* cert) {
  // The extra reference is the one the shared pointer's deleter gives back, so the caller keeps
  // its own.
  X509_up_ref(cert);
  certs_.emplace_back(cert, OpenSSLFree{});
}

X509_STORE* CertPool::NewStore() const {
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to each certificate and can therefore outlive the pool.
  for (const auto& c : certs_) X509_STORE_add_cert(store, c.get());
  return store;
}

Status VerifyCertificate(X509* leaf, const VerifyOptions& options) {
  if (leaf == nullptr) return std::unexpected(Error("x509: no certificate to verify"));
  SslPtr<X509_STORE> store;
  // A pool that is set but empty yields an empty store that trusts nothing; only nullopt selects
  // the system's roots.
  if (options.Roots) {
    store.reset(options.Roots->NewStore());
  } else {
    store.reset(X509_STORE_new());
    X509_STORE_set_default_paths(store.get());
  }
  SslPtr<STACK_OF(X509)> untrusted(sk_X509_new_null());
  // Pushing takes no reference; options keeps these certificates alive for the whole call.
  for (const auto& c : options.Intermediates.certs()) sk_X509_push(untrusted.get(), c.get());
  SslPtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx ||
      !X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get())) {
    return std::unexpected(Error("x509: " + OpenSSLErrorText()));
  }
  // The parameters belong to ctx. Without the flag set next, OpenSSL would apply its own time
  // check and ignore CurrentTime and NotBeforeLeeway.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Validity is checked below, with both bounds inclusive.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME);
  if (!options.DNSName.empty()) {
    const std::string& h = options.DNSName;
    unsigned char buf[16];
    // Addresses and host names are matched against different kinds of subject alternative name, so
    // the text must be classified first. The 16 bytes of buf fit the longer, IPv6 form.
    const bool is_ip =
        ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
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
  // The chain is borrowed from ctx, runs from leaf to root and may leave out supplied
  // intermediates that were not needed.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  const auto now = options.CurrentTime.value_or(std::chrono::system_clock::now());
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    if (auto st = CheckValidity(sk_X509_value(chain, i), now, options.NotBeforeLeeway); !st) {
      return st;
    }
  }
  if (!ChainAllowsAnyUsage(chain, options.KeyUsages)) {
    return std::unexpected(Error("x509: certificate specifies an incompatible key usage"));
  }
  return {};
}

int ExtKeyUsageNID(ExtKeyUsage usage) {
  for (const auto& n : kUsages) {
    if (n.usage == usage) return n.nid;
  }
  return NID_undef;
}

bool HasExtKeyUsages(X509* cert, std::span<const ExtKeyUsage> usages) {
  // This comes before the null test, so a null certificate with no usages asked for gives true.
  if (usages.empty()) return true;
  if (cert == nullptr || !HasExtKeyUsageExtension(cert)) return false;
  const uint32_t listed = X509_get_extended_key_usage(cert);
  for (auto u : usages) {
    // Unlike the chain check, this needs an explicit entry for each usage: a certificate listing
    // only anyExtendedKeyUsage does not satisfy kServerAuth.
    if ((listed & UsageBit(u)) == 0) return false;
  }
  return true;
}

Status VerifyPeerChain(const std::vector<X509*>& chain, std::string_view host,
                       const CertPool* roots) {
  if (chain.empty()) return std::unexpected(Error("nuvra: the server presented no certificate"));
  VerifyOptions options;
  if (roots != nullptr) {
    options.Roots = *roots;
  } else {
    // VerifyCertificate reads an empty DNSName as "compare no name", so an empty host has to be
    // stopped here.
    if (host.empty()) return std::unexpected(Error("x509: no host name to verify"));
    options.DNSName = std::string(host);
  }
  for (size_t i = 1; i < chain.size(); ++i) options.Intermediates.Add(chain[i]);
  options.KeyUsages = {ExtKeyUsage::kServerAuth};
  return VerifyCertificate(chain[0], options);
}

PeerCheck VerifyPeerCertificateSkipCommonNameVerificationFunc(const CertPool* roots) {
  std::optional<CertPool> pool;
  // The pool is copied into the returned function, which may be called after the caller's pool is
  // gone.
  if (roots != nullptr) pool = *roots;
  return [pool](const std::vector<std::string>& rawCerts, std::string_view host) -> Status {
    // chain holds bare pointers; owned keeps the certificates behind them alive until
    // VerifyPeerChain returns.
    std::vector<X509Ptr> owned;
    std::vector<X509*> chain;
    for (const auto& der : rawCerts) {
      auto x = ParseCertificate(der);
      if (!x) {
        return std::unexpected(
            Error("nuvra: failed to parse certificate from server: " + x.error().text()));
      }
      chain.push_back(x->get());
      owned.push_back(std::move(*x));
    }
    return VerifyPeerChain(chain, host, pool ? &*pool : nullptr);
  };
}

Result<X509Ptr> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return std::unexpected(Error("x509: malformed certificate: " + OpenSSLErrorText()));
  // d2i_X509 moves p just past the structure it read and accepts whatever follows, so only this
  // comparison notices extra bytes.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return std::unexpected(Error("x509: trailing data after the certificate"));
  }
  return x;
}

Result<EvpPkeyPtr> ParsePrivateKey(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const long len = static_cast<long>(der.size());
  const unsigned char* p = begin;
  if (EvpPkeyPtr k{d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len)}) {
    ERR_clear_error();
    return k;
  }
  // Each attempt starts again from the first byte, since a decoder may have advanced p. Errors
  // queued by failed attempts are cleared even when a later form succeeds.
  p = begin;
  if (SslPtr<PKCS8_PRIV_KEY_INFO> info{d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)}) {
    if (EvpPkeyPtr k{EVP_PKCS82PKEY(info.get())}) {
      ERR_clear_error();
      return k;
    }
  }
  p = begin;
  if (EvpPkeyPtr k{d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len)}) {
    ERR_clear_error();
    return k;
  }
  ERR_clear_error();
  return std::unexpected(Error("tls: failed to parse private key"));
}

Result<TLSKeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem) {
  TLSKeyPair pair;
  const auto cert_blocks = DecodePEM(certPem);
  bool skipped_key = false;
  for (const auto& b : cert_blocks) {
    if (b.Type != "CERTIFICATE") {
      // Remembered only to give a more helpful message when no certificate turns up.
      skipped_key = skipped_key || b.Type.ends_with("PRIVATE KEY");
      continue;
    }
    auto x = ParseCertificate(b.Bytes);
    if (!x) return std::unexpected(x.error());
    pair.Chain.push_back(std::move(*x));
  }
  if (pair.Chain.empty()) {
    if (cert_blocks.empty()) {
      return std::unexpected(Error("tls: failed to find any PEM data in certificate input"));
    }
    if (skipped_key) {
      return std::unexpected(
          Error("tls: failed to find certificate PEM data in certificate input, but did find a "
                "private key; PEM inputs may have been switched"));
    }
    return std::unexpected(
        Error("tls: failed to find \"CERTIFICATE\" PEM block in certificate "
              "input"));
  }
  const auto key_blocks = DecodePEM(keyPem);
  if (key_blocks.empty()) {
    return std::unexpected(Error("tls: failed to find any PEM data in key input"));
  }
  const PemBlock* key_block = nullptr;
  for (const auto& b : key_blocks) {
    // The space in the suffix makes "RSA PRIVATE KEY" match but not a type such as "XPRIVATE KEY".
    if (b.Type == "PRIVATE KEY" || b.Type.ends_with(" PRIVATE KEY")) {
      key_block = &b;
      break;
    }
  }
  if (key_block == nullptr) {
    if (key_blocks.front().Type == "CERTIFICATE") {
      return std::unexpected(
          Error("tls: found a certificate rather than a key in the PEM for the private key"));
    }
    return std::unexpected(
        Error("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input"));
  }
  auto key = ParsePrivateKey(key_block->Bytes);
  if (!key) return std::unexpected(key.error());
  EVP_PKEY* pub = X509_get0_pubkey(pair.Chain.front().get());
  // EVP_PKEY_eq returns 0 for different keys and negative values for differing types or
  // unsupported comparisons, so anything but 1 is a mismatch.
  if (pub == nullptr || EVP_PKEY_eq(pub, key->get()) != 1) {
    ERR_clear_error();
    return std::unexpected(Error("tls: private key does not match public key"));
  }
  pair.Key = std::move(*key);
  return pair;
}

}  // namespace nuvra::util
