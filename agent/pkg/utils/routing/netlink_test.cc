/*
 * Feeds hand-built netlink bytes to ParseRouteDump, so no kernel answer is needed. RouteMessage
 * frames one valid route, WithLength overwrites its length field, and the test checks the decoded
 * route, an empty dump and several damaged messages. An empty dump must succeed with no routes,
 * while each damaged one must fail with its exact error text.
 */
#include "agent/pkg/utils/routing/netlink.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>

namespace nuvra::routing {
namespace {

// One RTM_NEWROUTE message: 10.1.0.0/16 out of interface 3, as the kernel
// frames it.
std::string RouteMessage() {
  // A 16-byte header, the 12-byte rtmsg and two 8-byte attributes make 44 bytes, all 4-byte
  // aligned without padding.
  std::string m(16 + sizeof(rtmsg) + 8 + 8, '\0');
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(m.size());
  h.nlmsg_type = RTM_NEWROUTE;
  std::memcpy(m.data(), &h, sizeof h);
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_dst_len = 16;
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_type = RTN_UNICAST;
  std::memcpy(m.data() + 16, &rt, sizeof rt);
  const size_t attrs = 16 + sizeof rt;
  // An attribute's length counts its own 4-byte header, hence 8 for a 4-byte value.
  const uint16_t dst[2] = {8, RTA_DST};
  const unsigned char addr[4] = {10, 1, 0, 0};
  std::memcpy(m.data() + attrs, dst, 4);
  std::memcpy(m.data() + attrs + 4, addr, 4);
  const uint16_t oif[2] = {8, RTA_OIF};
  const uint32_t index = 3;
  std::memcpy(m.data() + attrs + 8, oif, 4);
  std::memcpy(m.data() + attrs + 12, &index, 4);
  return m;
}

// The length is the header's first field; the buffer keeps its size, so the two can disagree.
std::string WithLength(std::string m, uint32_t length) {
  std::memcpy(m.data(), &length, 4);
  return m;
}

TEST(ParseRouteDump, FramingAndShortMessages) {
  auto one = ParseRouteDump(RouteMessage());
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].first, AF_INET);
  EXPECT_EQ((*one)[0].second.Dst->String(), "10.1.0.0/16");
  EXPECT_EQ((*one)[0].second.OutputIface, 3u);

  auto none = ParseRouteDump("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    const char* name;
    std::string messages;
    const char* err;
  };
  // The last case is framed correctly but leaves only 4 bytes for the rtmsg, so the route decoder
  // refuses it, not the framing check.
  const Case refused[] = {
      // A length field above 2 GiB reads as negative in libmnl's check.
      {"huge length", WithLength(RouteMessage(), 0xa5000014u), "netlink: malformed dump message"},
      {"length past the end", WithLength(RouteMessage(), 200), "netlink: malformed dump message"},
      {"length below a header", WithLength(RouteMessage(), 8), "netlink: malformed dump message"},
      {"no room for the route header", WithLength(RouteMessage().substr(0, 20), 20),
       "netlink: malformed route message"},
  };
  for (const Case& c : refused) {
    auto r = ParseRouteDump(c.messages);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::routing
