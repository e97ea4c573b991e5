#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nuvra::util {

// All non-directory entries below dir, relative to it and joined with "/",
// depth first in byte order of names. Symbolic links are listed, never
// followed. A missing dir, or one that is not a directory, lists nothing.
[[nodiscard]] Result<std::vector<std::string>> ListDir(const std::string& dir);

// Whether path exists (following links); failures other than "does not
// exist" are returned.
[[nodiscard]] Result<bool> FileExists(const std::string& path);

// Whether ip lies within [from, to], comparing the 16-byte forms (IPv4 as
// its IPv4-mapped IPv6 form); false when any text is not an address.
bool IntervalContainsIP(std::string_view from, std::string_view to, std::string_view ip);

// Lower-case hex SHA-256 of the bytes.
std::string ChecksumSha256(std::string_view bytes);

}  // namespace nuvra::util
