/*
 * Splits URL text into scheme, host and port, and tells whether text is an IP address.
 */
#include "platform/url/url.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include "common/pkg/util/template/template.h"

namespace nuvra::templatefuncs {

URLParts ParseURL(std::string_view text) {
  static const RE2 kScheme("^[a-zA-Z][a-zA-Z0-9+-.]*:");
  std::string raw(text);
  if (!RE2::PartialMatch(raw, kScheme)) raw = "https://" + raw;
  auto u = url::Parse(raw);
  if (!u) return {};
  return URLParts{u->scheme, u->Hostname(), u->Port()};
}

bool IsIP(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace nuvra::templatefuncs
