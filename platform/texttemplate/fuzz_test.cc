// Malformed and hostile templates must end in an error value, never in a
// crash or a hang. These run many small random cases under the sanitizers.
#include <gtest/gtest.h>
#include <pthread.h>

#include <random>
#include <string>
#include <vector>

#include "platform/texttemplate/template.h"
#include "platform/texttemplate/test_data.h"

namespace nuvra::texttemplate {
namespace {

// One function fails on each call and the other hands back its first argument, so the token soup
// reaches both error propagation and value passing. The empty check matters because the soup can
// write "id" with no argument.
FuncMap FuzzFuncs() {
  FuncMap f;
  f["fail"] = [](Args) -> Result<Value> { return std::unexpected(Error("boom")); };
  f["id"] = [](Args a) -> Result<Value> { return a.empty() ? Value() : a[0]; };
  return f;
}

// Built once and shared by each run. The keys match the field names in the tokens and valid
// templates: inside .a, "index .b 3" reaches {"c": 2.5}.
const Value& FuzzData() {
  static const Value d = Data(R"({"a": {"b": [1, "x", null, {"c": 2.5}]}, "s": "str",
    "l": [1, 2, 3], "e": [], "m": {"k": "v", "n": null}, "t": true, "z": 0})");
  return d;
}

// Runs one text through parse and, when it parses, execution.
void Exercise(const std::string& text) {
  // A new Template for each text keeps definitions of one case from leaking into the next.
  Template t("fuzz");
  t.Funcs(FuzzFuncs());
  if (auto st = t.Parse(text); !st) {
    EXPECT_FALSE(st.error().text().empty());
    return;
  }
  // Either outcome of execution is acceptable, so the results are dropped; a case fails here by
  // crashing, hanging or tripping a sanitizer. The second run uses a null dot.
  std::string out;
  (void)t.Execute(out, FuzzData());
  (void)t.Execute(out, Value());
}

TEST(Fuzz, RandomTokenSoup) {
  // The NUL token needs the count constructor, since a "\0" literal would become an empty string.
  // "\xff" and the cut-off sequence "\xe2\x80" feed invalid UTF-8 to the lexer.
  static const std::vector<std::string> kTokens = {
      "{{",       "}}",       "{{- ",  " -}}",    "{{/*",      "*/}}",   "if ",
      "range ",   "else ",    "end",   "define ", "template ", "block ", "with ",
      "break",    "continue", ".",     ".a",      ".a.b",      ".s",     ".l",
      "$",        "$x",       "$y",    " := ",    " = ",       " | ",    "(",
      ")",        "\"s\"",    "`r`",   "'c'",     "'",         "\"",     "1",
      "-3",       "0x",       "1e",    "1.5",     " ",         "\n",     "len ",
      "index ",   "slice ",   "eq ",   "lt ",     "and ",      "or ",    "not ",
      "print ",   "printf ",  "html ", "js ",     "urlquery ", "call ",  "fail ",
      "id ",      "nil",      "true",  ",",       "x",         "\xff",   std::string(1, '\0'),
      "\xe2\x80", "text",     "-",     "{",       "}",         "%v"};
  // The fixed seed makes a failure repeatable, and plain modulo avoids distribution classes, whose
  // results differ between standard libraries.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) text += kTokens[rng() % kTokens.size()];
    Exercise(text);
  }
}

TEST(Fuzz, TruncatedAndMutatedValidTemplates) {
  const std::vector<std::string> valid = {
      "{{range $i, $e := .l}}{{if eq $e 2}}{{continue}}{{end}}{{$i}}:{{$e}}{{end}}",
      "{{define \"x\"}}{{with .a}}{{index .b 3 \"c\"}}{{end}}{{end}}{{template \"x\" .}}",
      "{{- /* c */ -}}{{block \"b\" .}}{{printf \"%q %d\" .s (len .l)}}{{end}}",
      "{{$x := 1}}{{if and .t (not .z)}}{{$x = (slice .l 1 2)}}{{else}}no{{end}}{{$x}}",
      "{{`raw`}} {{'\\n'}} {{0x1F}} {{html \"<>\"}} {{js .s}} {{urlquery .m}}",
  };
  std::mt19937 rng(777);
  for (const std::string& v : valid) {
    Exercise(v);
    // Each proper prefix runs, from the empty text up, so input ends inside every token once.
    for (size_t cut = 0; cut < v.size(); ++cut) Exercise(v.substr(0, cut));
    for (int k = 0; k < 300; ++k) {
      std::string m = v;
      const size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0:
          // The count may reach past the end; erase stops there, and at itself is below m.size().
          m.erase(at, 1 + rng() % 3);
          break;
        case 1:
          m.insert(at, 1, static_cast<char>(rng() % 256));
          break;
        default:
          m[at] = static_cast<char>(rng() % 128);
      }
      Exercise(m);
    }
  }
}

// The ifs stay unclosed, so that part checks just that parsing returns an error. The parens
// balance, so the exact message shows depth as the cause.
TEST(Fuzz, DeepNestingIsAnError) {
  std::string ifs;
  for (int i = 0; i < 100000; ++i) ifs += "{{if 1}}";
  Template a("t");
  EXPECT_FALSE(a.Parse(ifs));

  std::string parens = "{{";
  for (int i = 0; i < 100000; ++i) parens += "(";
  parens += "1";
  for (int i = 0; i < 100000; ++i) parens += ")";
  parens += "}}";
  Template b("t");
  auto st = b.Parse(parens);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "template: t:1: max expression depth exceeded");

  // Nesting within the limit still works.
  std::string ok;
  for (int i = 0; i < 100; ++i) ok += "{{if 1}}";
  ok += "deep";
  for (int i = 0; i < 100; ++i) ok += "{{end}}";
  Template c("t");
  ASSERT_TRUE(c.Parse(ok));
  EXPECT_EQ(*c.Execute(Value()), "deep");
}

// The last call passes 1 because a null dot would skip the with bodies and end the recursion. Each
// round trip makes two calls and opens 50 withs, so 10000 calls hold about 250,000 withs open.
TEST(Fuzz, MutualRecursionWithNestingStops) {
  std::string text = "{{define \"a\"}}";
  for (int i = 0; i < 50; ++i) text += "{{with .}}";
  text += "{{template \"b\" .}}";
  for (int i = 0; i < 50; ++i) text += "{{end}}";
  text += "{{end}}{{define \"b\"}}{{template \"a\" .}}{{end}}{{template \"a\" 1}}";
  Template t("t");
  ASSERT_TRUE(t.Parse(text));
  auto out = t.Execute(Value());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("exceeded maximum template depth"), std::string::npos);
}

// A thread with a small stack gets the depth error too, not a crash.
TEST(Fuzz, RecursionOnSmallStack) {
  struct Job {
    std::string error;
  } job;
  // It captures nothing, so it converts to the function pointer pthread_create takes. A parse
  // failure leaves error empty, which fails the final check.
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    Template t("t");
    if (!t.Parse("{{define \"r\"}}{{if 1}}{{template \"r\" (print .)}}{{end}}{{end}}"
                 "{{template \"r\" 1}}")) {
      return nullptr;
    }
    auto out = t.Execute(Value());
    if (!out) j->error = out.error().text();
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 512 KiB over 10000 nested calls is about 52 bytes each, so the test passes only if nested
  // calls do not each use up this stack.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, &attr, run, &job), 0);
  // The join must come before job.error is read; it is what orders the thread's write before that
  // read.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_NE(job.error.find("exceeded maximum template depth (10000)"), std::string::npos)
      << job.error;
}

}  // namespace
}  // namespace nuvra::texttemplate
