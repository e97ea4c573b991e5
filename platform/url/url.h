#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// URLs read and written with the rules of Go's net/url, so that a URL a
// template takes apart and puts together again reads the same to every Go
// program that meets it: the same parts, the same escaping, the same errors.
namespace nuvra::url {

struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // "user" or "user:password", escaped for the authority.
  std::string String() const;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the rest of a URL whose scheme is not followed by "/"
  std::optional<Userinfo> user;
  std::string host;      // host or host:port, unescaped
  std::string path;      // unescaped
  std::string raw_path;  // the path as written, when its escaping differs from the default
  bool omit_host = false;
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // without the "?"
  std::string fragment;      // unescaped, without the "#"
  std::string raw_fragment;  // as written, when its escaping differs from the default

  // The URL in its text form.
  std::string String() const;
  // The host without the port; an IPv6 address without its brackets.
  std::string Hostname() const;
  // The port, or "" when the host names none.
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
};

// Reads a URL, absolute or relative. The error reads as Go's does:
// parse "<text>": <reason>.
[[nodiscard]] Result<URL> Parse(std::string_view raw);

// A name or value of a query: letters, digits, "-", "_", "." and "~" stay,
// a blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);
// The reverse: "+" reads as a blank, "%XX" as its byte; a broken escape is
// an error ("invalid URL escape ...").
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);

// Reads a URL that a request names: an absolute URL or an absolute path,
// with no fragment ("#" is part of the path or query). Anything else fails
// as Go's ParseRequestURI does: parse "<text>": invalid URI for request.
[[nodiscard]] Result<URL> ParseRequestURI(std::string_view raw);

// True for "localhost", 127.0.0.0/8 and ::1, given as a URL's host name
// (without port or brackets): a peer that never leaves this host.
bool IsLoopbackHost(std::string_view host);

}  // namespace nuvra::url
