/*
 * Checks how configuration values become C++ records, both through a loaded registry and through
 * Decode called directly on a Value. The RecordFields specializations pair key names with member
 * pointers, which is how the decoder learns what each record holds. Loaded parses a YAML text into
 * a fresh registry, and a test then decodes one key or the whole of it. The registry's own calls
 * convert weakly by default, so text can fill a number and a number can fill text, while plain
 * Decode rejects such mismatches. Several tests also fix what an error text may reveal.
 */
#include "ormel/decode.h"

#include <gtest/gtest.h>

#include "ormel/ormel.h"

namespace nuvra {
// Readable failure messages for values.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.TypeName() << " " << v.String(); }
}  // namespace nuvra

namespace nuvra::ormel {
namespace {

struct Endpoint {
  int Ordinal = 0;
  std::string StaticAddress;
  int Port = 0;
  // Stays nullopt when the key is absent, so a missing priority differs from one given as text.
  std::optional<std::string> Priority;
};

// Brings together the kinds of target a decoder has to fill: a map and a list of records, scalars,
// a duration, a list of texts and an untyped Value.
struct Store {
  std::map<std::string, Endpoint> Endpoints;
  std::string BindAddress;
  int Port = 0;
  bool Enabled = false;
  double Ratio = 0;
  // Sixteen unsigned bits, so range checks show: 70000 is above 65535 and -1 is below 0, and both
  // must fail instead of wrapping.
  uint16_t Small = 0;
  Duration Timeout;
  std::vector<std::string> Names;
  std::vector<Endpoint> List;
  Value Raw;
};

struct Auth {
  std::string Registry;
  std::string Username;
  std::string Password;
};

}  // namespace

// The specializations stand outside the unnamed namespace because a template can be specialized
// only in a namespace enclosing its declaration. The records themselves can stay local.
template <>
struct RecordFields<Endpoint> {
  static auto Fields() {
    return std::tuple{Field{"ordinal", &Endpoint::Ordinal},
                      Field{"static_address", &Endpoint::StaticAddress},
                      Field{"port", &Endpoint::Port}, Field{"priority", &Endpoint::Priority}};
  }
};

template <>
struct RecordFields<Store> {
  static auto Fields() {
    return std::tuple{
        Field{"endpoints", &Store::Endpoints}, Field{"bind_address", &Store::BindAddress},
        Field{"port", &Store::Port},           Field{"enabled", &Store::Enabled},
        Field{"ratio", &Store::Ratio},         Field{"small", &Store::Small},
        Field{"timeout", &Store::Timeout},     Field{"names", &Store::Names},
        Field{"list", &Store::List},           Field{"raw", &Store::Raw}};
  }
};

template <>
struct RecordFields<Auth> {
  static auto Fields() {
    return std::tuple{Field{"registry", &Auth::Registry}, Field{"username", &Auth::Username},
                      Field{"password", &Auth::Password}};
  }
};

namespace {

// With "^" as the delimiter, a dot in a key is plain text. The check is EXPECT because ASSERT
// needs a function returning void, so after a parse failure the registry is still returned and the
// test goes on.
std::unique_ptr<Ormel> Loaded(std::string_view yaml) {
  auto o = NewWithOptions({Ormel::KeyDelimiter("^"), Ormel::KeyPreserveCase()});
  o->SetConfigType("yaml");
  EXPECT_TRUE(o->ReadConfig(yaml).has_value());
  return o;
}

// Most scalars come in the wrong type on purpose: quoted numbers and a quoted boolean, "a,b" split
// at its comma into two names, and 2.0 taken as the int 2. The key unknown matches no field of
// Store and is passed over without an error.
TEST(Unmarshal, NestedRecordLenient) {
  auto o = Loaded(R"(
store:
  endpoints:
    m1: {ordinal: "2", static_address: 10.0.0.1, port: 8443}
    m2: {Static_Address: host, priority: high}
  bind_address: 0.0.0.0
  port: "11251"
  enabled: "true"
  ratio: "0.5"
  small: 7
  timeout: 30s
  names: a,b
  list:
  - {ordinal: 1}
  - port: 2.0
  raw: {any: [1, x]}
  unknown: ignored
)");
  Store s;
  ASSERT_TRUE(o->UnmarshalKey("store", s).has_value());
  EXPECT_EQ(s.Endpoints.size(), 2u);
  EXPECT_EQ(s.Endpoints["m1"].Ordinal, 2);
  EXPECT_EQ(s.Endpoints["m1"].StaticAddress, "10.0.0.1");
  EXPECT_EQ(s.Endpoints["m1"].Port, 8443);
  EXPECT_FALSE(s.Endpoints["m1"].Priority.has_value());
  EXPECT_EQ(s.Endpoints["m2"].StaticAddress, "host");  // key matched ignoring case
  EXPECT_EQ(s.Endpoints["m2"].Priority, "high");
  EXPECT_EQ(s.BindAddress, "0.0.0.0");
  EXPECT_EQ(s.Port, 11251);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Ratio, 0.5);
  EXPECT_EQ(s.Small, 7);
  EXPECT_EQ(s.Timeout.ns, 30 * Duration::kSecond);
  EXPECT_EQ(s.Names, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(s.List.size(), 2u);
  EXPECT_EQ(s.List[0].Ordinal, 1);
  EXPECT_EQ(s.List[1].Port, 2);
  // A Value target takes the subtree unconverted: 1 stays a number and x stays text.
  EXPECT_EQ(s.Raw, Value(Value::Map{{"any", Value::List{1, "x"}}}));
}

TEST(Unmarshal, WeakConversionsAndHooks) {
  struct Case {
    const char* yaml;
    bool ok;
  };
  // Each document fills one field of Store under the key "s".
  const std::vector<Case> cases = {
      {"s: {timeout: '30'}", false},  // a duration text needs its unit
      {"s: {timeout: 1500}", true},   // a number is nanoseconds
      {"s: {port: 0x10}", true},
      {"s: {port: '0x10'}", true},
      {"s: {port: abc}", false},
      {"s: {port: ''}", true},
      {"s: {port: true}", true},
      {"s: {port: [1]}", false},
      {"s: {small: 70000}", false},
      {"s: {small: -1}", false},
      {"s: {enabled: 1}", true},
      {"s: {enabled: maybe}", false},
      {"s: {names: single}", true},
      {"s: {names: ''}", true},
      {"s: {names: {}}", true},
      {"s: {names: {a: 1}}", false},
      {"s: {bind_address: 12}", true},
      {"s: {bind_address: true}", true},
      {"s: {bind_address: [x]}", false},
      {"s: {endpoints: x}", false},
      {"s: 5", false},
  };
  // A new Store for each case keeps one result from showing up in the next. On a mismatch the
  // message carries the YAML and, if decoding failed, the decoder's error.
  for (const auto& c : cases) {
    Store s;
    auto r = Loaded(c.yaml)->UnmarshalKey("s", s);
    EXPECT_EQ(r.has_value(), c.ok) << c.yaml << (r ? "" : "\n" + r.error().text());
  }
  // The table tells only success from failure, so the stored results are checked here: true
  // becomes the text "1", an empty text becomes a list with no items rather than one empty name,
  // and 0x10 becomes 16.
  Store s;
  ASSERT_TRUE(Loaded("s: {bind_address: true, names: '', port: 0x10}")->UnmarshalKey("s", s));
  EXPECT_EQ(s.BindAddress, "1");
  EXPECT_TRUE(s.Names.empty());
  EXPECT_EQ(s.Port, 16);
}

// A key that is absent and a key holding null (~) both report success and write nothing. Values
// placed in the record beforehand therefore work as defaults.
TEST(Unmarshal, AbsentKeyLeavesRecordAlone) {
  Store s;
  s.Port = 99;
  s.BindAddress = "keep";
  auto o = Loaded("other: 1\nnulled: ~\n");
  ASSERT_TRUE(o->UnmarshalKey("missing", s).has_value());
  ASSERT_TRUE(o->UnmarshalKey("nulled", s).has_value());
  EXPECT_EQ(s.Port, 99);
  EXPECT_EQ(s.BindAddress, "keep");
}

// Decode goes on after a bad item and collects the errors, each named by its path, such as
// [0].password for the first item. The text gives the type it found but not the value, which here
// is a password.
TEST(Unmarshal, StrictErrorsNameKeysNeverValues) {
  auto o = Loaded(R"(
auth:
- registry: r1
  username: u
  password: 123456789
- registry: r2
  password: [secretlist]
)");
  std::vector<Auth> auths;
  auto r = Decode(o->Get("auth"), auths);
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error().text();
  EXPECT_EQ(text,
            "2 error(s) decoding:\n\n"
            "* '[0].password' expected type 'string', got unconvertible type 'int'\n"
            "* '[1].password' expected type 'string', got unconvertible type '[]interface {}'");
  EXPECT_EQ(text.find("123456789"), std::string::npos);
  EXPECT_EQ(text.find("secretlist"), std::string::npos);

  std::vector<Auth> good;
  ASSERT_TRUE(Decode(Loaded("auth: [{registry: r, password: 'p'}]")->Get("auth"), good));
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good[0].Password, "p");

  // Without weak typing a single record is not a list.
  std::vector<Auth> single;
  EXPECT_FALSE(Decode(Loaded("auth: {registry: r}")->Get("auth"), single).has_value());

  // A duration error does not repeat the text either.
  Store s;
  auto d = Loaded("s: {timeout: hunter2}")->UnmarshalKey("s", s);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text().find("hunter2"), std::string::npos) << d.error().text();
}

// Auth has no field for extra. Unmarshal ignores that key, while UnmarshalExact reports it by name
// as an error.
TEST(Unmarshal, WholeConfigurationAndExact) {
  auto o = Loaded("registry: r\nusername: u\nextra: 1\n");
  Auth a;
  ASSERT_TRUE(o->Unmarshal(a).has_value());
  EXPECT_EQ(a.Registry, "r");
  Auth b;
  auto r = o->UnmarshalExact(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("'' has invalid keys: extra"), std::string::npos)
      << r.error().text();
  // An option cannot switch weak typing back on for the strict form of
  // ErrorUnused, but it can adjust the lenient configuration.
  Store s;
  // With weak typing off, the quoted '1' is text and no longer fits the int field port. With the
  // setting left alone, the conversion table above accepts '0x10' for the same field.
  auto strict = Loaded("s: {port: '1'}")->UnmarshalKey("s", s, {[](DecoderConfig& c) {
                                                         c.WeaklyTypedInput = false;
                                                       }});
  EXPECT_FALSE(strict.has_value());
}

}  // namespace
}  // namespace nuvra::ormel
