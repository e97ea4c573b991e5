/*
 * Reads links, addresses, routes and policy rules as rtnetlink dumps and turns their messages into
 * the package's own structs. Each List function goes through dump, which clears the output and
 * repeats an interrupted run, and dumpOnce, which sends the request and feeds every checked buffer
 * to libmnl. From there onData calls the parser of one message and keeps its error in ParseState.
 * ParseRouteDump and ParseRuleDump use the same route and rule parsers on messages held in memory.
 * A malformed message ends the whole listing with an error, so a caller gets no partial list.
 */
#include "agent/pkg/utils/routing/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/format.h"

namespace nuvra::routing {
namespace {

// Dumps come in messages of up to 32 KiB on current kernels; a smaller
// buffer would cut them.
constexpr size_t kDumpBufferSize = 32768;

// Lets every early return of dumpOnce close its socket.
struct MnlSocketClose {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlSocketClose>;

// Parsing stops at the first fault; the fault is kept here for the caller.
struct ParseState {
  // Borrowed: the function must live until mnl_cb_run has returned.
  const std::function<Status(const nlmsghdr*)>* onMessage;
  std::optional<Error> err;
};

// The return code can only say that parsing failed, so the error itself travels through data.
// MNL_CB_ERROR makes mnl_cb_run stop at this message.
int onData(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<ParseState*>(data);
  if (auto s = (*st->onMessage)(nlh); !s) {
    st->err = s.error();
    return MNL_CB_ERROR;
  }
  return MNL_CB_OK;
}

// Whether every message of buf lies inside it. libmnl compares a message's
// length as a signed int, so a length field above 2 GiB passes its check
// and sends it reading far past the buffer.
bool wellFramed(const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, p, sizeof h);
    // A length below the header size could keep the walk from advancing, and one above len would
    // leave the buffer.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > len) return false;
    const size_t step = MNL_ALIGN(h.nlmsg_len);
    // The last message may come without its padding: 21 bytes left with a length of 21 give a step
    // of 24, and subtracting that would wrap the unsigned len.
    if (step >= len) break;
    p += step;
    len -= step;
  }
  return true;
}

// One dump: the request of type with its fixed header, every answer
// message handed to onMessage in order until the kernel's end of dump.
// interrupted tells that the kernel marked the dump as cut by a change.
Status dumpOnce(uint16_t type, const void* header, size_t headerLen,
                const std::function<Status(const nlmsghdr*)>& onMessage, bool& interrupted) {
  // Cleared first, so that a failure before the receive loop does not carry over the value of the
  // previous attempt and cause a needless retry.
  interrupted = false;
  MnlSocket nl(mnl_socket_open(NETLINK_ROUTE));
  if (!nl) return std::unexpected(Error::Errno(errno, "netlink socket"));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return std::unexpected(Error::Errno(errno, "netlink bind"));
  }
  // Holds the request first and is then overwritten by the answers, which is fine once the request
  // is sent.
  std::vector<char> buf(kDumpBufferSize);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // mnl_cb_run compares this number and the port id with those of each answer, so messages that
  // belong to another request are refused.
  const unsigned seq = static_cast<unsigned>(::time(nullptr));
  nlh->nlmsg_seq = seq;
  // The call reserves room for the fixed header and raises nlmsg_len, so it must come before the
  // send, which uses that length.
  std::memcpy(mnl_nlmsg_put_extra_header(nlh, headerLen), header, headerLen);
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) {
    return std::unexpected(Error::Errno(errno, "netlink send"));
  }
  const unsigned portid = mnl_socket_get_portid(nl.get());
  ParseState st{&onMessage, std::nullopt};
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal only broke off the wait; the dump itself goes on.
      if (errno == EINTR) continue;
      return std::unexpected(Error::Errno(errno, "netlink receive"));
    }
    if (!wellFramed(buf.data(), static_cast<size_t>(n))) {
      return std::unexpected(Error("netlink: malformed dump message"));
    }
    // errno is read after a failed run, so a value left by an earlier call must not be taken for
    // its cause.
    errno = 0;
    const int ret = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, onData, &st);
    if (ret == MNL_CB_ERROR) {
      // A parser's own error comes first and leaves interrupted false, so a malformed message is
      // reported at once and not retried.
      if (st.err) return std::unexpected(*st.err);
      // libmnl reports a dump that the kernel flagged as inconsistent with EINTR.
      interrupted = errno == EINTR;
      return std::unexpected(Error::Errno(errno, "netlink dump"));
    }
    // The end-of-dump message gives MNL_CB_STOP; any other good result means that more buffers
    // follow.
    if (ret == MNL_CB_STOP) return OkStatus();
  }
}

// A dump whose content changed while it ran is taken again from the start.
Status dump(uint16_t type, const void* header, size_t headerLen, const std::function<void()>& reset,
            const std::function<Status(const nlmsghdr*)>& onMessage) {
  Status s = OkStatus();
  bool interrupted = false;
  // Bounded, so a table that keeps changing cannot hold the caller forever: after five interrupted
  // attempts the last error is returned.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Entries collected before the interruption would otherwise appear twice in the result.
    reset();
    s = dumpOnce(type, header, headerLen, onMessage, interrupted);
    if (!interrupted) return s;
  }
  return s;
}

using Attrs = std::vector<const nlattr*>;

// The attributes of a message after its fixed header, by type (the last of
// a type wins); a malformed attribute fails.
Result<Attrs> parseAttrs(const nlmsghdr* nlh, size_t headerLen, uint16_t maxType,
                         std::string_view what) {
  struct Ctx {
    Attrs* out;
    uint16_t max;
  };
  // Indexed by attribute type, hence one slot more than maxType; null means absent. The pointers
  // lead into the message buffer and are good only while that message is being handled.
  Attrs out(maxType + 1, nullptr);
  Ctx ctx{&out, maxType};
  auto cb = [](const nlattr* a, void* data) -> int {
    auto* c = static_cast<Ctx*>(data);
    // Types above max, as a newer kernel may send, are skipped without failing the message.
    if (mnl_attr_type_valid(a, c->max) < 0) return MNL_CB_OK;
    (*c->out)[mnl_attr_get_type(a)] = a;
    return MNL_CB_OK;
  };
  // The length check has to precede the attribute walk, which starts behind the fixed header.
  if (nlh->nlmsg_len < mnl_nlmsg_size(headerLen) || mnl_attr_parse(nlh, headerLen, cb, &ctx) < 0) {
    return std::unexpected(Errorf("netlink: malformed %s message", what));
  }
  return out;
}

// Accepts a longer payload and reads its first four bytes in host order; only a shorter one fails.
Result<uint32_t> u32(const nlattr* a, std::string_view what) {
  if (mnl_attr_get_payload_len(a) < sizeof(uint32_t)) {
    return std::unexpected(Errorf("netlink: short %s attribute", what));
  }
  uint32_t v;
  std::memcpy(&v, mnl_attr_get_payload(a), sizeof v);
  return v;
}

// An address attribute of the family's length.
Result<IP> addr(const nlattr* a, int family, std::string_view what) {
  const size_t want = family == AF_INET ? 4 : 16;
  // The length must match exactly, since the size of an IP is what later tells IPv4 from IPv6.
  if (mnl_attr_get_payload_len(a) != want) {
    return std::unexpected(Errorf("netlink: bad %s address length %d", what,
                                  static_cast<int>(mnl_attr_get_payload_len(a))));
  }
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  return IP(p, p + want);
}

std::string str(const nlattr* a) {
  const auto* p = static_cast<const char*>(mnl_attr_get_payload(a));
  // Ends at the terminator or at the end of the payload, so a name without a terminator is not
  // read past its attribute.
  return std::string(p, ::strnlen(p, mnl_attr_get_payload_len(a)));
}

// A gateway given as RTA_VIA: the address family (two bytes) and the
// address, possibly of the other family than the route's.
Result<IP> via(const nlattr* a) {
  const size_t len = mnl_attr_get_payload_len(a);
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  sa_family_t family = 0;
  if (len >= sizeof family) std::memcpy(&family, p, sizeof family);
  // Zero covers both an unknown family and a payload too short to hold one; otherwise the whole
  // length must be 2 + 4 or 2 + 16 bytes.
  const size_t want = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  if (want == 0 || len != sizeof family + want) {
    return std::unexpected(Error("netlink: malformed via attribute"));
  }
  return IP(p + sizeof family, p + sizeof family + want);
}

// The first usable next hop of a multipath route sets its interface and
// gateway; a route whose hops are all dead is dead.
Status firstHop(const nlattr* a, int family, RtInfo& r) {
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  size_t left = mnl_attr_get_payload_len(a);
  bool any = false;
  while (left >= sizeof(rtnexthop)) {
    rtnexthop nh;
    std::memcpy(&nh, p, sizeof nh);
    // Both bounds are needed: the attribute walk below trusts rtnh_len, and the step to the next
    // hop is derived from it.
    if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > left) {
      return std::unexpected(Error("netlink: malformed next hop"));
    }
    // Dead hops are passed over; the first other one is taken whatever its weight, and the hops
    // after it are not looked at.
    if (!(nh.rtnh_flags & RTNH_F_DEAD)) {
      r.OutputIface = static_cast<uint32_t>(nh.rtnh_ifindex);
      size_t off = RTNH_ALIGN(sizeof(rtnexthop));
      while (off + sizeof(nlattr) <= nh.rtnh_len) {
        const auto* at = reinterpret_cast<const nlattr*>(p + off);
        // The attribute must lie inside its own hop, not just inside the multipath payload, or it
        // could read the next hop's bytes.
        if (at->nla_len < sizeof(nlattr) || off + at->nla_len > nh.rtnh_len) {
          return std::unexpected(Error("netlink: malformed next hop attribute"));
        }
        if (mnl_attr_get_type(at) == RTA_GATEWAY) {
          auto gw = addr(at, family, "gateway");
          if (!gw) return std::unexpected(gw.error());
          r.Gateway = *gw;
        } else if (mnl_attr_get_type(at) == RTA_VIA) {
          auto gw = via(at);
          if (!gw) return std::unexpected(gw.error());
          r.Gateway = *gw;
        }
        // Attributes are padded to four bytes: one of length 6 is followed by the next at offset
        // 8.
        off += MNL_ALIGN(at->nla_len);
      }
      any = true;
      break;
    }
    const size_t step = RTNH_ALIGN(nh.rtnh_len);
    // The last hop may lack its padding; without this stop the subtraction below could wrap.
    if (step >= left) break;
    p += step;
    left -= step;
  }
  // An empty multipath payload ends here too, as it offers no hop to use.
  if (!any) r.Dead = true;
  return OkStatus();
}

Result<RtInfo> parseRoute(const nlmsghdr* nlh, const rtmsg& rt) {
  auto attrs = parseAttrs(nlh, sizeof(rtmsg), RTA_MAX, "route");
  if (!attrs) return std::unexpected(attrs.error());
  const int family = rt.rtm_family;
  RtInfo r;
  // The header has one byte for the table; RTA_TABLE, read further down, replaces it and can carry
  // ids above 255.
  r.Table = rt.rtm_table;
  r.Type = rt.rtm_type;
  r.Tos = rt.rtm_tos;
  r.Scope = rt.rtm_scope;
  r.Dead = (rt.rtm_flags & RTNH_F_DEAD) != 0;
  const Attrs& a = *attrs;
  // A default route comes without this attribute, and Dst then keeps its initial value.
  if (a[RTA_DST]) {
    auto ip = addr(a[RTA_DST], family, "destination");
    if (!ip) return std::unexpected(ip.error());
    r.Dst = IPNet{*ip, rt.rtm_dst_len};
  }
  if (a[RTA_SRC]) {
    auto ip = addr(a[RTA_SRC], family, "source");
    if (!ip) return std::unexpected(ip.error());
    r.Src = IPNet{*ip, rt.rtm_src_len};
  }
  if (a[RTA_GATEWAY]) {
    auto ip = addr(a[RTA_GATEWAY], family, "gateway");
    if (!ip) return std::unexpected(ip.error());
    r.Gateway = *ip;
  } else if (a[RTA_VIA]) {
    auto ip = via(a[RTA_VIA]);
    if (!ip) return std::unexpected(ip.error());
    r.Gateway = *ip;
  }
  if (a[RTA_PREFSRC]) {
    auto ip = addr(a[RTA_PREFSRC], family, "preferred source");
    if (!ip) return std::unexpected(ip.error());
    r.PrefSrc = *ip;
  }
  // Pairs each 32-bit attribute with the field it fills; an absent one leaves the field as it was.
  for (auto [type, field] :
       {std::pair{RTA_IIF, &r.InputIface}, std::pair{RTA_OIF, &r.OutputIface},
        std::pair{RTA_PRIORITY, &r.Priority}, std::pair{RTA_TABLE, &r.Table}}) {
    if (!a[type]) continue;
    auto v = u32(a[type], "route");
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  // Consulted only when the route names no output interface of its own. A usable hop then sets
  // OutputIface and, if it has a gateway, replaces the one read above.
  if (a[RTA_MULTIPATH] && !a[RTA_OIF]) {
    if (auto s = firstHop(a[RTA_MULTIPATH], family, r); !s) return std::unexpected(s.error());
  }
  return r;
}

Result<Rule> parseRule(const nlmsghdr* nlh, const fib_rule_hdr& h) {
  auto attrs = parseAttrs(nlh, sizeof(fib_rule_hdr), FRA_MAX, "rule");
  if (!attrs) return std::unexpected(attrs.error());
  const Attrs& a = *attrs;
  Rule r;
  r.Action = h.action;
  // As with routes, this one-byte table id is replaced below when FRA_TABLE is present.
  r.Table = h.table;
  r.Tos = h.tos;
  r.Invert = (h.flags & FIB_RULE_INVERT) != 0;
  if (a[FRA_SRC]) {
    auto ip = addr(a[FRA_SRC], h.family, "rule source");
    if (!ip) return std::unexpected(ip.error());
    r.Src = IPNet{*ip, h.src_len};
  }
  if (a[FRA_DST]) {
    auto ip = addr(a[FRA_DST], h.family, "rule destination");
    if (!ip) return std::unexpected(ip.error());
    r.Dst = IPNet{*ip, h.dst_len};
  }
  if (a[FRA_IIFNAME]) r.IifName = str(a[FRA_IIFNAME]);
  if (a[FRA_OIFNAME]) r.OifName = str(a[FRA_OIFNAME]);
  // Optional, because absent and zero differ: a mark of 0 that is present still gets a full
  // default mask.
  std::optional<uint32_t> mark, mask, suppress;
  for (auto [type, field] :
       {std::pair{FRA_PRIORITY, &r.Priority}, std::pair{FRA_TABLE, &r.Table}}) {
    if (!a[type]) continue;
    auto v = u32(a[type], "rule");
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  for (auto [type, field] : {std::pair{FRA_FWMARK, &mark}, std::pair{FRA_FWMASK, &mask},
                             std::pair{FRA_SUPPRESS_PREFIXLEN, &suppress}}) {
    if (!a[type]) continue;
    auto v = u32(a[type], "rule");
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  if (a[FRA_GOTO]) {
    auto v = u32(a[FRA_GOTO], "rule");
    if (!v) return std::unexpected(v.error());
    r.Goto = *v;
  }
  r.Mark = mark.value_or(0);
  // A mark without a mask is compared in all 32 bits; without a mark the mask is 0, so every
  // packet mark fits.
  r.MarkMask = mask.value_or(mark ? 0xffffffffu : 0);
  // The value travels unsigned: 0xffffffff becomes -1 here.
  if (suppress) r.SuppressPrefixLen = static_cast<int32_t>(*suppress);
  if (a[FRA_UID_RANGE]) {
    fib_rule_uid_range range{};
    if (mnl_attr_get_payload_len(a[FRA_UID_RANGE]) < sizeof range) {
      return std::unexpected(Error("netlink: short rule attribute"));
    }
    std::memcpy(&range, mnl_attr_get_payload(a[FRA_UID_RANGE]), sizeof range);
    r.UidRange = {range.start, range.end};
  }
  if (a[FRA_IP_PROTO]) r.IPProto = mnl_attr_get_u8(a[FRA_IP_PROTO]);
  // Marks rules that also select by port, tunnel, l3mdev or protocol, which addresses and marks
  // alone cannot decide. A protocol of 0 counts as not set.
  r.NeedsPacket =
      a[FRA_SPORT_RANGE] || a[FRA_DPORT_RANGE] || a[FRA_TUN_ID] || a[FRA_L3MDEV] || r.IPProto != 0;
  return r;
}

}  // namespace

Result<std::vector<Interface>> ListInterfaces() {
  std::vector<Interface> out;
  ifinfomsg req{};
  req.ifi_family = AF_UNSPEC;
  // The first callback empties the list before every attempt, the second adds one link per
  // message.
  auto s = dump(
      RTM_GETLINK, &req, sizeof req, [&] { out.clear(); },
      [&](const nlmsghdr* nlh) -> Status {
        if (nlh->nlmsg_type != RTM_NEWLINK) return OkStatus();
        // The fields are read only after parseAttrs has checked that the message holds the whole
        // header.
        const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
        auto attrs = parseAttrs(nlh, sizeof(ifinfomsg), IFLA_MAX, "link");
        if (!attrs) return std::unexpected(attrs.error());
        const Attrs& a = *attrs;
        Interface i;
        i.Index = ifi->ifi_index;
        i.Flags = ifi->ifi_flags;
        if (a[IFLA_IFNAME]) i.Name = str(a[IFLA_IFNAME]);
        if (a[IFLA_MTU]) {
          auto mtu = u32(a[IFLA_MTU], "link");
          if (!mtu) return std::unexpected(mtu.error());
          i.MTU = static_cast<int>(*mtu);
        }
        if (a[IFLA_ADDRESS]) {
          const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a[IFLA_ADDRESS]));
          // Copied at whatever length the link reports, so the address need not have six bytes.
          i.HardwareAddr.assign(p, p + mnl_attr_get_payload_len(a[IFLA_ADDRESS]));
        }
        out.push_back(std::move(i));
        return OkStatus();
      });
  if (!s) return std::unexpected(Error::Wrap(s.error(), "route ip+net"));
  return out;
}

// Index 0 lists the addresses of all interfaces. Any other index is filtered here, as the request
// asks for everything.
Result<std::vector<InterfaceAddr>> ListAddrs(int index) {
  std::vector<InterfaceAddr> out;
  ifaddrmsg req{};
  req.ifa_family = AF_UNSPEC;
  auto s = dump(
      RTM_GETADDR, &req, sizeof req, [&] { out.clear(); },
      [&](const nlmsghdr* nlh) -> Status {
        if (nlh->nlmsg_type != RTM_NEWADDR) return OkStatus();
        const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
        if (index != 0 && static_cast<int>(ifa->ifa_index) != index) return OkStatus();
        if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return OkStatus();
        auto attrs = parseAttrs(nlh, sizeof(ifaddrmsg), IFA_MAX, "address");
        if (!attrs) return std::unexpected(attrs.error());
        const Attrs& a = *attrs;
        // For a point-to-point IPv4 link IFA_ADDRESS is the peer; the
        // interface's own address is IFA_LOCAL.
        const nlattr* own = a[IFA_LOCAL] ? a[IFA_LOCAL] : a[IFA_ADDRESS];
        // A message with neither attribute names no address and is skipped, not failed.
        if (!own) return OkStatus();
        auto ip = addr(own, ifa->ifa_family, "interface");
        if (!ip) return std::unexpected(ip.error());
        InterfaceAddr x;
        x.Index = static_cast<int>(ifa->ifa_index);
        x.Net = IPNet{*ip, ifa->ifa_prefixlen};
        x.Scope = ifa->ifa_scope;
        x.Flags = ifa->ifa_flags;
        // The header has room for eight flag bits only; the attribute carries the full 32 and
        // therefore wins.
        if (a[IFA_FLAGS]) {
          auto f = u32(a[IFA_FLAGS], "address");
          if (!f) return std::unexpected(f.error());
          x.Flags = *f;
        }
        out.push_back(std::move(x));
        return OkStatus();
      });
  if (!s) return std::unexpected(Error::Wrap(s.error(), "route ip+net"));
  return out;
}

namespace {

// Adds one route with its address family, since RtInfo is filled without it. Other message types,
// families and cached clones are skipped as success, so the dump goes on.
Status routeMessage(const nlmsghdr* nlh, std::vector<std::pair<int, RtInfo>>& out) {
  if (nlh->nlmsg_type != RTM_NEWROUTE) return OkStatus();
  // The size is checked before the first look at the header's fields.
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(rtmsg)) {
    return std::unexpected(Error("netlink: malformed route message"));
  }
  const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return OkStatus();
  // Cached clones are not routes of a table.
  if (rt->rtm_flags & RTM_F_CLONED) return OkStatus();
  auto r = parseRoute(nlh, *rt);
  if (!r) return std::unexpected(r.error());
  out.emplace_back(rt->rtm_family, std::move(*r));
  return OkStatus();
}

Status ruleMessage(const nlmsghdr* nlh, int family, std::vector<Rule>& out) {
  if (nlh->nlmsg_type != RTM_NEWRULE) return OkStatus();
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(fib_rule_hdr)) {
    return std::unexpected(Error("netlink: malformed rule message"));
  }
  const auto* h = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(nlh));
  // The answer's family is compared again, so rules of another family do not get into the list
  // even if the messages contain them.
  if (h->family != family) return OkStatus();
  auto r = parseRule(nlh, *h);
  if (!r) return std::unexpected(r.error());
  out.push_back(std::move(*r));
  return OkStatus();
}

// Runs onMessage over a dump's answer held in memory, as dumpOnce does over
// what it receives.
Status parseMessages(std::string_view messages,
                     const std::function<Status(const nlmsghdr*)>& onMessage) {
  // Messages are read in place as headers: keep them aligned.
  std::vector<uint64_t> buf((messages.size() + 7) / 8);
  if (!messages.empty()) std::memcpy(buf.data(), messages.data(), messages.size());
  if (!wellFramed(buf.data(), messages.size())) {
    return std::unexpected(Error("netlink: malformed dump message"));
  }
  ParseState st{&onMessage, std::nullopt};
  errno = 0;
  // Zero for sequence and port id turns off libmnl's comparison, as stored messages answer no
  // request of this process. Running out of messages counts as success here, with or without an
  // end-of-dump message.
  if (mnl_cb_run(buf.data(), messages.size(), 0, 0, onData, &st) == MNL_CB_ERROR) {
    if (st.err) return std::unexpected(*st.err);
    return std::unexpected(Error::Errno(errno, "netlink dump"));
  }
  return OkStatus();
}

}  // namespace

// One request covers both families; the int of each pair tells whether the route is AF_INET or
// AF_INET6.
Result<std::vector<std::pair<int, RtInfo>>> ListRoutes() {
  std::vector<std::pair<int, RtInfo>> out;
  rtmsg req{};
  req.rtm_family = AF_UNSPEC;
  auto s = dump(
      RTM_GETROUTE, &req, sizeof req, [&] { out.clear(); },
      [&](const nlmsghdr* nlh) { return routeMessage(nlh, out); });
  if (!s) return std::unexpected(s.error());
  return out;
}

Result<std::vector<Rule>> ListRules(int family) {
  std::vector<Rule> out;
  fib_rule_hdr req{};
  req.family = static_cast<uint8_t>(family);
  auto s = dump(
      RTM_GETRULE, &req, sizeof req, [&] { out.clear(); },
      [&](const nlmsghdr* nlh) { return ruleMessage(nlh, family, out); });
  if (!s) return std::unexpected(s.error());
  return out;
}

// Takes the raw bytes of a route dump. There is nothing to ask again, so a message flagged as
// interrupted is returned as an error without a retry.
Result<std::vector<std::pair<int, RtInfo>>> ParseRouteDump(std::string_view messages) {
  std::vector<std::pair<int, RtInfo>> out;
  auto s = parseMessages(messages, [&](const nlmsghdr* nlh) { return routeMessage(nlh, out); });
  if (!s) return std::unexpected(s.error());
  return out;
}

// The family filters just as in ListRules, so a dump that holds both families has to be parsed
// once for each.
Result<std::vector<Rule>> ParseRuleDump(std::string_view messages, int family) {
  std::vector<Rule> out;
  auto s =
      parseMessages(messages, [&](const nlmsghdr* nlh) { return ruleMessage(nlh, family, out); });
  if (!s) return std::unexpected(s.error());
  return out;
}

}  // namespace nuvra::routing
