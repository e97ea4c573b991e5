/*
 * Exercises the configuration registry from outside: tests fill its layers with Set, SetDefault,
 * bound flags or YAML text and then check what Get, IsSet, AllKeys and AllSettings report.
 * ConfigInstance splits keys at a caret and keeps their case, while New splits at dots and
 * lower-cases them, so the keys in a test must suit the instance it uses. WithYaml loads the
 * configuration layer before a test adds overrides or defaults around it. Merge conflicts and the
 * debug dump go to standard output, so those tests capture it.
 */
#include "ormel/ormel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace nuvra {
// Readable failure messages for values.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.TypeName() << " " << v.String(); }
}  // namespace nuvra

namespace nuvra::ormel {
namespace {

using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

// A dot is an ordinary character for these instances, so "plugins^io.containerd.grpc.v1.cri" is
// two levels: "plugins" and one dotted name.
std::unique_ptr<Ormel> ConfigInstance() {
  return NewWithOptions({Ormel::KeyDelimiter("^"), Ormel::KeyPreserveCase()});
}

// Takes the instance and hands it back, so that building and loading fit in one expression. The
// type is set first because plain text carries no file name to tell its format.
std::unique_ptr<Ormel> WithYaml(std::unique_ptr<Ormel> o, std::string_view yaml) {
  o->SetConfigType("yaml");
  auto s = o->ReadConfig(yaml);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result. A failure does not stop the test.
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return o;
}

// A flag with fixed answers. The changed argument stands for whether the flag was given by the
// user, which decides its rank among the layers.
class FakeFlag : public FlagValue {
 public:
  FakeFlag(std::string name, std::string type, std::string value, bool changed)
      : name_(std::move(name)),
        type_(std::move(type)),
        value_(std::move(value)),
        changed_(changed) {}
  bool HasChanged() const override { return changed_; }
  std::string Name() const override { return name_; }
  std::string ValueString() const override { return value_; }
  std::string ValueType() const override { return type_; }

 private:
  std::string name_, type_, value_;
  bool changed_;
};

class FakeFlagSet : public FlagValueSet {
 public:
  // May hold null entries; VisitAll passes them on as they are, in order.
  std::vector<std::shared_ptr<FlagValue>> flags;
  void VisitAll(const std::function<void(std::shared_ptr<FlagValue>)>& fn) const override {
    for (const auto& f : flags) fn(f);
  }
};

TEST(Keys, CaseAndDelimiter) {
  auto kept = ConfigInstance();
  kept->Set("A^b", 1);
  EXPECT_EQ(kept->Get("A^b"), Value(1));
  EXPECT_TRUE(kept->Get("a^b").IsNull());

  auto plain = New();
  plain->Set("A.B", 1);
  // Keys are lower-cased on writing and on reading, so any spelling of "A.B" reaches the one entry
  // listed as "a.b".
  EXPECT_EQ(plain->Get("a.b"), Value(1));
  EXPECT_EQ(plain->Get("A.b"), Value(1));
  EXPECT_EQ(plain->AllKeys(), std::vector<std::string>{"a.b"});
}

TEST(Keys, DottedKeysUnderCaret) {
  auto o = WithYaml(ConfigInstance(), R"(
nuvra:
  kubelet_config:
    evictionHard:
      memory.available: 100Mi
      imagefs.available: 15%
plugins:
  io.containerd.grpc.v1.cri:
    SystemdCgroup: true
)");
  EXPECT_EQ(o->GetString("nuvra^kubelet_config^evictionHard^memory.available"), "100Mi");
  // One letter in another case is enough to miss the value here.
  EXPECT_TRUE(o->Get("nuvra^kubelet_config^evictionhard^memory.available").IsNull());
  EXPECT_THAT(o->AllKeys(),
              UnorderedElementsAre("nuvra^kubelet_config^evictionHard^memory.available",
                                   "nuvra^kubelet_config^evictionHard^imagefs.available",
                                   "plugins^io.containerd.grpc.v1.cri^SystemdCgroup"));
  // The nested form is split at carets only, so a dotted name stays a single map key.
  Value all(o->AllSettings());
  EXPECT_EQ(all["nuvra"]["kubelet_config"]["evictionHard"]["memory.available"], Value("100Mi"));
  EXPECT_EQ(all["plugins"]["io.containerd.grpc.v1.cri"]["SystemdCgroup"], Value(true));
}

TEST(Keys, LiteralKeyWinsOverNestedPath) {
  auto o = ConfigInstance();
  // The map offers two answers for "a^b": 1 under the literal key and 2 by way of a, then b. The
  // undivided key has to be tried first for 1 to come out.
  ASSERT_TRUE(o->MergeConfigMap(Value::Map{{"a^b", 1}, {"a", Value(Value::Map{{"b", 2}})}}));
  EXPECT_EQ(o->Get("a^b"), Value(1));
}

TEST(Lookup, OverrideShadowsDeeperLayers) {
  auto o = WithYaml(ConfigInstance(), "a:\n  b: 1\n");
  // The scalar hides everything beneath "a" in lower layers. A lookup of "a^b" must stop at the 5
  // and not fall through to the 1 in the file.
  o->Set("a", 5);
  EXPECT_TRUE(o->Get("a^b").IsNull());
  EXPECT_FALSE(o->IsSet("a^b"));
  EXPECT_EQ(o->AllKeys(), std::vector<std::string>{"a"});
  // Writing below a scalar replaces it: the override 5 becomes a map holding only b.
  o->Set("a^b", 7);
  EXPECT_EQ(o->Get("a"), Value(Value::Map{{"b", 7}}));
  EXPECT_EQ(o->Get("a^b"), Value(7));

  // A default shadowed by a scalar in the configuration layer.
  auto d = WithYaml(ConfigInstance(), "x: scalar\n");
  d->SetDefault("x^y", 1);
  EXPECT_TRUE(d->Get("x^y").IsNull());
  // Key listing follows the same shadowing as lookup, so the unreachable "x^y" is left out.
  EXPECT_EQ(d->AllKeys(), std::vector<std::string>{"x"});
}

TEST(Lookup, NullCountsAsAbsent) {
  auto o = WithYaml(ConfigInstance(), "k: ~\nonly_null: null\n");
  // The null in the file does not block the search, so the default beneath it is found and the key
  // counts as set.
  o->SetDefault("k", "default");
  EXPECT_EQ(o->Get("k"), Value("default"));
  EXPECT_TRUE(o->IsSet("k"));
  EXPECT_FALSE(o->IsSet("only_null"));
  EXPECT_TRUE(o->Get("only_null").IsNull());
  // A key whose only value is null is still listed, although IsSet denies it and AllSettings drops
  // it.
  EXPECT_THAT(o->AllKeys(), UnorderedElementsAre("k", "only_null"));
  EXPECT_EQ(Value(o->AllSettings()), Value(Value::Map{{"k", "default"}}));
}

TEST(Lookup, OrderWithChangedAndUnchangedFlags) {
  auto o = WithYaml(ConfigInstance(), "from_config: file\nboth: file\n");
  auto unchanged = std::make_shared<FakeFlag>("x", "string", "flag-default", false);
  auto changed = std::make_shared<FakeFlag>("y", "string", "flag-given", true);
  // The key given here decides the lookup, not the flag's own name, so one flag can serve several
  // keys.
  ASSERT_TRUE(o->BindFlagValue("from_config", unchanged));
  ASSERT_TRUE(o->BindFlagValue("only_flag", unchanged));
  ASSERT_TRUE(o->BindFlagValue("both", changed));
  ASSERT_TRUE(o->BindFlagValue("overridden", changed));
  o->Set("overridden", "explicit");
  o->SetDefault("both", "default");

  struct Row {
    const char* key;
    Value get;
    bool is_set;
  };
  const Row rows[] = {
      {"from_config", Value("file"), true},         // unchanged flag does not hide the file
      {"only_flag", Value("flag-default"), false},  // flag default only when no layer has it
      {"both", Value("flag-given"), true},          // a given flag beats file and default
      {"overridden", Value("explicit"), true},      // explicit overrides beat the flag
  };
  for (const auto& r : rows) {
    EXPECT_EQ(o->Get(r.key), r.get) << r.key;
    EXPECT_EQ(o->IsSet(r.key), r.is_set) << r.key;
  }
  EXPECT_THAT(o->AllKeys(), UnorderedElementsAre("from_config", "only_flag", "both", "overridden"));
}

TEST(Lookup, FlagValueTypes) {
  auto o = ConfigInstance();
  struct Row {
    const char* type;
    const char* text;
    Value want;
  };
  // Numbers follow their prefix: "0x10" gives 16 and "010" gives 8. Text that does not parse
  // yields the type's empty value, not an error, and one bad element empties the whole list, as
  // "[1,x]" shows. Quotes protect a comma inside an element. A type without a conversion, such as
  // duration, keeps its text.
  const Row rows[] = {
      {"stringSlice", "[a,b]", Value(Value::List{"a", "b"})},
      {"stringSlice", "[]", Value::MakeList()},
      {"stringSlice", "[\"a,b\",c]", Value(Value::List{"a,b", "c"})},
      {"stringSlice", "[\"broken]", Value::MakeList()},
      {"intSlice", "[1,0x10]", Value(Value::List{1, 16})},
      {"intSlice", "[1,x]", Value::MakeList()},
      {"int", "010", Value(8)},
      {"int64", "nope", Value(0)},
      {"bool", "true", Value(true)},
      {"bool", "yes", Value(false)},
      {"string", "  text ", Value("  text ")},
      {"duration", "30s", Value("30s")},
  };
  for (const auto& r : rows) {
    // Each row rebinds the same key, which replaces the flag of the row before.
    ASSERT_TRUE(o->BindFlagValue("k", std::make_shared<FakeFlag>("k", r.type, r.text, true)));
    EXPECT_EQ(o->Get("k"), r.want) << r.type << " " << r.text;
  }
}

TEST(Flags, Binding) {
  auto o = New();
  auto r = o->BindFlagValue("Some^Key", nullptr);
  ASSERT_FALSE(r.has_value());
  // The message quotes the key as the caller wrote it, before lower-casing.
  EXPECT_EQ(r.error().text(), "flag for \"Some^Key\" is nil");
  EXPECT_FALSE(o->BindPFlag("k", nullptr).has_value());

  ASSERT_TRUE(o->BindFlagValue("k", std::make_shared<FakeFlag>("k", "string", "first", true)));
  // "K" lower-cases to "k", so this binding replaces the first one.
  ASSERT_TRUE(o->BindFlagValue("K", std::make_shared<FakeFlag>("k", "string", "second", true)));
  EXPECT_EQ(o->GetString("k"), "second");

  FakeFlagSet set;
  // The null entry must be skipped without failing the whole binding. The unchanged flag still
  // supplies its value but does not make its key count as set.
  set.flags = {std::make_shared<FakeFlag>("verbose", "bool", "true", true),
               std::make_shared<FakeFlag>("config", "string", "/x.yaml", false), nullptr};
  ASSERT_TRUE(o->BindFlagValues(set));
  EXPECT_TRUE(o->GetBool("verbose"));
  EXPECT_EQ(o->GetString("config"), "/x.yaml");
  EXPECT_FALSE(o->IsSet("config"));
}

TEST(Keys, EmptyMapIsNotListed) {
  auto o = WithYaml(ConfigInstance(), "empty: {}\nfull: {a: 1}\n");
  // Keys are listed by their leaves. An empty map has none, so it can be read directly but is
  // missing from AllKeys and from AllSettings.
  EXPECT_EQ(o->Get("empty"), Value::MakeMap());
  EXPECT_THAT(o->AllKeys(), UnorderedElementsAre("full^a"));
  EXPECT_FALSE(o->AllSettings().contains("empty"));
}

TEST(Sub, UsesPackageDefaults) {
  auto o = WithYaml(ConfigInstance(), R"(
section:
  Foo: 1
  bar:
    x.y: 2
plugins:
  io.containerd.grpc.v1.cri:
    sandbox_image: pause
    Registry: {x: 1}
  list: [{Key: v}]
text: hello
)");
  // The child splits at dots and lower-cases lookups, whatever the parent's options are, but the
  // data it receives keeps its case. "Foo" is therefore listed as "foo" yet found under neither
  // spelling, and AllSettings omits it. The literal "x.y" can still be reached as "bar.x.y" and
  // comes out as two nested levels.
  auto child = o->Sub("section");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(Value(child->AllSettings()),
            Value(Value::Map{{"bar", Value(Value::Map{{"x", Value(Value::Map{{"y", 2}})}})}}));
  EXPECT_EQ(child->Get("bar.x.y"), Value(2));
  EXPECT_TRUE(child->Get("Foo").IsNull());
  EXPECT_TRUE(child->Get("foo").IsNull());
  EXPECT_THAT(child->AllKeys(), UnorderedElementsAre("foo", "bar.x.y"));

  auto plugins = o->Sub("plugins");
  ASSERT_NE(plugins, nullptr);
  EXPECT_EQ(plugins->GetString("io.containerd.grpc.v1.cri.sandbox_image"), "pause");
  Value all(plugins->AllSettings());
  EXPECT_EQ(all["io"]["containerd"]["grpc"]["v1"]["cri"]["sandbox_image"], Value("pause"));
  // Lost for the same reason as "Foo": the stored name has a capital that a lower-cased lookup
  // cannot match.
  EXPECT_EQ(all["io"]["containerd"]["grpc"]["v1"]["cri"].Find("registry"), nullptr);
  // Maps inside a list are returned whole, so their keys keep their case.
  EXPECT_EQ(all["list"], Value(Value::List{Value(Value::Map{{"Key", "v"}})}));

  // A scalar and a missing key both give null, so callers have to test the result before using it.
  EXPECT_EQ(o->Sub("text"), nullptr);
  EXPECT_EQ(o->Sub("missing"), nullptr);
}

TEST(Aliases, MoveAndShadow) {
  auto o = WithYaml(ConfigInstance(), "old: 1\nnew:\n  x: 2\n");
  // The value under "old" moves to "new" and replaces the map there. Both names then read 1, and
  // "old^x" finds nothing because x went with the replaced map.
  o->RegisterAlias("old", "new");
  EXPECT_EQ(o->Get("old"), Value(1));
  EXPECT_EQ(o->Get("new"), Value(1));
  EXPECT_TRUE(o->InConfig("old"));  // resolved to "new"
  EXPECT_TRUE(o->InConfig("new"));
  EXPECT_TRUE(o->Get("old^x").IsNull());
  EXPECT_TRUE(o->AllKeys() == std::vector<std::string>({"new", "old"}) ||
              o->AllKeys() == std::vector<std::string>({"old", "new"}));

  auto p = ConfigInstance();
  p->Set("a", 1);
  // An alias to itself is ignored and the value stays readable.
  p->RegisterAlias("a", "a");
  EXPECT_EQ(p->Get("a"), Value(1));
  p->RegisterAlias("b", "a");
  // With b already leading to a, this would send name resolution round in circles, so it is
  // dropped and both names still read 1.
  p->RegisterAlias("a", "b");  // would close a cycle
  EXPECT_EQ(p->Get("b"), Value(1));
  EXPECT_EQ(p->Get("a"), Value(1));
}

TEST(Values, CopiedNeverShared) {
  auto o = WithYaml(ConfigInstance(), "m:\n  l: [1, 2]\n  k: v\n");
  // Each step below changes a value that came out of the instance or went into it. The final check
  // allows only the merged "extra" to have arrived, so a shared map or list anywhere would show up
  // there.
  Value got = o->Get("m");
  got["k"] = "changed";
  auto sm = o->GetStringMap("m");
  sm["l"] = "changed";
  auto all = o->AllSettings();
  all["m"]["k"] = "changed";
  auto child = o->Sub("m");
  child->Set("k", "changed");
  ASSERT_TRUE(child->MergeConfigMap(Value::Map{{"k", "merged"}}));
  Value::Map source{{"m", Value(Value::Map{{"extra", 1}})}};
  ASSERT_TRUE(o->MergeConfigMap(source));
  // Changed after the merge, so the instance must still hold 1.
  source["m"]["extra"] = 2;
  EXPECT_EQ(o->Get("m"), Value(Value::Map{{"k", "v"}, {"l", Value::List{1, 2}}, {"extra", 1}}));
}

TEST(Merge, RulesAndErrorLine) {
  auto o = WithYaml(ConfigInstance(), R"(
nuvra: {x: 0, keep: k}
port: 60
count: 1
list: [a, b]
map: {a: 1, b: 2}
name: text
nothing: ~
)");
  testing::internal::CaptureStdout();
  // Key matching ignores case here even though the instance preserves it: "Nuvra" merges into
  // "nuvra" and leaves no second entry. Maps merge key by key and lists are replaced whole. Where
  // the types differ, null included, the old value stays and a line is logged, but the merge still
  // succeeds.
  ASSERT_TRUE(o->MergeConfig(R"(
Nuvra: {x: 1}
port: "60"
count: 2
list: [c]
map: {b: 3, c: 4}
name: ~
nothing: now
new_key: {Deep: true}
)"));
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(o->Get("nuvra^x"), Value(1));
  EXPECT_EQ(o->Get("nuvra^keep"), Value("k"));
  EXPECT_TRUE(o->Get("Nuvra^x").IsNull());
  EXPECT_EQ(o->Get("port"), Value(60));
  EXPECT_EQ(o->Get("count"), Value(2));
  EXPECT_EQ(o->Get("list"), Value(Value::List{"c"}));
  EXPECT_EQ(o->Get("map"), Value(Value::Map{{"a", 1}, {"b", 3}, {"c", 4}}));
  EXPECT_EQ(o->Get("name"), Value("text"));
  EXPECT_TRUE(o->Get("nothing").IsNull());
  EXPECT_EQ(o->Get("new_key^Deep"), Value(true));

  std::vector<std::string> lines;
  for (size_t start = 0; start < out.size();) {
    size_t nl = out.find('\n', start);
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << out;
  const std::string stamp = "ERROR [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // The stamp is 26 characters long: 6 for "ERROR ", 11 for the date and 9 for the time, each with
  // its space. Sorting on what follows orders the lines by key, whatever order the merge visited
  // them in.
  std::sort(lines.begin(), lines.end(),
            [](const std::string& a, const std::string& b) { return a.substr(26) < b.substr(26); });
  EXPECT_THAT(lines[0], MatchesRegex(stamp + "svType != tvType; key=name, st=<nil>, tt=string"));
  EXPECT_THAT(lines[1], MatchesRegex(stamp + "svType != tvType; key=nothing, st=string, tt=<nil>"));
  EXPECT_THAT(lines[2], MatchesRegex(stamp + "svType != tvType; key=port, st=string, tt=int"));
}

TEST(Merge, TypeNamesOfContainers) {
  Value::Map target{{"l", Value::List{1}}, {"f", 1.5}, {"b", true}};
  testing::internal::CaptureStdout();
  // The first map is merged into the second in place. An int is not widened to match a float, so
  // 30 against 1.5 counts as a conflict and 1.5 stays.
  MergeMaps(Value::Map{{"l", Value(Value::Map{{"a", 1}})}, {"f", 30}, {"b", "true"}}, target);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("key=l, st=map[string]interface {}, tt=[]interface {}"), std::string::npos)
      << out;
  EXPECT_NE(out.find("key=f, st=int, tt=float64"), std::string::npos);
  EXPECT_NE(out.find("key=b, st=string, tt=bool"), std::string::npos);
  EXPECT_EQ(target.at("f"), Value(1.5));
}

TEST(SetValues, NormaliseAndReplaceSubtrees) {
  auto o = New();
  // Set lower-cases keys at every map level it walks, but does not descend into lists, so "Kept"
  // survives.
  o->Set("Top", Value(Value::Map{{"Inner", Value(Value::Map{{"DEEP", 1}})},
                                 {"L", Value::List{Value(Value::Map{{"Kept", 1}})}}}));
  EXPECT_EQ(o->Get("top.inner.deep"), Value(1));
  EXPECT_EQ(o->Get("top.l"), Value(Value::List{Value(Value::Map{{"Kept", 1}})}));
  o->SetDefault("a.b.c", 1);
  // A scalar replaces the subtree at "a.b" within the defaults. Setting "a.b.d" afterwards starts
  // a new map, and c does not come back.
  o->SetDefault("a.b", 2);
  EXPECT_EQ(o->Get("a.b"), Value(2));
  EXPECT_TRUE(o->Get("a.b.c").IsNull());
  o->SetDefault("a.b.d", 3);
  EXPECT_EQ(o->Get("a.b"), Value(Value::Map{{"d", 3}}));
}

TEST(SetValues, TypeByDefaultValue) {
  auto o = New();
  o->SetDefault("port", 1);
  o->Set("port", "42");
  o->SetDefault("flag", false);
  o->Set("flag", "true");
  EXPECT_EQ(o->Get("port"), Value("42"));
  // The conversion happens on reading, so it also affects values set before the switch: the int
  // default turns the stored "42" into 42.
  o->SetTypeByDefaultValue(true);
  EXPECT_EQ(o->Get("port"), Value(42));
  EXPECT_EQ(o->Get("flag"), Value(true));
}

TEST(Debug, PrintsEveryLayer) {
  auto o = New();
  o->Set("a", 1);
  testing::internal::CaptureStdout();
  o->Debug();
  std::string out = testing::internal::GetCapturedStdout();
  // Each header is searched for separately, so their order is not checked. Only the override layer
  // has content to compare.
  for (const char* header : {"Aliases:\n", "Override:\nmap[a:1]\n", "PFlags:\n", "Env:\n",
                             "Key/Value Store:\n", "Config:\n", "Defaults:\n"}) {
    EXPECT_NE(out.find(header), std::string::npos) << header << "\n" << out;
  }
}

}  // namespace
}  // namespace nuvra::ormel
