#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nuvra::utils {

using IPv4 = std::array<uint8_t, 4>;

// Dotted-decimal text of an address.
std::string IPv4String(const IPv4& ip);

struct ParsedIPv4 {
  std::optional<IPv4> ip;  // absent when the text is not an IPv4 entry
  int prefix = 0;
};

// An IPv4 address (dotted decimal or IPv4-mapped IPv6) with prefix 32, or an
// IPv4 address, "/" and a prefix length from 0 to 32 (host bits kept).
ParsedIPv4 ParseIPv4(std::string_view text);

// The first IPv4 address of an active, non-loopback interface, in the order
// the system lists interfaces.
[[nodiscard]] Result<std::string> GetExternalIP();

// A host-name lookup: the address texts of a name.
using LookupFunc = std::function<Result<std::vector<std::string>>(const std::string& name)>;

struct ResolvedIPv4 {
  std::vector<std::optional<IPv4>> results;  // one per entry, absent when none
  std::vector<IPv4> all;                     // every IPv4 address found, in entry order
  std::optional<Error> err;                  // lookup failures joined
};

ResolvedIPv4 ValidateResolveToIPv4SliceWithLookupFunction(const std::vector<std::string>& entries,
                                                          const LookupFunc& lookup);
ResolvedIPv4 ValidateResolveToIPv4Slice(const std::vector<std::string>& entries);

// The system resolver's host lookup (IPv4 and IPv6 address texts).
[[nodiscard]] Result<std::vector<std::string>> LookupHost(const std::string& name);

}  // namespace nuvra::utils
