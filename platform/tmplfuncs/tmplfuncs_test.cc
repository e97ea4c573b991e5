/*
 * Renders small templates through the two function libraries and compares the resulting text, or
 * part of the error text, with what each row expects. A test builds its function map once, then
 * passes each template with a data value to Render. Most checks are table rows, while random
 * functions are checked by length, character class and range because their text is not fixed. The
 * generic tests take their clock and zone from TestOptions, and the date rows hold only while that
 * gives 1257894000.5 seconds in a zone at +0100 named CET.
 */
#include "platform/tmplfuncs/tmplfuncs.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/tmplfuncs/test_support.h"

namespace nuvra::tmplfuncs {
namespace {

using fixture::Render;
using fixture::TestOptions;

Value Data() {
  Value::Map m;
  m["s"] = "  Hello World  ";
  // The repeated "a" gives uniq and without something to remove, and the unsorted order gives
  // sortAlpha something to do.
  m["l"] = Value::List{"b", "a", "c", "a"};
  m["n"] = Value::List{1, 2, 3};
  // The nested map lets merge and dig go down more than one level.
  m["m"] = Value::Map{{"a", 1}, {"b", Value::Map{{"x", "1"}}}};
  m["zero"] = 0;
  m["html"] = "<a href=\"x\">T&amp;C</a>";
  return Value(std::move(m));
}

struct Case {
  const char* tmpl;
  const char* want;
};

// Each of these templates must render without an error, even where the input is bad: an invalid
// pattern makes regexMatch false, b64dec gives its error message as the text, and an unknown zone
// name falls back to UTC. The forms that report such input as an error are in the Failures test.
TEST(GenericFuncsTest, Renders) {
  const auto funcs = GenericFuncMap(TestOptions());
  // In a replacement, $1W names a group called "1W", which does not exist and gives nothing, so
  // "-ab-axxb-" becomes "---"; ${1}W keeps the group and the W. atoi stops at the 64-bit limits
  // for numbers that are too large and gives 0 for text that is no number. unset works on a copy,
  // so .m still has "a" afterwards. merge fills a key whose value counts as empty, so a:0 takes
  // the 1 from .m, but a:5 stays. A null prints as "<no value>" alone and as "<nil>" inside a
  // list.
  const Case cases[] = {
      // logic and defaults
      {"{{ 0 | default 5 }}", "5"},
      {"{{ 7 | default 5 }}", "7"},
      {"{{ .missing | default \"d\" }}", "d"},
      {"{{ list | default \"d\" }}", "d"},
      {"{{ default \"d\" }}", "d"},
      {"{{ coalesce .missing \"\" 0 false \"x\" }}", "x"},
      {"{{ coalesce .missing }}", "<no value>"},
      {"{{ empty .zero }} {{ empty .s }} {{ empty dict }}", "true false true"},
      {"{{ ternary \"y\" \"n\" true }}{{ ternary \"y\" \"n\" false }}", "yn"},
      {"{{ all 1 \"a\" }} {{ all 1 \"\" }} {{ any 0 \"\" }} {{ any 0 2 }}",
       "true false false true"},
      // strings
      {"{{ trim .s }}|{{ .s | trim | upper }}|{{ lower \"ÀB\" }}", "Hello World|HELLO WORLD|àb"},
      {"{{ title \"hello wide_world o'neil\" }}", "Hello Wide_world O'Neil"},
      {"{{ trimAll \"$\" \"$$5$\" }} {{ trimPrefix \"v\" \"v1.2\" }} {{ trimSuffix \".0\" \"1.0\" "
       "}}",
       "5 1.2 1"},
      {"[{{ trimAll \"é\" \"éãxé\" }}][{{ trimAll \"ab\" \"abba\" }}][{{ trimAll \"\" \" x\" }}]",
       "[ãx][][ x]"},
      {"{{ contains \"ll\" \"hello\" }} {{ hasPrefix \"he\" \"hello\" }} {{ hasSuffix \"x\" "
       "\"hello\" }}",
       "true true false"},
      {"{{ replace \" \" \"-\" \"a b c\" }}", "a-b-c"},
      {"{{ $p := split \".\" \"a.b.c\" }}{{ $p._0 }}{{ $p._2 }}", "ac"},
      {"{{ splitList \",\" \"a,,b\" }}", "[a  b]"},
      {"{{ join \",\" .l }} {{ join \"-\" .n }} {{ join \",\" \"x\" }}", "b,a,c,a 1-2-3 x"},
      {"{{ quote \"a\" 1 .missing }} {{ squote \"a\" \"b\" }}", "\"a\" \"1\" 'a' 'b'"},
      {"{{ cat \"a\" 1 .missing true }}", "a 1 true"},
      {"{{ indent 2 \"a\\nb\" }}|{{ nindent 2 \"a\" }}", "  a\n  b|\n  a"},
      {"{{ repeat 3 \"ab\" }}", "ababab"},
      {"[{{ repeat 9223372036854775807 \"\" }}]", "[]"},
      {"{{ substr 1 3 \"hello\" }} {{ substr -1 2 \"hello\" }} {{ substr 2 -1 \"hello\" }}",
       "el he llo"},
      {"{{ trunc 3 \"hello\" }} {{ trunc -2 \"hello\" }} {{ trunc 9 \"hi\" }}", "hel lo hi"},
      {"{{ toString 1.5 }} {{ toString true }} {{ toString .n }}", "1.5 true [1 2 3]"},
      // regular expressions
      {"{{ regexMatch \"^[a-z]+$\" \"abc\" }} {{ regexMatch \"(\" \"abc\" }}", "true false"},
      {"{{ regexReplaceAll \"a(x*)b\" \"-ab-axxb-\" \"${1}W\" }}", "-W-xxW-"},
      {"{{ regexReplaceAll \"a(x*)b\" \"-ab-axxb-\" \"$1W\" }}", "---"},
      {"{{ regexReplaceAll \"(?P<n>[0-9]+)\" \"v12 v3\" \"<$n>$$\" }}", "v<12>$ v<3>$"},
      {"{{ regexReplaceAll \"x*\" \"abc\" \"-\" }}", "-a-b-c-"},
      {"{{ regexReplaceAllLiteral \"a(x*)b\" \"-ab-\" \"${1}\" }}", "-${1}-"},
      {"{{ regexFind \"[0-9]+\" \"ab12cd34\" }} {{ regexFindAll \"[0-9]\" \"a1b2c3\" 2 }}",
       "12 [1 2]"},
      {"{{ regexSplit \",\\\\s*\" \"a, b,c\" -1 }} {{ regexQuoteMeta \"1.2\" }}", "[a b c] 1\\.2"},
      {"{{ regexSplit \"a\" \"banana\" -1 }} {{ regexSplit \"a\" \"banana\" 2 }} {{ regexSplit "
       "\"x*\" \"xyz\" -1 }}",
       "[b n n ] [b nana] [ y z]"},
      // lists
      {"{{ list 1 \"a\" }} {{ first .l }} {{ last .l }} {{ rest .n }} {{ initial .n }}",
       "[1 a] b a [2 3] [1 2]"},
      {"{{ append .n 4 }} {{ prepend .n 0 }} {{ concat .n (list 9) }}",
       "[1 2 3 4] [0 1 2 3] [1 2 3 9]"},
      {"{{ has 2 .n }} {{ has \"2\" .n }} {{ has 1 .missing }}", "true false false"},
      {"{{ uniq .l }} {{ without .l \"a\" }} {{ compact (list 0 1 \"\" \"x\") }}",
       "[b a c] [b c] [1 x]"},
      {"{{ sortAlpha .l }} {{ reverse .n }} {{ slice .n 1 }} {{ slice .n 0 2 }} {{ until 3 }}",
       "[a a b c] [3 2 1] [2 3] [1 2] [0 1 2]"},
      // dictionaries
      {"{{ $d := dict \"a\" 1 \"b\" }}{{ $d }} {{ get $d \"a\" }}{{ get $d \"zz\" }}",
       "map[a:1 b:] 1"},
      {"{{ $d := set (dict) \"k\" \"v\" }}{{ $d.k }} {{ unset .m \"a\" }} {{ hasKey .m \"a\" }}",
       "v map[b:map[x:1]] true"},
      {"{{ keys .m (dict \"z\" 1) }} {{ values (dict \"a\" 1 \"b\" 2) }}", "[a b z] [1 2]"},
      {"{{ pick .m \"a\" \"q\" }} {{ omit .m \"b\" }}", "map[a:1] map[a:1]"},
      {"{{ merge (dict \"a\" 0 \"b\" (dict \"y\" 2)) .m }}", "map[a:1 b:map[x:1 y:2]]"},
      {"{{ mergeOverwrite (dict \"a\" 5) (dict \"a\" 6) }} {{ merge (dict \"a\" 5) (dict \"a\" 6) "
       "}}",
       "map[a:6] map[a:5]"},
      // numbers
      {"{{ add 1 2 \"3\" }} {{ add1 1 }} {{ sub 1 3 }} {{ mul 2 3 4 }} {{ div 7 2 }} {{ mod 7 3 }}",
       "6 2 -2 24 3 1"},
      {"{{ max 1 5 3 }} {{ min 4 -2 }} {{ int \"12\" }} {{ int 3.9 }} {{ int64 \"0x10\" }}",
       "5 -2 12 3 16"},
      {"{{ float64 \"1.5\" }} {{ atoi \"42\" }} {{ atoi \"x\" }} {{ int \"1.0\" }}", "1.5 42 0 1"},
      {"{{ atoi \"+7\" }} {{ atoi \"+-5\" }} {{ atoi \"99999999999999999999\" }} {{ atoi "
       "\"-99999999999999999999\" }}",
       "7 0 9223372036854775807 -9223372036854775808"},
      // encodings
      {"{{ b64enc \"hello\" }} {{ b64dec \"aGVsbG8=\" }} {{ b64dec \"!!\" }}",
       "aGVsbG8= hello illegal base64 data at input byte 0"},
      {"{{ b64dec \"aGVs\\nbG8=\\r\\n\" }}|{{ b64dec \"aGVsbG8\" }}",
       "hello|illegal base64 data at input byte 4"},
      {"{{ toJson .html }}", "\"\\u003ca href=\\\"x\\\"\\u003eT\\u0026amp;C\\u003c/a\\u003e\""},
      {"{{ toRawJson .html }}", "\"<a href=\\\"x\\\">T&amp;C</a>\""},
      {"{{ toRawJson .m }} {{ toRawJson 1.0 }}", "{\"a\":1,\"b\":{\"x\":\"1\"}} 1"},
      {"{{ toPrettyJson (dict \"a\" (list 1)) }}", "{\n  \"a\": [\n    1\n  ]\n}"},
      {"{{ sha256sum \"abc\" }}",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // semantic versions
      {"{{ (semver \"v1.19.2-rc.1\").Minor }} {{ (semver \"1.2\").Patch }}", "19 0"},
      // points in time
      {"{{ now }}", "2009-11-11 00:00:00.5 +0100 CET"},
      {"{{ now | date \"2006-01-02 15:04 MST\" }}", "2009-11-11 00:00 CET"},
      {"{{ date \"15:04\" 0 }} {{ unixEpoch now }} {{ htmlDate now }}",
       "01:00 1257894000 2009-11-11"},
      {"{{ date_in_zone \"2006-01-02T15:04:05Z07:00\" (now) \"America/New_York\" }}",
       "2009-11-10T18:00:00-05:00"},
      {"{{ dateInZone \"15:04 MST\" 1720000000 \"Asia/Kolkata\" }}", "15:16 IST"},
      {"{{ date_in_zone \"15:04 MST\" \"2024-07-01T12:00:00Z\" \"No/Such\" }}", "12:00 UTC"},
      {"{{ date_in_zone \"15:04 MST\" 0 \"../../etc/passwd\" }}", "00:00 UTC"},
      {"{{ htmlDateInZone 0 \"Pacific/Honolulu\" }} {{ typeOf 1 }}", "1969-12-31 int"},
      // paths
      {"{{ base \"/a/b.txt\" }} {{ base \"/a/\" }} {{ base \"\" }} {{ dir \"/a/b\" }} {{ dir \"b\" "
       "}}",
       "b.txt a . /a ."},
      {"{{ clean \"a//b/../c/.\" }} {{ clean \"/../x\" }} {{ clean \"../../x\" }} {{ ext "
       "\"a.tar.gz\" }} "
       "{{ ext \"a.d/b\" }} {{ isAbs \"/x\" }}",
       "a/c /x ../../x .gz  true"},
      // more strings, types and structure
      {"{{ nospace \" a b\\tc \" }} {{ plural \"one\" \"many\" 2 }} {{ kindOf .n }} {{ kindOf .m "
       "}} "
       "{{ kindIs \"int\" 1 }} {{ typeIs \"string\" \"x\" }} {{ deepEqual .n (list 1 2 3) }}",
       "abc many slice map true true true"},
      {"{{ dig \"b\" \"x\" \"none\" .m }} {{ dig \"b\" \"q\" \"none\" .m }} {{ pluck \"a\" .m "
       "(dict \"a\" 2) }}",
       "1 none [1 2]"},
      {"{{ floor 1.7 }} {{ ceil 1.2 }} {{ round 3.14159 2 }} {{ addf 1.5 1 }} {{ mulf 2 1.5 }} {{ "
       "divf 1 4 }} "
       "{{ subf 3 0.5 }}",
       "1 2 3.14 2.5 3 0.25 2.5"},
      {"{{ sha1sum \"abc\" }}", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"{{ (fromJson \"{\\\"a\\\":[1,true,null]}\").a }} {{ fromJson \"{\" }} {{ mustToRawJson "
       "(list \"<\") }}",
       "[1 true <nil>] <no value> [\"<\"]"},
  };
  for (const auto& c : cases) {
    // Data() is built anew for each row, so nothing a template does to its values can reach the
    // next one.
    auto got = Render(funcs, c.tmpl, Data());
    // The template is part of the message because the loop gives no other hint of which row
    // failed, and stopping here keeps *got from being read without a value.
    ASSERT_TRUE(got) << c.tmpl << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
}

// Constraint and version are tested as pairs, mostly on both sides of a boundary, so that a range
// that is one step too wide or too narrow shows up.
TEST(GenericFuncsTest, SemverCompare) {
  const auto funcs = GenericFuncMap(TestOptions());
  struct SV {
    const char* constraint;
    const char* version;
    bool want;
  };
  // A missing part widens a plain version or range end: "1.19" takes any patch, and "1.2 - 1.4"
  // still takes 1.4.9. After < or >= it counts as zero, so v1.19.3 is not below 1.19. The caret
  // holds the leftmost non-zero part, which lets ^0.2.3 reach 0.2.9 but not 0.3.0. Commas bind
  // tighter than ||: 2.5.0 fails both <2 and >=3. A pre-release is accepted here only where the
  // constraint names one itself, as -0 does, and build data after + is ignored.
  const SV cases[] = {
      {">= 1.19", "1.19.0", true},
      {">=1.19", "1.18.20", false},
      {"< 1.19", "1.18.20", true},
      {"< 1.19", "v1.19.3", false},
      {"1.19", "1.19.5", true},
      {"1.19", "1.20.0", false},
      {"1.19.x", "1.19.5", true},
      {"~1.19", "1.19.9", true},
      {"~1.19", "1.20.0", false},
      {"^1.2", "1.9.0", true},
      {"^1.2", "2.0.0", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"1.2 - 1.4", "1.4.9", true},
      {"1.2 - 1.4", "1.5.0", false},
      {">1, <2 || >=3", "3.1.0", true},
      {">1, <2 || >=3", "2.5.0", false},
      {"!=1.2.3", "1.2.3", false},
      {"*", "9.9.9", true},
      {">=1.19", "1.19.0-rc.1", false},
      {">=1.19.0-0", "1.19.0-rc.1", true},
      {">=1.19.0-alpha", "1.19.0-beta", true},
      {"<1.19.0-rc.2", "1.19.0-rc.1", true},
      {"1", "1.5.0", true},
      {"=1.2.3", "1.2.3+build.5", true},
  };
  for (const auto& c : cases) {
    // Both texts are put between quotes inside the template, so a row may not contain a quote or a
    // backslash.
    auto got = Render(
        funcs, std::string("{{ semverCompare \"") + c.constraint + "\" \"" + c.version + "\" }}");
    ASSERT_TRUE(got) << c.constraint << " " << c.version << ": " << got.error().text();
    // A boolean result arrives as printed text, hence the comparison with the words.
    EXPECT_EQ(*got, c.want ? "true" : "false") << c.constraint << " " << c.version;
  }
}

// Errors raised by a function must stop the rendering and carry the function's name, so a template
// author can find the call.
TEST(GenericFuncsTest, Failures) {
  const auto funcs = GenericFuncMap(TestOptions());
  struct F {
    const char* tmpl;
    const char* want;  // part of the error text
  };
  // Null and a wrong type are told apart: trim of a missing value says "invalid value", upper of 5
  // names both types. An argument count that does not fit has no "error calling" in front, unlike
  // the functions' own errors. The same broken input that regexMatch and fromJson tolerate is an
  // error for regexReplaceAll and mustFromJson. Negative counts are refused before any text is
  // made.
  const F cases[] = {
      {"{{ semverCompare \">= 1.19\" \"latest\" }}", "error calling semverCompare: "},
      {"{{ semverCompare \">== 1\" \"1.2.3\" }}", "error calling semverCompare: "},
      {"{{ fail \"stop here\" }}", "error calling fail: stop here"},
      {"{{ first 5 }}", "error calling first: Cannot find first on type int"},
      {"{{ concat (list 1) 2 }}", "error calling concat: Cannot concat type int as list"},
      {"{{ div 1 0 }}", "error calling div: runtime error: integer divide by zero"},
      {"{{ upper 5 }}", "error calling upper: wrong type for value; expected string; got int"},
      {"{{ trim .missing }}", "error calling trim: invalid value; expected string"},
      {"{{ regexReplaceAll \"(\" \"a\" \"b\" }}",
       "error calling regexReplaceAll: error parsing regexp"},
      {"{{ substr 4 2 \"hello\" }}",
       "error calling substr: runtime error: slice bounds out of range"},
      {"{{ repeat -1 \"a\" }}", "error calling repeat: strings: negative Repeat count"},
      {"{{ indent -1 \"a\" }}", "error calling indent: strings: negative Repeat count"},
      {"{{ nindent -1 \"a\" }}", "error calling nindent: strings: negative Repeat count"},
      {"{{ date \"2006\" 1.5 }}", "error calling date: "},
      {"{{ get 1 \"a\" }}", "error calling get: wrong type for value; expected map"},
      {"{{ indent 1 }}", "wrong number of args for indent: want 2 got 1"},
      {"{{ mustFromJson \"{\" }}", "error calling mustFromJson: invalid JSON text"},
      {"{{ randAlpha -1 }}", "error calling randAlpha: random text length out of range"},
  };
  for (const auto& c : cases) {
    auto got = Render(funcs, c.tmpl, Data());
    // *got is read only when the assertion fails, which is when it holds a value.
    ASSERT_FALSE(got) << c.tmpl << " gave " << *got;
    // Searching for a part leaves room for whatever else the template engine puts around the
    // message.
    EXPECT_NE(got.error().text().find(c.want), std::string::npos)
        << c.tmpl << ": " << got.error().text();
  }
}

TEST(GenericFuncsTest, RandomTexts) {
  const auto funcs = GenericFuncMap(TestOptions());
  // The closing bar marks the end of the text, so that a zero-length randAlpha is seen to add
  // nothing.
  auto got = Render(funcs, "{{ randAlphaNum 40 }} {{ randNumeric 8 }} {{ randAlpha 0 }}|");
  ASSERT_TRUE(got);
  // Forty characters, a space, eight digits, a space and the bar make 51. The loops below rely on
  // this layout: 0 to 39 are letters or digits, and 41 to 48 are digits.
  ASSERT_EQ(got->size(), 40u + 1 + 8 + 1 + 1);
  // The cast matters because isalnum is undefined for negative values other than EOF, which a
  // plain char may hold.
  for (size_t i = 0; i < 40; ++i) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>((*got)[i])));
  for (size_t i = 41; i < 49; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>((*got)[i])));
  // Two renderings with 48 random characters each are equal only by a vanishingly small chance, so
  // equality means the source repeats itself.
  EXPECT_NE(*got, *Render(funcs, "{{ randAlphaNum 40 }} {{ randNumeric 8 }} {{ randAlpha 0 }}|"));
}

// JSON has no way to write NaN. The second template encodes the whole map, which shows that one
// such value deep inside empties the entire result and leaves no partial text.
TEST(GenericFuncsTest, ToJsonOfNonFiniteIsEmpty) {
  const auto funcs = GenericFuncMap(TestOptions());
  Value::Map m;
  m["x"] = std::nan("");
  auto got = Render(funcs, "[{{ toJson .x }}][{{ toRawJson . }}]", Value(m));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "[][]");
}

// These filters share names with the generic functions but not always their behaviour: replace
// takes two arguments and deletes, and default keeps 0. Input of the wrong kind gives empty text
// or a neutral value such as 0, never an error.
TEST(FilterFuncsTest, Renders) {
  const auto funcs = FilterFuncMap();
  // Text is counted in characters, not bytes: "héllo" has length 5 and its slice from 1 to 3 is
  // "él". The dots of truncatechars count towards the limit, so 5 gives "he..." and 2 has no room
  // for them. center puts the odd space on the right: width 7 around "ab" is two before and three
  // after. A slice end beyond the text gives nothing and is not clipped. The rows with
  // -9223372036854775808 guard against overflow when a width or the span of a range is computed.
  const Case cases[] = {
      {"{{ replace \"a\" \"banana\" }}|{{ findreplace \"a\" \"o\" \"banana\" }}", "bnn|bonono"},
      {"{{ title \"hello world\" }}|{{ lower \"AbC\" }}|{{ upper \"abc\" }}",
       "Hello World|abc|ABC"},
      {"{{ 0 | default 5 }}|{{ \"\" | default 5 }}|{{ false | default 5 }}|{{ .missing | default 5 "
       "}}",
       "0|5|5|5"},
      {"{{ length \"héllo\" }} {{ length .l }} {{ length 5 }} {{ lengthis 3 \"abc\" }}",
       "5 4 0 true"},
      {"{{ truncatechars 5 \"hello world\" }}|{{ truncatechars 2 \"hello\" }}|{{ truncatechars 9 "
       "\"hi\" }}",
       "he...|he|hi"},
      {"{{ urlencode \"a b&c/d\" }} {{ wordcount \" a b  c \" }}", "a+b%26c%2Fd 3"},
      {"{{ divisibleby 3 9 }} {{ divisibleby 2 9 }} {{ divisibleby 0 9 }}", "true false false"},
      {"[{{ trim \"  x \" }}] {{ capfirst \"élan\" }} {{ capfirst \"\" }}", "[x] Élan "},
      {"{{ pluralize \"s\" 1 }}|{{ pluralize \"s\" 2 }}|{{ pluralize \"y,ies\" 2 }}|{{ pluralize "
       "\"a,b,c\" 2 }}",
       "|s|ies|"},
      {"{{ yesno \"yes\" \"no\" true }} {{ yesno \"yes\" \"no\" false }}", "yes no"},
      {"[{{ rjust 5 \"ab\" }}][{{ ljust 5 \"ab\" }}][{{ center 7 \"ab\" }}][{{ center 1 \"ab\" }}]",
       "[   ab][ab   ][  ab   ][ab]"},
      {"{{ filesizeformat 1000 }}|{{ filesizeformat 1024 }}|{{ filesizeformat 1572864 }}|{{ "
       "filesizeformat \"x\" }}",
       "1000 bytes|1 KB|1.5 MB|"},
      {"{{ apnumber 3 }} {{ apnumber 10 }} {{ intcomma 1234567 }} {{ intcomma -1000 }} {{ intcomma "
       "999 }}",
       "three 10 1,234,567 -1,000 999"},
      {"{{ ordinal 1 }} {{ ordinal 2 }} {{ ordinal 3 }} {{ ordinal 11 }} {{ ordinal 112 }} {{ "
       "ordinal 21 }}",
       "1st 2nd 3rd 11th 112th 21st"},
      {"{{ first \"héllo\" }}{{ last \"héllo\" }} {{ first .l }}{{ last .l }} [{{ first \"\" }}]",
       "ho ba []"},
      {"{{ join \",\" .l }} [{{ join \",\" .n }}]", "b,a,c,a []"},
      {"{{ slice 1 3 \"héllo\" }} {{ slice 0 2 .l }} [{{ slice 2 9 \"abc\" }}]", "él [b a] []"},
      {"{{ striptags \" <b>bold</b> text<br/> \" }}", "bold text"},
      {"[{{ upper 5 }}][{{ title .missing }}]", "[][]"},
      {"[{{ rjust -9223372036854775808 \"ab\" }}][{{ ljust -9223372036854775808 \"ab\" }}][{{ "
       "center -9223372036854775808 \"ab\" }}]",
       "[ab][ab][ab]"},
      {"[{{ randomintrange -9223372036854775808 9223372036854775807 0 }}][{{ randomintrange 5 5 0 "
       "}}]",
       "[][]"},
  };
  // "n" holds integers so that join, which takes only texts here, has a list it must answer with
  // nothing.
  Value::Map m;
  m["l"] = Value::List{"b", "a", "c", "a"};
  m["n"] = Value::List{1, 2};
  for (const auto& c : cases) {
    auto got = Render(funcs, c.tmpl, Value(m));
    ASSERT_TRUE(got) << c.tmpl << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
  // One draw could land in range by luck, so the check is repeated; each further round makes a
  // wrong bound more likely to be seen.
  for (int i = 0; i < 20; ++i) {
    auto r =
        Render(funcs, "{{ randomintrange 3 5 0 }}{{ random \"ab\" }}{{ random .l }}", Value(m));
    ASSERT_TRUE(r);
    // The upper bound is excluded, so 3 to 5 gives 3 or 4. Both are one digit, which keeps the
    // next result at index 1.
    EXPECT_TRUE((*r)[0] == '3' || (*r)[0] == '4') << *r;
    EXPECT_TRUE((*r)[1] == 'a' || (*r)[1] == 'b') << *r;
  }
}

}  // namespace
}  // namespace nuvra::tmplfuncs
