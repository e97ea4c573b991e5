/*
 * Converts addresses and networks between text and bytes and tests whether a network holds an
 * address. IPv4 can arrive as 4 bytes or as a 16-byte mapped address; parsing keeps the form of
 * the text, and Contains brings both sides to one form before comparing. ParseCIDR stores a masked
 * network, while an IPNet filled by hand may keep its host bits, which Contains ignores.
 */
#include "agent/pkg/utils/routing/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/format.h"
#include "common/pkg/util/netaddr.h"

namespace nuvra::routing {
namespace {

constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isV4Mapped(const IP& ip) {
  return ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kV4InV6Prefix);
}

// The 4-byte form of an IPv4 or IPv4-mapped address, else the address.
IP to4(const IP& ip) { return isV4Mapped(ip) ? IP(ip.begin() + 12, ip.end()) : ip; }

}  // namespace

std::string IPString(const IP& ip) {
  if (ip.empty()) return "<nil>";
  if (auto a = util::IPFromBytes(std::string_view(reinterpret_cast<const char*>(ip.data()),
                                                  ip.size()))) {
    return util::IPString(*a);
  }
  // Bytes that form no address are shown in hex: three bytes 1, 2, 3 give "?010203".
  std::string hex = "?";
  for (uint8_t b : ip) hex += Sprintf("%02x", b);
  return hex;
}

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return IP(buf, buf + 4);
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return IP(buf, buf + 16);
  return std::nullopt;
}

bool IPNet::Contains(const IP& ip) const {
  IP net = Addr;
  int bits = PrefixLen;
  if (isV4Mapped(net) && bits >= 96) {
    net = to4(net);
    bits -= 96;
  }
  const IP x = net.size() == 4 ? to4(ip) : ip;
  // Equal sizes and a bounded prefix keep the byte comparisons below inside both addresses.
  if (x.size() != net.size() || bits < 0 || bits > static_cast<int>(net.size()) * 8) return false;
  const int whole = bits / 8;
  if (!std::equal(net.begin(), net.begin() + whole, x.begin())) return false;
  if (const int rest = bits % 8; rest != 0) {
    // For /17 two bytes are compared whole and the third under mask 0x80, so 127 matches 0 and 128
    // does not.
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((net[whole] & mask) != (x[whole] & mask)) return false;
  }
  return true;
}

std::string IPNet::String() const { return IPString(Addr) + "/" + std::to_string(PrefixLen); }

Result<IPNet> ParseCIDR(std::string_view text) {
  auto fail = [&] { return std::unexpected(Error("invalid CIDR address: " + std::string(text))); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  auto ip = ParseIP(text.substr(0, slash));
  const std::string_view digits = text.substr(slash + 1);
  int len = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), len);
  if (!ip || digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      digits[0] == '+' || len < 0 || len > static_cast<int>(ip->size()) * 8) {
    return fail();
  }
  // The network, as the CIDR names it: host bits cleared.
  IP net = *ip;
  for (size_t i = 0; i < net.size(); ++i) {
    // Bits kept in this byte: /17 gives 8, 8, 1, 0.
    const int keep = std::clamp(len - static_cast<int>(i) * 8, 0, 8);
    net[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return IPNet{std::move(net), len};
}

}  // namespace nuvra::routing
