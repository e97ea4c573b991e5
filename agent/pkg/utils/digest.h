#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nuvra::utils {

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

}  // namespace nuvra::utils
