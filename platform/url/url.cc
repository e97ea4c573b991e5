/*
 * Splits URL text into its parts and writes the parts back as text, with one table of plain and
 * escaped bytes behind both directions. Parse cuts off the fragment, then ParseNoFragment takes
 * away the scheme, the query and the authority in that order, and what remains is the path.
 * ShouldEscape decides by Mode which bytes may stand as they are; Escape writes by it, and
 * Unescape checks host text against it. The raw spelling of a path or fragment is kept only where
 * escaping the decoded text would not reproduce it, and is written again only while it still
 * decodes to the current field. The first failure ends a parse and is returned with the text that
 * was being read.
 */
#include "platform/url/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/format.h"

namespace nuvra::url {
namespace {

// The same byte can be plain in one part and a delimiter in another: "@" may stand in a path but
// not in a user name.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked c with IsHex; any other character gives a meaningless number.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ASCII only and independent of the locale, so the bytes of a UTF-8 sequence do not count as
// letters.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether c must be written as %XX in that part of a URL (RFC 3986, with
// the exceptions Go's net/url makes).
bool ShouldEscape(char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // The host field also holds the port and an IPv6 address, so ":", "[" and "]" must stand. What
  // is not listed here goes on to the general rules below.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          // Only "?" would end a path early; "/" is taken as a separator and stays.
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          // Each of these would move a boundary: "@" ends the userinfo, "/" and "?" end the
          // authority, ":" divides name from password.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          // Everything is escaped, so a value cannot be read as syntax: "a&b=c" becomes
          // "a%26b%3Dc".
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!ShouldEscape(c, mode)) {
      out += c;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      // Where char is signed, a byte from 0x80 up would be negative and index outside kHex. As
      // unsigned, 0xC3 gives 12 and 3, written "%C3".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Works in two passes: the first checks every escape and, for hosts and zones, the plain
// characters; the second decodes without further checks.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must exist: in "a%4" the "%" is at 1 and 1 + 2 reaches the size 3, so it
      // fails. The substr in the message is cut at the end of the text.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return std::unexpected(Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      const std::string_view esc = s.substr(i, 3);
      // A host may escape only non-ASCII bytes, and "%25" (a zone's "%").
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") {
        return std::unexpected(Errorf("invalid URL escape %q", esc));
      }
      // A zone may escape "%", a blank, or what a host could hold unescaped; "%20" passes and
      // "%2F" fails.
      if (mode == Mode::kZone) {
        const char v = static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return std::unexpected(Errorf("invalid URL escape %q", esc));
        }
      }
      i += 3;
      continue;
    }
    // Bytes from 0x80 up pass unescaped; an ASCII character that a host would have to escape, such
    // as a blank, is an error.
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(c, mode)) {
      return std::unexpected(Errorf("invalid character %q in host name", s.substr(i, 1)));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // Skips the two digits; the loop's own step covers the third character.
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether s is already escaped well enough to be written as it is.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char c : s) {
    switch (c) {
      // These are accepted in either mode, even where Escape would write them as %XX, so that a
      // raw spelling can survive. "%" is taken without a look at its digits, which the callers
      // check with Unescape next.
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// ":" followed by digits only, or nothing.
bool ValidOptionalPort(std::string_view port) {
  // A lone ":" is valid too, and the number has no upper limit: ":99999" passes, ":80a" does not.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The result keeps brackets and port; only escapes are decoded. The port is checked on the text as
// written, before decoding.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with("[")) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(Error("missing ']' in host"));
    // For "[::1]:80" the bracket closes at 4 and ":80" is left. Colons inside the brackets are
    // never taken for a port.
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return std::unexpected(Errorf("invalid port %q after host", colon_port));
    }
    // An IPv6 zone ("%25eth0") may escape what a host name may not.
    if (const size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      // Three pieces with different rules: "[fe80::1%25eth0]:80" is decoded as "[fe80::1",
      // "%25eth0" and "]:80", giving "[fe80::1%eth0]:80".
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return std::unexpected(h1.error());
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return std::unexpected(h2.error());
      auto h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3) return std::unexpected(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return std::unexpected(Errorf("invalid port %q after host", colon_port));
    }
  }
  return Unescape(host, Mode::kHost);
}

// Checks characters only. "@" may appear because the authority is split at its last one, and a "%"
// is checked later by Unescape.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status ParseAuthority(std::string_view authority, URL& u) {
  // The last "@" divides, so "a@b@h" has the userinfo "a@b" and the host "h".
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  u.host = std::move(*host);
  // Without "@" user stays unset, which differs from "@h", where it is set with an empty name.
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return std::unexpected(Error("net/url: invalid userinfo"));
  Userinfo ui;
  // The split is at the first colon and comes before decoding: "a:b:c" has the password "b:c", and
  // a "%3A" in the name stays part of the name.
  const size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return std::unexpected(name.error());
  ui.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password) return std::unexpected(password.error());
    ui.password = std::move(*password);
    // Tells "bob:" from "bob"; both have an empty password, but only the first is written back
    // with a colon.
    ui.password_set = true;
  }
  u.user = std::move(ui);
  return {};
}

Status SetPath(URL& u, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return std::unexpected(path.error());
  u.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b" and not to the input, so the input is
  // kept. "/a%20b" comes out the same and needs no raw copy.
  u.raw_path = Escape(u.path, Mode::kPath) == p ? std::string() : std::string(p);
  return {};
}

Status SetFragment(URL& u, std::string_view f) {
  auto frag = Unescape(f, Mode::kFragment);
  if (!frag) return std::unexpected(frag.error());
  u.fragment = std::move(*frag);
  // The same rule as for the path: "%21" decodes to "!", which a fragment leaves plain, so the raw
  // text is kept.
  u.raw_fragment = Escape(u.fragment, Mode::kFragment) == f ? std::string() : std::string(f);
  return {};
}

// viaRequest: the text is a request target, an absolute URL or an absolute
// path, never relative.
Result<URL> ParseNoFragment(std::string_view raw, bool viaRequest = false) {
  if (viaRequest && raw.empty()) return std::unexpected(Error("empty url"));
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return std::unexpected(Error("net/url: invalid control character in URL"));
    }
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest = raw;
  // A scheme is letters, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A leading digit or sign means there is no scheme; "1a:b" then fails below for the colon in
      // its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(Error("missing protocol scheme"));
      u.scheme = std::string(raw.substr(0, i));
      for (char& s : u.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    // The query is stored as written, neither decoded nor checked.
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque.
      u.opaque = std::string(rest);
      return u;
    }
    if (viaRequest) return std::unexpected(Error("invalid URI for request"));
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return std::unexpected(Error("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    // The path is empty unless a slash follows the authority; that slash belongs to the path.
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, u); !st) return std::unexpected(st.error());
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omit_host = true;
  }
  if (auto st = SetPath(u, rest); !st) return std::unexpected(st.error());
  return u;
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = Escape(username, Mode::kUserPassword);
  if (password_set) s += ":" + Escape(password, Mode::kUserPassword);
  return s;
}

std::string URL::EscapedPath() const {
  // A caller may have changed path since parsing; raw_path is then out of date and is passed over.
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  // Escape would turn the lone "*" into "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  // An opaque part replaces user, host and path, which are not written even when set.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += user->String();
          out += '@';
        }
        // The "%" of a decoded IPv6 zone becomes "%25" again here.
        if (!host.empty()) out += Escape(host, Mode::kHost);
      }
    }
    const std::string p = EscapedPath();
    // Without the slash, host "h" and path "a" would run together as "ha".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // A first segment with a colon would read as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  // raw_query is written unescaped, so whoever sets it must supply escaped text.
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

namespace {
std::pair<std::string, std::string> SplitHostPort(const std::string& hostPort) {
  std::string host = hostPort, port;
  const size_t colon = host.rfind(':');
  // In "[::1]" the last colon is followed by "1]", which is no port, so only the brackets go.
  // "[::1]:80" gives "::1" and "80"; the port has to be cut first for the closing bracket to be
  // last.
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(host).substr(colon))) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}
}  // namespace

std::string URL::Hostname() const { return SplitHostPort(host).first; }
std::string URL::Port() const { return SplitHostPort(host).second; }

Result<URL> Parse(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view base = raw.substr(0, hash);
  auto u = ParseNoFragment(base);
  if (!u) return std::unexpected(Error::Wrap(u.error(), Sprintf("parse %q", base)));
  // A "#" with nothing after it leaves the fragment empty, and String() does not write it back.
  if (hash != std::string_view::npos && hash + 1 < raw.size()) {
    if (auto st = SetFragment(*u, raw.substr(hash + 1)); !st) {
      return std::unexpected(Error::Wrap(st.error(), Sprintf("parse %q", raw)));
    }
  }
  return u;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

Result<URL> ParseRequestURI(std::string_view raw) {
  auto u = ParseNoFragment(raw, true);
  if (!u) return std::unexpected(Error::Wrap(u.error(), Sprintf("parse %q", raw)));
  return u;
}

// Looks at the text alone and resolves no names.
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace nuvra::url
