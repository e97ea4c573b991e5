/*
 * Pins down what the YAML reader and writer do, through fixed tables, generated input and round
 * trips. Reader tests feed text to ReadMap or ReadAny and compare the resulting Value, the error
 * text or the list of repeated keys. Writer tests compare exact output for a few layouts, and
 * elsewhere write a Value, read it back and demand equality, so a quoting or typing mismatch on
 * either side shows up. One list of awkward strings feeds both the round-trip test and a
 * comparison with Python's YAML reader. That last test is skipped where Python or its yaml module
 * is missing.
 */
#include "platform/yaml/yaml.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/random.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra {
// Readable failure messages for values.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.TypeName() << " " << v.String(); }
}  // namespace nuvra

namespace nuvra::yaml {
namespace {

// The scalar is set after "v: " and read through ReadMap, so it is resolved as a mapping value,
// not as a whole document. Failure is recorded with EXPECT and null is returned, so the caller's
// loop goes on to its other cases; the test still fails even where null was the wanted value.
Value ReadValue(const std::string& scalarText) {
  auto m = ReadMap("v: " + scalarText + "\n");
  EXPECT_TRUE(m.has_value()) << scalarText << ": " << (m ? "" : m.error().text());
  if (!m) return Value();
  auto it = m->find("v");
  return it == m->end() ? Value("<missing>") : it->second;
}

// The text is raw YAML source, quotes and tags included, so "'null'" and "null" are different
// cases.
struct ResolveCase {
  std::string text;
  Value want;
};

TEST(Resolve, PlainAndQuotedScalars) {
  const double inf = std::numeric_limits<double>::infinity();
  // The number rows sit on the edges of the rules. "010" is octal, 1*8+0 = 8, while "08" has a
  // digit octal lacks and stays a string. 9223372036854775808 is one above the largest int64_t and
  // becomes a float because it is decimal; the oversized hex number becomes a string. "1_" is 1,
  // but "_1" is a string, since an underscore may not come first.
  const std::vector<ResolveCase> cases = {
      // null
      {"", Value()},
      {"~", Value()},
      {"null", Value()},
      {"Null", Value()},
      {"NULL", Value()},
      {"nULL", Value("nULL")},
      {"''", Value("")},
      {"\"~\"", Value("~")},
      {"'null'", Value("null")},
      // booleans
      {"true", Value(true)},
      {"True", Value(true)},
      {"TRUE", Value(true)},
      {"tRUE", Value("tRUE")},
      {"false", Value(false)},
      {"yes", Value(true)},
      {"Yes", Value(true)},
      {"YES", Value(true)},
      {"no", Value(false)},
      {"NO", Value(false)},
      {"on", Value(true)},
      {"On", Value(true)},
      {"ON", Value(true)},
      {"off", Value(false)},
      {"Off", Value(false)},
      {"y", Value(true)},
      {"Y", Value(true)},
      {"n", Value(false)},
      {"N", Value(false)},
      {"\"true\"", Value("true")},
      {"'y'", Value("y")},
      {"t", Value("t")},
      // integers
      {"0", Value(0)},
      {"42", Value(42)},
      {"-42", Value(-42)},
      {"+42", Value(42)},
      {"0x10", Value(16)},
      {"0X1f", Value(31)},
      {"-0x10", Value(-16)},
      {"0o17", Value(15)},
      {"010", Value(8)},
      {"-010", Value(-8)},
      {"0b101", Value(5)},
      {"1_000_000", Value(1000000)},
      {"0x_FF", Value(255)},
      {"9223372036854775807", Value(int64_t{9223372036854775807})},
      {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"0xFFFFFFFFFFFFFFFFFF", Value("0xFFFFFFFFFFFFFFFFFF")},
      {"08", Value("08")},
      {"0x", Value("0x")},
      {"0b2", Value("0b2")},
      {"'0x10'", Value("0x10")},
      {"\"010\"", Value("010")},
      {"1_", Value(1)},
      {"_1", Value("_1")},
      // floats
      {"1.5", Value(1.5)},
      {"-1.5", Value(-1.5)},
      {"+.5", Value(0.5)},
      {"1.", Value(1.0)},
      {"1e3", Value(1000.0)},
      {"1E-2", Value(0.01)},
      {"2.5e+2", Value(250.0)},
      {"1_000.5", Value(1000.5)},
      {".inf", Value(inf)},
      {".Inf", Value(inf)},
      {".INF", Value(inf)},
      {"+.inf", Value(inf)},
      {"-.inf", Value(-inf)},
      {"-.Inf", Value(-inf)},
      {"'3.1'", Value("3.1")},
      {"1e", Value("1e")},
      {".", Value(".")},
      {"1.2.3", Value("1.2.3")},
      {"10.0.0.1", Value("10.0.0.1")},
      // strings
      {"abc", Value("abc")},
      {"a b", Value("a b")},
      {"\"a: b\"", Value("a: b")},
      {"' a '", Value(" a ")},
      {"\"\\t\"", Value("\t")},
      {"2001-12-14", Value("2001-12-14")},
      {"30s", Value("30s")},
      {"100Mi", Value("100Mi")},
      {"héllo", Value("héllo")},
  };
  for (const auto& c : cases) {
    Value got = ReadValue(c.text);
    EXPECT_EQ(got, c.want) << "text " << Quote(c.text) << " got " << got.TypeName() << " "
                           << got.String() << " want " << c.want.TypeName() << " "
                           << c.want.String();
  }
  // NaN is unequal to itself, so it cannot go through the table's equality check and is tested by
  // type and std::isnan instead.
  Value nan = ReadValue(".nan");
  ASSERT_TRUE(nan.IsFloat());
  EXPECT_TRUE(std::isnan(nan.AsFloat()));
  for (const char* n : {".NaN", ".NAN"}) {
    Value v = ReadValue(n);
    ASSERT_TRUE(v.IsFloat()) << n;
    EXPECT_TRUE(std::isnan(v.AsFloat()));
  }
}

TEST(Resolve, ExplicitTags) {
  // A tag overrides what the plain text would resolve to: "!!str 5" is "5", and "!!str" with
  // nothing after it is the empty string, not null. Quoted text may still be converted, as "!!int
  // \"12\"" gives 12. A plain scalar under a lone "!" or under "!local" comes out as a string, so
  // 12 becomes "12".
  const std::vector<ResolveCase> cases = {
      {"!!str 5", Value("5")},
      {"!!str true", Value("true")},
      {"!!str", Value("")},
      {"!!int \"12\"", Value(12)},
      {"!!int 0x10", Value(16)},
      {"!!float 3", Value(3.0)},
      {"!!float '2.5'", Value(2.5)},
      {"!!bool \"yes\"", Value(true)},
      {"!!null ''", Value()},
      {"!!null ~", Value()},
      {"! 12", Value("12")},
      {"!local 12", Value("12")},
      {"!!timestamp 2001-12-14", Value("2001-12-14")},
      {"!!map {a: 1}", Value(Value::Map{{"a", 1}})},
      {"!!seq [1]", Value(Value::List{1})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadValue(c.text), c.want) << c.text;
  }
  // Two kinds of mismatch must fail: text that does not parse as the tagged type, and a tag for
  // one kind of node on another, such as !!map on a list. The twenty-digit number is an error
  // under !!int, although untagged it would fall back to a float.
  for (const char* bad : {"v: !!int abc", "v: !!bool maybe", "v: !!null x", "v: !!float x",
                          "v: !!int 99999999999999999999", "v: !!map [1]", "v: !!seq {a: 1}",
                          "v: !!str {a: 1}", "v: !!map x"}) {
    auto r = ReadMap(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

TEST(Read, KeysBecomeTheirTextForm) {
  // Plain keys are resolved first and then turned into text, so 0x10 is stored under "16", No
  // under "false", 010 under "8" and ~ under the empty string. The eight keys were chosen to stay
  // distinct after that step; two with the same text would collapse into one entry.
  auto m = ReadMap("1: a\ntrue: b\n0x10: c\n~: d\n1.5: e\n'quoted': f\nNo: g\n010: h\n");
  // It has to be ASSERT, because the lines below dereference the result. The message may call
  // error() here, since gtest evaluates the streamed part only when the assertion fails.
  ASSERT_TRUE(m.has_value()) << m.error().text();
  Value::Map want = {{"1", "a"},   {"true", "b"},   {"16", "c"},    {"", "d"},
                     {"1.5", "e"}, {"quoted", "f"}, {"false", "g"}, {"8", "h"}};
  EXPECT_EQ(*m, want);
}

TEST(Read, StructureAnchorsAndDocuments) {
  // The items of "nested" stand at the indentation of their key, and "- - 1" opens a list inside a
  // list whose second item is aligned under the inner dash. The "---" ends the first document, so
  // "second" must not appear in the map.
  auto m = ReadMap(
      "base: &b\n  x: 1\n  l: [a, b]\ncopy: *b\nempty_map: {}\nempty_list: []\n"
      "nested:\n- - 1\n  - 2\n- k: v\n---\nsecond: 1\n");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  Value base(Value::Map{{"x", 1}, {"l", Value(Value::List{"a", "b"})}});
  EXPECT_EQ(m->at("base"), base);
  EXPECT_EQ(m->at("copy"), base);
  EXPECT_EQ(m->at("empty_map"), Value::MakeMap());
  EXPECT_EQ(m->at("empty_list"), Value::MakeList());
  EXPECT_EQ(m->at("nested"),
            Value(Value::List{Value(Value::List{1, 2}), Value(Value::Map{{"k", "v"}})}));
  EXPECT_FALSE(m->contains("second"));

  // Only the first document is read, whatever follows it.
  auto first = ReadMap("a: 1\n---\n[unclosed\n");
  // The open bracket in the second document would be a syntax error if the reader got that far, so
  // success here shows that parsing stops at the "---".
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at("a"), Value(1));
}

TEST(Read, MergeKeys) {
  auto m = ReadMap(
      "base: &b {a: 1, b: 2}\nother: &o {b: 20, c: 30}\n"
      "one:\n  <<: *b\n  a: 10\n"
      "two:\n  a: 0\n  <<: [*o, *b]\n"
      "quoted:\n  '<<': *b\n");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  // The mapping's own a: 10 beats the merged a: 1, while b: 2 is taken over because "one" has no b
  // itself.
  EXPECT_EQ(m->at("one"), Value(Value::Map{{"a", 10}, {"b", 2}}));
  // In a list of merged mappings the earlier one wins: b is 20 from *o, not 2 from *b. The own a:
  // 0 wins although it stands before the "<<", so the order of lines does not matter.
  EXPECT_EQ(m->at("two"), Value(Value::Map{{"a", 0}, {"b", 20}, {"c", 30}}));
  // Quoting turns "<<" into an ordinary key that holds the mapping as its value.
  EXPECT_EQ(m->at("quoted"), Value(Value::Map{{"<<", Value(Value::Map{{"a", 1}, {"b", 2}})}}));
  // A merge key needs a mapping or a list of mappings; a number, or a list that holds one, is an
  // error and is not dropped in silence.
  EXPECT_FALSE(ReadMap("a:\n  <<: 5\n").has_value());
  EXPECT_FALSE(ReadMap("a:\n  <<: [1]\n").has_value());
}

TEST(Read, RepeatedKeysAreReported) {
  struct Case {
    const char* name;
    const char* text;
    bool fold;                      // keys equal whatever their letter case
    std::vector<std::string> want;  // parents, then each place as key:line
  };
  // In "hosts[1]" the index counts from 0, so it names the second item. Two cases mark what is not
  // a repeat: entries that arrive by merging, even with "<<" written twice, and equal keys in
  // separate mappings. In the anchored case the alias expands the mapping a second time, yet its
  // repeat is listed once.
  const Case cases[] = {
      {"top level", "nuvra:\n  a: 1\nother: 2\nnuvra:\n  b: 2\n", false, {" nuvra:1 nuvra:4"}},
      {"nested",
       "nuvra:\n  features:\n    master_autodiscovery: false\n    x: 1\n"
       "    master_autodiscovery: true\n",
       false,
       {"nuvra/features master_autodiscovery:3 master_autodiscovery:5"}},
      {"three times, each against the one before",
       "a: 1\nb: 0\na: 2\na: 3\n",
       false,
       {" a:1 a:3", " a:3 a:4"}},
      {"no repeat", "a: 1\nb: 2\n", false, {}},
      {"equal keys in different maps",
       "a: 1\nb:\n  a: 2\nc:\n  a: 3\nl:\n- a: 4\n- a: 5\n",
       false,
       {}},
      {"in a list item",
       "hosts:\n- name: a\n- name: b\n  port: 1\n  name: c\n",
       false,
       {"hosts[1] name:3 name:5"}},
      {"in a flow mapping", "x: {a: 1, a: 2}\n", false, {"x a:1 a:1"}},
      {"keys compared by their text", "1: a\n'1': b\n", false, {" 1:1 1:2"}},
      {"letter case counts by default", "Nuvra: 1\nnuvra: 2\n", false, {}},
      {"letter case folded",
       "Nuvra: 1\nnuvra: 2\nNUVRA: 3\n",
       true,
       {" Nuvra:1 nuvra:2", " nuvra:2 NUVRA:3"}},
      {"merged entries are no repeats",
       "b: &b {a: 1}\none:\n  <<: *b\n  a: 2\n  <<: *b\n",
       false,
       {}},
      {"an anchored mapping reported once", "b: &b {a: 1, a: 2}\ncopy: *b\n", false, {"b a:1 a:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RepeatedKey> repeats;
    ReadOptions options;
    // The reader adds to the vector through this pointer, so each case gets a fresh vector, which
    // has to live until ReadMap returns.
    options.repeated_keys = &repeats;
    if (c.fold) {
      // The folded text serves only for comparing; the report keeps the spelling of the document,
      // as "NUVRA:3" shows. The cast to unsigned char is needed because std::tolower is undefined
      // for negative values other than EOF, which bytes above 0x7f would be where char is signed.
      options.fold_key = [](std::string_view k) {
        std::string out(k);
        for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return out;
      };
    }
    auto m = ReadMap(c.text, options);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    std::vector<std::string> got;
    for (const RepeatedKey& r : repeats) {
      std::string parents;
      // Parents are joined with "/". At the top level there are none, so the line starts with the
      // blank of the format string, which is why those expectations look like " a:1 a:3".
      for (const auto& p : r.parents) parents += (parents.empty() ? "" : "/") + p;
      got.push_back(
          Sprintf("%s %s:%d %s:%d", parents, r.first, r.first_line, r.second, r.second_line));
    }
    EXPECT_EQ(got, c.want);
    // What is read is what the reader gives without the report.
    EXPECT_EQ(*m, *ReadMap(c.text));
  }
  // A report stays small whatever the document: the first hundred repeats,
  // long keys named by their start.
  std::string many;
  // 150 equal keys make 149 repeats, each against the one before, which is well past the cap of
  // 100.
  for (int i = 0; i < 150; ++i) many += "a: " + std::to_string(i) + "\n";
  std::vector<RepeatedKey> repeats;
  ReadOptions options;
  options.repeated_keys = &repeats;
  ASSERT_TRUE(ReadMap(many, options).has_value());
  EXPECT_EQ(repeats.size(), 100u);
  // The options still point at this vector, so the hundred old entries must go before the next
  // count.
  repeats.clear();
  const std::string longKey(300, 'k');
  ASSERT_TRUE(ReadMap("x:\n  " + longKey + ": 1\n  " + longKey + ": 2\n", options).has_value());
  ASSERT_EQ(repeats.size(), 1u);
  // The 300-byte key is cut to its first 200 bytes plus three dots, 203 in all. Both places are
  // shortened alike, so they still compare equal in the next check.
  EXPECT_EQ(repeats[0].second, std::string(200, 'k') + "...");
  EXPECT_EQ(repeats[0].first, repeats[0].second);

  // The later value is the one kept.
  auto m = ReadMap("nuvra:\n  a: 1\nnuvra:\n  b: 2\n");
  ASSERT_TRUE(m.has_value());
  // The later mapping replaces the earlier one as a whole; the two are not merged, so "a" is gone.
  EXPECT_EQ(m->at("nuvra"), Value(Value::Map{{"b", 2}}));
}

TEST(Read, TopLevelAndEmptyDocuments) {
  // Blank text, a lone comment, a bare document marker and an explicit null all count as empty.
  // ReadMap turns that into an empty map, where ReadAny, checked below, gives null.
  for (const char* empty : {"", "\n", "# only a comment\n", "---\n", "~\n"}) {
    auto m = ReadMap(empty);
    ASSERT_TRUE(m.has_value()) << Quote(empty);
    EXPECT_TRUE(m->empty());
  }
  for (const char* not_map : {"- a\n- b\n", "just text\n", "42\n", "'q'\n"}) {
    auto m = ReadMap(not_map);
    ASSERT_FALSE(m.has_value()) << not_map;
    EXPECT_NE(m.error().text().find("cannot unmarshal"), std::string::npos);
  }
  auto any = ReadAny("- 1\n- x\n");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(*any, Value(Value::List{1, "x"}));
  EXPECT_EQ(*ReadAny("'7'"), Value("7"));
  EXPECT_EQ(*ReadAny(""), Value());
}

TEST(Read, AliasExpansionIsBounded) {
  // Each further line is a list of ten aliases to the line before, so the leaves grow tenfold: 10
  // for a, 100 for b, 10^10 for j, from about ten short lines of text. The default limit of one
  // million is passed while f is expanded, long before memory would be a problem.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += Sprintf("%c: &%c [", c, c);
    for (int i = 0; i < 10; ++i) laughs += Sprintf("%s*%c", i ? ", " : "", prev);
    laughs += "]\n";
    // The next line must refer to the anchor just defined, or the growth would not multiply.
    prev = c;
  }
  auto r = ReadMap(laughs);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("more than"), std::string::npos) << r.error().text();

  ReadOptions small;
  // The six items alone exceed a limit of 5. The two-item list fits: two items, the list and the
  // top map make four, and even a count that included the key would reach only five.
  small.max_nodes = 5;
  EXPECT_FALSE(ReadMap("a: [1, 2, 3, 4, 5, 6]\n", small).has_value());
  EXPECT_TRUE(ReadMap("a: [1, 2]\n", small).has_value());

  // An alias inside its own anchor cannot be resolved.
  EXPECT_FALSE(ReadMap("a: &x [1, *x]\n").has_value());
  EXPECT_FALSE(ReadMap("a: *nowhere\n").has_value());
}

TEST(Read, MalformedInputGivesErrors) {
  for (const char* bad :
       {"a: [1, 2\n", "a: {b: 1\n", "a: 'unterminated\n", "a:\n  - b\n c: d\n",
        "key: value: other\n", "\t- tab\n", "a: \"\\q\"\n", "[1, 2]]\n", "? a\n? a: b: c\n"}) {
    auto r = ReadAny(bad);
    // In this loop a text that parses is let through, and only the prefix of an error is checked.
    // The two inputs that must fail are asserted separately below.
    if (!r) {
      EXPECT_TRUE(r.error().text().starts_with("yaml: ")) << r.error().text();
    }
  }
  EXPECT_FALSE(ReadAny("a: [1, 2\n").has_value());
  EXPECT_FALSE(ReadAny("key: value: other\n").has_value());

  // A NUL byte anywhere is named as such.
  for (const std::string& text :
       {std::string("a: 1\nb: x\0y\n", 12), std::string("a: 1\nb: \"x\0y\"\n", 14),
        std::string("a: 1\n\0", 6)}) {
    auto r = ReadAny(text);
    ASSERT_FALSE(r) << Quote(text);
    EXPECT_EQ(r.error().text(), "yaml: line 2: a NUL byte is not allowed in YAML text");
  }
}

// Truncations and byte flips of a document that uses most of the syntax, plus
// random binary input: every one must end in a value or an error.
TEST(Read, FuzzCorpusNeverCrashes) {
  // The document must be valid as it stands, which the next line asserts; otherwise the
  // truncations and flips would mostly hit one early error and leave later syntax unexercised.
  const std::string doc =
      "%YAML 1.1\n---\nanchors: &a {x: 1, y: [1, 2, {z: \"q\\u00e9\"}]}\nref: *a\n"
      "block: |\n  line one\n  line two\n"
      "folded: >-\n  a\n  b\n"
      "list:\n- !!str 1\n- ? complex\n  : key\n- [a, {b: c}]\n"
      "'quoted key': 'it''s'\n\"dq\": \"tab\\there\"\n";
  ASSERT_TRUE(ReadAny(doc).has_value()) << ReadAny(doc).error().text();
  size_t errors = 0;
  // Step n reads the first n bytes, from the empty text up to the whole document, and then the
  // full document with byte n replaced. At n equal to the size there is no byte to replace, hence
  // the inner check. The replacement results are ignored, since a flip may well leave valid YAML;
  // the point is that the call returns.
  for (size_t n = 0; n <= doc.size(); ++n) {
    if (!ReadAny(doc.substr(0, n))) ++errors;
    std::string flipped = doc;
    if (n < doc.size()) {
      flipped[n] = static_cast<char>(rnd::Intn(256));
      (void)ReadAny(flipped);
    }
  }
  // Guards the test itself: if no truncation failed, the loop would not have reached the error
  // paths.
  EXPECT_GT(errors, 0u);
  for (int i = 0; i < 300; ++i) {
    std::string bin(static_cast<size_t>(rnd::Intn(200)), '\0');
    for (auto& c : bin) c = static_cast<char>(rnd::Intn(256));
    (void)ReadAny(bin);
    (void)ReadMap(bin);
  }
  // Deep nesting stops with an error rather than exhausting the stack.
  auto deep = ReadAny(std::string(100000, '['));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "yaml: line 1: the document nests more than 499 levels deep");
  // The limit from its other side: exactly 499 levels are still accepted, so a change to the bound
  // in either direction is noticed.
  EXPECT_TRUE(ReadAny(std::string(499, '[') + std::string(499, ']')).has_value());
  (void)ReadAny(std::string(100000, '-') + " x");
}

TEST(Write, BlockLayout) {
  // Keys are inserted out of order on purpose; the output must follow the map's order, down to "j"
  // before "k" inside the list item.
  Value v = Value::MakeMap();
  v["b"] = Value(Value::List{"x", 1, Value(Value::Map{{"k", "v"}, {"j", true}})});
  v["a"] = Value(Value::Map{{"inner", 2.5}, {"deep", Value(Value::Map{{"z", nullptr}})}});
  v["empty_map"] = Value::MakeMap();
  v["empty_list"] = Value::MakeList();
  v["nested"] = Value(Value::List{Value(Value::List{1, 2}), Value::MakeList()});
  v["text"] = "line1\nline2\n";
  v["one"] = 1.0;
  // A map inside a list starts on the line of its dash and its later keys are indented by two to
  // line up. The 1.0 keeps its point, while the integer in the list is a bare 1.
  EXPECT_EQ(Write(v),
            "a:\n"
            "  deep:\n"
            "    z: null\n"
            "  inner: 2.5\n"
            "b:\n"
            "- x\n"
            "- 1\n"
            "- j: true\n"
            "  k: v\n"
            "empty_list: []\n"
            "empty_map: {}\n"
            "nested:\n"
            "- - 1\n"
            "  - 2\n"
            "- []\n"
            "one: 1.0\n"
            "text: |\n"
            "  line1\n"
            "  line2\n");
  EXPECT_EQ(Write(Value::MakeMap()), "{}\n");
  EXPECT_EQ(Write(Value::MakeList()), "[]\n");
  EXPECT_EQ(Write(Value("true")), "\"true\"\n");
  EXPECT_EQ(Write(Value(1e21)), "1.0e+21\n");
  EXPECT_EQ(Write(Value(-std::numeric_limits<double>::infinity())), "-.inf\n");
  // Keys follow the same quoting rule as values. Left plain, "a: b" would be split at its first ":
  // " into a key and something else.
  EXPECT_EQ(Write(Value(Value::Map{{"1", "a"}, {"a: b", "x"}})), "\"1\": a\n\"a: b\": x\n");
  // The block header records the trailing line breaks: "a\nb" has none and gets "|-", while
  // "a\n\n" ends in two and needs "|+", because a plain "|" would keep only one.
  EXPECT_EQ(Write(Value(Value::Map{{"k", "a\nb"}, {"l", "a\n\n"}})),
            "k: |-\n  a\n  b\nl: |+\n  a\n\n");
}

// Strings that are easy to write wrongly: words and digits that resolve to another type, leading
// indicators, base-60 and date forms, blanks at the ends, control characters, unusual Unicode and
// multi-line text. The one with a NUL needs its length of 8 (3 + 1 + 4), or it would end at "nul".
// A string added here is tested by both round-trip loops and, unless filtered out there, against
// Python.
std::vector<std::string> TrickyStrings() {
  return {
      "true",
      "y",
      "Y",
      "yes",
      "NO",
      "on",
      "off",
      "n",
      "3.1",
      "0x10",
      "010",
      "08",
      "1e3",
      "1_000",
      "",
      "~",
      "null",
      "NULL",
      " a",
      "a ",
      "a: b",
      "a:",
      "#x",
      "a #b",
      "- a",
      "-",
      "? q",
      "&a",
      "*a",
      "!tag",
      "|",
      ">",
      "%x",
      "@x",
      "`x",
      "'",
      "\"",
      "{a}",
      "[1]",
      ",",
      ".inf",
      "-.inf",
      ".nan",
      "...",
      "---",
      "=",
      "<<",
      "1:30",
      "2001-12-14",
      "12:30:45",
      "tab\there",
      "trailing\n",
      "two\n\n",
      "\nleading newline",
      "  indented\nsecond",
      "a\r\nb",
      "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUZ\nabc+/=\n-----END CERTIFICATE-----\n",
      "héllo wörld",
      "日本語",
      "emoji 😀",
      std::string("nul\0byte", 8),
      "bell\a",
      "del\x7f",
      "nbsp\xc2\xa0x",
      "bom\xef\xbb\xbf",
      "ls\xe2\x80\xa8x",
      "back\\slash",
      "C:\\path",
      "x: \"y\"",
      "10.0.0.1",
      "100Mi",
      "memory.available",
      "a,b",
      "key=value",
      "  ",
      "\t",
      "\n",
      "line\n  more  \n",
  };
}

TEST(Write, RoundTripKeepsValuesAndTypes) {
  Value::Map m;
  Value::List list;
  int i = 0;
  for (const auto& s : TrickyStrings()) {
    // Each string is tested in three places: as a value under a numbered key, as a list item, and
    // as its own key. A string that works in one place may be misread in another, for instance
    // when it contains ": ".
    m[Sprintf("s%02d", i++)] = s;
    list.push_back(s);
    m[s.empty() ? std::string("") : s] = s;  // the same strings as keys
  }
  m["int"] = 42;
  m["negative"] = -7;
  m["max"] = std::numeric_limits<int64_t>::max();
  m["min"] = std::numeric_limits<int64_t>::min();
  m["float_whole"] = 1.0;
  m["float_big"] = 1e21;
  m["float_small"] = 1.5e-7;
  m["float_neg"] = -2.25;
  m["inf"] = std::numeric_limits<double>::infinity();
  m["bool"] = true;
  // This replaces the string that the loop stored under the key "null". That string is still
  // covered by its numbered key and its list item.
  m["null"] = nullptr;
  m["list"] = Value(list);
  m["empty_map"] = Value::MakeMap();
  m["empty_list"] = Value::MakeList();
  m["list_of_maps"] = Value(Value::List{Value(Value::Map{{"a", "true"}, {"b", Value::List{}}}),
                                        Value(Value::List{Value::MakeMap(), "x\ny"})});
  Value doc(m);
  std::string text = Write(doc);
  auto back = ReadAny(text);
  ASSERT_TRUE(back.has_value()) << back.error().text() << "\n" << text;
  ASSERT_TRUE(back->IsMap());
  // Comparing entry by entry lets a failure name the key at fault. The size check after the loop
  // then catches additional entries, which this direction of lookup would miss.
  for (const auto& [k, want] : m) {
    const Value* got = back->Find(k);
    ASSERT_NE(got, nullptr) << "key " << Quote(k) << "\n" << text;
    EXPECT_EQ(*got, want) << "key " << Quote(k) << " got " << got->TypeName() << " "
                          << Quote(got->String());
  }
  EXPECT_EQ(back->size(), m.size());

  // Each value alone as a whole document too.
  for (const auto& s : TrickyStrings()) {
    // Without a key or dash before it the text begins at the start of a line, where an unquoted
    // "---" or "..." would be a document marker.
    auto one = ReadAny(Write(Value(s)));
    ASSERT_TRUE(one.has_value()) << Quote(s);
    EXPECT_EQ(*one, Value(s)) << Quote(s) << " written as " << Quote(Write(Value(s)));
  }
}

// Strings built from the pieces YAML syntax cares about, as values and as
// keys, read back unchanged.
TEST(Write, RandomStringsRoundTrip) {
  // The fragments are mostly harmless alone and matter in combination, such as "-" followed by "
  // ". "\xff" and the lone "\xc3" make some strings invalid UTF-8, which sends them down the
  // Base64 path. The NUL is built by count because a literal would give an empty string.
  const std::vector<std::string> pieces = {"-",
                                           "?",
                                           ":",
                                           ",",
                                           "[",
                                           "]",
                                           "{",
                                           "}",
                                           "#",
                                           "&",
                                           "*",
                                           "!",
                                           "|",
                                           ">",
                                           "'",
                                           "\"",
                                           "%",
                                           "@",
                                           "`",
                                           " ",
                                           "\n",
                                           "\t",
                                           "\\",
                                           "a",
                                           "0",
                                           "1",
                                           ".",
                                           "~",
                                           "<<",
                                           "e",
                                           "+",
                                           "_",
                                           "\xc3\xa9",
                                           "\r",
                                           "y",
                                           "true",
                                           "null",
                                           "0x",
                                           ".nan",
                                           ": ",
                                           " #",
                                           "\xc2\x85",
                                           "\xe2\x80\xa8",
                                           "\xef\xbb\xbf",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "---",
                                           "...",
                                           "0o",
                                           "0b",
                                           "\xff",
                                           "\xc3"};
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // Zero pieces are allowed, so the empty string turns up as well.
    for (int n = rnd::Intn(8); n > 0; --n)
      s += pieces[static_cast<size_t>(rnd::Intn(pieces.size()))];
    // Puts the string in four positions: list item, key, value of that key, and value under "k".
    // No piece contains the letter k, so the two keys of the map cannot collide.
    Value v(Value::List{s, Value(Value::Map{{s, s}, {"k", s}})});
    std::string text = Write(v);
    auto back = ReadAny(text);
    ASSERT_TRUE(back.has_value()) << Quote(s) << " written as " << Quote(text);
    ASSERT_EQ(*back, v) << Quote(s) << " written as " << Quote(text);
  }
}

// Text that is not UTF-8 cannot be a YAML string; it travels as Base64
// and reads back as the same bytes, as a value and as a key.
TEST(Write, BytesThatAreNotUtf8TravelAsBinary) {
  // The byte 0xff is eight one bits. Base64 splits them into 111111 (63, "/") and 11 padded to
  // 110000 (48, "w"), then fills up with "==".
  EXPECT_EQ(Write(Value("\xff")), "!!binary /w==\n");
  EXPECT_EQ(Write(Value(Value::Map{{"path", "/etc/\xe9t\xe9"}})), "path: !!binary L2V0Yy/pdOk=\n");
  // Different ways to break UTF-8: a byte that never occurs in it, a lead byte with nothing after
  // it, an encoded surrogate (ED A0 80), and a stray continuation byte after a valid character. In
  // the last one a valid part does not help; the string is encoded as a whole.
  for (const std::string& s : {std::string("\xff"), std::string("caf\xe9"), std::string("cut \xc3"),
                               std::string("\xed\xa0\x80"), std::string("ok \xc3\xa9 then \x80")}) {
    const Value v(Value::Map{{s, Value::List{s, Value(Value::Map{{"k", s}})}}, {"plain", s}});
    const std::string text = Write(v);
    auto back = ReadAny(text);
    ASSERT_TRUE(back) << Quote(s) << " written as " << Quote(text) << ": " << back.error().text();
    EXPECT_EQ(*back, v) << Quote(s) << " written as " << Quote(text);
  }
  // Line breaks inside the Base64 are skipped: "aGVs" gives "hel" and "bG8=" gives "lo".
  EXPECT_EQ(ReadValue("!!binary |\n  aGVs\n  bG8=\n"), Value("hello"));
  auto bad = ReadAny("v: !!binary not*base64\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "yaml: line 1: !!binary value contains invalid base64 data");
}

// Readers take a key before its ":" only up to 1024 bytes; longer keys, and
// the values under them, read back all the same.
TEST(Write, LongKeysReadBack) {
  // The lengths crowd around 1024 because the variants shift it: the "-" form is one byte longer
  // than n, and so are the keys prefixed with s, t and u below. The 0xff form has n/2 bytes but
  // grows by a third in Base64, so 512 bytes become 684 characters and only n = 5000 takes it past
  // the limit.
  for (const size_t n : {1000u, 1022u, 1023u, 1024u, 1025u, 1026u, 5000u}) {
    for (const std::string& key :
         {std::string(n, 'k'), "-" + std::string(n, 'q'), std::string(n / 2, '\xff')}) {
      // The long key is used at the top level, in a nested map and inside a list item, with a
      // scalar, a list, a block text, a map and an empty map as values, because a value after an
      // explicit key has to be laid out correctly for each kind and depth.
      const Value v(Value::Map{
          {key, Value::Map{{key, 1}, {"list", Value::List{key, Value::Map{{key, "x\ny"}}}}}},
          {"s" + key, Value::List{1, 2}},
          {"t" + key, "line\nbreak\n"},
          {"u" + key, Value::MakeMap()}});
      const std::string text = Write(v);
      auto back = ReadAny(text);
      ASSERT_TRUE(back) << n << ": " << back.error().text() << "\n" << text.substr(0, 300);
      EXPECT_EQ(*back, v) << n;
    }
  }
  // The limit is inclusive: 1025 bytes need the explicit "? " form, while 1024, checked next,
  // still stand directly before the colon.
  EXPECT_EQ(Write(Value(Value::Map{{std::string(1025, 'k'), 1}})),
            "? " + std::string(1025, 'k') + "\n: 1\n");
  EXPECT_EQ(Write(Value(Value::Map{{std::string(1024, 'k'), 1}})),
            std::string(1024, 'k') + ": 1\n");
}

// Another YAML 1.1 reader agrees with the writer on the plain cases.
TEST(Write, PythonReadsTheSameValues) {
  if (system("python3 -c 'import yaml' 2>/dev/null") != 0) GTEST_SKIP() << "no python3-yaml";
  Value::Map m;
  int i = 0;
  for (const auto& s : TrickyStrings()) {
    // Python's reader folds CR-LF and lacks our control-character escapes.
    if (s.find_first_of(std::string("\r\0\a\x7f", 4)) != std::string::npos) continue;
    if (s.find("\xef\xbb\xbf") != std::string::npos || s.find("\xe2\x80\xa8") != std::string::npos)
      continue;
    m[Sprintf("s%02d", i++)] = s;
  }
  m["int"] = 42;
  m["float"] = 1.0;
  m["float_exp"] = 1e21;
  m["bool"] = false;
  m["null"] = nullptr;
  m["list"] = Value(Value::List{1, "2", 3.5});
  testutil::TempDir dir("yaml_test");
  std::string in = dir / "in.yaml";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the file.
  std::ofstream(in) << Write(Value(m));
  // Python prints each top-level entry as a pair of type name and value, so the integer 42 arrives
  // as ["int", 42]. The type name is needed because JSON alone would not show how Python typed the
  // scalar.
  std::string cmd = Sprintf(
      "python3 -c 'import sys,yaml,json; d=yaml.safe_load(open(sys.argv[1])); "
      "print(json.dumps({k: [type(v).__name__, v] for k, v in d.items()}, sort_keys=True, "
      "ensure_ascii=False))' %s",
      in);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string json;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) json.append(buf, n);
  // pclose waits for the child and returns its status, so the output has to be drained first. A
  // non-zero status means that Python could not load the text or could not express a value as
  // JSON; an unquoted 2001-12-14 would end here, as it loads as a date.
  ASSERT_EQ(pclose(p), 0);
  // Python's JSON of a string value is its text in quotes; compare types and
  // texts through our own reader of that JSON-compatible YAML.
  auto parsed = ReadAny(json);
  ASSERT_TRUE(parsed.has_value()) << json;
  for (const auto& [k, want] : m) {
    const Value* got = parsed->Find(k);
    ASSERT_NE(got, nullptr) << k;
    ASSERT_TRUE(got->IsList() && got->size() == 2) << k;
    const std::string& type = got->AsList()[0].AsString();
    // The final "list" stands for whatever is left, which holds because the map contains only
    // scalars and a single list. A new kind of value in the map needs its own branch.
    const char* want_type = want.IsString()  ? "str"
                            : want.IsInt()   ? "int"
                            : want.IsFloat() ? "float"
                            : want.IsBool()  ? "bool"
                            : want.IsNull()  ? "NoneType"
                                             : "list";
    // This is where missing quotes show: a plain 1:30 is a base-60 integer to Python, 1*60+30 =
    // 90, and would be reported as "int" instead of "str".
    EXPECT_EQ(type, want_type) << k << " " << Quote(want.String());
    // Only strings are compared by content; for the other kinds the agreement on type is what is
    // checked.
    if (want.IsString()) {
      EXPECT_EQ(got->AsList()[1], want) << k;
    }
  }
}

}  // namespace
}  // namespace nuvra::yaml
