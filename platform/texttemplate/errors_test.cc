/*
 * Pins the exact wording and position of the errors that Template reports, first while parsing and
 * then while executing. Two parameterised suites run one table row per test, with the functions
 * from ErrorFuncs registered before Parse; the execution suite also passes JSON text through Data.
 * The plain tests after them cover what a table of messages cannot show: the kept cause of an
 * error, partial output, and the depth and step limits that stop a runaway template.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/texttemplate/template.h"
#include "platform/texttemplate/test_data.h"

namespace nuvra::texttemplate {
namespace {

// Functions must be registered before Parse, because the parser itself refuses unknown names.
// These four give the tables a failing call, two argument rules to violate and a way to build a
// list.
FuncMap ErrorFuncs() {
  FuncMap f;
  f["fail"] = [](Args) -> Result<Value> {
    // The kind travels with the error so that FunctionErrorKeepsItsCause can look for it after the
    // template has wrapped the message.
    return std::unexpected(Error("boom", ErrorKind::kNotExist));
  };
  // The number and the flag declare the accepted arguments: 2 with false means exactly two, which
  // gives "want 2 got 1" for {{two 1}}.
  f["two"] = Function([](Args) -> Result<Value> { return Value(2); }, 2, false);
  // With true the number is a minimum, so a call without arguments reports "want at least 1 got
  // 0".
  f["atleast"] = Function([](Args) -> Result<Value> { return Value(1); }, 1, true);
  // Returns its arguments as a list value, the source of the "[]interface {}" type name in the row
  // for a field of a function result.
  f["list"] = [](Args a) -> Result<Value> {
    Value::List l;
    for (const Value& v : a) l.push_back(v);
    return Value(std::move(l));
  };
  return f;
}

struct ErrCase {
  const char* name;
  const char* text;
  const char* want;
};

class ParseErrors : public ::testing::TestWithParam<ErrCase> {};

TEST_P(ParseErrors, ReadLikeGo) {
  Template t("t");
  t.Funcs(ErrorFuncs());
  auto st = t.Parse(GetParam().text);
  // A template that parses by mistake ends the test here, before error() is read from a result
  // that holds none. The source is printed then, as the row's name alone may not show it.
  ASSERT_FALSE(st) << "parsed: " << GetParam().text;
  EXPECT_EQ(st.error().text(), GetParam().want);
}

const ErrCase kParseErrors[] = {
    {"unclosed action", "{{.a", "template: t:1: unclosed action"},
    {"unclosed action later line", "x\n{{.a\n\n", "template: t:4: unclosed action started at t:2"},
    {"unexpected EOF", "{{if .a}}x", "template: t:1: unexpected EOF"},
    {"unknown function", "a\n{{foo 1}}", "template: t:2: function \"foo\" not defined"},
    {"stray end", "{{end}}", "template: t:1: unexpected {{end}}"},
    {"stray else", "{{else}}", "template: t:1: unexpected {{else}}"},
    {"missing if value", "{{if}}{{end}}", "template: t:1: missing value for if"},
    {"missing range value", "{{range}}{{end}}", "template: t:1: missing value for range"},
    {"missing command", "{{$x := }}", "template: t:1: missing value for command"},
    {"undefined variable", "{{$x}}", "template: t:1: undefined variable \"$x\""},
    {"variable out of scope", "{{if true}}{{$x := 1}}{{end}}{{$x}}",
     "template: t:1: undefined variable \"$x\""},
    {"unclosed comment", "{{/* x", "template: t:1: unclosed comment"},
    {"comment then text", "{{/* x */ y}}", "template: t:1: comment ends before closing delimiter"},
    {"unterminated string", "{{\"abc}}", "template: t:1: unterminated quoted string"},
    {"unterminated raw string", "{{`abc}}", "template: t:1: unterminated raw quoted string"},
    {"unterminated char", "{{'a}}", "template: t:1: unterminated character constant"},
    {"bad escape", "{{\"\\q\"}}", "template: t:1: invalid syntax"},
    {"malformed char", "{{'ab'}}", "template: t:1: malformed character constant: 'ab'"},
    {"non executable stage", "{{.a | 3}}",
     "template: t:1: non executable command in pipeline stage 2"},
    {"break outside range", "{{break}}", "template: t:1: {{break}} outside {{range}}"},
    {"continue outside range", "{{if 1}}{{continue}}{{end}}",
     "template: t:1: {{continue}} outside {{range}}"},
    {"break in define", "{{range .}}{{define \"x\"}}{{break}}{{end}}{{end}}",
     "template: t:1: unexpected <define> in command"},
    {"multiple definition", "{{define \"x\"}}a{{end}}\n{{define \"x\"}}b{{end}}",
     "template: t:2: template: multiple definition of template \"x\""},
    {"bad number", "{{3x}}", "template: t:1: bad number syntax: \"3x\""},
    {"bad character", "{{.a!}}", "template: t:1: bad character U+0021 '!'"},
    {"control character", "{{\x01}}", "template: t:1: unrecognized character in action: U+0001"},
    {"unclosed paren", "{{(1}}", "template: t:1: unclosed left paren"},
    {"extra paren", "{{.X 1 2 3 ) }}", "template: t:1: unexpected \")\" in command"},
    {"unclosed paren at end", "{{(.X 1 2 3", "template: t:1: unclosed action"},
    {"adjacent operands", "{{`x`3}}", "template: t:1: unexpected \"3\" in operand"},
    {"bad identifier", "{{a#}}", "template: t:1: bad character U+0023 '#'"},
    {"hex without digits", "{{0xi}}", "template: t:1: illegal number syntax: \"0xi\""},
    {"unclosed in define", "line1\n{{define `x`}}line2\n{{", "template: t:3: unclosed action"},
    {"unclosed over lines", "line1\n{{\"x\"\n\"y\"\n",
     "template: t:4: unclosed action started at t:2"},
    {"unclosed empty lines", "{{\n\n\n\n\n", "template: t:6: unclosed action started at t:1"},
    {"function on later line", "line1\n{{\nx\n}}", "template: t:3: function \"x\" not defined"},
    {"comment unclosed at delim", "{{/*}}", "template: t:1: unclosed comment"},
    {"declaration after field", "{{$x := 23}}{{with $x.y := 3}}{{$x 23}}{{end}}",
     "template: t:1: unexpected \":=\" in operand"},
    {"several declarations", "{{$a,$b,$c := 23}}",
     "template: t:1: too many declarations in command"},
    {"empty parens", "{{ ( ) }}", "template: t:1: missing value for parenthesized pipeline"},
    {"raw string over lines", "{{ $v := `\n` }} {{", "template: t:2: unclosed action"},
    {"range undefined second", "{{range $k, $v}}{{end}}",
     "template: t:1: undefined variable \"$v\""},
    {"range missing value", "{{range $k,}}{{end}}", "template: t:1: missing value for range"},
    {"range not variable", "{{range $k, .}}{{end}}",
     "template: t:1: range can only initialize variables"},
    {"empty action", "{{\n}}", "template: t:2: missing value for command"},
    {"template name", "{{template .x}}", "template: t:1: unexpected \".x\" in template clause"},
    {"define name", "{{define x}}{{end}}", "template: t:1: unexpected \"x\" in define clause"},
    {"else else", "{{if .a}}{{else}}{{else}}{{end}}",
     "template: t:1: expected end; found {{else}}"},
    {"field of literal", "{{\"a\".b}}", "template: t:1: unexpected . after term \"\\\"a\\\"\""},
    {"too many declarations", "{{range $a, $b, $c := .}}{{end}}",
     "template: t:1: too many declarations in range"},
    {"declaration in if", "{{if $a, $b := .}}{{end}}",
     "template: t:1: too many declarations in if"},
    {"expected declare", "{{$x := 1}}{{$x : 1}}", "template: t:1: expected :="},
    {"unexpected in operand", "{{.a end}}", "template: t:1: unexpected <end> in operand"},
    {"integer overflow", "{{99999999999999999999}}",
     "template: t:1: integer overflow: 99999999999999999999"},
    {"illegal number", "{{1e}}", "template: t:1: illegal number syntax: \"1e\""},
    {"complex", "{{1+2i}}", "template: t:1: illegal number syntax: \"1+2i\""},
};

// Row names are turned into test names, which GoogleTest limits to letters, digits and underscores
// and requires to be unique. "unexpected EOF" becomes unexpected_EOF; two names that differ only
// in a blank or a hyphen would collide.
INSTANTIATE_TEST_SUITE_P(All, ParseErrors, ::testing::ValuesIn(kParseErrors), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n) {
    // The cast matters because passing a negative char to std::isalnum is undefined.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
});

struct ExecErrCase {
  const char* name;
  const char* text;
  const char* data;
  const char* want;
};

class ExecErrors : public ::testing::TestWithParam<ExecErrCase> {};

// Parsing must succeed here, so that the error compared at the end can only come from execution.
TEST_P(ExecErrors, ReadLikeGo) {
  const auto& c = GetParam();
  Template t("t");
  t.Funcs(ErrorFuncs());
  auto st = t.Parse(c.text);
  ASSERT_TRUE(st) << st.error().text();
  auto out = t.Execute(Data(c.data));
  // The streamed *out is evaluated only when the assertion fails, which is when a rendered text
  // exists.
  ASSERT_FALSE(out) << "rendered: " << *out;
  EXPECT_EQ(out.error().text(), c.want);
}

// nul is a key that is present but null, while the rows use .nope for a key that is absent: the
// messages speak of a nil pointer for the first, and of untyped nil or an invalid value or type
// for the second. i and f let a row compare an int with a float.
constexpr const char* kData = R"({"s": "str", "i": 3, "nul": null, "l": ["a", "b"],
  "m": {"k": "v"}, "f": 1.5})";

// Execution errors add a column, the template being executed and the node at fault. The column
// counts from 0: in {{with .s}}{{.x}}{{end}} the first action is 11 characters long, so .x sits at
// 13. For a chain of fields it is the failing link, 4 in {{.s.x}}. An error inside a define names
// that template, "x", and not the one that was started. Types appear in Go's spelling, such as
// []interface {} for a list. 18446744073709551615, the largest unsigned 64-bit number, passes the
// parser and fails only here as an int.
const ExecErrCase kExecErrors[] = {
    {"field of string in map", "{{.s.x}}", kData,
     "template: t:1:4: executing \"t\" at <.s.x>: can't evaluate field x in type interface {}"},
    {"field of plain string", "{{with .s}}{{.x}}{{end}}", kData,
     "template: t:1:13: executing \"t\" at <.x>: can't evaluate field x in type string"},
    {"field of root", "{{.x}}", R"("text")",
     "template: t:1:2: executing \"t\" at <.x>: can't evaluate field x in type string"},
    {"field of list", "{{.l.x}}", kData,
     "template: t:1:4: executing \"t\" at <.l.x>: can't evaluate field x in type interface {}"},
    {"field of null", "{{.nul.x}}", kData,
     "template: t:1:6: executing \"t\" at <.nul.x>: nil pointer evaluating interface {}.x"},
    {"field of function result", "{{(list 1).x}}", kData,
     "template: t:1:8: executing \"t\" at <1>: can't evaluate field x in type "
     "[]interface {}"},
    {"field with args", "{{.m 1}}", kData,
     "template: t:1:2: executing \"t\" at <.m>: m is not a method but has arguments"},
    {"function error", "{{fail}}", kData,
     "template: t:1:2: executing \"t\" at <fail>: error calling fail: boom"},
    {"function error in pipeline", "a\n {{.s | fail}}", kData,
     "template: t:2:8: executing \"t\" at <fail>: error calling fail: boom"},
    {"function error as argument", "{{print 1 fail}}", kData,
     "template: t:1:10: executing \"t\" at <fail>: error calling fail: boom"},
    {"incompatible eq", "{{eq 1 \"a\"}}", kData,
     "template: t:1:2: executing \"t\" at <eq 1 \"a\">: error calling eq: incompatible types for "
     "comparison"},
    {"int against float", "{{lt .i .f}}", kData,
     "template: t:1:2: executing \"t\" at <lt .i .f>: error calling lt: incompatible types for "
     "comparison"},
    {"bool ordering", "{{lt true false}}", kData,
     "template: t:1:2: executing \"t\" at <lt true false>: error calling lt: invalid type for "
     "comparison"},
    {"missing ordering", "{{gt .nope 1}}", kData,
     "template: t:1:2: executing \"t\" at <gt .nope 1>: error calling gt: invalid type for "
     "comparison"},
    {"eq one arg", "{{eq 1}}", kData,
     "template: t:1:2: executing \"t\" at <eq 1>: error calling eq: missing argument for "
     "comparison"},
    {"eq lists", "{{eq .l .l}}", kData,
     "template: t:1:2: executing \"t\" at <eq .l .l>: error calling eq: non-comparable type "
     "[a b]: []interface {}"},
    {"wrong arg count", "{{lt 1}}", kData,
     "template: t:1:2: executing \"t\" at <lt>: wrong number of args for lt: want 2 got 1"},
    {"wrong arg count variadic", "{{index}}", kData,
     "template: t:1:2: executing \"t\" at <index>: wrong number of args for index: want at least "
     "1 got 0"},
    {"wrong arg count user", "{{two 1}}", kData,
     "template: t:1:2: executing \"t\" at <two>: wrong number of args for two: want 2 got 1"},
    {"wrong arg count user variadic", "{{atleast}}", kData,
     "template: t:1:2: executing \"t\" at <atleast>: wrong number of args for atleast: want at "
     "least 1 got 0"},
    {"index out of range", "{{index .l 5}}", kData,
     "template: t:1:2: executing \"t\" at <index .l 5>: error calling index: index out of range: "
     "5"},
    {"index at length", "{{index .l 2}}", kData,
     "template: t:1:2: executing \"t\" at <index .l 2>: error calling index: reflect: slice index "
     "out of range"},
    {"index of int", "{{index 1 1}}", kData,
     "template: t:1:2: executing \"t\" at <index 1 1>: error calling index: can't index item of "
     "type int"},
    {"index of missing", "{{index .nope 1}}", kData,
     "template: t:1:2: executing \"t\" at <index .nope 1>: error calling index: index of untyped "
     "nil"},
    {"index map with int", "{{index .m 1}}", kData,
     "template: t:1:2: executing \"t\" at <index .m 1>: error calling index: value has type int; "
     "should be string"},
    {"index list with string", "{{index .l \"a\"}}", kData,
     "template: t:1:2: executing \"t\" at <index .l \"a\">: error calling index: cannot index "
     "slice/array with type string"},
    {"index through null", "{{index .m \"zz\" \"y\"}}", kData,
     "template: t:1:2: executing \"t\" at <index .m \"zz\" \"y\">: error calling index: index of "
     "nil pointer"},
    {"len of int", "{{len 3}}", kData,
     "template: t:1:2: executing \"t\" at <len 3>: error calling len: len of type int"},
    {"len of null", "{{len .nul}}", kData,
     "template: t:1:2: executing \"t\" at <len .nul>: error calling len: len of nil pointer"},
    {"slice order", "{{slice \"abc\" 2 1}}", kData,
     "template: t:1:2: executing \"t\" at <slice \"abc\" 2 1>: error calling slice: invalid slice "
     "index: 2 > 1"},
    {"slice of int", "{{slice 3 1}}", kData,
     "template: t:1:2: executing \"t\" at <slice 3 1>: error calling slice: can't slice item of "
     "type int"},
    {"slice 3 string", "{{slice \"abc\" 1 2 3}}", kData,
     "template: t:1:2: executing \"t\" at <slice \"abc\" 1 2 3>: error calling slice: cannot "
     "3-index slice a string"},
    {"call", "{{call .s}}", kData,
     "template: t:1:2: executing \"t\" at <call .s>: error calling call: non-function .s of type "
     "string"},
    {"printf format", "{{printf 1}}", kData,
     "template: t:1:9: executing \"t\" at <1>: expected string; found 1"},
    {"printf format value", "{{printf .i}}", kData,
     "template: t:1:9: executing \"t\" at <.i>: wrong type for value; expected string; got int"},
    {"printf format missing", "{{printf .nope}}", kData,
     "template: t:1:9: executing \"t\" at <.nope>: invalid value; expected string"},
    {"non-function", "{{1 2}}", kData,
     "template: t:1:2: executing \"t\" at <1>: can't give argument to non-function 1"},
    {"nil command", "{{nil}}", kData,
     "template: t:1:2: executing \"t\" at <nil>: nil is not a command"},
    {"range over int", "{{range .i}}{{end}}", kData,
     "template: t:1:8: executing \"t\" at <.i>: range can't iterate over 3"},
    {"undefined template", "{{template \"nope\"}}", kData,
     "template: t:1:11: executing \"t\" at <{{template \"nope\"}}>: template \"nope\" not defined"},
    {"error inside define", "{{define \"x\"}}{{.a.b}}{{end}}{{template \"x\" .}}", R"({"a": "s"})",
     "template: t:1:18: executing \"x\" at <.a.b>: can't evaluate field b in type interface {}"},
    {"overflow int", "{{18446744073709551615}}", kData,
     "template: t:1:2: executing \"t\" at <18446744073709551615>: 18446744073709551615 overflows "
     "int"},
};

INSTANTIATE_TEST_SUITE_P(All, ExecErrors, ::testing::ValuesIn(kExecErrors), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
});

// The message alone cannot show this: the wrapped error must still answer Is() with the kind that
// fail put in.
TEST(ExecErrors, FunctionErrorKeepsItsCause) {
  Template t("t");
  t.Funcs(ErrorFuncs());
  ASSERT_TRUE(t.Parse("{{fail}}"));
  auto out = t.Execute(Value());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrorKind::kNotExist));
}

// Uses the overload that writes into a string the caller owns, so text rendered before the failing
// call stays visible; the other overload returns either the text or the error.
TEST(ExecErrors, OutputBeforeFailureIsKept) {
  Template t("t");
  t.Funcs(ErrorFuncs());
  ASSERT_TRUE(t.Parse("before {{fail}} after"));
  std::string out;
  EXPECT_FALSE(t.Execute(out, Value()));
  EXPECT_EQ(out, "before ");
}

// The template r calls itself without a condition. The depth limit must end it with an ordinary
// error, and the wording shows that this limit fired and not the step budget.
TEST(ExecErrors, EndlessRecursionStops) {
  Template t("t");
  ASSERT_TRUE(t.Parse("{{define \"r\"}}x{{template \"r\" .}}{{end}}{{template \"r\" .}}"));
  auto out = t.Execute(Value());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("exceeded maximum template depth (10000)"), std::string::npos)
      << out.error().text();
}

// Functions whose cost the tests can dose: until, text and big make values of a known size, list
// and map wrap them, and read only receives them.
FuncMap LoopFuncs() {
  FuncMap f;
  // until 20 gives the list 0 to 19, and a count of 0 or less gives an empty list, so a range over
  // it has no rounds.
  f["until"] = Function([](Args a) -> Result<Value> {
    Value::List l;
    for (int64_t i = 0; i < a[0].AsInt(); ++i) l.emplace_back(i);
    return Value(std::move(l));
  });
  f["big"] = Function([](Args) -> Result<Value> { return std::string(1 << 20, 'x'); });
  f["text"] = Function([](Args a) -> Result<Value> { return std::string(a[0].AsInt(), 'x'); });
  f["list"] = [](Args a) -> Result<Value> {
    Value::List l;
    for (const Value& v : a) l.push_back(v);
    return Value(std::move(l));
  };
  // The first argument becomes the key, which lets a row hide a long text in a key and not in a
  // value.
  f["map"] = Function([](Args a) -> Result<Value> { return Value::Map{{a[0].AsString(), a[1]}}; });
  // Reads whatever it is given and returns nothing, so only its arguments
  // cost anything.
  f["read"] = [](Args) -> Result<Value> { return Value(); };
  return f;
}

TEST(ExecErrors, WorkBudgetStopsEndlessLoops) {
  Template t("t");
  t.Funcs(LoopFuncs());
  // Two nested ranges of 100000 make 10000000000 rounds, a thousand times the 10000000 steps that
  // apply when Budget is not called. The inner body is empty, so it is rounds and not output that
  // must be counted, and out holds just the a.
  ASSERT_TRUE(t.Parse("a{{ range until 100000 }}{{ range until 100000 }}{{ end }}{{ end }}"));
  std::string out;
  auto st = t.Execute(out, Value());
  ASSERT_FALSE(st);
  EXPECT_EQ(out, "a");
  EXPECT_NE(st.error().text().find("template: t:1:"), std::string::npos) << st.error().text();
  EXPECT_NE(
      st.error().text().find("execution stopped: the template needs more than 10000000 steps"),
      std::string::npos)
      << st.error().text();
}

TEST(ExecErrors, WorkBudgetCountsStepsAndBytes) {
  Template t("t");
  // 200 steps are enough for twenty short rounds, but not for the 1000 rounds or the megabyte
  // further down.
  t.Funcs(LoopFuncs()).Budget(200);
  ASSERT_TRUE(t.Parse("{{ range until 20 }}x{{ end }}"));
  auto small = t.Execute(Value());
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(*small, std::string(20, 'x'));
  // A template parsed into the same set shares its budget.
  ASSERT_TRUE(t.New("loop").Parse("{{ range until 1000 }}x{{ end }}"));
  EXPECT_FALSE(t.ExecuteTemplate("loop", Value()));
  // One call, but a megabyte of result is work too.
  ASSERT_TRUE(t.New("big").Parse("{{ $x := big }}"));
  EXPECT_FALSE(t.ExecuteTemplate("big", Value()));
}

// A call pays for what it is given, however deep in lists and maps it lies:
// a text made once and read in a loop is work on every round.
TEST(ExecErrors, WorkBudgetChargesWhatAFunctionIsGiven) {
  struct Case {
    const char* name;
    const char* text;
    bool within;
  };
  // 64000 bytes given to a function are 2000 steps; twenty reads of them
  // are four times the budget.
  const Case cases[] = {
      {"text read once", "{{ $t := text 64000 }}{{ read $t }}", true},
      {"text read in a loop", "{{ $t := text 64000 }}{{ range until 20 }}{{ read $t }}{{ end }}",
       false},
      {"text as the piped argument",
       "{{ $t := text 64000 }}{{ range until 20 }}{{ $t | read }}{{ end }}", false},
      {"text in a list", "{{ $l := list (text 64000) }}{{ range until 20 }}{{ read $l }}{{ end }}",
       false},
      {"text in nested lists",
       "{{ $l := list (list (list (text 64000))) }}{{ range until 20 }}{{ read 1 $l }}{{ end }}",
       false},
      {"text as a map key",
       "{{ $m := map (text 64000) 1 }}{{ range until 20 }}{{ read $m }}{{ end }}", false},
      {"small values in a loop",
       "{{ $l := list 1 \"two\" (map \"k\" 3) }}{{ range until 20 }}{{ read $l }}{{ end }}", true},
  };
  for (const Case& c : cases) {
    // Adds the row's name to each failure below, since the loop runs all rows in one test.
    SCOPED_TRACE(c.name);
    Template t("t");
    // The limit has to lie between the rows: 2000 steps for one read fit in it, 40000 for twenty
    // do not. The row with small values makes the same twenty calls and passes, so it is size that
    // is charged and not only the number of calls.
    t.Funcs(LoopFuncs()).Budget(10'000);
    ASSERT_TRUE(t.Parse(c.text));
    auto st = t.Execute(Value());
    EXPECT_EQ(st.has_value(), c.within);
    // A row that fails must do so because of the budget; any other error would satisfy the check
    // above without proving anything.
    if (!st) {
      EXPECT_NE(
          st.error().text().find("execution stopped: the template needs more than 10000 steps"),
          std::string::npos)
          << st.error().text();
    }
  }
}

TEST(ExecErrors, UnknownOrEmptyTemplates) {
  Template t("t");
  // Nothing has been parsed yet, so the template exists by name only and executing it is an error,
  // not an empty text.
  auto never = t.Execute(Value());
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().text(), "template: t: \"t\" is an incomplete or empty template");
  ASSERT_TRUE(t.Parse("x"));
  // After a successful Parse the message changes: the set is usable now and only the name asked
  // for is absent.
  auto other = t.ExecuteTemplate("nope", Value());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "template: no template \"nope\" associated with template \"t\"");
}

}  // namespace
}  // namespace nuvra::texttemplate
