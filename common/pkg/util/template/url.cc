#include <arpa/inet.h>
#include <re2/re2.h>

#include <optional>

#include "common/pkg/util/template/template.h"

namespace nuvra::templatefuncs {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ":" followed by digits only, or nothing.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Characters a host may hold unescaped.
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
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
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// Percent escapes must be complete; in a host only escaped non-ASCII bytes
// and "%25" are allowed.
std::optional<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      if (host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) return std::nullopt;
    out += c;
  }
  return out;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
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

struct Parsed {
  std::string scheme;
  std::string host;  // with port, brackets kept
};

std::optional<Parsed> Parse(std::string_view raw) {
  // The fragment is not looked at beyond its escapes.
  if (const size_t h = raw.find('#'); h != std::string_view::npos) {
    if (!Unescape(raw.substr(h + 1), false)) return std::nullopt;
    raw = raw.substr(0, h);
  }
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  Parsed p;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      p.scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  for (char& c : p.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("/")) {
    if (!p.scheme.empty()) return p;  // an opaque URL: no host
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return std::nullopt;  // first path segment cannot contain a colon
    }
  }
  if ((!p.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!ValidUserinfo(authority.substr(0, at))) return std::nullopt;
      host = authority.substr(at + 1);
    }
    if (host.starts_with("[")) {
      const size_t close = host.rfind(']');
      if (close == std::string_view::npos) return std::nullopt;
      if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
    }
    auto h = Unescape(host, true);
    if (!h) return std::nullopt;
    p.host = *h;
  }
  if (!Unescape(rest, false)) return std::nullopt;
  return p;
}

}  // namespace

URLParts ParseURL(std::string_view text) {
  static const RE2 kScheme("^[a-zA-Z][a-zA-Z0-9+-.]*:");
  std::string raw(text);
  if (!RE2::PartialMatch(raw, kScheme)) raw = "https://" + raw;
  auto p = Parse(raw);
  if (!p) return {};
  URLParts out;
  out.scheme = p->scheme;
  std::string host = p->host;
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(host).substr(colon))) {
    out.port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.host = host;
  return out;
}

bool IsIP(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace nuvra::templatefuncs
