#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct evp_md_ctx_st;

// SHA-256 digests: the one home of hex encoding, of the streaming and the
// one-shot digest of bytes and files, and of the composite digests over
// lists and maps that the agent compares between nodes.
namespace nuvra::digest {

// Lower-case hex of the bytes.
std::string HexEncode(std::string_view bytes);
// The raw HMAC-SHA256 of data under key.
std::string HmacSha256(std::string_view key, std::string_view data);

// A digest taken piece by piece.
class Sha256 {
 public:
  using Raw = std::array<unsigned char, 32>;
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // The digest of everything passed so far; the object is spent after.
  Raw FinalRaw();
  std::string FinalHex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);

// The file's digest, read in pieces so that a file of any size costs one
// buffer. Errors are Go's ("open /p: ...", "read /p: ...").
[[nodiscard]] Result<Sha256::Raw> Sha256RawOfFile(const std::string& path);
[[nodiscard]] Result<std::string> Sha256HexOfFile(const std::string& path);

// The SHA-256 of empty input: what an unreadable file counts as wherever a
// digest is taken with failures ignored.
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Digests are compared between processes and versions of this system, so
// every byte layout below is fixed. Results are lower-case hex.

std::string Sha256Sum(std::string_view bytes);

// SHA-256 over the concatenated raw (32-byte) digests of the items, in
// order.
std::string DoubleSha256SumSlice(const std::vector<std::string>& items);
std::string DoubleSha256SumSliceStr(const std::vector<std::string>& texts);

// SHA-256 over, for each name in byte order: hex(name), hex digest of its
// content, one zero byte.
std::string DoubleSha256SumMapStr(const std::map<std::string, std::string>& files);

struct [[nodiscard]] FileDigest {
  std::string Sum;  // kEmptySha256 when Err is set
  std::optional<Error> Err;
};
// The digest of a file, read piecewise; on failure the error together with
// the digest of empty input.
FileDigest Sha256SumFile(const std::string& path);

struct FileSliceDigest {
  std::string Sum;                // over the raw file digests in path order
  std::vector<std::string> Sums;  // each file's hex digest, in path order
};
// With ignoreErrors an unreadable file counts as empty content; otherwise
// the first failure is returned.
[[nodiscard]] Result<FileSliceDigest> DoubleSha256SumFileSlice(
    bool ignoreErrors, const std::vector<std::string>& paths);

struct FileMapDigest {
  std::string Sum;                          // as DoubleSha256SumMapStr, over the files' digests
  std::map<std::string, std::string> Sums;  // name -> the file's hex digest
};
[[nodiscard]] Result<FileMapDigest> DoubleSha256SumFileMap(
    bool ignoreErrors, const std::map<std::string, std::string>& files);

}  // namespace nuvra::digest
