/*
 * Fixes how environment variables feed registry lookups: where they rank among the layers, how a
 * key becomes a variable name, and what bound, empty and shadowing variables do. WithEnv installs
 * a FakeEnv in a new registry, so tests choose their variables without touching the process.
 * AutomaticEnv, SetEnvPrefix, SetEnvKeyReplacer and BindEnv then decide which variable a Get
 * consults. The last test uses the real process environment instead.
 */
#include "ormel/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ormel/ormel.h"

namespace nuvra {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Value.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.TypeName() << " " << v.String(); }
}  // namespace nuvra

namespace nuvra::ormel {
namespace {

using ::testing::UnorderedElementsAre;

// Answers from a fixed map. A name stored with empty text gives an empty string and not nullopt, a
// difference the EmptyVariables test depends on.
class FakeEnv : public Environment {
 public:
  explicit FakeEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> Lookup(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> vars_;
};

// A flag whose value and changed mark are fixed at construction. LookupOrder passes true, since it
// is a changed flag that ranks above the environment.
class Flag : public FlagValue {
 public:
  Flag(std::string value, bool changed) : value_(std::move(value)), changed_(changed) {}
  bool HasChanged() const override { return changed_; }
  std::string Name() const override { return "f"; }
  std::string ValueString() const override { return value_; }
  std::string ValueType() const override { return "string"; }

 private:
  std::string value_;
  bool changed_;
};

std::unique_ptr<Ormel> WithEnv(std::map<std::string, std::string> vars) {
  auto o = New();
  o->SetEnvironment(std::make_shared<FakeEnv>(std::move(vars)));
  return o;
}

// Each row drops the top layer of the row before it, so the next one down has to answer: override,
// changed flag, automatic variable, bound variable, configuration, default.
TEST(Env, LookupOrder) {
  struct Case {
    std::string name;
    bool set, flag, autoEnv, bound, config, kv, def;
    std::string want;
  };
  // Each case fills the layers marked true; the value names its layer.
  const std::vector<Case> cases = {
      {"override wins", true, true, true, true, true, false, true, "set"},
      {"changed flag beats the environment", false, true, true, true, true, false, true, "flag"},
      {"automatic beats bound", false, false, true, true, true, false, true, "auto"},
      {"bound beats the configuration", false, false, false, true, true, false, true, "bound"},
      {"configuration beats defaults", false, false, false, false, true, false, true, "config"},
      {"defaults last", false, false, false, false, false, false, true, "default"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    // The automatic name is the prefix, an underscore and the key, all in upper case with the dot
    // kept: app and server.port give APP_SERVER.PORT.
    if (c.autoEnv) vars["APP_SERVER.PORT"] = "auto";
    if (c.bound) vars["PORT_VAR"] = "bound";
    auto o = WithEnv(vars);
    o->SetEnvPrefix("app");
    if (c.autoEnv) o->AutomaticEnv();
    // Bound in every case, even where PORT_VAR is not set. A binding without a value must let the
    // lookup fall through to the configuration and the defaults.
    ASSERT_TRUE(o->BindEnv("server.port", "PORT_VAR").has_value());
    if (c.set) o->Set("server.port", "set");
    if (c.flag) {
      ASSERT_TRUE(o->BindFlagValue("server.port", std::make_shared<Flag>("flag", true)));
    }
    if (c.config) {
      o->SetConfigType("yaml");
      ASSERT_TRUE(o->ReadConfig("server: {port: config}\n").has_value());
    }
    if (c.def) o->SetDefault("server.port", "default");
    EXPECT_EQ(o->GetString("server.port"), c.want) << c.name;
    EXPECT_TRUE(o->IsSet("server.port")) << c.name;
  }
}

TEST(Env, AutomaticNames) {
  auto o = WithEnv({{"SERVER.PORT", "1"}, {"SERVER_HOST", "h"}, {"APP_X", "p"}, {"Y", "no"}});
  EXPECT_TRUE(o->Get("server.port").IsNull());  // off until AutomaticEnv
  o->AutomaticEnv();
  EXPECT_EQ(o->Get("Server.Port"), Value("1"));  // variables are always text
  EXPECT_TRUE(o->Get("server.host").IsNull());
  // Before this, server.host asks for SERVER.HOST, which is not set. With the dot rewritten it
  // asks for SERVER_HOST.
  o->SetEnvKeyReplacer(NewStringReplacer({{".", "_"}}));
  EXPECT_EQ(o->Get("server.host"), Value("h"));
  o->SetEnvPrefix("");  // ignored
  EXPECT_EQ(o->Get("server.host"), Value("h"));
  // Now x asks for APP_X, and y asks for APP_Y, so the plain variable Y no longer answers.
  o->SetEnvPrefix("app");
  EXPECT_EQ(o->Get("x"), Value("p"));
  EXPECT_TRUE(o->Get("y").IsNull());

  // The configuration instance upper-cases its whole key, delimiter and all.
  auto kept = NewWithOptions({Ormel::KeyDelimiter("^"), Ormel::KeyPreserveCase()});
  kept->SetEnvironment(std::make_shared<FakeEnv>(
      std::map<std::string, std::string>{{"NUVRA^LOG", "v"}, {"MEMORY.AVAILABLE", "m"}}));
  kept->AutomaticEnv();
  EXPECT_EQ(kept->Get("nuvra^Log"), Value("v"));
  EXPECT_EQ(kept->Get("memory.available"), Value("m"));
}

// By default a variable set to empty text counts as not set, so the default shows through. After
// AllowEmptyEnv(true) the same variable is an answer and hides the default.
TEST(Env, EmptyVariables) {
  auto o = WithEnv({{"EMPTY", ""}, {"BOUND", ""}});
  o->AutomaticEnv();
  o->SetDefault("empty", "default");
  ASSERT_TRUE(o->BindEnv("b", "BOUND").has_value());
  EXPECT_EQ(o->Get("empty"), Value("default"));
  EXPECT_FALSE(o->IsSet("b"));
  o->AllowEmptyEnv(true);
  EXPECT_EQ(o->Get("empty"), Value(""));
  EXPECT_TRUE(o->IsSet("b"));
  EXPECT_EQ(o->Get("b"), Value(""));
}

TEST(Env, Binding) {
  auto o = WithEnv({{"APP_DB.HOST", "from prefix"}, {"DB_HOST", "explicit"}, {"OTHER", "o"}});
  auto none = o->BindEnv();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "missing key to bind to");

  o->SetEnvPrefix("app");
  ASSERT_TRUE(o->BindEnv("DB.Host").has_value());  // the automatic name, prefix included
  EXPECT_EQ(o->Get("db.host"), Value("from prefix"));
  ASSERT_TRUE(o->BindEnv("db.host", "DB_HOST").has_value());  // replaces, no prefix
  EXPECT_EQ(o->Get("db.host"), Value("explicit"));
  ASSERT_TRUE(o->BindEnv("unset", "NOT_THERE").has_value());
  EXPECT_TRUE(o->Get("unset").IsNull());
  EXPECT_FALSE(o->IsSet("unset"));

  // Bound names are rewritten too.
  ASSERT_TRUE(o->BindEnv("other", "OTH-ER").has_value());
  EXPECT_TRUE(o->Get("other").IsNull());
  // The replacer works at lookup and not at binding, so setting it afterwards still turns OTH-ER
  // into OTHER.
  o->SetEnvKeyReplacer(NewStringReplacer({{"-", ""}}));
  EXPECT_EQ(o->Get("other"), Value("o"));

  // Bound keys are listed even when nothing else holds them.
  EXPECT_THAT(o->AllKeys(), UnorderedElementsAre("db.host", "unset", "other"));
  // The key unset is listed by AllKeys but left out here, because its variable has no value.
  EXPECT_EQ(Value(o->AllSettings()),
            Value(Value::Map{{"db", Value::Map{{"host", "explicit"}}}, {"other", "o"}}));

  // Debug prints to standard output, hence the capture. Its map shows names as they were bound, so
  // OTH-ER appears without the replacement.
  testing::internal::CaptureStdout();
  o->Debug();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Env:\nmap[db.host:DB_HOST other:OTH-ER unset:NOT_THERE]\n"),
            std::string::npos)
      << out;
}

TEST(Env, ShadowingByTheAutomaticEnvironment) {
  auto o = WithEnv({{"SERVER", "flat"}});
  o->SetConfigType("yaml");
  ASSERT_TRUE(o->ReadConfig("server: {port: 1}\n").has_value());
  EXPECT_EQ(o->Get("server.port"), Value(1));
  o->AutomaticEnv();
  EXPECT_EQ(o->Get("server"), Value("flat"));
  EXPECT_TRUE(o->Get("server.port").IsNull());
  EXPECT_FALSE(o->IsSet("server.port"));
}

// A variable arrives as text, "8080". With SetTypeByDefaultValue on, the default's type decides
// the conversion: the int 1 makes it the number 8080, and the bool false makes "true" a boolean.
TEST(Env, TypedByTheDefault) {
  auto o = WithEnv({{"PORT", "8080"}, {"DEBUG", "true"}});
  o->AutomaticEnv();
  o->SetDefault("port", 1);
  o->SetDefault("debug", false);
  EXPECT_EQ(o->Get("port"), Value("8080"));
  o->SetTypeByDefaultValue(true);
  EXPECT_EQ(o->Get("port"), Value(8080));
  EXPECT_EQ(o->Get("debug"), Value(true));
}

// The directories are not created. The not-found error lists the search paths after expansion,
// which is where the test reads them.
TEST(Env, SearchDirectoriesExpandThroughTheSeam) {
  auto o = WithEnv({{"HOME", "/home/someone"}, {"CONF", "/etc/app"}});
  o->AddConfigPath("$HOME/.app");
  o->AddConfigPath("$CONF/conf.d");
  auto r = o->ReadInConfig();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "Config File \"config\" Not Found in \"[/home/someone/.app /etc/app/conf.d]\"");
}

TEST(Env, Replacer) {
  auto r = NewStringReplacer({{"a", "1"}, {"ab", "2"}, {"", "x"}, {"b", "3"}});
  // At each a, the pair for a stands before the pair for ab and wins, so ab is not replaced as a
  // unit: a gives 1, b gives 3 and c is copied.
  EXPECT_EQ(r->Replace("abcab"), "13c13");
  EXPECT_EQ(r->Replace(""), "");
  // The accented letters go through the locale's rules, while the separators "." and "^" pass
  // unchanged.
  EXPECT_EQ(ToUpper("ünï.key^x"), "ÜNÏ.KEY^X");
}

TEST(Env, ProcessEnvironmentByDefault) {
  auto o = New();
  o->AutomaticEnv();
  // PATH is set in every test environment; reading it changes nothing.
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(o->GetString("path"), path);
}

}  // namespace
}  // namespace nuvra::ormel
