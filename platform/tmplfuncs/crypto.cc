// Cryptographic functions: bcrypt and htpasswd lines, keys and certificates
// in PEM, passwords derived from a master password, AES, random bytes and
// UUIDs. OpenSSL does the cryptography, libcrypt the bcrypt hashing.
#include <arpa/inet.h>
#include <crypt.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <uuid/uuid.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>

#include "base/format.h"
#include "platform/tmplfuncs/internal.h"

namespace nuvra::tmplfuncs::internal {
namespace {

using texttemplate::Args;

// The free function is part of the type, so the deleter holds no data and each alias below is tied
// to the one function that releases its object.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The reason of the last OpenSSL failure, and the error queue emptied.
std::string SslReason(std::string_view fallback) {
  // The code is read before the queue is cleared, and clearing keeps an old failure from being
  // reported for a later call. The reason can be null for codes without a text, hence the
  // fallback.
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = e == 0 ? nullptr : ERR_reason_error_string(e);
  return reason != nullptr ? reason : std::string(fallback);
}

Error SslError(std::string_view context, std::string_view fallback = "failed") {
  return Error(std::string(context) + ": " + SslReason(fallback));
}

// The BIO reads data in place without copying it, so the text must outlive the returned BIO.
Bio MemBio(std::string_view data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The pointer obtained here belongs to the BIO, so the bytes are copied out before the BIO is
// freed.
std::string BioText(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

// ---- keys ----

Result<Pkey> GenerateKey(std::string_view type) {
  // Stays null unless a branch produces a key, so one check after the branches covers them all.
  EVP_PKEY* raw = nullptr;
  if (type == "rsa" || type.empty()) {
    // The size goes through a variadic call that reads a size_t, so the braces matter: a plain int
    // would have the wrong type. An empty type name also selects RSA.
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{4096});
  } else if (type == "ecdsa") {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (type == "ed25519") {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (type == "dsa") {
    // DSA takes two steps: domain parameters are generated first, then a key is made from them.
    PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* params = nullptr;
    if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 2048) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 256) <= 0 ||
        EVP_PKEY_paramgen(pctx.get(), &params) <= 0) {
      return std::unexpected(Error("failed to generate dsa params: " + SslReason("failed")));
    }
    // Takes ownership at once, so the parameters are released on every way out, whether or not the
    // key generation succeeds.
    Pkey p(params);
    PkeyCtx kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p.get(), nullptr));
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0 || EVP_PKEY_keygen(kctx.get(), &raw) <= 0) {
      raw = nullptr;
    }
  } else {
    return std::unexpected(Error("Unknown type " + std::string(type)));
  }
  if (raw == nullptr) {
    return std::unexpected(Error("failed to generate private key: " + SslReason("failed")));
  }
  return Pkey(raw);
}

// PKCS#1 for RSA, SEC 1 for EC and OpenSSL's form for DSA (the traditional
// "RSA/EC/DSA PRIVATE KEY" blocks), PKCS#8 for any other key.
std::string KeyPem(EVP_PKEY* key) {
  // Writing to memory lets BioText collect the PEM afterwards. The null cipher and password
  // arguments mean that the key is written unencrypted.
  Bio out(BIO_new(BIO_s_mem()));
  const int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_DSA) {
    PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  return BioText(out.get());
}

// The first PEM block of text: its type and bytes.
struct PemBlock {
  // The label from the BEGIN line without its dashes, such as "RSA PRIVATE KEY". ParseKeyPem picks
  // its decoder by it.
  std::string type;
  // The decoded bytes of the block; its PEM headers are not kept.
  std::string der;
};

std::optional<PemBlock> FirstPem(std::string_view text) {
  Bio in = MemBio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Text ahead of the first BEGIN line is skipped by OpenSSL. On failure the queue is emptied, so
  // that SslReason does not later report this miss as the cause of something else.
  if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Copies the label and the bytes, since the three buffers were allocated by OpenSSL and are
  // released right after.
  PemBlock b{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

// A private key in any of the PEM forms KeyPem writes.
Result<Pkey> ParseKeyPem(std::string_view text) {
  auto block = FirstPem(text);
  if (!block) return std::unexpected(Error("no PEM data in input"));
  // The d2i functions move the pointer they are given, so they get this local one. It points into
  // block, which has to stay alive until the key is parsed.
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  const long n = static_cast<long>(block->der.size());
  if (block->type == "PRIVATE KEY") {
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, n);
    if (k == nullptr) return std::unexpected(SslError("decoding PEM as PKCS#8"));
    return Pkey(k);
  }
  constexpr std::string_view kSuffix = " PRIVATE KEY";
  // The suffix begins with a space, so it needs a word in front of it. "EC PRIVATE KEY" has 14
  // characters, the suffix 12, which leaves "EC" for the lookup.
  if (!block->type.ends_with(kSuffix)) {
    return std::unexpected(Error("no private key data in PEM block of type " + block->type));
  }
  const std::string kind = block->type.substr(0, block->type.size() - kSuffix.size());
  static const std::map<std::string, int, std::less<>> kTypes = {
      {"RSA", EVP_PKEY_RSA}, {"EC", EVP_PKEY_EC}, {"DSA", EVP_PKEY_DSA}};
  const auto it = kTypes.find(kind);
  // Labels such as "ENCRYPTED PRIVATE KEY" pass the suffix test and end here.
  if (it == kTypes.end()) return std::unexpected(Error("invalid private key type " + block->type));
  EVP_PKEY* k = d2i_PrivateKey(it->second, nullptr, &p, n);
  if (k == nullptr) {
    return std::unexpected(SslError("parsing " + kind + " private key from PEM"));
  }
  return Pkey(k);
}

// ---- certificates ----

struct CertSpec {
  // May be empty: the subject then has no common name, and the alternative names are marked
  // critical.
  std::string cn;
  std::vector<std::string> dns;
  // Each entry has 16 bytes, of which an IPv4 address uses the first 4.
  std::vector<std::array<unsigned char, 16>> ips;
  // Runs parallel to ips: entry i tells how many bytes of ips[i] count, 4 or 16. Push to both or
  // to neither.
  std::vector<int> ip_lengths;
  // Lifetime counted from the moment of signing. It may be negative, and CertAndKey limits its
  // size.
  int64_t days = 0;
  bool ca = false;
};

// The addresses as 4 or 16 bytes; IPv4 in IPv6 form counts as IPv4.
Status AddIPs(const Value& v, CertSpec& spec) {
  // Null stands for no addresses, so a template can leave them out. On an error the entries added
  // so far stay in spec, which SpecArgs then drops.
  if (v.IsNull()) return {};
  if (!v.IsList()) {
    return std::unexpected(
        Error("wrong type for value; expected []interface {}; got " + v.TypeName()));
  }
  for (const Value& e : v.AsList()) {
    if (!e.IsString()) return std::unexpected(Errorf("error parsing ip: %v is not a string", e));
    std::array<unsigned char, 16> buf{};
    const std::string& s = e.AsString();
    if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
      spec.ips.push_back(buf);
      spec.ip_lengths.push_back(4);
    } else if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) {
      static constexpr unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      if (std::memcmp(buf.data(), kV4Mapped, 12) == 0) {
        std::array<unsigned char, 16> v4{};
        std::memcpy(v4.data(), buf.data() + 12, 4);
        spec.ips.push_back(v4);
        spec.ip_lengths.push_back(4);
      } else {
        spec.ips.push_back(buf);
        spec.ip_lengths.push_back(16);
      }
    } else {
      return std::unexpected(Error("error parsing ip: " + s));
    }
  }
  return {};
}

// Names are stored in list order as given, duplicates included. Null means none.
Status AddDNS(const Value& v, CertSpec& spec) {
  if (v.IsNull()) return {};
  if (!v.IsList()) {
    return std::unexpected(
        Error("wrong type for value; expected []interface {}; got " + v.TypeName()));
  }
  for (const Value& e : v.AsList()) {
    if (!e.IsString()) {
      return std::unexpected(Errorf("error processing alternate dns name: %v is not a string", e));
    }
    spec.dns.push_back(e.AsString());
  }
  return {};
}

// The value is in OpenSSL's configuration syntax. The context supplies what some values refer to:
// "hash" is computed from the public key of x, and "keyid" copies the key identifier of issuer.
Status AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return std::unexpected(SslError("error creating certificate"));
  // X509_add_ext stores a copy at the end of the list, so ext is freed here whether or not the
  // call worked.
  const int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return std::unexpected(SslError("error creating certificate"));
  return {};
}

// Ed25519 does its own hashing, and OpenSSL expects a null digest for it. For EC keys the digest
// grows with the curve: 256 bits give SHA-256, 384 give SHA-384 and 521 give SHA-512.
const EVP_MD* DigestFor(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      return nullptr;
    case EVP_PKEY_EC: {
      const int bits = EVP_PKEY_get_bits(key);
      return bits > 384 ? EVP_sha512() : bits > 256 ? EVP_sha384() : EVP_sha256();
    }
    default:
      return EVP_sha256();
  }
}

// The certificate for spec and signee's public key, signed by signer (with
// parent as issuer, or self-signed when parent is null): its PEM and the
// signee key's PEM, as {"Cert": ..., "Key": ...}.
Result<Value> CertAndKey(const CertSpec& spec, EVP_PKEY* signee, X509* parent, EVP_PKEY* signer) {
  // Key types are checked before anything is built. A DSA key is refused in both roles, though
  // GenerateKey can make one and ParseKeyPem can read one.
  const int signer_id = EVP_PKEY_get_base_id(signer);
  if (signer_id != EVP_PKEY_RSA && signer_id != EVP_PKEY_EC && signer_id != EVP_PKEY_ED25519) {
    return std::unexpected(
        Error("error creating certificate: x509: certificate private key does not implement "
              "crypto.Signer"));
  }
  if (EVP_PKEY_get_base_id(signee) == EVP_PKEY_DSA) {
    return std::unexpected(
        Error("error creating certificate: x509: unsupported public key type: *dsa.PublicKey"));
  }
  X509Ptr x(X509_new());
  // Extensions, which are added below, exist only in version 3 certificates.
  X509_set_version(x.get(), X509_VERSION_3);
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return std::unexpected(SslError("error creating certificate"));
  }
  // The 16 random bytes are read as an unsigned number, so the serial is never negative.
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(
      BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()));
  X509_NAME* subject = X509_get_subject_name(x.get());
  if (!spec.cn.empty()) {
    X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.cn.data()),
                               static_cast<int>(spec.cn.size()), -1, 0);
  }
  // The name is copied at this point. A self-signed certificate takes its own subject, which
  // therefore has to be complete before this line.
  X509_set_issuer_name(x.get(), parent ? X509_get_subject_name(parent) : subject);
  const long day_limit = 3650000;  // ten thousand years
  // The limit keeps the number of days well inside an int, to which it is cast below.
  const long days = static_cast<long>(std::clamp<int64_t>(spec.days, -day_limit, day_limit));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  // The null time means now. The lifetime is passed as days and not as seconds, which could
  // overflow for long ones. With -1 the certificate has already expired.
  X509_time_adj_ex(X509_getm_notAfter(x.get()), static_cast<int>(days), 0, nullptr);
  // Must come before the extensions, because the subject key identifier is a hash of this key.
  X509_set_pubkey(x.get(), signee);

  X509* issuer = parent ? parent : x.get();
  if (auto st = AddExt(x.get(), issuer, NID_key_usage,
                       spec.ca ? "critical,digitalSignature,keyEncipherment,keyCertSign"
                               : "critical,digitalSignature,keyEncipherment");
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = AddExt(x.get(), issuer, NID_ext_key_usage, "serverAuth,clientAuth"); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = AddExt(x.get(), issuer, NID_basic_constraints,
                       spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
      !st) {
    return std::unexpected(st.error());
  }
  // Only CA certificates carry a key identifier of their own. It is what certificates signed by
  // them refer to in the next block.
  if (spec.ca) {
    if (auto st = AddExt(x.get(), issuer, NID_subject_key_identifier, "hash"); !st) {
      return std::unexpected(st.error());
    }
  }
  // "keyid" can only be filled from an identifier in the parent, so the extension is left out when
  // the parent has none.
  if (parent != nullptr && X509_get0_subject_key_id(parent) != nullptr) {
    if (auto st = AddExt(x.get(), issuer, NID_authority_key_identifier, "keyid"); !st) {
      return std::unexpected(st.error());
    }
  }
  if (!spec.dns.empty() || !spec.ips.empty()) {
    // Ownership passes upward: set0 gives the string to its name, and the push gives the name to
    // the list. Freeing the list then releases everything, so nothing is freed one by one.
    Names names(sk_GENERAL_NAME_new_null());
    for (const std::string& d : spec.dns) {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
      GENERAL_NAME* g = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      sk_GENERAL_NAME_push(names.get(), g);
    }
    for (size_t i = 0; i < spec.ips.size(); ++i) {
      ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
      // The recorded length cuts the 16-byte buffer down to the 4 bytes of an IPv4 address where
      // needed.
      ASN1_OCTET_STRING_set(s, spec.ips[i].data(), spec.ip_lengths[i]);
      GENERAL_NAME* g = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(g, GEN_IPADD, s);
      sk_GENERAL_NAME_push(names.get(), g);
    }
    // Without a subject the names are all there is to check: critical.
    if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), spec.cn.empty() ? 1 : 0,
                          X509V3_ADD_DEFAULT) != 1) {
      return std::unexpected(SslError("error creating certificate"));
    }
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // later change would make it invalid.
  if (X509_sign(x.get(), signer, DigestFor(signer)) <= 0) {
    return std::unexpected(SslError("error creating certificate"));
  }
  Bio out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), x.get());
  Value::Map m;
  m["Cert"] = BioText(out.get());
  // This is the key of the new certificate. The signer's key is not part of the result.
  m["Key"] = KeyPem(signee);
  return Value(std::move(m));
}

// Used where the caller brings no key. The size is 2048 bits here, against the 4096 of
// GenerateKey.
Result<Pkey> RsaKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  if (k == nullptr)
    return std::unexpected(Error("error generating rsa key: " + SslReason("failed")));
  return Pkey(k);
}

// Takes the PEM text of a key, as returned under "Key" or by genPrivateKey, and marks any parse
// error as coming from the private key.
Result<Pkey> KeyArg(const Value& v) {
  TRY(text, StringArg(v));
  auto k = ParseKeyPem(text);
  if (!k) return std::unexpected(Error("parsing private key: " + k.error().text()));
  return k;
}

// The signing pair of a certificate value ({"Cert": ..., "Key": ...}).
struct Signer {
  X509Ptr cert;
  Pkey key;
};

Result<Signer> SignerArg(const Value& v) {
  if (!v.IsMap()) {
    return std::unexpected(Error(
        "wrong type for value; expected a certificate with Cert and Key; got " + v.TypeName()));
  }
  const Value* cert = v.Find("Cert");
  const Value* key = v.Find("Key");
  // A missing or non-string entry becomes empty text, so it is reported as an undecodable
  // certificate or key and needs no error of its own.
  const std::string cert_text = cert && cert->IsString() ? cert->AsString() : "";
  const std::string key_text = key && key->IsString() ? key->AsString() : "";
  auto block = FirstPem(cert_text);
  if (!block) return std::unexpected(Error("unable to decode certificate"));
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(block->der.size()));
  if (x == nullptr) {
    return std::unexpected(Error("error parsing certificate: decodedSignerCert.Bytes: " +
                                 SslReason("malformed certificate")));
  }
  // The certificate gets its owner before the key is parsed, so it is released if that fails.
  Signer s{X509Ptr(x), nullptr};
  auto k = ParseKeyPem(key_text);
  if (!k) return std::unexpected(Error("error parsing private key: " + k.error().text()));
  s.key = std::move(*k);
  return s;
}

// Null pointers for ips and dns mean that the calling function has no such parameter, as for the
// CA functions. A null Value is also accepted and adds nothing. The checks run in the order name,
// addresses, DNS names, days, which decides the error reported first.
Result<CertSpec> SpecArgs(const Value& cn, const Value* ips, const Value* dns, const Value& days) {
  CertSpec spec;
  TRY(name, StringArg(cn));
  spec.cn = name;
  if (ips) {
    if (auto st = AddIPs(*ips, spec); !st) return std::unexpected(st.error());
  }
  if (dns) {
    if (auto st = AddDNS(*dns, spec); !st) return std::unexpected(st.error());
  }
  TRY(d, IntArg(days));
  spec.days = d;
  return spec;
}

// ---- passwords ----

Result<std::string> Bcrypt(std::string_view password) {
  // The failures below are returned as an ordinary string starting with this prefix, not as an
  // error, so rendering goes on with the message in the output.
  const std::string prefix = "failed to encrypt string with bcrypt: ";
  // bcrypt uses no more than 72 bytes of a password, so a longer one is refused instead of being
  // cut short unnoticed.
  if (password.size() > 72) {
    return prefix + "bcrypt: password length exceeds 72 bytes";
  }
  // libcrypt reads a C string and would stop at the first NUL, ignoring the rest.
  if (password.find('\0') != std::string_view::npos) {
    return prefix + "bcrypt: password holds a NUL byte";
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libcrypt draws the salt from the system. The cost of 10 means
  // 2^10, or 1024, rounds.
  if (crypt_gensalt_rn("$2a$", 10, nullptr, 0, setting, sizeof setting) == nullptr) {
    return prefix + ErrnoText(errno);
  }
  // crypt_data is tens of kilobytes large, so it goes on the heap and not on the stack.
  auto data = std::make_unique<crypt_data>();
  // A string_view need not end in NUL, which crypt_rn requires.
  const std::string pw(password);
  const char* hash = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  // libcrypt can signal failure by a null pointer or by a string that starts with an asterisk, so
  // both are checked.
  if (hash == nullptr || hash[0] == '*') return prefix + ErrnoText(errno);
  return std::string(hash);
}

// Goes into both the scrypt salt and the HMAC message. Changing it changes every derived password.
constexpr std::string_view kMasterPasswordSeed = "com.lyndir.masterpassword";

// Each letter of a template names a character class of TemplateCharacters. The entry is chosen by
// remainder, so adding, removing or reordering entries changes existing passwords. A template may
// have at most 31 characters, as SHA-256 yields 32 bytes and the first one picks the template.
const std::map<std::string, std::vector<std::string>, std::less<>>& PasswordTemplates() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kTemplates = {
      {"maximum", {"anoxxxxxxxxxxxxxxxxx", "axxxxxxxxxxxxxxxxxno"}},
      {"long",
       {"CvcvnoCvcvCvcv", "CvcvCvcvnoCvcv", "CvcvCvcvCvcvno", "CvccnoCvcvCvcv", "CvccCvcvnoCvcv",
        "CvccCvcvCvcvno", "CvcvnoCvccCvcv", "CvcvCvccnoCvcv", "CvcvCvccCvcvno", "CvcvnoCvcvCvcc",
        "CvcvCvcvnoCvcc", "CvcvCvcvCvccno", "CvccnoCvccCvcv", "CvccCvccnoCvcv", "CvccCvccCvcvno",
        "CvcvnoCvccCvcc", "CvcvCvccnoCvcc", "CvcvCvccCvccno", "CvccnoCvcvCvcc", "CvccCvcvnoCvcc",
        "CvccCvcvCvccno"}},
      {"medium", {"CvcnoCvc", "CvcCvcno"}},
      {"short", {"Cvcn"}},
      {"basic", {"aaanaaan", "aannaaan", "aaannaaa"}},
      {"pin", {"nnnn"}},
  };
  return kTemplates;
}

// The order and number of characters in each class are part of the result, because DerivePassword
// indexes into them. The default class serves the letter x.
std::string_view TemplateCharacters(char c) {
  switch (c) {
    case 'V':
      return "AEIOU";
    case 'C':
      return "BCDFGHJKLMNPQRSTVWXYZ";
    case 'v':
      return "aeiou";
    case 'c':
      return "bcdfghjklmnpqrstvwxyz";
    case 'A':
      return "AEIOUBCDFGHJKLMNPQRSTVWXYZ";
    case 'a':
      return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz";
    case 'n':
      return "0123456789";
    case 'o':
      return "@&%?,=[]_:-+*$#!'^~;()/.";
    default:
      return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz0123456789!@#$%^&*()";
  }
}

// Writes the highest byte first on any machine: 258 becomes 00 00 01 02.
void AppendBE32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}

// The Master Password algorithm: scrypt of the master password salted with
// the user, then HMAC-SHA256 of the site and counter choosing a template
// and its characters.
std::string DerivePassword(uint32_t counter, std::string_view type, std::string_view password,
                           std::string_view user, std::string_view site) {
  const auto& all = PasswordTemplates();
  const auto it = all.find(type);
  if (it == all.end()) return "cannot find password template " + std::string(type);
  std::string salt(kMasterPasswordSeed);
  // The length counts bytes, not characters, so a name with accented letters counts more than it
  // shows.
  AppendBE32(salt, static_cast<uint32_t>(user.size()));
  salt += user;
  unsigned char key[64];
  // Cost 32768 with block size 8 needs 128 * 32768 * 8 bytes, or 32 MiB, plus some working space.
  // That is just over OpenSSL's default limit, so 64 MiB is allowed explicitly.
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), 32768, 8, 2,
                     uint64_t{64} << 20, key, sizeof key) != 1) {
    return "failed to derive password: " + SslReason("scrypt failed");
  }
  std::string message(kMasterPasswordSeed);
  AppendBE32(message, static_cast<uint32_t>(site.size()));
  message += site;
  // The counter is part of the message, so raising it yields a new password for the same site and
  // user.
  AppendBE32(message, counter);
  unsigned char seed[EVP_MAX_MD_SIZE];
  unsigned int seed_len = 0;
  HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), seed, &seed_len);
  // Byte 0 of the seed picks the template, and byte i + 1 picks character i. For "pin" the
  // template is "nnnn"; a second byte of 47 gives 47 % 10 = 7, so the first digit is 7.
  const std::string& temp = it->second[seed[0] % it->second.size()];
  std::string out;
  for (size_t i = 0; i < temp.size(); ++i) {
    const std::string_view chars = TemplateCharacters(temp[i]);
    out += chars[seed[i + 1] % chars.size()];
  }
  return out;
}

// ---- AES-256-CBC, the key being the password's bytes padded with zeros ----

Result<std::string> AesCbc(bool encrypt, std::string_view password, const unsigned char* iv,
                           std::string_view in) {
  // Takes at most 32 bytes of the password; anything beyond that has no effect on the key.
  unsigned char key[32] = {};
  std::memcpy(key, password.data(), std::min(password.size(), sizeof key));
  Cipher ctx(EVP_CIPHER_CTX_new());
  // Leaves a spare block, as OpenSSL asks for room beyond the input size. The string is cut to the
  // bytes really written at the end.
  std::string out(in.size() + 16, '\0');
  // Padding is switched off below because the callers add and remove it themselves. The input must
  // therefore be a multiple of 16 bytes, or the final step fails.
  int n = 0, tail = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return std::unexpected(SslError("aes"));
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

Result<std::string> EncryptAES(std::string_view password, std::string_view plain) {
  // Empty text stays empty and gets no IV or padding; DecryptAES mirrors this.
  if (plain.empty()) return std::string();
  std::string padded(plain);
  // Between 1 and 16 bytes are added, each holding the count. "hello" gets 11 bytes of value 11,
  // and a full block of 16 gets 16 more, so the last byte always tells how much to remove.
  const size_t pad = 16 - padded.size() % 16;
  padded.append(pad, static_cast<char>(pad));
  unsigned char iv[16];
  if (RAND_bytes(iv, sizeof iv) != 1) return std::unexpected(SslError("random source"));
  TRY(ct, AesCbc(true, password, iv, padded));
  // The IV is drawn anew for each call and put in front of the ciphertext, where DecryptAES looks
  // for it. Five bytes of text make 32 bytes before the base64 step.
  return Base64Encode(std::string(reinterpret_cast<char*>(iv), sizeof iv) + ct);
}

Result<std::string> DecryptAES(std::string_view password, std::string_view b64) {
  if (b64.empty()) return std::string();
  TRY(data, Base64Decode(b64));
  // The 16 bytes of IV must be followed by at least one full block, so the shortest accepted input
  // has 32 bytes. This also ensures that plain is not empty when its last byte is read.
  if (data.size() <= 16 || data.size() % 16 != 0) {
    return std::unexpected(Error("crypto/cipher: input not full blocks"));
  }
  const auto* iv = reinterpret_cast<const unsigned char*>(data.data());
  TRY(plain, AesCbc(false, password, iv, std::string_view(data).substr(16)));
  // Read as unsigned, since a byte from 128 up could otherwise turn negative and then into a huge
  // size.
  const size_t pad = static_cast<unsigned char>(plain.back());
  // Without this test the subtraction below would wrap around.
  if (pad > plain.size()) return std::unexpected(Error("invalid padding"));
  plain.resize(plain.size() - pad);
  return plain;
}

}  // namespace

// The number given to Fixed matches the arguments that the function reads from a, so change the
// two together. StringArg and IntArg convert nothing loosely: a number where text is expected is
// an error.
void AddCrypto(texttemplate::FuncMap& f) {
  f["bcrypt"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(s, StringArg(a[0]));
        TRY(h, Bcrypt(s));
        return h;
      },
      1);
  f["htpasswd"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(user, StringArg(a[0]));
        TRY(password, StringArg(a[1]));
        // The colon separates the user from the hash in an htpasswd line, so a name must not
        // contain one. The message is returned as the function's text.
        if (user.find(':') != std::string::npos) return "invalid username: " + user;
        TRY(h, Bcrypt(password));
        return user + ":" + h;
      },
      2);
  f["genPrivateKey"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(type, StringArg(a[0]));
        auto k = GenerateKey(type);
        // A failure is the function's text, as template authors know it.
        if (!k) return k.error().text();
        return KeyPem(k->get());
      },
      1);
  f["derivePassword"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(counter, IntArg(a[0]));
        // The algorithm writes the counter as four bytes, so a larger one is refused here before
        // the cast could shorten it.
        if (counter < 0 || counter > 0xFFFFFFFFll) {
          return std::unexpected(Errorf("counter %d does not fit in uint32", counter));
        }
        TRY(type, StringArg(a[1]));
        TRY(password, StringArg(a[2]));
        TRY(user, StringArg(a[3]));
        TRY(site, StringArg(a[4]));
        return DerivePassword(static_cast<uint32_t>(counter), type, password, user, site);
      },
      5);
  f["buildCustomCert"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(b64cert, StringArg(a[0]));
        TRY(b64key, StringArg(a[1]));
        auto cert = Base64Decode(b64cert);
        if (!cert) return std::unexpected(Error("unable to decode base64 certificate"));
        auto key = Base64Decode(b64key);
        if (!key) return std::unexpected(Error("unable to decode base64 private key"));
        // The certificate and key are parsed only as a check, and the results are dropped. The
        // decoded input itself is returned, so text around the first PEM block is kept.
        auto block = FirstPem(*cert);
        if (!block) return std::unexpected(Error("unable to decode certificate"));
        const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
        X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
        if (!x) {
          return std::unexpected(Error("error parsing certificate: decodedCert.Bytes: " +
                                       SslReason("malformed certificate")));
        }
        if (auto k = ParseKeyPem(*key); !k) {
          return std::unexpected(Error("error parsing private key: " + k.error().text()));
        }
        Value::Map m;
        m["Cert"] = *cert;
        m["Key"] = *key;
        return Value(std::move(m));
      },
      2);
  f["genCA"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(spec, SpecArgs(a[0], nullptr, nullptr, a[1]));
        // SpecArgs leaves this false, so the CA functions set it themselves. It adds the right to
        // sign certificates and the key identifier.
        spec.ca = true;
        TRY(key, RsaKey());
        // The same key is certified and signs, and without a parent the certificate names itself
        // as issuer.
        return CertAndKey(spec, key.get(), nullptr, key.get());
      },
      2);
  f["genCAWithKey"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(spec, SpecArgs(a[0], nullptr, nullptr, a[1]));
        spec.ca = true;
        TRY(key, KeyArg(a[2]));
        return CertAndKey(spec, key.get(), nullptr, key.get());
      },
      3);
  f["genSelfSignedCert"] = Fixed(
      [](Args a) -> Result<Value> {
        // The arguments are the name, the IP addresses, the DNS names and the days, in that order.
        TRY(spec, SpecArgs(a[0], &a[1], &a[2], a[3]));
        TRY(key, RsaKey());
        return CertAndKey(spec, key.get(), nullptr, key.get());
      },
      4);
  f["genSelfSignedCertWithKey"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(spec, SpecArgs(a[0], &a[1], &a[2], a[3]));
        TRY(key, KeyArg(a[4]));
        return CertAndKey(spec, key.get(), nullptr, key.get());
      },
      5);
  f["genSignedCert"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(spec, SpecArgs(a[0], &a[1], &a[2], a[3]));
        // Checked before the new key is made, so a bad signer fails without the cost of generating
        // RSA.
        TRY(signer, SignerArg(a[4]));
        TRY(key, RsaKey());
        // The new key is certified and returned, while the signer's certificate gives the issuer
        // name and its key the signature.
        return CertAndKey(spec, key.get(), signer.cert.get(), signer.key.get());
      },
      5);
  f["genSignedCertWithKey"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(spec, SpecArgs(a[0], &a[1], &a[2], a[3]));
        TRY(signer, SignerArg(a[4]));
        // The caller's key takes the place of a generated one. The signer's key still does the
        // signing.
        TRY(key, KeyArg(a[5]));
        return CertAndKey(spec, key.get(), signer.cert.get(), signer.key.get());
      },
      6);
  f["encryptAES"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(password, StringArg(a[0]));
        TRY(plain, StringArg(a[1]));
        TRY(out, EncryptAES(password, plain));
        return out;
      },
      2);
  f["decryptAES"] = Fixed(
      [](Args a) -> Result<Value> {
        // Takes the password first, like encryptAES, and expects the base64 text that it returned.
        TRY(password, StringArg(a[0]));
        TRY(b64, StringArg(a[1]));
        TRY(out, DecryptAES(password, b64));
        return out;
      },
      2);
  f["randBytes"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(n, IntArg(a[0]));
        // The limit of 1048576 counts raw bytes; the base64 text is about a third longer. It also
        // keeps the cast to int below in range.
        if (n < 0 || n > (1 << 20)) return std::unexpected(Error("random byte count out of range"));
        std::string buf(static_cast<size_t>(n), '\0');
        // A count of 0 skips the random source, so the encoder gets an empty string.
        if (n > 0 &&
            RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) {
          return std::unexpected(SslError("random source"));
        }
        return Base64Encode(buf);
      },
      1);
  f["uuidv4"] = Fixed(
      [](Args) -> Result<Value> {
        uuid_t id;
        uuid_generate_random(id);
        // A UUID in text form has 36 characters: 32 hex digits and 4 dashes. The last byte holds
        // the terminating NUL.
        char text[37];
        uuid_unparse_lower(id, text);
        return std::string(text);
      },
      0);
}

}  // namespace nuvra::tmplfuncs::internal
