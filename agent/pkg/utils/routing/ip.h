#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Addresses and networks as the routing table and the interfaces give them.
namespace nuvra::routing {

// An address in its 4-byte (IPv4) or 16-byte (IPv6) form; other lengths
// are no address and make lookups fail.
using IP = std::vector<uint8_t>;

// Dotted quad for 4 bytes; for 16 bytes the IPv6 text, or the dotted quad
// of an IPv4-mapped address; "<nil>" for an empty address.
std::string IPString(const IP& ip);
// The address of a dotted quad (4 bytes) or an IPv6 text (16 bytes).
std::optional<IP> ParseIP(std::string_view text);

// An address with the length of its network prefix.
struct IPNet {
  IP Addr;
  int PrefixLen = 0;

  // Whether ip lies in the network; an IPv4 address never lies in an IPv6
  // network (nor the other way), except in the IPv4-mapped range.
  bool Contains(const IP& ip) const;
  // "10.0.0.5/24": the address as held (host bits kept) and the length.
  std::string String() const;
  friend bool operator==(const IPNet&, const IPNet&) = default;
};

// A CIDR text such as 10.0.0.0/8 or fd00::/64; the failure reads
// "invalid CIDR address: <text>".
[[nodiscard]] Result<IPNet> ParseCIDR(std::string_view text);

}  // namespace nuvra::routing
