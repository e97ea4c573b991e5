#pragma once

#include <string>
#include <string_view>

namespace nuvra::http {

// RFC 3986 percent-encoding: every byte but the unreserved characters
// (letters, digits, "-", ".", "_", "~") and those in keep becomes "%XX"
// with upper-case hex digits.
std::string PercentEncode(std::string_view text, std::string_view keep = {});

}  // namespace nuvra::http
