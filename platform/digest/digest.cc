/*
 * Computes SHA-256 digests and HMACs through OpenSSL and writes digests as lower-case hex. Sha256
 * holds one OpenSSL context that takes bytes through Update and gives them up in one final call.
 * The file functions all read through Sha256RawOfFile, so they share its errors. The composite
 * digests feed inner digests into an outer Sha256: lists feed the raw 32 bytes, maps feed hex text
 * with names, so the two layouts never stand for each other.
 */
#include "platform/digest/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace nuvra::digest {

namespace {

using Raw = Sha256::Raw;

// The high half of each byte comes first, so 0xAF gives "af" and 0x05 gives "05". The result is
// exactly 2 * n characters.
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xF];
  }
  return out;
}

Raw RawOf(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.FinalRaw();
}

// hex must hold at least 64 lower-case digits, as neither length nor characters are checked. For
// "e3" the halves are 14 and 3, giving 14 * 16 + 3 = 227.
Raw RawFromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Raw out{};
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

Raw EmptyRaw() { return RawFromHex(kEmptySha256); }

// The name goes in as hex, which cannot contain a zero byte, and the digest has a fixed length, so
// the closing zero byte marks the end of an entry without doubt. Name "a" with a SHA-256 digest
// feeds 2 + 64 + 1 = 67 bytes.
void AppendMapEntry(Sha256& outer, std::string_view name, std::string_view hexDigest) {
  outer.Update(HexEncode(name));
  outer.Update(hexDigest);
  // The length is given because a string_view made from this literal would stop at the zero byte
  // and be empty.
  outer.Update("\0", 1);
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // The MAC is binary and may contain zero bytes, so the string is built with its length.
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// Defined here so that the header needs only the forward declaration of the context type.
void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }

Raw Sha256::FinalRaw() {
  Raw out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
  return out;
}

std::string Sha256::FinalHex() {
  const Raw raw = FinalRaw();
  return Hex(raw.data(), raw.size());
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

Result<Raw> Sha256RawOfFile(const std::string& path) {
  // Answered before any system call, in the form of a missing file whose path is empty.
  if (path.empty()) {
    return std::unexpected(Error("open : no such file or directory", ErrorKind::kNotExist));
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error::Errno(errno, "open", path));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 h;
  // 256 KiB pieces: large enough that system calls cost little beside the
  // hashing itself.
  constexpr size_t kPiece = 256 * 1024;
  auto buf = std::make_unique<char[]>(kPiece);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.get(), kPiece);
    // A signal may interrupt the read before any data arrives; the same read is then tried again.
    if (n < 0 && errno == EINTR) continue;
    // A directory opens without error for reading and fails only here, so its error says "read"
    // and not "open".
    if (n < 0) return std::unexpected(Error::Errno(errno, "read", path));
    if (n == 0) break;
    // A read may return less than a full piece, so only the n bytes received are hashed.
    h.Update(buf.get(), static_cast<size_t>(n));
  }
  return h.FinalRaw();
}

Result<std::string> Sha256HexOfFile(const std::string& path) {
  Result<Raw> raw = Sha256RawOfFile(path);
  if (!raw) return std::unexpected(raw.error());
  return Hex(raw->data(), raw->size());
}

std::string Sha256Sum(std::string_view bytes) { return Sha256Hex(bytes); }

// Each item adds 32 bytes whatever its length, so {"ab"} and {"a", "b"} give different digests. No
// items give the digest of empty input.
std::string DoubleSha256SumSlice(const std::vector<std::string>& items) {
  Sha256 outer;
  for (const auto& item : items) {
    Raw raw = RawOf(item);
    outer.Update(raw.data(), raw.size());
  }
  return outer.FinalHex();
}

std::string DoubleSha256SumSliceStr(const std::vector<std::string>& texts) {
  return DoubleSha256SumSlice(texts);
}

std::string DoubleSha256SumMapStr(const std::map<std::string, std::string>& files) {
  Sha256 outer;
  for (const auto& [name, content] : files) AppendMapEntry(outer, name, Sha256Sum(content));
  return outer.FinalHex();
}

FileDigest Sha256SumFile(const std::string& path) {
  Result<Raw> raw = Sha256RawOfFile(path);
  // An empty file has this same Sum, so only Err tells a failure from empty content.
  if (!raw) return {std::string(kEmptySha256), raw.error()};
  return {Hex(raw->data(), raw->size()), std::nullopt};
}

Result<FileSliceDigest> DoubleSha256SumFileSlice(bool ignoreErrors,
                                                 const std::vector<std::string>& paths) {
  FileSliceDigest out;
  Sha256 outer;
  for (const auto& path : paths) {
    Result<Raw> raw = Sha256RawOfFile(path);
    if (!raw) {
      if (!ignoreErrors) return std::unexpected(raw.error());
      raw = EmptyRaw();
    }
    outer.Update(raw->data(), raw->size());
    out.Sums.push_back(Hex(raw->data(), raw->size()));
  }
  out.Sum = outer.FinalHex();
  return out;
}

Result<FileMapDigest> DoubleSha256SumFileMap(bool ignoreErrors,
                                             const std::map<std::string, std::string>& files) {
  FileMapDigest out;
  Sha256 outer;
  for (const auto& [name, path] : files) {
    Result<Raw> raw = Sha256RawOfFile(path);
    if (!raw) {
      if (!ignoreErrors) return std::unexpected(raw.error());
      raw = EmptyRaw();
    }
    std::string hex = Hex(raw->data(), raw->size());
    // The digest must enter the outer hash before the next line moves the string away.
    AppendMapEntry(outer, name, hex);
    out.Sums.emplace(name, std::move(hex));
  }
  out.Sum = outer.FinalHex();
  return out;
}

}  // namespace nuvra::digest
