#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Ownership of OpenSSL objects: every object the library hands over is held
// by one of these pointers, so no code path frees by hand.
namespace nuvra::util {

struct OpenSSLFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  // Frees the stack only: its certificates stay with their owners.
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
  // Integers, octet, bit and IA5 strings and times are all ASN1_STRING.
  void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  // EXTENDED_KEY_USAGE: the stack with its objects.
  void operator()(STACK_OF(ASN1_OBJECT) * p) const { sk_ASN1_OBJECT_pop_free(p, ASN1_OBJECT_free); }
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
  void operator()(AUTHORITY_KEYID* p) const { AUTHORITY_KEYID_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
  // Buffers the library allocated for its encoders.
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

template <class T>
using SslPtr = std::unique_ptr<T, OpenSSLFree>;
using X509Ptr = SslPtr<X509>;
using EvpPkeyPtr = SslPtr<EVP_PKEY>;
using BioPtr = SslPtr<BIO>;

// The first error on this thread's OpenSSL error queue as text ("unknown
// error" when there is none); the queue is emptied.
std::string OpenSSLErrorText();

// The point in time an ASN.1 time names; nullopt when it is malformed.
std::optional<std::chrono::system_clock::time_point> ASN1TimeToTimePoint(const ASN1_TIME* t);

// One PEM block (RFC 7468): its type ("CERTIFICATE") and its decoded bytes.
struct PemBlock {
  std::string Type;
  std::string Bytes;
};

// Every well-formed PEM block of text, in order; text around and between
// blocks is skipped. Reading ends at the first block that does not decode.
std::vector<PemBlock> DecodePEM(std::string_view text);

// One block: the begin line, the Base64 of bytes in lines of 64 characters
// and the end line, each ended by a line feed.
std::string EncodePEM(std::string_view type, std::string_view bytes);

// The DER encoding of an object through its i2d function, or "" when
// encoding fails.
template <class T>
std::string ToDER(const T* obj, int (*i2d)(const T*, unsigned char**)) {
  unsigned char* raw = nullptr;
  const int len = i2d(obj, &raw);
  if (len <= 0) return {};
  SslPtr<unsigned char> owned(raw);
  return std::string(reinterpret_cast<const char*>(raw), static_cast<size_t>(len));
}

}  // namespace nuvra::util
