#include "common/pkg/util/netaddr.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace nuvra::util {

namespace {

constexpr unsigned char kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IP16> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  IP16 out{};
  in_addr v4;
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(out.data(), kV4InV6Prefix, 12);
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool IsIPv4(const IP16& ip) { return std::memcmp(ip.data(), kV4InV6Prefix, 12) == 0; }

std::string IPString(const IP16& ip) {
  char buf[64];
  if (IsIPv4(ip)) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[12], ip[13], ip[14], ip[15]);
    return buf;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{ip[2 * i]} << 8) | ip[2 * i + 1];
  // The longest run of zero groups; a single zero group is written out.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:0:0:1:0:0:1:1 has runs of two at
    // groups 1 and 4, and best stays 1.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Moves to the run's last group; the loop's own increment then steps past it.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, so another colon would be one too many.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::optional<IP16> IPFromBytes(std::string_view bytes) {
  IP16 out{};
  if (bytes.size() == 4) {
    std::memcpy(out.data(), kV4InV6Prefix, 12);
    std::memcpy(out.data() + 12, bytes.data(), 4);
    return out;
  }
  if (bytes.size() == 16) {
    std::memcpy(out.data(), bytes.data(), 16);
    return out;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  // A colon was found, so the text holds at least one character.
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    // The closing bracket must stand directly before the last colon. In "[::1]" the last colon
    // lies inside the brackets, so the text is rejected as having no port.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // For a bracketed host, j and k step over its own pair of brackets; otherwise both are 0 and the
  // whole text is searched for strays.
  if (hostport.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hostport.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(hostport.substr(colon + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace nuvra::util
