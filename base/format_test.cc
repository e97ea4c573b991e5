#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nuvra {
namespace {

struct Case {
  const char* name;
  std::string got;
  std::string want;
};

TEST(Sprintf, MatchesGoFormatting) {
  Value list = Value(Value::List{"a", "b"});
  Value map = Value::MakeMap();
  map["k"] = "v";
  map["a"] = 1;
  Value nested = Value::MakeMap();
  nested["l"] = Value(Value::List{1, 2.5, nullptr, true});
  std::vector<std::string> strs = {"x", "y z"};
  Error err("boom");
  std::optional<Error> no_err;
  const Case cases[] = {
      {"plain", Sprintf("hello"), "hello"},
      {"literal percent", Sprintf("100%%"), "100%"},
      {"string", Sprintf("%s/%v", "a", std::string("b")), "a/b"},
      {"int", Sprintf("%d %v", 42, -7L), "42 -7"},
      {"uint", Sprintf("%d", 11250u), "11250"},
      {"width", Sprintf("[%5d][%-5d][%05d][%-05d]", 42, 42, -42, 42),
       "[   42][42   ][-0042][42   ]"},
      {"string width", Sprintf("[%6s][%-6s][%.2s]", "abc", "abc", "héllo"),
       "[   abc][abc   ][hé]"},
      {"plus", Sprintf("%+d %+d", 5, -5), "+5 -5"},
      {"plus v adds no sign", Sprintf("%+v %+v %+v", 5, 2.5, map), "5 2.5 map[a:1 k:v]"},
      {"hex", Sprintf("%x %X %#x %x", 255, 255, 255, -255), "ff FF 0xff -ff"},
      {"hex string", Sprintf("%x % x %X", "hi", "hi", "\xff"), "6869 68 69 FF"},
      {"octal", Sprintf("%o %#o", 8, 8), "10 010"},
      {"bool", Sprintf("%t %v", true, false), "true false"},
      {"char", Sprintf("%c%c %q", 'a', 0x4e16, 'x'), "a世 'x'"},
      {"float 1e6", Sprintf("%v", 1e6), "1e+06"},
      {"float 123456", Sprintf("%v", 123456.0), "123456"},
      {"float 1234567", Sprintf("%v", 1234567.0), "1.234567e+06"},
      {"float 0.0001", Sprintf("%v", 0.0001), "0.0001"},
      {"float 1e-05", Sprintf("%v", 0.00001), "1e-05"},
      {"float 3.14", Sprintf("%v %g", 3.14, 2.5), "3.14 2.5"},
      {"float whole", Sprintf("%v %v", 1.0, -0.0), "1 -0"},
      {"float 1e21", Sprintf("%v", 1e21), "1e+21"},
      {"float32", Sprintf("%v", 0.1f), "0.1"},
      {"float f", Sprintf("%f %.2f %6.1f %e", 1.5, 3.14159, 2.25, 1234.5),
       "1.500000 3.14    2.2 1.234500e+03"},
      {"float inf", Sprintf("%v %v %v %f", std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()),
       "+Inf -Inf NaN +Inf"},
      {"duration", Sprintf("%v %s %v %v %v", Duration{90 * Duration::kSecond + 500 * Duration::kMillisecond},
                           Duration{0}, Duration{2 * Duration::kHour},
                           Duration{1500}, Duration{-250 * Duration::kMillisecond}),
       "1m30.5s 0s 2h0m0s 1.5µs -250ms"},
      {"duration d", Sprintf("%d", Duration{5}), "5"},
      {"list", Sprintf("%v", list), "[a b]"},
      {"list q", Sprintf("%q", list), "[\"a\" \"b\"]"},
      {"strings", Sprintf("%v %q", strs, strs), "[x y z] [\"x\" \"y z\"]"},
      {"map", Sprintf("%v", map), "map[a:1 k:v]"},
      {"nested", Sprintf("%v", nested), "map[l:[1 2.5 <nil> true]]"},
      {"empty containers", Sprintf("%v %v", Value::MakeList(), Value::MakeMap()), "[] map[]"},
      {"nil value", Sprintf("%v", Value()), "<nil>"},
      {"nil arg", Sprintf("%v %s", nullptr, no_err), "<nil> %!s(<nil>)"},
      {"error", Sprintf("%v|%s|%q", err, err, err), "boom|boom|\"boom\""},
      {"quote escapes", Sprintf("%q", std::string("a\"b\\c\n\t\x01\x7f") + "é\xe2\x80\xa8\xff"),
       "\"a\\\"b\\\\c\\n\\t\\x01\\x7fé\\u2028\\xff\""},
      {"quote backquote", Sprintf("%#q", "a\"b"), "`a\"b`"},
      {"bad verb", Sprintf("%d|%s", "x", 5), "%!d(string=x)|%!s(int=5)"},
      {"missing", Sprintf("%s and %d", "a"), "a and %!d(MISSING)"},
      {"extra", Sprintf("%s", "a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {"no verb", Sprintf("abc%"), "abc%!(NOVERB)"},
      {"star width", Sprintf("[%*d]", 4, 7), "[   7]"},
      {"type", Sprintf("%T %T %T", 1, "s", list), "int string []interface {}"},
      {"int value verbs", Sprintf("%v %d %x", Value(10), Value(10), Value(10)), "10 10 a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(Sprintf, WrappedErrorVerbose) {
  Error cause("disk full");
  Error wrapped = Error::Wrap(cause, "Cannot save");
  EXPECT_EQ(Sprintf("%v", wrapped), "Cannot save: disk full");
  const std::string verbose = Sprintf("%+v", wrapped);
  EXPECT_EQ(verbose.rfind("disk full\nCannot save\n", 0), 0u) << verbose;
  EXPECT_NE(verbose.find("format_test.cc:"), std::string::npos) << verbose;
}

TEST(Sprintf, StringerArgument) {
  struct Named {
    std::string String() const { return "named"; }
  };
  EXPECT_EQ(Sprintf("<%v> <%8s>", Named{}, Named{}), "<named> <   named>");
}

}  // namespace
}  // namespace nuvra
