/*
 * Checks template behaviour from parsing to output, mostly through a table of small templates run
 * by one parameterized test. Each row gets a fresh template loaded with TestFuncs, is parsed,
 * executed on JSON data and compared with the exact text wanted. The separate tests after the
 * table cover what a single run can't show: state shared between handles, repeated Parse and Funcs
 * calls, options, failed parses, threads and the escapers called directly.
 */
#include "platform/texttemplate/template.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/texttemplate/test_data.h"

namespace nuvra::texttemplate {
namespace {

// Functions the tables call besides the built-in ones.
FuncMap TestFuncs() {
  FuncMap f;
  // The arity of exactly one makes the executor reject other counts, so the body may read a[0]
  // without checking the size. A value that is not a string is upper-cased in its printed form.
  f["upper"] = Function(
      [](Args a) -> Result<Value> {
        std::string s = a[0].IsString() ? a[0].AsString() : a[0].String();
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char above 0x7F may have.
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return Value(s);
      },
      1, false);
  // Lets a row prove that an argument was never evaluated: {{or true fail}} has to print "true",
  // and calling this function would fail the execution instead.
  f["fail"] = [](Args) -> Result<Value> { return std::unexpected(Error("boom")); };
  // Shows how many arguments really arrive. In {{1 | count 2}} the piped value is added after the
  // written one, so the result is 2; a bare {{count}} gives 0.
  f["count"] = [](Args a) -> Result<Value> { return Value(static_cast<int64_t>(a.size())); };
  // Takes the default arity, which allows zero arguments, yet reads a[0], so templates must pass
  // it at least one.
  f["isnull"] = [](Args a) -> Result<Value> { return Value(a[0].IsNull()); };
  f["list"] = [](Args a) -> Result<Value> {
    Value::List l;
    // Args is only a view of values owned elsewhere, so the elements are copied into the list that
    // is returned.
    for (const Value& v : a) l.push_back(v);
    return Value(std::move(l));
  };
  // Returns null rather than an empty string, which is what makes {{nothing}} print "<no value>".
  f["nothing"] = [](Args) -> Result<Value> { return Value(); };
  return f;
}

// One row of the table. The name also becomes part of the test's name, and want is compared byte
// for byte, so spaces and newlines in it count.
struct Case {
  const char* name;
  const char* text;
  const char* data;  // JSON
  const char* want;
};

class ExecTable : public ::testing::TestWithParam<Case> {};

// The functions are added before Parse because the parser checks names against them. Parse and
// Execute are checked with ASSERT, as a failed result holds no output to dereference in the last
// line; the error text is printed to show why a row failed.
TEST_P(ExecTable, RendersLikeGo) {
  const Case& c = GetParam();
  Template t("t");
  t.Funcs(TestFuncs());
  auto st = t.Parse(c.text);
  ASSERT_TRUE(st) << st.error().text();
  auto out = t.Execute(Data(c.data));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, c.want);
}

// Shared by most rows that need data, so changing a value here can break many of them. It holds an
// empty value of each kind (z, e, nul, el, em) for the truth tests, and m has its keys out of
// order, with one containing a dot, to show that maps print sorted and that index can reach a key
// which field syntax would split.
constexpr const char* kData = R"({
  "s": "str", "i": 7, "f": 1.5, "big": 1e21, "t": true, "z": 0, "e": "", "nul": null,
  "l": ["a", "b", "c"], "n": [1, 2, 3, 4, 5], "el": [], "em": {},
  "m": {"b": 2, "a": 1, "c": 3, "a.b": "dotted"},
  "nested": {"x": {"y": {"z": "deep"}}, "list": [{"name": "p"}, {"name": "q"}]},
  "lists": [[1, 2], [3, 4]]
})";

// An empty data string makes dot print as "<no value>". Plain literals pass through C++ escaping
// before the template sees them, so "\\n" reaches it as \n, while R"(...)" rows are read as
// written. Some results need tracing: in {{0 | and 1}} the piped 0 comes last, so it is "and 1 0"
// and gives 0. In "shadow in block", := inside the if makes a new $x, so 2 is printed and then the
// outer 1; in "assign outer", = changes the outer one and 2 remains.
const Case kCases[] = {
    // Text, fields and printing.
    {"text", "plain text", "", "plain text"},
    {"field", "{{.s}}", kData, "str"},
    {"chain", "{{.nested.x.y.z}}", kData, "deep"},
    {"missing", "{{.nope}}", kData, "<no value>"},
    {"missing chain", "{{.nope.deeper.still}}", kData, "<no value>"},
    {"missing then text", "{{.nope}}/x", kData, "<no value>/x"},
    {"null prints no value", "{{.nul}}", kData, "<no value>"},
    {"nil data", "{{.}}|{{.a}}", "", "<no value>|<no value>"},
    {"map", "{{.m}}", kData, "map[a:1 a.b:dotted b:2 c:3]"},
    {"list", "{{.l}} {{.el}} {{.em}}", kData, "[a b c] [] map[]"},
    {"floats", "{{.f}} {{.big}} {{1.0}} {{1e3}} {{0.000001}}", kData, "1.5 1e+21 1 1000 1e-06"},
    {"bool", "{{.t}} {{true}} {{false}}", kData, "true true false"},
    // Trim markers and comments.
    {"trim both", "a  \n {{- .s -}} \n  b", kData, "astrb"},
    {"trim left only", "a  {{- .s }}  b", kData, "astr  b"},
    {"trim right only", "a  {{ .s -}}  b", kData, "a  strb"},
    {"minus number", "{{-3}}", "", "-3"},
    {"trim then number", "x {{- 3}}", "", "x3"},
    {"comment", "a{{/* note */}}b", "", "ab"},
    {"trim left crlf", "x \r\n\t{{- 3}}", "", "x3"},
    {"trim right blank lines", "{{3 -}}\n\n\ty", "", "3y"},
    {"trim extra spaces", "x\n{{-  3   -}}\ny", "", "x3y"},
    {"comment trim right", "{{/* hi */ -}}\n\n\ty", "", "y"},
    {"newline in assignment", "{{ $x \n := \n 1 \n }}{{$x}}", "", "1"},
    {"newline in pipeline", "{{\n\"x\"\n|\nprintf\n}}", "", "x"},
    {"newlines around trimmed comment", "a{{-\n/*\nhello\n*/\n-}}b", "", "ab"},
    {"spaced break", "{{range .n}}{{.}}{{ break }}{{end}}", kData, "1"},
    {"trimmed comment", "a \n{{- /* note */ -}}\n b", "", "ab"},
    {"newlines in action", "{{ if\n  .t }}yes{{\n end }}", kData, "yes"},
    // Literals.
    {"ints", "{{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}} {{-0x10}} {{+5}}", "",
     "31 15 15 5 1000 -16 5"},
    {"char", "{{'a'}} {{'\\n'}} {{'\\x41'}}", "", "97 10 65"},
    {"strings", R"({{"a\tb"}}|{{"\u00e9\x41"}}|{{`raw\n`}})", "", "a\tb|éA|raw\\n"},
    {"hex float", "{{0x1p4}} {{0x1.3p+4}} {{0X1.3P+4}} {{0x0_1.3p+4}}", "", "16 19 19 19"},
    {"underscores", "{{print 12_34 0b_1_0_1 0o_3_7_7 0x1_23 7.5_00_00_00}}", "",
     "1234 5 255 291 7.5"},
    {"octal", "{{0377}} {{0O377}} {{0X123ABC}} {{0B101}}", "", "255 255 1194684 5"},
    // Pipelines and parentheses.
    {"pipe final arg", R"({{"x" | printf "%s-%s" "a"}})", "", "a-x"},
    {"pipe chain", R"({{.l | len | printf "%03d"}})", kData, "003"},
    {"paren field", R"({{(index .nested "x").y.z}})", kData, "deep"},
    {"paren print", R"({{(print "a" "b")}})", "", "ab"},
    // Variables.
    {"declare", "{{$x := 1}}{{$x}}", "", "1"},
    {"assign outer", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "", "2"},
    {"shadow in block", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "", "21"},
    {"dollar", "{{with .nested}}{{$.s}}{{end}}", kData, "str"},
    {"variable field", "{{$n := .nested}}{{$n.x.y.z}}", kData, "deep"},
    {"variable of missing", "{{$x := .nope}}{{$x}}{{$x.y}}", kData, "<no value><no value>"},
    {"declare prints nothing", "{{$x := .s}}", kData, ""},
    {"assignment reaches innermost",
     "{{$x := 1}}{{if true}}{{$x := 2}}{{if true}}{{$x = 3}}{{end}}{{end}}{{$x}}", "", "1"},
    {"with shadows if variable", "{{if $x := true}}{{with $x := .i}}{{$x}},{{end}}{{$x}}{{end}}",
     kData, "7,true"},
    // if / else.
    {"if else if", "{{if .z}}A{{else if .e}}B{{else if .i}}C{{else}}D{{end}}", kData, "C"},
    {"if else", "{{if .nope}}A{{else}}B{{end}}", kData, "B"},
    {"truth",
     "{{if 0}}1{{end}}{{if 0.0}}2{{end}}{{if \"\"}}3{{end}}{{if .el}}4{{end}}"
     "{{if .em}}5{{end}}{{if false}}6{{end}}{{if .nul}}7{{end}}{{if .nope}}8{{end}}"
     "{{if .l}}9{{end}}{{if .m}}10{{end}}{{if -1}}11{{end}}{{if .f}}12{{end}}",
     kData, "9101112"},
    // with.
    {"with", "{{with .nested.x}}{{.y.z}}{{end}}", kData, "deep"},
    {"with else", "{{with .nope}}yes{{else}}no{{end}}", kData, "no"},
    {"with var", "{{with $v := .s}}{{$v}}{{.}}{{end}}", kData, "strstr"},
    {"else with", "{{with .nope}}a{{else with .s}}{{.}}{{else}}c{{end}}", kData, "str"},
    // range.
    {"range list", "{{range .l}}[{{.}}]{{end}}", kData, "[a][b][c]"},
    {"range index elem", "{{range $i, $e := .l}}{{$i}}={{$e}};{{end}}", kData, "0=a;1=b;2=c;"},
    {"range one var", "{{range $e := .l}}{{$e}}{{end}}", kData, "abc"},
    {"range map sorted", "{{range $k, $v := .m}}{{$k}}={{$v}} {{end}}", kData,
     "a=1 a.b=dotted b=2 c=3 "},
    {"range map values", "{{range .m}}{{.}},{{end}}", kData, "1,dotted,2,3,"},
    {"range break else", "{{range .n}}-{{.}}-{{break}}NOT{{else}}EMPTY{{end}}", kData, "-1-"},
    {"range continue", "{{range .l}}-{{.}}-{{continue}}NOT{{end}}", kData, "-a--b--c-"},
    {"or as if", "{{or .l \"empty\"}} {{or .el \"empty\"}}", kData, "[a b c] empty"},
    {"and or table",
     "{{and false 0}} {{and 1 0}} {{and 0 true}} {{and 1 1}} {{or 0 0}} {{or 1 0}} "
     "{{or 0 true}} {{or 1 1}}",
     "", "false 0 0 1 0 1 true 1"},
    {"and or pipes", "{{1 | and 1}} {{0 | and 1}} {{1 | or 0}} {{0 | or 0}}", "", "1 0 1 0"},
    {"with values",
     "{{with 1.5}}{{.}}{{end}} {{with 0}}{{.}}{{else}}ZERO{{end}} "
     "{{with 0}}{{.}}{{else with false}}{{.}}{{else with `ne`}}{{.}}{{end}}",
     "", "1.5 ZERO ne"},
    {"parens in printf", "{{printf `%d %d %d` (1) (2 | count 3) (count 4 (count 5 6))}}", "",
     "1 2 2"},
    {"dollar in parens", "{{($).s}} {{(\"m\" | index $).a}}", kData, "str 1"},
    {"range else empty", "{{range .el}}x{{else}}none{{end}}", kData, "none"},
    {"range else missing", "{{range .nope}}x{{else}}none{{end}}", kData, "none"},
    {"range fields", "{{range .nested.list}}{{.name}},{{end}}", kData, "p,q,"},
    {"range nested", "{{range .lists}}{{range .}}{{.}}{{end}}|{{end}}", kData, "12|34|"},
    {"break continue",
     "{{range .n}}{{if eq . 2}}{{continue}}{{end}}{{if eq . 4}}{{break}}{{end}}{{.}}{{end}}", kData,
     "13"},
    {"break inner only", "{{range .lists}}{{range .}}{{break}}{{end}}x{{end}}", kData, "xx"},
    {"range assign", "{{$i := 0}}{{$e := 0}}{{range $i, $e = .l}}{{end}}{{$i}}{{$e}}", kData, "2c"},
    {"range scope", "{{range $i, $e := .l}}{{$x := $e}}{{end}}{{$.s}}", kData, "str"},
    // and, or, not.
    {"and first false", "{{and 1 0 2}}", "", "0"},
    {"and last", "{{and 1 2}}", "", "2"},
    {"or first true", "{{or 0 \"\" \"x\" \"y\"}}", "", "x"},
    {"or last", "{{or 0 \"\"}}", "", ""},
    {"and missing", "{{and .nope .s}}", kData, "<no value>"},
    {"or default", "{{or .nope \"d\"}}", kData, "d"},
    {"and short-circuits", "{{and false (index .l 99)}}", kData, "false"},
    {"or short-circuits", "{{or true fail}}", "", "true"},
    {"and pipeline", "{{.s | and 1}}", kData, "str"},
    {"not", "{{not 0}} {{not .s}} {{not .nope}}", kData, "true false true"},
    // Comparisons.
    {"eq", "{{eq 1 1}} {{eq 1 2}} {{eq \"a\" \"a\"}} {{eq .t true}} {{eq .f 1.5}}", kData,
     "true false true true true"},
    {"eq several", "{{eq .s \"x\" \"y\" \"str\"}} {{eq 1 2 3}}", kData, "true false"},
    {"eq absent", "{{eq .nope \"x\"}} {{eq \"x\" .nope}} {{eq .nope .nul}}", kData,
     "false false true"},
    {"eq nil", "{{eq .nope nil}} {{eq .s nil}}", kData, "true false"},
    {"ne", "{{ne 1 2}} {{ne \"a\" \"a\"}}", "", "true false"},
    {"ordering", "{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}} {{lt \"a\" \"b\"}}", "",
     "true true true false true"},
    // index, slice, len.
    {"index dotted key", "{{index .m \"a.b\"}}", kData, "dotted"},
    {"index list", "{{index .l 1}}", kData, "b"},
    {"index several", "{{index .lists 1 0}} {{index .nested \"x\" \"y\" \"z\"}}", kData, "3 deep"},
    {"index missing key", "{{index .m \"zz\"}}", kData, "<no value>"},
    {"index string", "{{index \"abc\" 1}}", "", "98"},
    {"index no keys", "{{index .l}}", kData, "[a b c]"},
    {"slice", "{{slice \"abcdef\" 1 3}} {{slice .l 1}} {{slice .l}} {{slice .n 1 2 3}}", kData,
     "bc [b c] [a b c] [2]"},
    {"len", "{{len \"h\u00e9\"}} {{len .l}} {{len .m}} {{len .el}}", kData, "3 3 4 0"},
    // Printing functions.
    {"print", "{{print 1 2 \"a\" 3 \"b\" \"c\"}}", "", "1 2a3bc"},
    {"print nil", "{{print .nope \"a\"}} {{print nil}}", kData, "<nil>a <nil>"},
    {"println", "{{println 1 \"a\" .l}}", kData, "1 a [a b c]\n"},
    {"printf", R"({{printf "%d-%s-%v-%q-%5.2f|%-4s|%T" 1 "x" .l "q" 3.14159 "ab" .f}})", kData,
     "1-x-[a b c]-\"q\"- 3.14|ab  |float64"},
    {"printf missing arg", R"({{printf "%d %d" 1}})", "", "1 %!d(MISSING)"},
    {"printf nil", R"({{printf "%v %s" .nope .nul}})", kData, "<nil> %!s(<nil>)"},
    {"printf star", R"({{printf "%*d|" 4 7}})", "", "   7|"},
    {"printf star too wide", R"({{printf "%*d" 2000000000 1}})", "", "%!(BADWIDTH)1"},
    {"printf star most negative",
     R"({{printf "%*d|%.*d" -9223372036854775808 1 -9223372036854775808 2}})", "",
     "%!(BADWIDTH)1|%!(BADPREC)2"},
    {"printf zero padded float", R"({{printf "%05.1f|%06.2f" 2.5 -1.5}})", "", "002.5|-01.50"},
    // Escapers.
    {"html", R"({{html "<a href=\"x\">'&'</a>"}})", "",
     "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
    {"html missing", "{{html .nope}}", kData, "&lt;no value&gt;"},
    {"html several", "{{html 1 \"<\" 2}}", "", "1&lt;2"},
    {"js", R"({{js "a'b\"c<d>\n=&\\"}})", "", R"(a\'b\"c\u003Cd\u003E\u000A\u003D\u0026\\)"},
    {"js unicode", "{{js \"\u00e9\u2028\"}}", "", "\u00e9\\u2028"},
    {"urlquery", "{{urlquery \"a b&c=d/\u00e9~\"}}", "", "a+b%26c%3Dd%2F%C3%A9~"},
    // Templates.
    {"define template", "{{define \"x\"}}X{{.}}{{end}}{{template \"x\" 1}}", "", "X1"},
    {"template no pipe", "{{define \"y\"}}{{.}}{{end}}{{template \"y\"}}", "", "<no value>"},
    {"template own dollar", "{{define \"z\"}}{{$}}{{end}}{{$x := 1}}{{template \"z\" 5}}", "", "5"},
    {"nested templates",
     "{{define \"a\"}}a({{template \"b\" .}}){{end}}{{define \"b\"}}b{{.s}}{{end}}"
     "{{template \"a\" .}}",
     kData, "a(bstr)"},
    {"block", "<{{block \"b\" .s}}[{{.}}]{{end}}>", kData, "<[str]>"},
    {"recursion",
     "{{define \"r\"}}{{if .}}{{index . 0}}{{template \"r\" (slice . 1)}}{{end}}{{end}}"
     "{{template \"r\" .l}}",
     kData, "abc"},
    {"define after use", "{{template \"later\" .s}}{{define \"later\"}}<{{.}}>{{end}}", kData,
     "<str>"},
    // Functions from the map.
    {"func", "{{upper .s}} {{.s | upper}}", kData, "STR STR"},
    {"func args", "{{count 1 2 3}} {{count}} {{1 | count 2}}", "", "3 0 2"},
    {"func missing arg is null", "{{isnull .nope}} {{isnull .nul}} {{isnull nil}} {{isnull .s}}",
     kData, "true true true false"},
    {"func as arg", "{{print count}}", "", "0"},
    {"func nil result", "{{nothing}}", "", "<no value>"},
};

// GoogleTest accepts only letters, digits and underscores in these names, so "trim both" becomes
// trim_both. The names must also be unique after this change: two rows that differ only in
// punctuation or spaces would clash.
INSTANTIATE_TEST_SUITE_P(All, ExecTable, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
});

// {{block}} both defines "b" and calls it by name. The call finds its target when the template
// runs, so replacing "b" changes the output of "t" without parsing "t" again.
TEST(Template, LaterDefinitionReplacesEarlier) {
  Template t("t");
  ASSERT_TRUE(t.Parse("<{{block \"b\" .}}default{{end}}>"));
  EXPECT_EQ(*t.Execute(Value()), "<default>");
  ASSERT_TRUE(t.Parse("{{define \"b\"}}override{{end}}"));
  // The main body survives a parse whose own body is empty.
  EXPECT_EQ(*t.Execute(Value()), "<override>");
  // An empty definition does not replace a non-empty one.
  ASSERT_TRUE(t.Parse("{{define \"b\"}}  {{end}}"));
  EXPECT_EQ(*t.Execute(Value()), "<override>");
}

// The handle page is made from root and defines its body in the same set, so each can use what the
// other parsed: page calls "item", and root can execute "page" by name.
TEST(Template, SetSharesDefinitionsAcrossHandles) {
  Template root("root");
  ASSERT_TRUE(root.Parse("{{define \"item\"}}<{{.}}>{{end}}"));
  Template page = root.New("page");
  ASSERT_TRUE(page.Parse("{{range .}}{{template \"item\" .}}{{end}}"));
  Value data = Value(std::vector<std::string>{"a", "b"});
  EXPECT_EQ(*page.Execute(data), "<a><b>");
  EXPECT_EQ(*root.ExecuteTemplate("page", data), "<a><b>");
  auto item = root.Lookup("item");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(*item->Execute(Value("x")), "<x>");
  EXPECT_FALSE(root.Lookup("none").has_value());
  // "root" is listed although its text held only a definition. An empty body is skipped only when
  // the name already has a tree, and here it had none. The names come out in sorted order, not in
  // the order of parsing.
  EXPECT_EQ(root.DefinedTemplates(), "; defined templates are: \"item\", \"page\", \"root\"");
}

// The replacement for "and" must receive all its arguments. The built-in one would stop at the
// first false value and print 0, whereas this one counts three, which shows that short-circuiting
// does not apply to a replaced name.
TEST(Template, FunctionOverridesBuiltin) {
  Template t("t");
  FuncMap f;
  f["len"] = [](Args) -> Result<Value> { return Value("mine"); };
  f["and"] = [](Args a) -> Result<Value> { return Value(static_cast<int64_t>(a.size())); };
  t.Funcs(f);
  ASSERT_TRUE(t.Parse("{{len \"abc\"}} {{and 0 1 2}}"));
  EXPECT_EQ(*t.Execute(Value()), "mine 3");
}

// Parsing checks that "v" exists but does not fix which function it means; the name is looked up
// again for the execution. Funcs copies the map it is given here, so assigning f["v"] alone
// changes nothing until the second call adds a new layer.
TEST(Template, FuncsAddedAfterParseAreUsed) {
  Template t("t");
  FuncMap f;
  f["v"] = [](Args) -> Result<Value> { return Value("one"); };
  t.Funcs(f);
  ASSERT_TRUE(t.Parse("{{v}}"));
  f["v"] = [](Args) -> Result<Value> { return Value("two"); };
  t.Funcs(f);
  EXPECT_EQ(*t.Execute(Value()), "two");
}

TEST(Template, SharedFunctionMap) {
  auto shared = std::make_shared<const FuncMap>(TestFuncs());
  FuncMap own;
  own["upper"] = [](Args) -> Result<Value> { return Value("own"); };
  // Each round begins with a new set, and expecting "A 2" again proves that adding own in the
  // round before left the shared map unchanged. In "own 2" the count function still comes from the
  // lower layer, because own has only "upper".
  for (int i = 0; i < 3; ++i) {
    Template t("t");
    t.Funcs(shared);
    ASSERT_TRUE(t.Parse("{{upper \"a\"}} {{count 1 2}}"));
    EXPECT_EQ(*t.Execute(Value()), "A 2");
    t.Funcs(own);  // a later map wins
    EXPECT_EQ(*t.Execute(Value()), "own 2");
  }
}

// With the delimiters changed, {{.a}} is ordinary text. The trim markers remove the space on
// either side of the [[- .a -]] action and the comment prints nothing, leaving "{{.a}}" directly
// followed by "x".
TEST(Template, CustomDelimiters) {
  Template t("t");
  t.Delims("[[", "]]");
  ASSERT_TRUE(t.Parse("{{.a}} [[- .a -]] [[/* c */]]"));
  Value d;
  d["a"] = "x";
  EXPECT_EQ(*t.Execute(d), "{{.a}}x");
}

// Outside a range, break as a keyword would have no loop to leave. Since the function is known
// before Parse, the word is taken as a call and the text parses.
TEST(Template, BreakCanBeAFunctionName) {
  Template t("t");
  FuncMap f;
  f["break"] = [](Args) -> Result<Value> { return Value("fn"); };
  t.Funcs(f);
  ASSERT_TRUE(t.Parse("{{break}}"));
  EXPECT_EQ(*t.Execute(Value()), "fn");
}

TEST(Template, MissingKeyOptions) {
  const Value d = Data(R"({"a": {"b": 1}})");
  Template zero("t");
  ASSERT_TRUE(zero.Option("missingkey=zero"));
  ASSERT_TRUE(zero.Parse("{{.x}}"));
  // With values of no fixed type there is no typed zero to print, so missingkey=zero gives the
  // same text here as the default.
  EXPECT_EQ(*zero.Execute(d), "<no value>");

  Template strict("t");
  ASSERT_TRUE(strict.Option("missingkey=error"));
  ASSERT_TRUE(strict.Parse("{{.a.x}}"));
  auto r = strict.Execute(d);
  ASSERT_FALSE(r);
  // The key "a" exists and only "x" is absent, so the error names "x" while showing the whole
  // chain. In {{.a.x}}, counting from zero, the second dot is at offset 4, the column reported.
  EXPECT_EQ(r.error().text(),
            "template: t:1:4: executing \"t\" at <.a.x>: map has no entry for key \"x\"");

  Template t("t");
  EXPECT_TRUE(t.Option("missingkey=default"));
  // This gets past the key and fails on its value, while "other" has no '=' and fails before any
  // value is read.
  EXPECT_FALSE(t.Option("missingkey=maybe"));
  EXPECT_FALSE(t.Option("other"));
}

// Execute with an output string appends and does not clear it: the starting "pre:" survives and
// each of the three runs adds "ab;". It also shows that a run leaves the parsed tree fit for the
// next one.
TEST(Template, ExecuteManyTimesAndAppend) {
  Template t("t");
  ASSERT_TRUE(t.Parse("{{range .}}{{.}}{{end}};"));
  std::string out = "pre:";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.Execute(out, Value(std::vector<std::string>{"a", "b"})));
  }
  EXPECT_EQ(out, "pre:ab;ab;ab;");
}

// All building is finished before the first thread starts, which the set requires. The threads
// then share one template and one data value and only read them.
TEST(Template, ConcurrentExecutions) {
  Template t("t");
  t.Funcs(TestFuncs());
  // The map is walked in key order and upper turns "dotted" into "DOTTED" but leaves the digits
  // alone. The definition in the middle prints nothing, and calling it on .l adds the final 3.
  ASSERT_TRUE(
      t.Parse("{{range $k, $v := .m}}{{$k}}={{upper (print $v)}};{{end}}"
              "{{define \"x\"}}{{len .}}{{end}}{{template \"x\" .l}}"));
  const Value data = Data(kData);
  const std::string want = "a=1;a.b=DOTTED;b=2;c=3;3";
  std::vector<std::thread> threads;
  // One counter per thread, sized before any thread starts, so each thread writes only its own
  // element and no lock is needed. They are read after all the joins.
  std::vector<int> bad(4, 0);
  for (int n = 0; n < 4; ++n) {
    // n is captured by value because the loop changes it and ends its life while threads are still
    // running; the rest outlives them and is captured by reference.
    threads.emplace_back([&, n] {
      for (int i = 0; i < 200; ++i) {
        auto out = t.Execute(data);
        if (!out || *out != want) ++bad[n];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// The second text holds a valid new "a" before the faulty {{if}}. The old "A" must remain, which
// shows that nothing is merged from a text that fails further on.
TEST(Template, FailedParseLeavesSetUnchanged) {
  Template t("t");
  ASSERT_TRUE(t.Parse("{{define \"a\"}}A{{end}}ok"));
  EXPECT_FALSE(t.Parse("{{define \"a\"}}B{{end}}{{if}}"));
  EXPECT_EQ(*t.Execute(Value()), "ok");
  EXPECT_EQ(*t.ExecuteTemplate("a", Value()), "A");
}

TEST(Escapers, Direct) {
  // The length is given because a string built from the literal alone would end at the NUL, and
  // the character under test would be lost.
  EXPECT_EQ(HTMLEscapeString(std::string("a\0b", 3)), "a\uFFFDb");
  // 0x01 is below the space and is written as an escape, while 0x7F stays a raw byte in the
  // result.
  EXPECT_EQ(JSEscapeString("\x01\x7f"), "\\u0001\x7f");
  EXPECT_EQ(QueryEscape("?x=1&y=2"), "%3Fx%3D1%26y%3D2");
}

}  // namespace
}  // namespace nuvra::texttemplate
