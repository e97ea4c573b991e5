#pragma once

#include <string>
#include <string_view>

namespace nuvra::http {

// RFC 3986 percent-encoding: every byte but the unreserved characters
// (letters, digits, "-", ".", "_", "~") and those in keep becomes "%XX"
// with upper-case hex digits.
std::string PercentEncode(std::string_view text, std::string_view keep = {});

// The scheme and authority of an absolute URL, "https://host:port", with
// the scheme and host in lower case; empty when the URL has no "scheme://"
// or no host. Clients compare origins before they send a credential to an
// address that an answer named.
std::string Origin(std::string_view url);

}  // namespace nuvra::http
