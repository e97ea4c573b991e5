/*
 * Pins the text that Sprintf produces and the durations that ParseDuration accepts, by comparing
 * results with literal expectations. The two large tests build a table of Case rows: all Sprintf
 * calls of a table run while its array is initialized, and a loop then compares the finished
 * strings. The rows share the operands declared above their table. The later tests assert
 * directly, for instance on the size of a padded result, the nanoseconds of a parsed duration or
 * an error text that contains a source position.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nuvra {
namespace {

// One table row. The name takes no part in the comparison and only identifies the row in a failure
// message.
struct Case {
  const char* name;
  // Filled when the array is built, before the loop makes its first comparison, so a crash inside
  // one Sprintf call ends the test without naming its row.
  std::string got;
  std::string want;
};

// Covers the common verbs with ordinary operands, then the reports written into the text when
// verbs and operands do not match. A mismatch is part of the result: %d given "x" yields
// %!d(string=x), a verb without an operand yields %!d(MISSING), and surplus operands are listed
// after %!(EXTRA.
TEST(Sprintf, MatchesGoFormatting) {
  // Naming Value::List selects the list constructor; bare braces around two literals could also
  // match other constructors of Value.
  Value list = Value(Value::List{"a", "b"});
  Value map = Value::MakeMap();
  // The keys go in as k, then a, against their sorted order, so the expected map[a:1 k:v] shows
  // that the output follows the order of the map and not that of insertion.
  map["k"] = "v";
  map["a"] = 1;
  Value nested = Value::MakeMap();
  // One %v has to pass through a map and a list and format four kinds of element on the way:
  // map[l:[1 2.5 <nil> true]].
  nested["l"] = Value(Value::List{1, 2.5, nullptr, true});
  // The blank inside the second string tells the verbs apart: %v gives [x y z], which reads like
  // three elements, while %q gives ["x" "y z"].
  std::vector<std::string> strs = {"x", "y z"};
  Error err("boom");
  // Stays empty, so as an operand it counts as nil and %s reports it as %!s(<nil>).
  std::optional<Error> no_err;
  // Width includes the sign, and zeros go between sign and digits: %05d of -42 gives -0042. The
  // minus flag cancels zero padding, so %-05d of 42 ends in three blanks. String precision counts
  // runes: %.2s of héllo keeps hé, which is three bytes. Default float text turns to an exponent
  // when the decimal exponent reaches 6 or falls below -4, hence 123456 but 1.234567e+06, and
  // 0.0001 but 1e-05. A tie rounds to the even digit: %6.1f of 2.25 ends in 2.2.
  const Case cases[] = {
      {"plain", Sprintf("hello"), "hello"},
      {"literal percent", Sprintf("100%%"), "100%"},
      {"string", Sprintf("%s/%v", "a", std::string("b")), "a/b"},
      {"int", Sprintf("%d %v", 42, -7L), "42 -7"},
      {"uint", Sprintf("%d", 11250u), "11250"},
      {"width", Sprintf("[%5d][%-5d][%05d][%-05d]", 42, 42, -42, 42),
       "[   42][42   ][-0042][42   ]"},
      {"string width", Sprintf("[%6s][%-6s][%.2s]", "abc", "abc", "héllo"), "[   abc][abc   ][hé]"},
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
      {"float inf",
       Sprintf("%v %v %v %f", std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
               std::numeric_limits<double>::infinity()),
       "+Inf -Inf NaN +Inf"},
      {"duration",
       Sprintf("%v %s %v %v %v", Duration{90 * Duration::kSecond + 500 * Duration::kMillisecond},
               Duration{0}, Duration{2 * Duration::kHour}, Duration{1500},
               Duration{-250 * Duration::kMillisecond}),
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
    // EXPECT lets the loop go on after a mismatch, so one run reports all differing rows. The name
    // is needed because they share this one source position.
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// Flags, widths and precisions of every verb, as Go's fmt documents them.
TEST(Sprintf, FlagsAndWidthsFollowGo) {
  // Infinities take a width and a sign but no zero padding: %+020e gives sixteen blanks and then
  // +Inf, where a finite number would be filled with zeros.
  const double inf = std::numeric_limits<double>::infinity();
  // NaN equals nothing, itself included, but here only its text is compared. The blank flag
  // reserves the place of the sign, so % f gives a blank followed by NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Verbs reach the elements one by one. Under %d the string is reported, the integer is formatted
  // and the null stays plain: [%!d(string=a) 1 <nil>]. Under %#v the null becomes interface
  // {}(nil).
  const Value list(Value::List{"a", 1, nullptr});
  Value map = Value::MakeMap();
  // A width applies to key and value separately, not to the map as a whole: %5v gives map[    a:
  // 1].
  map["a"] = 1;
  // Under %#v this vector prints as []string, while a Value list prints as []interface {}, so the
  // two must not be merged into one operand.
  const std::vector<std::string> strs = {"x", "y z"};
  // A verb that does not suit an error is applied to the text inside it, so %d gives
  // &{%!d(string=boom)}.
  const Error err("boom");
  // Integer precision is a minimum count of digits and switches zero padding off: %020.8d of -1234
  // gives eleven blanks and -00001234. With precision zero the number 0 prints no digit at all. A
  // negative width operand means left alignment, so -4 with 7 gives 7 and three blanks. An index
  // such as [1] moves the operand position, and later verbs continue from there: with 16 and 17,
  // "%d %d %#[1]x %#x" ends in 0x10 0x11. Values that are no valid rune, such as -1 or 0xDC80,
  // print as U+FFFD under %c.
  const Case cases[] = {
      // integers
      {"%.d of 0", Sprintf("[%.d][%.0d][%6.0d][%06.0d]", 0, 0, 0, 0), "[][][      ][      ]"},
      {"sign flags", Sprintf("[% d][%+d][%+d][% +d]", 12345, 12345, -12345, 5),
       "[ 12345][+12345][-12345][+5]"},
      {"binary", Sprintf("%b %b %#b %#b %.20b", 7, -6, 7, -6, 7),
       "111 -110 0b111 -0b110 00000000000000000111"},
      {"octal", Sprintf("%o %#o %#o %O %O", 668, 668, -668, 668, -668),
       "1234 01234 -01234 0o1234 -0o1234"},
      {"hex", Sprintf("%#X %x %X %#x", 0, 0x12abcdef, 0x12abcdef, -255),
       "0X0 12abcdef 12ABCDEF -0xff"},
      {"unsigned", Sprintf("%d %x %o", ~0ull, ~0ull, ~0u),
       "18446744073709551615 ffffffffffffffff 37777777777"},
      {"int width",
       Sprintf("[%10d][%10d][%+10d][%010d][%010d]", 12345, -12345, 12345, 12345, -12345),
       "[     12345][    -12345][    +12345][0000012345][-000012345]"},
      {"precision beats zero", Sprintf("[%20.8d][%020.8d][%-20.8d]", -1234, -1234, 1234),
       "[           -00001234][           -00001234][00001234            ]"},
      {"alternate and precision",
       Sprintf("[%-#20.8x][%-#20.8X][%-#20.8o]", 0x1234abc, 0x1234abc, 668),
       "[0x01234abc          ][0X01234ABC          ][00001234            ]"},
      {"zero with sign", Sprintf("[%068d]", -1), "[-" + std::string(66, '0') + "1]"},
      {"unicode", Sprintf("%U %U %#U %+U %# U %#.2U", 0, -1, '\n', 'x', 'x', 'x'),
       "U+0000 U+FFFFFFFFFFFFFFFF U+000A U+0078 U+0078 'x' U+0078 'x'"},
      {"unicode width", Sprintf("[%#14.6U][%#-14.6U][%#014.6U]", 0x2318, 0x2318, 0x2318),
       "[  U+002318 '⌘'][U+002318 '⌘'  ][  U+002318 '⌘']"},
      {"char",
       Sprintf("[%c][%c][%3c][%-3c][%.0c][%c][%c]", 'x', 0x672c, 0x2318, 0x2318, 0x2318, -1,
               0xDC80),
       "[x][本][  ⌘][⌘  ][⌘][\xef\xbf\xbd][\xef\xbf\xbd]"},
      {"quoted char", Sprintf("%q %+q %q %+q %q", 'x', 0x263a, '\n', 0xff, 0x110000),
       "'x' '\\u263a' '\\n' '\\u00ff' '\xef\xbf\xbd'"},
      {"quoted char width",
       Sprintf("[%10q][%+10q][%-10q][%010q][%-010q]", 0x2318, 0x2318, 0x2318, 0x2318, 0x2318),
       "[       '⌘'][  '\\u2318']['⌘'       ][0000000'⌘']['⌘'       ]"},
      // floats
      {"float signs",
       Sprintf("%+.3e %+.3x %+.3f %+.3F % .3E % .3e % .3X", 0.0, 1.0, -1.0, -1.0, -1.0, 1.0, -1.0),
       "+0.000e+00 +0x1.000p+00 -1.000 -1.000 -1.000E+00  1.000e+00 -0X1.000P+00"},
      {"float zero padding",
       Sprintf("[%+07.2f][%+07.2f][%-07.2f][%+-07.2f][%+10.2f][%05.1f][%05.1f]", 1.0, -1.0, 1.0,
               1.0, -1.0, 2.5, -2.5),
       "[+001.00][-001.00][1.00   ][+1.00  ][     -1.00][002.5][-02.5]"},
      {"float g",
       Sprintf("%+.3g %+.3g % .3g %g %G %g %G", 0.0, -1.0, 1.0, 1234.5678e3, 1234.5678e-8, -1e-9,
               -1e-9),
       "+0 -1  1 1.2345678e+06 1.2345678E-05 -1e-09 -1E-09"},
      {"float e and f", Sprintf("%e %e %f %f %E", 1.0, 1234.5678e3, 1234.5678e3, -1e-9, -7.0),
       "1.000000e+00 1.234568e+06 1234567.800000 -0.000000 -7.000000E+00"},
      {"float width",
       Sprintf("[%20.6e][%20e][%20.8e][%-20.5s]", 1.2345e3, 1.2345e-3, 1.2345e3, "qwertyuiop"),
       "[        1.234500e+03][        1.234500e-03][      1.23450000e+03][qwert               ]"},
      {"float binary", Sprintf("%b %b %#b %.4b %b", 1.0, 1.0f, 1.0, -1.0, 0.0),
       "4503599627370496p-52 8388608p-23 4503599627370496p-52 -4503599627370496p-52 0p-1074"},
      {"float hex", Sprintf("%x %X %.1x %x %x", 1.0, -3.5, 1.96875, 0.0, 5e-324),
       "0x1p+00 -0X1.CP+01 0x1.0p+01 0x0p+00 0x1p-1074"},
      {"float sharp g",
       Sprintf("%#g %#g %#g %#g %#g %#g %#g", 1e-323, -1.0, 1.1, 123456.0, 1234567.0, 1230000.0,
               1000000.0),
       "1.00000e-323 -1.00000 1.10000 123456. 1.234567e+06 1.23000e+06 1.00000e+06"},
      {"float sharp precision",
       Sprintf("%#.0f %#.0e %#.0x %#.0g %#.0g %#.4f %#.4e %#.4x %#.4g", 1.0, 1.0, 1.0, 1.0,
               1100000.0, 1.0, 1.0, 1.0, 1.0),
       "1. 1.e+00 0x1.p+00 1. 1.e+06 1.0000 1.0000e+00 0x1.0000p+00 1.000"},
      {"float sharp g digits",
       Sprintf("%#.4g %#.4g %#.4g %#.4g %#.4g %#.4g %#.0x %#.4x %#9.4g", 100000.0, 0.1234, 0.123,
               10.2, 0.0, 0.012, 123.0, 123.0, 1.0),
       "1.000e+05 0.1234 0.1230 10.20 0.000 0.01200 0x1.p+07 0x1.ec00p+06     1.000"},
      {"infinities",
       Sprintf("[%f][%.1f][% f][%20f][% 20F][%20e][% +20E][% -20g]", inf, -inf, nan, inf, inf, nan,
               nan, nan),
       "[+Inf][-Inf][ NaN][                +Inf][                 Inf][                 NaN]"
       "[                +NaN][ NaN                ]"},
      {"no zeros around infinities",
       Sprintf("[%+020e][%-020f][%-020E][%020x]", inf, -inf, nan, inf),
       "[                +Inf][-Inf                ][NaN                 ][                +Inf]"},
      {"long precision", Sprintf("%.68f", -1.0), "-1." + std::string(68, '0')},
      // strings: precision counts runes, '0' pads numbers only
      {"string width",
       Sprintf("[%5s][%2s][%-5s][%05s][%5s]", "abc", "\u263a", "abc", "abc",
               "abcdefghijklmnopqrstuvwxyz"),
       "[  abc][ ☺][abc  ][  abc][abcdefghijklmnopqrstuvwxyz]"},
      {"string precision",
       Sprintf("[%.5s][%.0s][%.4s][%.10s]", "abcdefghij", "日本語", "日本語日本語", "日本語"),
       "[abcde][][日本語日][日本語]"},
      {"quoted string width",
       Sprintf("[%08q][%-8q][%.5q][%.3q][%10.1q][%10q][%+10q][%-010q]", "abc", "abc", "abcdefghij",
               "日本語日本語", "日本語日本語", "⌘", "⌘", "⌘"),
       "[   \"abc\"][\"abc\"   ][\"abcde\"][\"日本語\"][       \"日\"][       \"⌘\"][  \"\\u2318\"]"
       "[\"⌘\"       ]"},
      {"quoted string flags",
       Sprintf("%q %+q %#q %#+q %#q %#q %q %#q", "日本語", "日本語", "日本語", "日本語", "\n", "`",
               "abc\xff", "a\x7f"),
       "\"日本語\" \"\\u65e5\\u672c\\u8a9e\" `日本語` `日本語` \"\\n\" \"`\" \"abc\\xff\" "
       "\"a\\x7f\""},
      {"string hex",
       Sprintf("[%x][% x][%#x][%# X][%.5x][%.1X][%8x][%-8x][%08x][%x]", "xyz", "xyz", "xyz", "xyz",
               "abcdefghij", "日本語", "ab", "ab", "ab", ""),
       "[78797a][78 79 7a][0x78797a][0X78 0X79 0X7A][6162636465][E6][    6162][6162    ][    "
       "6162][]"},
      {"bool", Sprintf("[%5t][%-6t][%05t][%d]", true, false, true, true),
       "[ true][false ][0true][%!d(bool=true)]"},
      {"nil", Sprintf("[%10v][%-10v][%d][%T]", nullptr, nullptr, nullptr, nullptr),
       "[     <nil>][<nil>     ][%!d(<nil>)][<nil>]"},
      // widths and precisions from operands
      {"star", Sprintf("[%*d][%-*d][%*d][%.*d][%*.*f]", 4, 7, 4, 7, -4, 7, 3, 7, 8, 2, 3.14159),
       "[   7][7   ][7   ][007][    3.14]"},
      {"star errors", Sprintf("[%*d][%.*d][%*d]", "x", 7, -1, 7, 2.5, 7),
       "[%!(BADWIDTH)7][%!(BADPREC)7][%!(BADWIDTH)7]"},
      {"star too large",
       Sprintf("[%*d][%.*f][%*d]", 2000000000, 1, 10000000, 1.0,
               std::numeric_limits<long long>::min(), 1),
       "[%!(BADWIDTH)1][%!(BADPREC)1.000000][%!(BADWIDTH)1]"},
      {"literal too large", Sprintf("%100000000d", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      // argument indexes
      {"indexes",
       Sprintf("%[2]d %[1]d|", 1, 2) + Sprintf("%[1]d %d|", 5, 6) +
           Sprintf("%d %d %#[1]x %#x", 16, 17),
       "2 1|5 6|16 17 0x10 0x11"},
      {"index width", Sprintf("[%[2]*[1]d]", 2, 5) + Sprintf("[%[3]*.[2]*[1]f]", 12.0, 2, 6),
       "[    2][ 12.00]"},
      {"bad index", Sprintf("%[3]d|%.[3]d|%[0]d|%[x]d", 1, 2),
       "%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)"},
      {"reordered hides extra", Sprintf("%[1]d", 1, 2), "1"},
      {"percent ignores flags", Sprintf("[%5%][%-5%]"), "[%][%]"},
      // reports of a verb that does not fit keep the flags
      {"bad verb", Sprintf("%z|%5d|%d", 1, "ab", list),
       "%!z(int=1)|%!d(string=   ab)|[%!d(string=a) 1 <nil>]"},
      {"error with number verb", Sprintf("%d", err), "&{%!d(string=boom)}"},
      {"duration verbs", Sprintf("%x|%t", Duration{1500 * Duration::kMillisecond}, Duration{5}),
       "312e3573|%!t(time.Duration=5)"},
      // composite values: every element gets the verb and the flags
      {"element width",
       Sprintf("%3v|%5v|%x|%q", Value(Value::List{1, 2}), map, Value(Value::List{"hi"}), strs),
       "[  1   2]|map[    a:    1]|[6869]|[\"x\" \"y z\"]"},
      {"go syntax", Sprintf("%#v|%#v|%#v|%#v|%#v|%#v|%#v", list, map, 42u, 2.5, "x", strs, err),
       "[]interface {}{\"a\", 1, interface {}(nil)}|map[string]interface "
       "{}{\"a\":1}|0x2a|2.5|\"x\"|"
       "[]string{\"x\", \"y z\"}|&errors.errorString{s:\"boom\"}"},
  };
  // Some row names, such as octal and bool, also occur in the first table; the test name in the
  // failure message tells them apart.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// A width or precision taken from an operand is bounded as a literal one
// is: a huge one is refused instead of filling memory.
TEST(Sprintf, OperandWidthIsBounded) {
  // One million is the largest width accepted: 999999 blanks and one digit. Comparing sizes keeps
  // a failure message from printing the whole text.
  EXPECT_EQ(Sprintf("%*d", 1000000, 1).size(), 1000000u);
  // One past the bound. The width is dropped and reported, yet its operand is consumed, so the
  // value 1 still goes to the verb and nothing is left over as EXTRA.
  EXPECT_EQ(Sprintf("%*d", 1000001, 1), "%!(BADWIDTH)1");
  // The sign of a width operand only selects the alignment, so the bound applies to its magnitude.
  EXPECT_EQ(Sprintf("%*d", -1000001, 1), "%!(BADWIDTH)1");
  // Precision has the same bound but a report of its own.
  EXPECT_EQ(Sprintf("%.*d", 1000001, 1), "%!(BADPREC)1");
  // Cut down to 32 bits this value would be -1, an acceptable width, so the bound has to be tested
  // on the full 64-bit operand.
  EXPECT_EQ(Sprintf("%*d", 9223372036854775807ll, 1), "%!(BADWIDTH)1");
}

// Accepted texts are checked by their exact value in nanoseconds; refused ones by their error text
// or just by the failure.
TEST(ParseDuration, ReadsGoDurations) {
  // Units add up: 1h2m3s is 3600 + 120 + 3 = 3723 seconds. A leading sign covers the whole text,
  // so -1.5h is minus 90 minutes. A fraction needs no digit before its point, and a plain 0 needs
  // no unit.
  const std::pair<const char*, int64_t> good[] = {
      {"0", 0},
      {"1h2m3s", 3723 * Duration::kSecond},
      {"-1.5h", -90 * Duration::kMinute},
      {"300ms", 300 * Duration::kMillisecond},
      {"1µs", 1000},
      {"+2ns", 2},
      {".5s", 500 * Duration::kMillisecond},
  };
  for (const auto& [text, ns] : good) {
    auto d = ParseDuration(text);
    // ASSERT and not EXPECT, because the next check dereferences d, which holds no duration after
    // a failed parse.
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(d->ns, ns) << text;
  }
  // A number other than 0 must carry a unit, and a missing unit is reported differently from an
  // unknown one.
  EXPECT_EQ(ParseDuration("30").error().text(), "time: missing unit in duration");
  EXPECT_EQ(ParseDuration("3x").error().text(), "time: unknown unit in duration");
  // In order: no text, a sign alone, a point without digits, a value out of range, and a sign
  // after the first unit. The fourth is about 3.6e22 nanoseconds, while a signed 64-bit count ends
  // near 9.2e18.
  for (const char* bad : {"", "-", ".s", "9999999999h", "1h-2m"})
    EXPECT_FALSE(ParseDuration(bad)) << bad;
}

// The two forms list the messages in opposite order: %v starts with the outer message and joins
// the cause after a colon, while %+v starts with the innermost cause and puts each message on its
// own line.
TEST(Sprintf, WrappedErrorVerbose) {
  Error cause("disk full");
  Error wrapped = Error::Wrap(cause, "Cannot save");
  EXPECT_EQ(Sprintf("%v", wrapped), "Cannot save: disk full");
  const std::string verbose = Sprintf("%+v", wrapped);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; what follows the two messages is left open.
  EXPECT_EQ(verbose.rfind("disk full\nCannot save\n", 0), 0u) << verbose;
  // Checks the file name and the colon but no line number, so edits above do not break it.
  // Renaming this source file would.
  EXPECT_NE(verbose.find("format_test.cc:"), std::string::npos) << verbose;
}

TEST(Sprintf, StringerArgument) {
  // Offers nothing but a String() method, so the expected text can come from nowhere else.
  struct Named {
    std::string String() const { return "named"; }
  };
  // Width applies to the text that String() returned: "named" has five characters, so %8s puts
  // three blanks before it.
  EXPECT_EQ(Sprintf("<%v> <%8s>", Named{}, Named{}), "<named> <   named>");
}

}  // namespace
}  // namespace nuvra
