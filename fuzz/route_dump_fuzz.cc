// The routing-table and policy-rule dump parser: any run of netlink
// messages gives routes and rules or an error.
#include <sys/socket.h>

#include "agent/pkg/utils/routing/netlink.h"
#include "fuzz/fuzz_util.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view messages = fuzz::Text(data, size);
  if (auto routes = routing::ParseRouteDump(messages)) {
    for (const auto& [family, route] : *routes) (void)route.String();
  }
  for (int family : {AF_INET, AF_INET6}) {
    if (auto rules = routing::ParseRuleDump(messages, family)) {
      (void)rules->size();
    }
  }
  return 0;
}
