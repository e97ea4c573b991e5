/*
 * Runs the readers and writers of the configuration formats against small documents, for the
 * greater part through a whole registry instance and in places by calling a reader or writer
 * directly. Settings loads a text under a given type and returns AllSettings, so what it yields
 * has gone through key folding, splitting at the delimiter and the dropping of nulls as well as
 * the reader. The Writers fixture writes an instance to a temporary directory and loads the file
 * into another one, so a round trip passes when writer and reader agree, while separate tests pin
 * exact output. Error tests go by the error's kind and its opening words. The last test takes
 * documents to the shared nesting limit and past it.
 */
#include "ormel/formats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/format.h"
#include "base/nesting.h"
#include "ormel/ormel.h"
#include "ormel/toml_table.h"
#include "platform/yaml/yaml.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Value. The type name comes first because an integer 1 and a string "1" would otherwise look
// alike in a failure message.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.TypeName() << " " << v.String(); }
}  // namespace nuvra

namespace nuvra::ormel {
namespace {

namespace fs = std::filesystem;

// Expected values are written as YAML because it can tell integers, floats, strings and nulls
// apart. The check is an EXPECT since ASSERT macros cannot be used in a function that returns a
// value; an unreadable text is reported and then gives a default Value.
Value Yaml(std::string_view text) {
  auto v = yaml::ReadAny(text);
  EXPECT_TRUE(v.has_value());
  return v.value_or(Value());
}

// The settings of a default instance that read the document as type.
Result<Value::Map> Settings(const std::string& type, std::string_view doc) {
  // The type has to be set before ReadConfig: without it the registry would try to derive one from
  // a configuration file's name, and this instance has no such file.
  auto o = New();
  o->SetConfigType(type);
  if (auto s = o->ReadConfig(doc); !s) return std::unexpected(s.error());
  // Keys come back lower-cased and split at ".", and null values are left out, so expectations
  // must be written that way.
  return o->AllSettings();
}

// One input of a table-driven test: the name handed to SetConfigType and the document text. The
// error and prefix tests use it too, where the documents are not meant to agree.
struct SameDoc {
  std::string type;
  std::string doc;
};

// The port is a quoted string everywhere because INI, properties and dotenv yield nothing but
// strings. A dotenv name such as LOG.LEVEL arrives as one flat key, is folded to log.level, found
// as a joined prefix of the path and nested by AllSettings under log.
TEST(Readers, EveryFormatGivesTheSameSettings) {
  const Value want = Yaml(R"(
log: {level: debug}
server: {host: example.org, port: "8080"}
)");
  const std::vector<SameDoc> cases = {
      {"yaml", "log:\n  level: debug\nserver:\n  host: example.org\n  port: '8080'\n"},
      {"yml", "server: {host: example.org, port: \"8080\"}\nlog: {level: debug}\n"},
      {"json", R"({"log": {"level": "debug"}, "server": {"host": "example.org", "port": "8080"}})"},
      {"toml", "[log]\nlevel = \"debug\"\n\n[server]\nhost = \"example.org\"\nport = \"8080\"\n"},
      {"hcl",
       "log {\n  level = \"debug\"\n}\nserver {\n  host = \"example.org\"\n}\n"
       "server { port = \"8080\" }\n"},
      {"properties", "log.level = debug\nserver.host: example.org\nserver.port 8080\n"},
      {"props", "# comment\nlog.level=debug\nserver.host=example.org\nserver.port=8080\n"},
      {"prop", "log.level=debug\nserver.host=${h}\nserver.port=8080\nh=example.org\n"},
      {"ini", "[log]\nlevel = debug\n\n[server]\nhost = example.org ; where\nport: 8080\n"},
      {"dotenv", "LOG.LEVEL=debug\nexport SERVER.HOST=example.org\nSERVER.PORT=\"8080\"\n"},
      {"env", "# settings\nlog.level='debug'\nserver.host=example.org # where\nserver.port=8080\n"},
  };
  for (const auto& c : cases) {
    auto got = Settings(c.type, c.doc);
    ASSERT_TRUE(got.has_value()) << c.type << ": " << got.error().text();
    // A copy is made for each case, so that the helper key "h", which the "prop" document needs as
    // the target of its reference, does not leak into the expectations of the cases after it.
    Value::Map expected = want.AsMap();
    if (c.type == "prop") expected["h"] = "example.org";
    EXPECT_EQ(Value(*got), Value(expected)) << c.type;
  }
}

// Checks the kinds of the values as well as their texts. A null leaves no trace: the JSON member m
// holds just a null x, so the key m.x is skipped by AllSettings and the map m is not made at all.
// In the same way nil is missing from the HCL expectation.
TEST(Readers, TypedValues) {
  struct Case {
    std::string type;
    std::string doc;
    std::string want;  // YAML of the expected settings
  };
  // Hexadecimal numbers arrive as plain integers, so x = 0x10 is expected as 16 and hex = 0x1F as
  // 31. Repeated HCL blocks of one name merge by label: service holds both web and db.
  const std::vector<Case> cases = {
      // Every JSON number is a float.
      {"json", R"({"n": 30, "f": 1.5, "b": true, "l": [1, "a"], "m": {"x": null}})",
       "{'n': 30.0, f: 1.5, b: true, l: [1.0, a]}"},
      {"json", "null", "{}"},
      {"toml", "n = 30\nf = 1.5\nb = true\nl = [1, \"a\"]\nd = 1979-05-27\n[t]\nx = 0x10\n",
       "{'n': 30, f: 1.5, b: true, l: [1, a], d: '1979-05-27', t: {x: 16}}"},
      {"toml", "[[srv]]\nname = \"a\"\n[[srv]]\nname = \"b\"\n", "{srv: [{name: a}, {name: b}]}"},
      // What would be a bad table header inside strings, comments and values.
      {"toml",
       "s = \"[=]\"\nm = \"\"\"\n[=]\n\"\"\"\"\nl = [\n  [1],\n  # [=]\n  ['[ #', \"\\\"[\"],\n]\n"
       "q = '''\n[[ x'''\n[t] # [=]\nx = 1\n",
       "{s: '[=]', m: \"[=]\\n\\\"\", l: [[1], ['[ #', '\"[']], q: '[[ x', t: {x: 1}}"},
      // Text other than ASCII where TOML allows it, also right after a
      // line-ending backslash.
      {"toml",
       "s = \"\"\"\\\n    \xC3\xA9t\xC3\xA9\"\"\"\ne = \"\"\"\\  \r\n\n\xF0\x9F\x98\x80x\"\"\"\n"
       "\"k\xC3\xA9\" = 'v' # \xC3\xA0\n",
       "{s: \"\xC3\xA9t\xC3\xA9\", e: \"\xF0\x9F\x98\x80x\", \"k\xC3\xA9\": v}"},
      {"hcl",
       "# comment\n// another\n/* block\ncomment */\nn = 30\nf = 1.5e3\nb = false\n"
       "l = [1, \"two\", [3]]\nm = { a = 1, \"b c\" = \"d\" }\nnil = null\n"
       "s = \"tab\\t quote\\\" \\u00fc\"\nhex = 0x1F\nneg = -2\n",
       "{'n': 30, f: 1500.0, b: false, l: [1, two, [3]], m: {a: 1, 'b c': d},"
       " s: \"tab\\t quote\\\" \\u00fc\", hex: 31, neg: -2}"},
      {"hcl", "service \"web\" \"blue\" {\n  port = 80\n}\nservice \"db\" { port = 5432 }\n",
       "{service: {web: {blue: {port: 80}}, db: {port: 5432}}}"},
      {"hcl", "text = <<EOF\nline 1\n  line 2\nEOF\nind = <<-EOT\n    a\n      b\n    EOT\n",
       "{text: \"line 1\\n  line 2\\n\", ind: \"a\\n  b\\n\"}"},
  };
  for (const auto& c : cases) {
    auto got = Settings(c.type, c.doc);
    ASSERT_TRUE(got.has_value()) << c.type << ": " << c.doc << ": " << got.error().text();
    EXPECT_EQ(Value(*got), Yaml(c.want)) << c.type << ": " << c.doc;
  }
}

// Every document here must be refused. The TOML group is the largest because that reader checks
// the text itself before handing it to toml++, and each shape there is one that check has to
// recognise.
TEST(Readers, Errors) {
  const std::vector<SameDoc> cases = {
      {"json", "{\"a\": "},
      {"json", "[1, 2]"},
      {"toml", "a = \n"},
      {"toml", "[a]\nx = 1\n[a]\nx = 2\n"},
      // Table headers whose key starts with no key character.
      {"toml", "[=]\n"},
      {"toml", "[[ #x]]\n"},
      {"toml", "[\n]\n"},
      {"toml", "[[[a]]]\n"},
      {"toml", "x = [1,\n 2]\n[\t\xC3\xA9]\n"},
      // Text other than ASCII outside strings and comments, and after a
      // backslash.
      {"toml", "a = \xC3\xA0'\n"},
      {"toml", "[a\xC3\xA9]\n"},
      {"toml", "a = 1\xC2\xA0\n"},
      {"toml", "s = \"\"\"\\ \xC3\xA9\"\"\"\n"},
      {"toml", "s = \"\"\"\\\xC3\xA9\"\"\"\n"},
      // A "}" where an array holds a value.
      {"toml", "l = [1, }]\n"},
      {"toml", "t = {l = [\n}]}\n"},
      // What toml++ reads as one bare value, quotes included.
      {"toml", "a = 1.5'x\xC3\xA0'\n"},
      {"toml", "a = 1[\"\xC3\xA0\"]\n"},
      // A date and "T" without a time.
      {"toml", "d = 1979-05-27T~07:32:00\n"},
      {"toml", "l = [1979-05-27t]\n"},
      {"toml", "d = 1980-05-27 2\nx = 1\n"},
      {"toml", "l = [1980-0_5-27 2]\n"},
      {"toml", "v = 1979-05-\x1A= 7 0\n"},
      {"toml", "a = 0xce\f\n"},
      {"toml", "a = [\v]\n"},
      {"hcl", "a = \n"},
      {"hcl", "a = \"unterminated\n"},
      {"hcl", "a \"x\" = 1\n"},
      {"hcl", "a { b = 1\n"},
      {"hcl", "a = <<EOF\nno end\n"},
      {"hcl", "a = bareword\n"},
      {"ini", "[open\n"},
      {"ini", "no delimiter here\n"},
      {"ini", "k = \"unclosed\n"},
      {"ini", "k = \"\"\"never\nclosed\n"},
      {"dotenv", "NO_EQUALS\n"},
      {"dotenv", "BAD NAME=1\n"},
      {"dotenv", "A=\"unterminated\n"},
      {"dotenv", "A='x' trailing\n"},
      {"properties", "a = ${b}\n"},
      {"properties", "a = ${b}\nb = ${a}\n"},
      {"properties", "a = ${self\n"},
  };
  for (const auto& c : cases) {
    auto got = Settings(c.type, c.doc);
    // This has to be an ASSERT: the lines below call error(), which must not be called on a result
    // that holds a value.
    ASSERT_FALSE(got.has_value()) << c.type << ": " << c.doc;
    EXPECT_TRUE(IsConfigParseError(got.error())) << got.error().text();
    EXPECT_TRUE(got.error().text().starts_with("While parsing config: ")) << got.error().text();
  }
}

// The counterpart of the error cases: a stricter check in front of the parser must not refuse
// valid text. Header-like text such as [=] appears inside strings and comments, and two documents
// start with a UTF-8 byte order mark.
TEST(Readers, TomlGuardLetsValidDocumentsThrough) {
  // What toml++ reads by itself, the guarded reader reads the same.
  const std::vector<std::string> docs = {
      "\xEF\xBB\xBF# c\r\na = 1\r\n[t] # c\r\n",
      "\xEF\xBB\xBFversion = 2\n[plugins.\"io.containerd.grpc.v1.cri\".containerd]\n"
      "  snapshotter = \"overlayfs\" # c\n[[x.y]]\n['q'.\"r\" . s]\n[ a . b ]\n",
      "ints = [0x1F, 0o17, 0b11, -3, +4, 1_000]\nfloats = [1.5e3, -2E-2, inf, -nan, +inf]\n"
      "dates = [1979-05-27T07:32:00Z, 1979-05-27 07:32:00.999-07:00, 1979-05-27, 07:32:00,"
      " 1979-05-27t07:32:00]\n",
      "t = {a = \"x\", b.c = [1, {d = 2}], 'e' = {}, f = []}\nu = {}\n",
      "l = [ # c\n  [1, 2], [\"a\", 'b'], [[{}]],\n  # c\n  true,\n]\n",
      "s = \"tab\\t \\\"q\\\" \\u00E9 \\U0001F600 [=] #\"\nl = 'C:\\x [=]'\n"
      "m = \"\"\"\n a \"\" \\\n   b\"\"\"\"\"\nn = '''x'' [=]\n'''''\n",
      "\"k\xC3\xA9\" = \"\xC3\xA9\" # \xC3\xA9 [=]\nk2 = '\xE2\x80\xA8'\n",
      "a.b.c = 1\na.\"b.c\" = 2\n\"\" = 3\n",
  };
  for (const std::string& doc : docs) {
    auto guarded = ParseTomlTable(doc);
    ASSERT_TRUE(guarded.has_value()) << doc << ": " << guarded.error().text();
    // Both sides are toml++ tables, so a difference in any key or value shows before the
    // conversion to Value could hide it.
    EXPECT_EQ(*guarded, toml::parse(doc)) << doc;
  }
}

TEST(Readers, TomlBadTableHeaderNamesItsPlace) {
  auto got = ReadToml("a = '''\n[=]'''\n[[ =]]\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "toml: line 3, column 4: expected a key in the table header");
}

TEST(Readers, EveryPrefixOfADocumentReadsOrFails) {
  // Truncated documents end inside strings, escapes, heredocs and blocks.
  const std::vector<SameDoc> docs = {
      {"json", R"({"a": {"b": [1, 2.5, "x\u00fc\"y"], "c": null}})"},
      {"toml", "a = \"x\\ty\"\n[t]\nb = [1, 2]\n[[arr]]\nc = 1979-05-27T07:32:00Z\n"},
      {"hcl",
       "a \"l\" {\n  b = [1, \"\\u00fc\", {c = 2}]\n  h = <<-EOF\n    x\n    EOF\n}\n/* c */"},
      {"ini", "[s]\nk = \"\"\"a\nb\"\"\"\nc = x \\\n  y ; z\n"},
      {"dotenv", "export A=\"x\\n\ny\"\nB='z'\nC=w # c\n"},
      {"properties", "a = x\\\n  y\nb = ${a}\\u00fc\\\n"},
  };
  for (const auto& d : docs) {
    // The whole document has to read, otherwise its prefixes would be failing for a reason that
    // has nothing to do with being cut short.
    ASSERT_TRUE(Settings(d.type, d.doc).has_value()) << d.type;
    // Starts at the empty text and stops one byte short of the whole. Cuts go by bytes, so they
    // also fall within escapes and between the two characters of a delimiter.
    for (size_t n = 0; n < d.doc.size(); ++n) {
      auto got = Settings(d.type, std::string_view(d.doc).substr(0, n));
      // Either outcome is accepted, since a prefix may happen to be a valid document. What is
      // tested is that a reader returns at all, and that a failure is a parse error.
      if (!got) {
        EXPECT_TRUE(IsConfigParseError(got.error())) << d.type << " " << n;
      }
    }
  }
}

// Calls the reader directly, so the keys are the flat "section.key" ones with their letter case as
// written. In "a#b;c" no blank stands before the marks, so they belong to the value; the blanks
// around s in "[ s ]" are dropped; the continued line joins with a single blank.
TEST(Readers, IniRules) {
  auto m = ReadIni(R"(top = before any section
# comment
; comment
[ s ]
plain = value ; inline comment
hash = a#b;c
dq = "  kept ; # "
sq = 'it "is"'
triple = """one
  two
three"""
cont = first \
   second
colon: x = y
"quoted key" = 1
empty =
)");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(Value(*m), Yaml(R"(
DEFAULT.top: before any section
s.plain: value
s.hash: "a#b;c"
s.dq: "  kept ; # "
s.sq: 'it "is"'
s.triple: "one\n  two\nthree"
s.cont: first second
s.colon: x = y
s.quoted key: "1"
s.empty: ""
)"));
}

// With "^" as the delimiter, "s.k" is an ordinary top-level key. InConfig and GetString find it
// whole, whereas "s^k" is split into s and k, and neither the joined "s^k" nor a map "s" exists in
// the layer.
TEST(Readers, IniSectionKeysStayFlat) {
  auto o = NewWithOptions({Ormel::KeyDelimiter("^"), Ormel::KeyPreserveCase()});
  o->SetConfigType("ini");
  ASSERT_TRUE(o->ReadConfig("[s]\nk = v\n").has_value());
  EXPECT_TRUE(o->InConfig("s.k"));
  EXPECT_EQ(o->GetString("s.k"), "v");
  EXPECT_TRUE(o->Get("s^k").IsNull());
}

// Blanks around "=" and before a comment are dropped, while a "#" without a blank before it stays
// in the value. An escape the format does not know, here \q, keeps its backslash.
TEST(Readers, DotenvRules) {
  auto m = ReadDotenv(
      "# comment\n"
      "\n"
      "export A=1\n"
      "B = spaced value   # comment\n"
      "C='literal \\n $x # not a comment'\n"
      "D=\"esc \\n \\t \\\\ \\\" \\$ \\q\"\n"
      "E=\"multi\n"
      "line\"\n"
      "F=\n"
      "G=a#b\n"
      "H=\"x\" # after\n");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(Value(*m), Yaml(R"(
A: "1"
B: spaced value
C: 'literal \n $x # not a comment'
D: "esc \n \t \\ \" $ \\q"
E: "multi\nline"
F: ""
G: "a#b"
H: x
)"));
}

// Covers keys and values that need escapes. The value of "key two" is a backslash and two blanks:
// the escaped blank counts as text and so does the one after it, which gives two leading blanks.
// The values of key4 and key6 end in an even number of backslashes, so their lines are not
// continued.
TEST(Readers, PropertiesRules) {
  auto p = Properties::Load(
      "# first comment\n"
      "! second comment\n"
      "key1 = value one  \n"
      "key\\ two : \\  leading blank\n"
      "   key3=con\\\n"
      "        tinued\n"
      "key4 esc\\t\\n\\u00fc\\=\\:\\\\\n"
      "key5=${key1}/${key4}\n"
      "key6=\\${key1} and \\\\\n"
      "empty\n"
      "key1 = overridden\n");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  // key1 occurs twice but is listed once, at its first place, although the later value replaces
  // the earlier one.
  EXPECT_EQ(p->Keys(),
            (std::vector<std::string>{"key1", "key two", "key3", "key4", "key5", "key6", "empty"}));
  EXPECT_EQ(p->Get("key1"), "overridden");
  EXPECT_EQ(p->Get("key two"), "  leading blank");
  EXPECT_EQ(p->Get("key3"), "continued");
  EXPECT_EQ(p->Get("key4"), "esc\t\n\u00fc=:\\");
  // A reference sees the final document: key5 was read while key1 was still "value one", yet it
  // yields "overridden".
  EXPECT_EQ(p->Get("key5"), "overridden/esc\t\n\u00fc=:\\");
  EXPECT_EQ(p->Get("key6"), "${key1} and \\");
  EXPECT_EQ(p->Get("empty"), "");
  EXPECT_TRUE(p->Has("empty"));
  EXPECT_FALSE(p->Has("absent"));

  // Written again, every value reads back as it was, comments kept.
  std::string out = p->Write();
  // A comment read with "!" is written with "#"; the text is kept, not the mark. The values are
  // compared through Get below because the escaping in the written file may differ from the input.
  EXPECT_TRUE(out.starts_with("# first comment\n# second comment\nkey1 = overridden\n")) << out;
  auto back = Properties::Load(out);
  ASSERT_TRUE(back.has_value()) << back.error().text() << "\n" << out;
  EXPECT_EQ(back->Keys(), p->Keys());
  for (const auto& k : p->Keys()) EXPECT_EQ(back->Get(k), p->Get(k)) << k << "\n" << out;
}

// The dots of a property key make nested maps under either delimiter. The second instance
// therefore reaches the same value with "^", and its case-preserving hook keeps C distinct from c.
TEST(Readers, PropertiesKeysSplitAtDots) {
  auto plain = New();
  plain->SetConfigType("properties");
  ASSERT_TRUE(plain->ReadConfig("a.b.C = 1\n").has_value());
  EXPECT_EQ(Value(plain->AllSettings()), Yaml("{a: {b: {c: '1'}}}"));

  auto kept = NewWithOptions({Ormel::KeyDelimiter("^"), Ormel::KeyPreserveCase()});
  kept->SetConfigType("properties");
  ASSERT_TRUE(kept->ReadConfig("a.b.C = 1\n").has_value());
  EXPECT_EQ(kept->Get("a^b^C"), Value("1"));
  EXPECT_TRUE(kept->Get("a^b^c").IsNull());
}

// YAML reads 60 as an integer and JSON reads 30 as a float. Merging does not change the kind of an
// existing value, so it logs the mismatch and 60 stays.
TEST(Readers, JsonNumberDoesNotReplaceAnInteger) {
  auto o = New();
  o->SetConfigType("yaml");
  ASSERT_TRUE(o->ReadConfig("timeout: 60\n").has_value());
  o->SetConfigType("json");
  // Capturing starts right before the merge and ends right after it, so the text searched below
  // holds just what the merge itself printed. In the message st is the incoming kind and tt the
  // one already there.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(o->MergeConfig(R"({"timeout": 30})").has_value());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("svType != tvType; key=timeout, st=float64, tt=int"), std::string::npos)
      << out;
  EXPECT_EQ(o->Get("timeout"), Value(60));
}

// Gives every test its own temporary directory. root_ keeps its path as a string so that tests can
// append file names to it.
class Writers : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path(); }

  // Writes the settings of a default instance holding doc (YAML) as type and
  // reads the file back with a fresh default instance.
  Result<Value::Map> RoundTrip(const std::string& type, std::string_view doc) {
    auto o = New();
    o->SetConfigType("yaml");
    if (auto s = o->ReadConfig(doc); !s) return std::unexpected(s.error());
    // The extension does the work on both sides: WriteConfigAs picks the writer by it, and the
    // second instance, which is given no type, picks the reader by it.
    std::string path = root_ + "/out." + type;
    // Removing a leftover of an earlier call keeps a failed write from being hidden by an old
    // file. It is no error when there is nothing to remove.
    fs::remove(path);
    if (auto s = o->WriteConfigAs(path); !s) return std::unexpected(s.error());
    auto back = New();
    back->SetConfigFile(path);
    if (auto s = back->ReadInConfig(); !s) return std::unexpected(s.error());
    return back->AllSettings();
  }

  // A file that cannot be opened gives an empty text rather than a failure, so a missing file
  // shows up as a mismatch in the caller's comparison.
  std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testutil::TempDir tmp_{"ormel_writers"};
  std::string root_;
};

// Chosen for what writers tend to lose: 3.0 must not come back as the integer 3, a text may start
// with a line break, and a key may be empty. The empty key travels as "a.", which SplitPath cuts
// into "a" and "". All keys are lower-case, since the registry folds them.
constexpr std::string_view kTyped = R"(
a:
  int: 1
  neg: -42
  float: 2.5
  whole: 3.0
  flag: true
  text: "quote \" backslash \\ tab \t newline \n unicode ü ✓"
  list: [1, two, false, [3]]
  nested: {deep: {x: y}}
  "key with space": v
  "": empty key
  lead_break: "\nafter a line break\n"
list_of_maps: [{k: v}, {k: w}]
)";

// The document read back is compared with the original as a whole, so an extra key fails as surely
// as a lost one. JSON is handled apart because 1 returns as 1.0, even inside the nested list.
TEST_F(Writers, TypedFormatsRoundTrip) {
  const Value want = Yaml(kTyped);
  for (std::string type : {"yaml", "yml", "toml", "hcl"}) {
    auto got = RoundTrip(type, kTyped);
    ASSERT_TRUE(got.has_value()) << type << ": " << got.error().text();
    EXPECT_EQ(Value(*got), want) << type << "\n" << Slurp(root_ + "/out." + type);
  }
  // JSON reads every number back as a float.
  auto got = RoundTrip("json", kTyped);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  Value json = Yaml(R"(
a:
  int: 1.0
  neg: -42.0
  float: 2.5
  whole: 3.0
  flag: true
  text: "quote \" backslash \\ tab \t newline \n unicode ü ✓"
  list: [1.0, two, false, [3.0]]
  nested: {deep: {x: y}}
  "key with space": v
  "": empty key
  lead_break: "\nafter a line break\n"
list_of_maps: [{k: v}, {k: w}]
)");
  EXPECT_EQ(Value(*got), json) << Slurp(root_ + "/out.json");
  // Pins the layout: two blanks per level and keys in map order, where the empty key sorts first.
  EXPECT_TRUE(Slurp(root_ + "/out.json").starts_with("{\n  \"a\": {\n    \"\": \"empty key\""));
}

TEST_F(Writers, TomlListsOfAnyNumbers) {
  // toml++ lays out lists by their numbers' logarithms, which it cannot take
  // of these.
  const double inf = std::numeric_limits<double>::infinity();
  const Value::List numbers = {0.5,  -0.25, 1e-300, inf, -inf, std::nan(""),
                               std::numeric_limits<int64_t>::min(), 3, 0.0};
  // The literal "\x01" "0\x01" is split because a hexadecimal escape takes all the hex digits that
  // follow it; written together, the 0 would become part of the first escape.
  Value::Map doc = {
      {"l", numbers},
      {"nested", Value::List{Value::List{0.1}, Value::Map{{"x", 0.2}, {"y", -inf}}}},
      {"wide", Value::List(40, Value(0.001))},
      {"text", Value::List{"\x01" "0\x01", 0.5}},
  };
  auto text = WriteToml(doc);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  auto back = ReadToml(*text);
  ASSERT_TRUE(back.has_value()) << *text;
  // The list contains a NaN, which is not equal to itself, so this goes through SameDocument and
  // not through a plain comparison.
  EXPECT_TRUE(SameDocument(Value(*back), Value(doc))) << *text;
}

// Each value breaks some rule of an unquoted text: outer blanks, comment marks, quotes,
// delimiters, a closing backslash. "${not.a.ref}" has to be escaped by the properties writer,
// because reading it back as a reference would fail the whole document.
TEST_F(Writers, TextFormatsRoundTrip) {
  // Two levels for INI and properties; every value a string.
  constexpr std::string_view kSections = R"(
sec:
  plain: value
  spaces: "  padded  "
  comment: "a # not ; comment"
  quotes: "say \"hi\" it's"
  lead: "'single"
  eq: "x=y:z"
  ref: "${not.a.ref}"
  bang: "!# first"
other:
  multi: "line1\nline2"
  backslash: 'ends with \'
  empty: ""
  unicode: "ü ✓"
  "k y": spaced key
)";
  for (std::string type : {"ini", "properties", "props", "prop"}) {
    auto got = RoundTrip(type, kSections);
    ASSERT_TRUE(got.has_value()) << type << ": " << got.error().text();
    EXPECT_EQ(Value(*got), Yaml(kSections)) << type << "\n" << Slurp(root_ + "/out." + type);
  }
  // dotenv names are flat: one level only.
  constexpr std::string_view kFlat = R"(
plain: value
spaced: "  x  "
hash: "a # b"
multi: "l1\nl2\r"
quote: "\"q\" 'x'"
single: "'s"
backslash: 'c:\dir\'
dollar: "$HOME ${X}"
empty: ""
)";
  // Names are upper-cased on writing and folded to lower case on reading, so plain returns as
  // plain. A nested a.b would be written A_B and return as the single key a_b, hence the flat
  // document.
  for (std::string type : {"dotenv", "env"}) {
    auto got = RoundTrip(type, kFlat);
    ASSERT_TRUE(got.has_value()) << type << ": " << got.error().text();
    EXPECT_EQ(Value(*got), Yaml(kFlat)) << type << "\n" << Slurp(root_ + "/out." + type);
  }
}

TEST_F(Writers, ExactTexts) {
  auto o = New();
  o->Set("a.b", 1);
  o->Set("c", Value::List{Value("x"), Value("y")});
  ASSERT_TRUE(o->WriteConfigAs(root_ + "/x.env").has_value());
  // A list is written in its display form, here [x y], so it would read back as a string. There is
  // no line break after the last entry.
  EXPECT_EQ(Slurp(root_ + "/x.env"), "A_B=1\nC=[x y]");

  auto ini = New();
  ini->Set("top", "t");
  ini->Set("default.d", "u");
  ini->Set("s.k", "v");
  ini->Set("s.t.u", "w");
  ASSERT_TRUE(ini->WriteConfigAs(root_ + "/x.ini").has_value());
  // "top" has no section and "default.d" names the default one, so both are written before the
  // first header, although the sorted keys put "top" last. "s.t.u" is cut at its last dot into
  // section s.t and key u.
  EXPECT_EQ(Slurp(root_ + "/x.ini"), "d = u\ntop = t\n\n[s]\nk = v\n\n[s.t]\nu = w\n");

  auto hcl = New();
  // The empty map b has no key beneath it, so AllKeys does not list it and it is absent from the
  // output. The float 1.0 keeps its decimal part, which lets it be read as a float again.
  hcl->Set("a", Value::Map{{"b", Value::Map{}}, {"c", 1.0}, {"d", "e"}});
  hcl->Set("l", Value::List{Value(Value::Map{{"k", 1}})});
  ASSERT_TRUE(hcl->WriteConfigAs(root_ + "/x.hcl").has_value());
  EXPECT_EQ(Slurp(root_ + "/x.hcl"), "a {\n  c = 1.0\n  d = \"e\"\n}\nl = [{k = 1}]\n");
}

// The instance keeps the properties document it loaded and sets the current values in it. The
// comments and the place of port survive, and "added" follows at the end although it sorts before
// host.
TEST_F(Writers, PropertiesKeepTheDocumentRead) {
  std::string path = root_ + "/app.properties";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read.
  std::ofstream(path) << "# the host\nhost = example.org\n# the port\nport = 80\n";
  auto o = New();
  o->SetConfigFile(path);
  ASSERT_TRUE(o->ReadInConfig().has_value());
  o->Set("port", 8080);
  o->Set("added", "new");
  ASSERT_TRUE(o->WriteConfig().has_value());
  EXPECT_EQ(Slurp(path), "# the host\nhost = example.org\n# the port\nport = 8080\nadded = new\n");
}

TEST_F(Writers, Failures) {
  std::string existing = root_ + "/keep.toml";
  std::ofstream(existing) << "keep = 1\n";
  auto o = New();
  // The null sits inside a list because a null setting of its own would be dropped by AllSettings
  // and never reach the TOML writer.
  o->Set("l", Value::List{Value()});
  auto r = o->WriteConfigAs(existing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConfigMarshalError(r.error()));
  EXPECT_TRUE(r.error().text().starts_with("While marshaling config: ")) << r.error().text();
  // The document is made before the file is opened, so a failing writer leaves the old contents
  // alone.
  EXPECT_EQ(Slurp(existing), "keep = 1\n");

  // The same settings still cannot be written as TOML, but the existence check comes first and
  // decides which error is returned.
  auto safe = o->SafeWriteConfigAs(existing);
  ASSERT_FALSE(safe.has_value());
  EXPECT_TRUE(IsConfigFileAlreadyExistsError(safe.error()));

  auto unsupported = o->WriteConfigAs(root_ + "/x.xml");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().text(), "Unsupported Config Type \"xml\"");
  EXPECT_FALSE(fs::exists(root_ + "/x.xml"));

  // INI cannot hold an empty key (a flat key ending in ".") nor a section
  // with blanks at its edges (the reader trims them).
  for (std::string key : {"s.", "s .k", " s.k"}) {
    auto ini = New();
    ini->Set(key, "v");
    auto e = ini->WriteConfigAs(root_ + "/bad.ini");
    ASSERT_FALSE(e.has_value()) << key;
    EXPECT_TRUE(IsConfigMarshalError(e.error())) << key;
    EXPECT_FALSE(fs::exists(root_ + "/bad.ini")) << key;
  }

  // Nor two keys that read back as one.
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"t", "default.t"}, {"DEFAULT.t", "default.t"}, {"s.k", "s.k"}}) {
    auto w = WriteIni({{a, "1"}, {b, "2"}});
    ASSERT_FALSE(w.has_value()) << a << " " << b;
    EXPECT_EQ(w.error().text(), "ini: keys \"" + a + "\" and \"" + b + "\" would read back as one");
  }
  // Without the case-preserving option both names would fold to one key inside the registry, and
  // the writer would have no clash to report.
  auto caseKept = NewWithOptions({Ormel::KeyPreserveCase()});
  caseKept->Set("DEFAULT.t", "1");
  caseKept->Set("default.t", "2");
  auto kept = caseKept->WriteConfigAs(root_ + "/both.ini");
  ASSERT_FALSE(kept.has_value());
  EXPECT_TRUE(IsConfigMarshalError(kept.error()));

  // TOML holds UTF-8 text only; stray bytes would come back as other bytes.
  // Nor does it hold keys that toml++ would write bare though they need quotes.
  for (const Value& v : {Value(std::string("\x9c")), Value(Value::Map{{"\xff", Value(1)}}),
                         Value(Value::Map{{"i'x", Value(1)}}), Value(Value::Map{{"''", Value(1)}}),
                         Value(Value::Map{{"t\tx", Value(1)}})}) {
    auto toml = New();
    toml->Set("bad", v);
    auto t = toml->WriteConfigAs(root_ + "/bad.toml");
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(IsConfigMarshalError(t.error()));
    EXPECT_FALSE(fs::exists(root_ + "/bad.toml"));
  }

  auto nan = New();
  // Neither JSON nor HCL has a notation for NaN, so their writers must fail instead of putting out
  // a text their readers would refuse.
  nan->Set("x", std::numeric_limits<double>::quiet_NaN());
  for (std::string type : {"json", "hcl"}) {
    auto n = nan->WriteConfigAs(root_ + "/nan." + type);
    ASSERT_FALSE(n.has_value()) << type;
    EXPECT_TRUE(IsConfigMarshalError(n.error()));
  }
  auto ini = New();
  // The value has a line break and both kinds of quote. Just the triple-quoted form may span
  // lines, and the value contains its closing mark, so no form is left.
  ini->Set("s.k", "has \"\"\" and '\nand a line break\"");
  EXPECT_TRUE(IsConfigMarshalError(ini->WriteConfigAs(root_ + "/bad.ini").error()));
}

}  // namespace
}  // namespace nuvra::ormel

namespace nuvra::ormel {
namespace {

// Builds the deep documents below; a count of zero or less gives an empty text.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every format nests as deep as the YAML reader lets it, and no deeper: a
// deeper document fails with the same words instead of running the reader,
// the writer or the Value's destructor out of stack.
TEST(Readers, NestingStopsAtOneLimitInEveryFormat) {
  const int most = kMaxNesting;
  struct Case {
    std::string name;
    std::string type;
    std::string doc;
    bool ok;
  };
  auto lists = [](int n) { return Repeat("[", n) + Repeat("]", n); };
  // Builds a key of the given number of parts: dotted(3) is "k.k.k".
  auto dotted = [](int parts) {
    std::string k = "k";
    for (int i = 1; i < parts; ++i) k += ".k";
    return k;
  };
  // The document's own map counts as the first level, so "a" may hold most - 1 lists. A TOML key
  // of most parts fits because its last part is a plain value. A "[[...]]" header adds a list as
  // well as a table, which takes most - 1 parts over the limit. Under "[a.b]" three levels are
  // already open, and a key of most - 1 parts adds most - 2, giving most + 1. The unclosed rows of
  // 100000 brackets show that the limit is checked on the way down, before the missing end is
  // noticed.
  const std::vector<Case> cases = {
      {"yaml at the limit", "yaml", "a: " + lists(most - 1) + "\n", true},
      {"yaml past it", "yaml", "a: " + lists(most) + "\n", false},
      {"json at the limit", "json", "{\"a\": " + lists(most - 1) + "}", true},
      {"json past it", "json", "{\"a\": " + lists(most) + "}", false},
      {"json far past it", "json", "{\"a\": " + Repeat("[", 100000) + "}", false},
      {"hcl lists at the limit", "hcl", "a = " + lists(most - 1) + "\n", true},
      {"hcl lists past it", "hcl", "a = " + lists(most) + "\n", false},
      {"hcl lists far past it", "hcl", "a = " + Repeat("[", 100000) + "\n", false},
      {"hcl objects past it", "hcl",
       "a = " + Repeat("{b = ", most) + "1" + Repeat("}", most) + "\n", false},
      {"hcl block labels past it", "hcl", "b" + Repeat(" \"l\"", most - 1) + " {}\n", false},
      {"hcl block labels at the limit", "hcl", "b" + Repeat(" \"l\"", most - 2) + " {}\n", true},
      {"toml table header at the limit", "toml", "[" + dotted(most - 1) + "]\n", true},
      {"toml table header past it", "toml", "[" + dotted(most) + "]\n", false},
      {"toml list of tables past it", "toml", "[[" + dotted(most - 1) + "]]\n", false},
      {"toml dotted key at the limit", "toml", dotted(most) + " = 1\n", true},
      {"toml dotted key past it", "toml", dotted(most + 1) + " = 1\n", false},
      {"toml inline far past it", "toml", "a = " + Repeat("[", 100000) + "\n", false},
      {"toml dotted key under a header", "toml", "[a.b]\n" + dotted(most - 1) + " = 1\n", false},
      {"properties key at the limit", "properties", dotted(most) + " = 1\n", true},
      {"properties key past it", "properties", dotted(most + 1) + " = 1\n", false},
  };
  for (const auto& c : cases) {
    auto got = Settings(c.type, c.doc);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().text());
    // Leaves the cases without an error to inspect: those meant to succeed and those that
    // succeeded unexpectedly, which the check above has reported.
    if (c.ok || got) continue;
    EXPECT_TRUE(IsConfigParseError(got.error())) << c.name;
    // Searches within the text because the registry and the readers put their own words, such as a
    // position or a key, before the shared message.
    EXPECT_NE(got.error().text().find(
                  Sprintf("the document nests more than %d levels deep", kMaxNesting)),
              std::string::npos)
        << c.name << ": " << got.error().text();
  }
}

}  // namespace
}  // namespace nuvra::ormel
