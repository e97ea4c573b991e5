/*
 * Wraps OpenSSL's error queue, time conversion and PEM reading and writing in standard C++ types.
 * The queue belongs to the thread and outlives a call, so the failure paths that use it empty it,
 * lest a later OpenSSLErrorText report a stale error.
 */
#include "common/pkg/util/openssl.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>

namespace nuvra::util {

std::string OpenSSLErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ASN1TimeToTimePoint(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // ASN.1 times convert to UTC fields, so timegm is used; mktime would shift them by the local
  // time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::vector<PemBlock> DecodePEM(std::string_view text) {
  std::vector<PemBlock> out;
  if (text.empty()) return out;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // PEM_read_bio allocates all three buffers anew for each block, and these owners free them at
    // the end of every round.
    SslPtr<unsigned char> owned_name(reinterpret_cast<unsigned char*>(name));
    SslPtr<unsigned char> owned_header(reinterpret_cast<unsigned char*>(header));
    SslPtr<unsigned char> owned_data(data);
    out.push_back(
        {name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
  }
  // Running out of blocks also leaves an error in the queue, although it is the normal way to
  // finish.
  ERR_clear_error();
  return out;
}

std::string EncodePEM(std::string_view type, std::string_view bytes) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  const std::string name(type);
  if (!bio || PEM_write_bio(bio.get(), name.c_str(), "",
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<long>(bytes.size())) <= 0) {
    ERR_clear_error();
    return {};
  }
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &p);
  // The bytes belong to the BIO, so they are copied before it is freed.
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace nuvra::util
