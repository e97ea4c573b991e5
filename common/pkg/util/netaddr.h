#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// IP address and host:port texts with the rules of Go's net package, so that
// addresses read from the configuration, written into certificates and
// compared later all agree on one form.
namespace nuvra::util {

// An address in its 16-byte form: IPv4 as its IPv4-mapped IPv6 address.
using IP16 = std::array<unsigned char, 16>;

// Dotted-decimal IPv4 (no leading zeros) or any IPv6 text form; no zone, no
// brackets. nullopt for anything else.
std::optional<IP16> ParseIP(std::string_view text);

// Whether the address is an IPv4 address (an IPv4-mapped one included).
bool IsIPv4(const IP16& ip);

// The canonical text: dotted decimal for IPv4 (also when it was written in
// its IPv4-mapped IPv6 form), otherwise the RFC 5952 form (lower case,
// leading zeros dropped, the longest run of two or more zero groups, the
// first of equals, written "::").
std::string IPString(const IP16& ip);

// The address of a 4- or 16-byte binary form (as certificates carry them);
// nullopt for any other length.
std::optional<IP16> IPFromBytes(std::string_view bytes);

// Splits "host:port" or "[host]:port" (the port may be any text, also
// empty); nullopt when the text has no port or is malformed ("::1",
// "[::1]", "a:b:c").
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// "host:port", with the host in brackets when it holds a colon (an IPv6
// address), so that SplitHostPort and URL parsers read it back.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace nuvra::util
