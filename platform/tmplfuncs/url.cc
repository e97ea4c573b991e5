// urlParse and urlJoin: a URL as a map of its parts and back.
#include "platform/url/url.h"

#include <arpa/inet.h>

#include "platform/tmplfuncs/internal.h"

namespace nuvra::tmplfuncs::internal {
namespace {

using texttemplate::Args;

// All nine keys are set, with "" for an absent part. Path and fragment go in decoded and the query
// raw, without the spelling kept in raw_path and raw_fragment, so Join escapes afresh: "/a%2Fb"
// comes back as "/a/b".
Value Parts(const url::URL& u) {
  Value::Map m;
  m["scheme"] = u.scheme;
  m["host"] = u.host;
  m["hostname"] = u.Hostname();
  m["port"] = u.Port();
  m["path"] = u.path;
  m["query"] = u.raw_query;
  m["opaque"] = u.opaque;
  m["fragment"] = u.fragment;
  m["userinfo"] = u.user ? u.user->String() : std::string();
  return Value(std::move(m));
}

// The text of a part, "" when absent; a part of another kind is an error.
Result<std::string> Part(const Value::Map& m, const std::string& key) {
  const auto it = m.find(key);
  if (it == m.end()) return std::string();
  if (!it->second.IsString()) {
    return std::unexpected(Error("unable to parse " + key + " key, must be of type string, but " +
                                 KindOf(it->second) + " found"));
  }
  return it->second.AsString();
}

bool IsIPv6(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Keys it does not know are ignored. Parts are read one after another, and the first of a wrong
// kind ends the call.
Result<std::string> Join(const Value::Map& m) {
  url::URL u;
  TRY(host, Part(m, "host"));
  // Without a host, the host name and port make one.
  if (host.empty()) {
    // These two are read just when host is empty, so a map made by Parts from a URL with a host
    // skips them.
    TRY(hostname, Part(m, "hostname"));
    TRY(port, Part(m, "port"));
    if (port.empty()) {
      host = hostname;
    } else if (IsIPv6(hostname)) {
      // Brackets keep the colons of the address apart from the one before the port: "::1" and "80"
      // give "[::1]:80".
      host = "[" + hostname + "]:" + port;
    } else {
      host = hostname + ":" + port;
    }
  }
  u.host = host;
  TRY(scheme, Part(m, "scheme"));
  u.scheme = scheme;
  TRY(path, Part(m, "path"));
  u.path = path;
  TRY(query, Part(m, "query"));
  u.raw_query = query;
  TRY(opaque, Part(m, "opaque"));
  u.opaque = opaque;
  TRY(fragment, Part(m, "fragment"));
  u.fragment = fragment;
  TRY(userinfo, Part(m, "userinfo"));
  if (!userinfo.empty()) {
    // The text is expected in escaped form, so url::Parse can split and decode it inside a dummy
    // URL: "bob:p%40w" yields the name "bob" and the password "p@w", which String() escapes again.
    auto parsed = url::Parse("proto://" + userinfo + "@host");
    if (!parsed) {
      return std::unexpected(Error("unable to parse userinfo in dict: " + parsed.error().text()));
    }
    u.user = parsed->user;
  }
  return u.String();
}

}  // namespace

void AddURL(texttemplate::FuncMap& f) {
  f["urlParse"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(s, StringArg(a[0]));
        auto u = url::Parse(s);
        if (!u) return std::unexpected(Error("unable to parse url: " + u.error().text()));
        return Parts(*u);
      },
      1);
  f["urlJoin"] = Fixed(
      [](Args a) -> Result<Value> {
        // The kind is checked before AsMap is called; null gets a message of its own, without a
        // type name.
        if (!a[0].IsMap()) {
          return std::unexpected(
              Error(a[0].IsNull() ? "invalid value; expected map[string]interface {}"
                                  : "wrong type for value; expected map[string]interface {}; got " +
                                        a[0].TypeName()));
        }
        TRY(s, Join(a[0].AsMap()));
        return s;
      },
      1);
}

}  // namespace nuvra::tmplfuncs::internal
