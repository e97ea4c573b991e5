// Functions that look outside the template: the process environment and the
// host-name resolver.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/random.h"
#include "platform/tmplfuncs/internal.h"

namespace nuvra::tmplfuncs::internal {
namespace {

using texttemplate::Args;

std::string Getenv(const std::string& name) {
  // No variable's name holds a NUL; getenv would look up its prefix.
  if (name.find('\0') != std::string::npos) return std::string();
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

bool ShellSpecial(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool NameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name at the start of s (after a "$") and how many bytes it
// takes; an empty name with a width is bad syntax, to be dropped.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && ShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};
  }
  if (ShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && NameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

// $var and ${var} replaced by the variables' values, as a shell would.
std::string ExpandEnv(std::string_view s) {
  std::string out;
  size_t i = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    const auto [name, width] = ShellName(s.substr(j + 1));
    if (name.empty() && width > 0) {
      // bad syntax: dropped
    } else if (name.empty()) {
      out += '$';
    } else {
      out += Getenv(std::string(name));
    }
    j += width;
    i = j + 1;
    if (out.size() > kMaxBuilt) return out;
  }
  return out + std::string(s.substr(std::min(i, s.size())));
}

struct AddrinfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// One of the host's addresses, picked at random as a resolver would.
Result<std::string> HostByName(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(Error("lookup " + name + ": no such host"));
  }
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  std::unique_ptr<addrinfo, AddrinfoFree> list(raw);
  if (rc != 0) return std::unexpected(Error("lookup " + name + ": " + gai_strerror(rc)));
  std::vector<std::string> addrs;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) addrs.emplace_back(text);
  }
  if (addrs.empty()) return std::unexpected(Error("lookup " + name + ": no such host"));
  return addrs[static_cast<size_t>(rnd::Intn(static_cast<int64_t>(addrs.size())))];
}

}  // namespace

void AddSystem(texttemplate::FuncMap& f) {
  f["env"] = Strings(1, [](auto& s) { return Getenv(s[0]); });
  f["expandenv"] = Strings(1, [](auto& s) { return ExpandEnv(s[0]); });
  f["getHostByName"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(name, StringArg(a[0]));
        TRY(addr, HostByName(name));
        return addr;
      },
      1);
}

}  // namespace nuvra::tmplfuncs::internal
