/*
 * Parses IPv4 texts, finds the machine's own outward address and turns lists of addresses or host
 * names into IPv4 addresses. ParseIPv4 is the common ground: the resolver tries it on each entry
 * first, asks the lookup function only when it fails, and uses it again to pick the IPv4 texts out
 * of the answer. The lookup is passed in, with LookupHost as the default. GetExternalIP stands
 * apart and reads the system's interface lists.
 */
#include "agent/pkg/utils/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>

#include "base/format.h"
#include "common/pkg/util/errors.h"

namespace nuvra::utils {

namespace {

std::optional<IPv4> ParseIP4Only(std::string_view text) {
  const std::string s(text);
  IPv4 ip{};
  if (::inet_pton(AF_INET, s.c_str(), ip.data()) == 1) return ip;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(ip.data(), &a6.s6_addr[12], 4);
    return ip;
  }
  return std::nullopt;
}

// strconv.Atoi: an optional sign and decimal digits.
std::optional<long> Atoi(std::string_view s) {
  bool neg = false;
  // from_chars accepts no leading plus, so the sign is taken off first.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, which rejects "8/9" and "8x"; a number too large for long
  // fails through ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

struct IfaddrsFree {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};
struct NameIndexFree {
  void operator()(struct if_nameindex* p) const { ::if_freenameindex(p); }
};

}  // namespace

std::string IPv4String(const IPv4& ip) {
  return Sprintf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
}

ParsedIPv4 ParseIPv4(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    auto ip = ParseIP4Only(text);
    if (!ip) return {};
    return {ip, 32};
  }
  auto ip = ParseIP4Only(text.substr(0, slash));
  auto prefix = Atoi(text.substr(slash + 1));
  if (!ip || !prefix || *prefix < 0 || *prefix > 32) return {};
  return {ip, static_cast<int>(*prefix)};
}

// Uses two system lists: if_nameindex sets the order of the interfaces, getifaddrs supplies their
// flags and addresses.
Result<std::string> GetExternalIP() {
  std::unique_ptr<struct if_nameindex, NameIndexFree> names(::if_nameindex());
  if (!names) return std::unexpected(Error::Errno(errno, "route ip+net", ""));
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return std::unexpected(Error::Errno(errno, "route ip+net", ""));
  std::unique_ptr<ifaddrs, IfaddrsFree> addrs(raw);

  // Interface flags come with every entry of the interface; IPv4 labels such
  // as "eth0:1" belong to the interface before the colon.
  auto base_name = [](const char* n) {
    std::string_view v(n);
    return std::string(v.substr(0, v.find(':')));
  };
  std::map<std::string, unsigned> flags;
  for (ifaddrs* a = addrs.get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_name != nullptr) flags[base_name(a->ifa_name)] |= a->ifa_flags;
  }
  // The array ends with an entry whose index is 0 and whose name is null.
  for (struct if_nameindex* n = names.get(); n->if_index != 0 || n->if_name != nullptr; ++n) {
    const std::string name = n->if_name;
    // An interface without any getifaddrs entry gets flags 0 and is passed over as not up.
    const unsigned f = flags.count(name) ? flags[name] : 0;
    if ((f & IFF_UP) == 0 || (f & IFF_LOOPBACK) != 0) continue;
    for (ifaddrs* a = addrs.get(); a != nullptr; a = a->ifa_next) {
      // Entries may carry no address at all, so the pointer is checked before the family is read.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      if (base_name(a->ifa_name) != name) continue;
      IPv4 ip{};
      // The address is held in network byte order, so a plain copy puts the first decimal part in
      // ip[0].
      std::memcpy(ip.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      if (ip[0] == 127) continue;
      return IPv4String(ip);
    }
  }
  return std::unexpected(Error("not found an ipv4 address"));
}

Result<std::vector<std::string>> LookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const std::string why =
        rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : ::gai_strerror(rc);
    return std::unexpected(Errorf("lookup %s: %s", name, why));
  }
  // Taken over only after success, because a failed call leaves no list to free.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (::inet_ntop(a->ai_family, src, buf, sizeof buf) == nullptr) continue;
    std::string text = buf;
    bool dup = false;
    // Drops repeated texts and keeps the resolver's order, which decides the address picked later.
    for (const auto& o : out) dup = dup || o == text;
    if (!dup) out.push_back(std::move(text));
  }
  return out;
}

ResolvedIPv4 ValidateResolveToIPv4SliceWithLookupFunction(const std::vector<std::string>& entries,
                                                          const LookupFunc& lookup) {
  ResolvedIPv4 out;
  for (const auto& entry : entries) {
    if (auto p = ParseIPv4(entry); p.ip) {
      out.results.push_back(p.ip);
      out.all.push_back(*p.ip);
      continue;
    }
    std::optional<IPv4> first;
    auto addrs = lookup(entry);
    if (!addrs) {
      out.err = util::AppendErrors(out.err, addrs.error());
    } else {
      for (const auto& text : *addrs) {
        auto p = ParseIPv4(text);
        // IPv6 answers are passed over without an error.
        if (!p.ip) continue;
        out.all.push_back(*p.ip);
        if (!first) first = p.ip;
      }
    }
    // Pushed even when nothing was found, so that results[i] still belongs to entries[i].
    out.results.push_back(first);
  }
  return out;
}

ResolvedIPv4 ValidateResolveToIPv4Slice(const std::vector<std::string>& entries) {
  return ValidateResolveToIPv4SliceWithLookupFunction(entries, LookupHost);
}

}  // namespace nuvra::utils
