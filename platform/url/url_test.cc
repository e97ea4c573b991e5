#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace nuvra::url {
namespace {

struct Case {
  const char* in;
  const char* scheme;
  const char* userinfo;
  const char* host;
  const char* path;
  const char* query;
  const char* fragment;
  const char* opaque;
  const char* out;  // String() of the parsed URL
};

TEST(Parse, TakesURLsApartAsGoDoes) {
  const Case cases[] = {
      {"http://www.example.com", "http", "", "www.example.com", "", "", "", "", nullptr},
      {"HTTP://www.example.com/", "http", "", "www.example.com", "/", "", "", "",
       "http://www.example.com/"},
      {"http://www.example.com/file%20one%26two", "http", "", "www.example.com", "/file one&two",
       "", "", "", nullptr},
      {"http://www.example.com/#file%20one%26two", "http", "", "www.example.com", "/", "",
       "file one&two", "", nullptr},
      {"mailto:webmaster@example.org", "mailto", "", "", "", "", "", "webmaster@example.org",
       nullptr},
      {"/foo?query=http://bad", "", "", "", "/foo", "query=http://bad", "", "", nullptr},
      {"//foo", "", "", "foo", "", "", "", "", nullptr},
      {"///threeslashes", "", "", "", "///threeslashes", "", "", "", nullptr},
      {"http://j@ne:pass%20word@example.com:80/p?q#f", "http", "j%40ne:pass%20word",
       "example.com:80", "/p", "q", "f", "", "http://j%40ne:pass%20word@example.com:80/p?q#f"},
      {"http://[fe80::1%25en0]:8080/", "http", "", "[fe80::1%en0]:8080", "/", "", "", "", nullptr},
      {"http://host?", "http", "", "host", "", "", "", "", nullptr},
      {"something", "", "", "", "something", "", "", "", nullptr},
      {"http://a/b#", "http", "", "a", "/b", "", "", "", "http://a/b"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->user ? u->user->String() : "", c.userinfo) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
    EXPECT_EQ(u->String(), c.out ? c.out : c.in) << c.in;
  }
}

TEST(Parse, HostnameAndPort) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http://example.com:8080/x", "example.com", "8080"},
      {"http://[2001:db8::1]:443", "2001:db8::1", "443"},
      {"http://[::1]", "::1", ""},
      {"https://example.com", "example.com", ""},
      {"http://example.com:", "example.com", ""},
  };
  for (const auto& [in, host, port] : cases) {
    auto u = Parse(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(u->Hostname(), host) << in;
    EXPECT_EQ(u->Port(), port) << in;
  }
}

TEST(Parse, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://x:namedport",
       "parse \"http://x:namedport\": invalid port \":namedport\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"%", "parse \"%\": invalid URL escape \"%\""},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://%41:8080/", "parse \"http://%41:8080/\": invalid URL escape \"%41\""},
      {"1http://x", "parse \"1http://x\": first path segment in URL cannot contain colon"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://x/\x7f", "parse \"http://x/\\x7f\": net/url: invalid control character in URL"},
      {"http://x#%zz", "parse \"http://x#%zz\": invalid URL escape \"%zz\""},
      {"http://a{b@x", "parse \"http://a{b@x\": net/url: invalid userinfo"},
  };
  for (const auto& [in, want] : cases) {
    auto u = Parse(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().text(), want);
  }
}

TEST(ParseRequestURI, AbsoluteURLsAndPathsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      // in, the path it yields or the error
      {"https://vcd.example.com/api", "/api"},
      {"/api/sessions", "/api/sessions"},
      {"//host/x", "//host/x"},
      {"http://a/b#c", "/b#c"},
      {"", "parse \"\": empty url"},
      {"vcd.example.com/api", "parse \"vcd.example.com/api\": invalid URI for request"},
      {"api", "parse \"api\": invalid URI for request"},
      {"http://[::1/api", "parse \"http://[::1/api\": missing ']' in host"},
      {" https://x", "parse \" https://x\": invalid URI for request"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseRequestURI(in);
    EXPECT_EQ(u ? u->path : u.error().text(), want) << in;
  }
}

TEST(URL, StringEscapesEachPart) {
  URL u;
  u.scheme = "http";
  u.host = "host:80";
  u.path = "/a b?c";
  u.raw_query = "x=1";
  u.fragment = "f g!";
  u.user = Userinfo{"us:er", "p@ss", true};
  EXPECT_EQ(u.String(), "http://us%3Aer:p%40ss@host:80/a%20b%3Fc?x=1#f%20g!");
  URL rel;
  rel.path = "a:b/c";
  EXPECT_EQ(rel.String(), "./a:b/c");
}

TEST(IsLoopbackHost, Hosts) {
  for (const char* h : {"localhost", "127.0.0.1", "127.9.9.9", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"128.0.0.1", "10.0.0.1", "localhost.example", "::2", "", "[::1]"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace nuvra::url
