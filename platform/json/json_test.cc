/*
 * Pins down the exact bytes Write produces and what Read, Parse and ToValue accept. The writing
 * tests compare literal output, and one also sends the text through the jq program to see that an
 * independent parser finds the same data. The reading tests check which kind a number gets and
 * that the depth limit holds at its boundary, for text as well as for a tree built in memory.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/nesting.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::json {
namespace {

TEST(JSONWriteTest, Forms) {
  struct Case {
    Value in;
    std::string want;
  };
  Value::Map m;
  // Filled as b, a, c but expected as a, b, c, so the output order has to come from the map.
  m["b"] = 1;
  m["a"] = Value::List{true, nullptr, "x"};
  m["c"] = Value::MakeMap();
  // In the mixed string, \xe2\x80\xa8 is U+2028, \xff fits no UTF-8 sequence and \xc3\xa9 is é,
  // copied unescaped. The smallest int64 is spelled as a subtraction because its magnitude alone
  // does not fit the type.
  const std::vector<Case> cases = {
      {Value(), "null"},
      {Value(1.0), "1"},
      {Value(-0.0), "-0"},
      {Value(1.5), "1.5"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1e-7), "1e-7"},
      {Value(1.5e-10), "1.5e-10"},
      {Value(0.000001), "0.000001"},
      {Value(0.1), "0.1"},
      {Value(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Value("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
      {Value("q\"\\\n\r\t\b\f\x01"), R"("q\"\\\n\r\t\b\f\u0001")"},
      {Value("\xe2\x80\xa8\xff\xc3\xa9"), R"("\u2028\ufffdé")"},
      {Value::MakeList(), "[]"},
      {Value(m), R"({"a":[true,null,"x"],"b":1,"c":{}})"},
  };
  for (const auto& c : cases) {
    auto got = Write(c.in);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(JSONWriteTest, RawAndIndented) {
  Value::Map m;
  m["k"] = "<&>";
  m["l"] = Value::List{1, Value::MakeList()};
  EXPECT_EQ(*Write(Value(m), {.escape_html = false, .indent = ""}), R"({"k":"<&>","l":[1,[]]})");
  EXPECT_EQ(*Write(Value(m), {.escape_html = true, .indent = "  "}),
            "{\n  \"k\": \"\\u003c\\u0026\\u003e\",\n  \"l\": [\n    1,\n    []\n  ]\n}");
}

TEST(JSONWriteTest, NonFiniteFloatsFail) {
  EXPECT_EQ(Write(Value(std::nan(""))).error().text(), "json: unsupported value: NaN");
  // The infinity sits inside a list, so this also checks that an error in an element reaches the
  // caller.
  EXPECT_EQ(Write(Value::List{Value(-std::numeric_limits<double>::infinity())}).error().text(),
            "json: unsupported value: -Inf");
}

// Every output is JSON that another parser reads back to the same data.
TEST(JSONWriteTest, ReadsBackWithJq) {
  Value::Map m;
  m["s"] = "line\nbreak <tag> & \"quotes\" \x7f \xe2\x80\xa9";
  m["f"] = 2.5e-8;
  // 2^50 is below 2^53, so the number stays exact even where a parser holds it as a double.
  m["i"] = int64_t{1} << 50;
  m["nested"] = Value::List{Value::Map{{"x", 1.0}}, false};
  for (bool raw : {false, true}) {
    // One pass writes escaped text indented by tabs, the other unescaped text in compact form.
    auto text = Write(Value(m), {.escape_html = !raw, .indent = raw ? "" : "\t"});
    ASSERT_TRUE(text);
    testutil::TempDir scratch("json_test");
    const std::filesystem::path dir = scratch.path();
    { std::ofstream(dir / "in.json") << *text; }
    // The block above closes the stream, so the file is complete before jq opens it. Joining
    // standard error to the output puts jq's complaint into the failure message below.
    const std::string cmd = "jq -cS . " + (dir / "in.json").string() + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // Status 0 means jq accepted the text; the test also fails here when the shell cannot find jq.
    EXPECT_EQ(::pclose(p), 0) << out;
    auto parsed = nlohmann::json::parse(out);
    EXPECT_EQ(parsed["s"], "line\nbreak <tag> & \"quotes\" \x7f \xe2\x80\xa9");
    EXPECT_EQ(parsed["i"].get<int64_t>(), int64_t{1} << 50);
    EXPECT_DOUBLE_EQ(parsed["f"].get<double>(), 2.5e-8);
    EXPECT_EQ(parsed["nested"][0]["x"].get<int>(), 1);
  }
}

}  // namespace
}  // namespace nuvra::json

namespace nuvra::json {
namespace {

TEST(JsonRead, NumbersAreFloatsUnlessWholeNumbersAsInt) {
  // The last number is 2^64 - 1, past the int64 range, and must still come out as a float.
  auto v = Read(R"({"a": [1, 2.5, true, null, "s"], "b": {"c": 18446744073709551615}})");
  ASSERT_TRUE(v);
  const Value::List& a = v->AsMap().at("a").AsList();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].kind(), Value::Kind::kFloat);
  EXPECT_EQ(a[1].kind(), Value::Kind::kFloat);
  EXPECT_EQ(a[2].kind(), Value::Kind::kBool);
  EXPECT_EQ(a[3].kind(), Value::Kind::kNull);
  EXPECT_EQ(a[4].kind(), Value::Kind::kString);
  EXPECT_EQ(v->AsMap().at("b").AsMap().at("c").kind(), Value::Kind::kFloat);

  // The spelling decides: 2.0 has a fraction and stays a float although its value is whole.
  auto ints = Read("[1, -2, 2.0]", {.wholeNumbersAsInt = true});
  ASSERT_TRUE(ints);
  EXPECT_EQ(ints->AsList()[0].kind(), Value::Kind::kInt);
  EXPECT_EQ(ints->AsList()[1].kind(), Value::Kind::kInt);
  EXPECT_EQ(ints->AsList()[2].kind(), Value::Kind::kFloat);

  auto bad = Read("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid JSON text");
}

}  // namespace
}  // namespace nuvra::json

namespace nuvra::json {
namespace {

// depth counts containers, the innermost being empty: Nested(2) is "[[]]".
std::string Nested(int depth, char open = '[', char close = ']') {
  return std::string(static_cast<size_t>(depth), open) +
         std::string(static_cast<size_t>(depth), close);
}

// Every reader of JSON stops at the YAML reader's depth with the same words,
// so that a hostile document cannot exhaust the stack of what walks it.
TEST(JsonRead, NestingIsBounded) {
  const std::string deepError = "json: the document nests more than 499 levels deep";
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // In the last case the parser also stumbles over the x, yet the depth error must win because the
  // limit was passed first.
  const std::vector<Case> cases = {
      {"lists at the limit", Nested(kMaxNesting), true},
      {"lists past the limit", Nested(kMaxNesting + 1), false},
      {"far past the limit", Nested(200000), false},
      {"objects past the limit",
       [] {
         std::string s;
         // Counting from 0 through kMaxNesting opens one object more than the limit allows.
         for (int i = 0; i <= kMaxNesting; ++i) s += "{\"a\":";
         s += "1";
         for (int i = 0; i <= kMaxNesting; ++i) s += "}";
         return s;
       }(),
       false},
      {"deep and then broken", Nested(kMaxNesting + 1) + "x", false},
  };
  for (const auto& c : cases) {
    auto read = Read(c.text);
    auto parsed = Parse(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.name;
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(read.error().text(), deepError) << c.name;
      EXPECT_EQ(parsed.error().text(), deepError) << c.name;
    }
  }
  // A tree built some other way is measured on conversion.
  nlohmann::json deep = nlohmann::json::array();
  // The empty array is level 1 and each pass wraps it once more, giving kMaxNesting + 1 levels.
  // deep[0] is one level shallower, exactly at the limit, and so converts.
  for (int i = 0; i < kMaxNesting; ++i) deep = nlohmann::json::array({std::move(deep)});
  auto v = ToValue(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), deepError);
  EXPECT_TRUE(ToValue(deep[0]));
}

TEST(JsonParse, NotJSONGivesTheParsersMessage) {
  auto bad = Parse("{\"a\":");
  ASSERT_FALSE(bad);
  // Only a fragment is compared, since the full wording belongs to nlohmann's parser.
  EXPECT_NE(bad.error().text().find("parse error"), std::string::npos) << bad.error().text();
  EXPECT_EQ(Parse("[1,{\"a\":null}]")->dump(), "[1,{\"a\":null}]");
}

// Indentation costs one copy per line, whatever the depth.
TEST(JSONWriteTest, DeepIndentation) {
  Value v = Value::MakeList();
  // Three wraps around an empty list make four levels. The innermost is written at depth 3, after
  // 6 spaces, and stays on one line as it has no elements.
  for (int i = 0; i < 3; ++i) v = Value(Value::List{std::move(v)});
  EXPECT_EQ(*Write(v, {.indent = "  "}), "[\n  [\n    [\n      []\n    ]\n  ]\n]");
}

}  // namespace
}  // namespace nuvra::json
