/*
 * Checks the template functions by rendering small templates and comparing the text that comes
 * out. Each render builds a new template with the shared function set, so no state passes between
 * calls. Some results are held against outside programs (sha256sum, xxd, python3, jq), which the
 * machine must have. Later tests cover how the function maps merge and which name wins, the step
 * budget, and the built-in default files, found through NUVRA_SOURCE_DIR.
 */
#include "common/pkg/util/template/template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/json/json.h"
#include "platform/yaml/yaml.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::templatefuncs {
namespace {

namespace fs = std::filesystem;

// Parse and execution errors come back the same way, so a caller that expects a failure cannot
// tell from the result alone which stage refused the template.
Result<std::string> Render(std::string_view text, const Value& data = Value()) {
  texttemplate::Template t("t");
  t.Funcs(SharedFuncMap());
  if (auto s = t.Parse(text); !s) return std::unexpected(s.error());
  return t.Execute(data);
}

// A failure is recorded without ending the test, and the empty string returned lets table loops go
// on to their next case.
std::string MustRender(std::string_view text, const Value& data = Value()) {
  auto r = Render(text, data);
  EXPECT_TRUE(r) << text << ": " << r.error().text();
  return r ? *r : std::string();
}

using testutil::TempDir;

// Returns only standard output; callers add 2>&1 when they want error text in a failure message.
// The status is the raw value from pclose, where 0 means the command exited with 0.
std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int st = ::pclose(p);
  if (status != nullptr) *status = st;
  return out;
}

TEST(OwnFuncsTest, URLs) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"example.com", "example.com", "443"},
      {"http://example.com", "example.com", "80"},
      {"HTTP://example.com/path", "example.com", "80"},
      {"https://example.com:8443/x?y#z", "example.com", "8443"},
      {"example.com/path", "example.com", "443"},
      {"example.com:8080", "", ""},  // read as scheme "example.com"
      {"1.2.3.4:80", "1.2.3.4", "80"},
      {"http://[fd00::1]:6443", "fd00::1", "6443"},
      {"https://[::1]", "::1", "443"},
      {"[::1]:5000", "::1", "5000"},
      {"https://user:pw@host.example:99", "host.example", "99"},
      {"ftp://files.example", "files.example", ""},
      {"s3://bucket/key", "bucket", ""},
      {"https://host:port", "", ""},
      {"https://ho st", "", ""},
      {"https://%zz", "", ""},
      {"mailto:someone@example.com", "", ""},
      {"", "", "443"},
      {"http://", "", "80"},
  };
  for (const auto& c : cases) {
    Value::Map m;
    m["u"] = c.text;
    EXPECT_EQ(MustRender("{{ urlHostname .u }}|{{ urlPort .u }}", Value(m)),
              std::string(c.host) + "|" + c.port)
        << c.text;
  }
  // A number or a missing value is not treated as empty text: the port is empty here, where ""
  // gives 443.
  EXPECT_EQ(MustRender("[{{ urlHostname 5 }}][{{ urlPort .missing }}]"), "[][]");
}

TEST(OwnFuncsTest, IsIPAndIsSemver) {
  struct Case {
    const char* text;
    bool ip;
    bool semver;
  };
  const Case cases[] = {
      {"10.0.0.1", true, false},
      {"fd00::1", true, false},
      {"::ffff:10.0.0.1", true, false},
      {"010.0.0.1", false, false},
      {"10.0.0", false, true},
      {"256.1.1.1", false, false},
      {"fe80::1%eth0", false, false},
      {"1", false, true},
      {"1.2", false, true},
      {"v1.2.3", false, true},
      {"1.19.0-rc.1+build.5", false, true},
      {"1.2.3.4", true, false},
      {"", false, false},
      {"1.2.3-", false, false},
      {"99999999999999999999.1", false, false},
      {"latest", false, false},
  };
  for (const auto& c : cases) {
    Value::Map m;
    m["s"] = c.text;
    EXPECT_EQ(MustRender("{{ isIP .s }} {{ isSemver .s }}", Value(m)),
              std::string(c.ip ? "true" : "false") + " " + (c.semver ? "true" : "false"))
        << c.text;
  }
  // The number 1 is no version, although the text "1" is: both functions answer false for anything
  // but a string.
  EXPECT_EQ(MustRender("{{ isIP 1 }} {{ isSemver .missing }}"), "false false");
}

TEST(OwnFuncsTest, Sha256) {
  // This is not the plain SHA-256 of "abc", which starts with ba7816bf. Each argument is hashed
  // first, and the result is the hash of those digests, so even a single argument is hashed twice.
  EXPECT_EQ(MustRender("{{ sha256 \"abc\" }}"),
            "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
  // A number or a map hashes as an empty string does, so values must go through toYaml first for
  // their content to count.
  EXPECT_EQ(MustRender("{{ sha256 1 }}"), MustRender("{{ sha256 \"\" }}"));
  EXPECT_EQ(MustRender("{{ sha256 (dict) }}"), MustRender("{{ sha256 \"\" }}"));
  // Argument order is part of the digest, unlike in sha256Files.
  EXPECT_NE(MustRender("{{ sha256 \"a\" \"b\" }}"), MustRender("{{ sha256 \"b\" \"a\" }}"));
  // No argument: the digest of empty input.
  EXPECT_EQ(MustRender("{{ sha256 }}"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Values reach it through toYaml; equal values give equal digests.
  Value::Map m;
  m["a"] = Value::Map{{"x", 1}, {"y", "z"}};
  m["b"] = Value::Map{{"y", "z"}, {"x", 1}};
  EXPECT_EQ(MustRender("{{ sha256 (toYaml .a) }}", Value(m)),
            MustRender("{{ sha256 (toYaml .b) }}", Value(m)));
}

TEST(OwnFuncsTest, Sha256Files) {
  TempDir dir;
  const std::string a = (fs::path(dir.path()) / "a").string(),
                    b = (fs::path(dir.path()) / "b").string();
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // template reads it.
  std::ofstream(a) << "content a";
  Value::Map m;
  m["a"] = a;
  m["b"] = b;
  // File b does not exist yet. A missing file is no error, and this digest is the baseline for the
  // checks below: order and repeats do not change it, nor does b once it exists but is empty. Only
  // content in b does.
  const std::string missing = MustRender("{{ sha256Files .a .b }}", Value(m));
  EXPECT_EQ(missing.size(), 64u);
  EXPECT_EQ(MustRender("{{ sha256Files .b .a }}", Value(m)), missing);
  EXPECT_EQ(MustRender("{{ sha256Files .b .a .b }}", Value(m)), missing);
  { std::ofstream(b).flush(); }
  EXPECT_EQ(MustRender("{{ sha256Files .a .b }}", Value(m)), missing);
  std::ofstream(b) << "x";
  EXPECT_NE(MustRender("{{ sha256Files .a .b }}", Value(m)), missing);
  // The digest layout: hex(path), the file's hex digest, a zero byte.
  const std::string want = Shell("printf '%s%s\\0' \"$(printf %s '" + a +
                                 "' | xxd -p | tr -d '\\n')\" "
                                 "\"$(sha256sum '" +
                                 a + "' | cut -c1-64)\" | sha256sum | cut -c1-64");
  // The shell pipeline ends its output with a line break, which the template function does not
  // write.
  EXPECT_EQ(MustRender("{{ sha256Files .a }}", Value(m)) + "\n", want);
}

// Nulls and empty strings are dropped from maps and lists at every depth, while false, 0 and empty
// containers stay. A list that loses all its items remains as [], as (list "") shows. At the top
// level a missing value gives no text at all, but "" gives null. In the indent case every line
// moves right by two, then trim takes the margin off the first line only, which leaves "limits" at
// four spaces.
TEST(OwnFuncsTest, ToYamlN) {
  struct Case {
    const char* tmpl;
    const char* want;
  };
  const Case cases[] = {
      {"{{ toYamlN .missing }}", ""},
      {"{{ toYamlN \"\" }}", "null\n"},
      {"{{ toYamlN (dict \"a\" \"\" \"b\" (dict)) }}", "b: {}\n"},
      {"{{ toYamlN (dict \"f\" false \"z\" 0 \"s\" \"\" \"n\" .missing) }}", "f: false\nz: 0\n"},
      {"{{ toYamlN (list \"\" \"x\" (list \"\") .missing) }}", "- x\n- []\n"},
      {"{{ toYamlN (dict \"r\" (dict \"limits\" (dict \"cpu\" \"\" \"memory\" \"1Gi\"))) | indent "
       "2 | trim }}",
       "r:\n    limits:\n      memory: 1Gi"},
      {"{{ toYamlN 1.0 }}", "1.0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustRender(c.tmpl), c.want) << c.tmpl;
  // Plain toYaml drops nothing: the empty string and the missing value stay visible, where toYamlN
  // gives null and no text.
  EXPECT_EQ(MustRender("{{ toYaml \"\" }}"), "\"\"\n");
  EXPECT_EQ(MustRender("{{ toYaml .missing }}"), "null\n");
}

// Values written by toYaml read back the same, by the registry's reader and
// by another YAML 1.1 reader.
TEST(OwnFuncsTest, ToYamlRoundTrips) {
  // Most of these are strings that a YAML reader would take for another type, or cut short, if
  // they were written without quotes: "yes" would read as a bool, and "a #b" would end at the
  // comment sign.
  Value::Map plain;
  plain["str"] = "text";
  plain["num_text"] = "123";
  plain["bool_text"] = "yes";
  plain["null_text"] = "null";
  plain["float_text"] = "1.5";
  plain["colon"] = "a: b";
  plain["hash"] = "a #b";
  plain["lead"] = " x";
  plain["empty"] = "";
  plain["int"] = 42;
  plain["neg"] = -7;
  plain["float"] = 1.0;
  plain["float2"] = 0.25;
  plain["bool"] = true;
  plain["null"] = Value();
  plain["list"] = Value::List{1, "2", Value::List{}, Value::Map{}};
  // Keys need the same care as values: unquoted, "true" and "1" would not read back as strings.
  plain["map"] =
      Value::Map{{"true", "on"}, {"1", "off"}, {"k", Value::Map{{"x", Value::List{"y"}}}}};
  plain["multi"] = "line one\nline two\n";
  plain["unicode"] = "héllo wörld";
  // These go through the registry's reader only; the Python comparison below uses the plain set.
  Value::Map tricky = plain;
  tricky["octal"] = "0755";
  tricky["hex"] = "0x1F";
  // YAML 1.1 reads an unquoted 1:30 as a base 60 number, 90.
  tricky["sexagesimal"] = "1:30";
  tricky["date"] = "2024-01-01";
  tricky["tab"] = "a\tb";
  // The largest int64 must come back exactly, which a detour through a double would not allow.
  tricky["big"] = int64_t{9223372036854775807};
  tricky["exp"] = 1e21;

  for (const Value& v : {Value(plain), Value(tricky)}) {
    auto text = Render("{{ toYaml . }}", v);
    ASSERT_TRUE(text);
    auto back = yaml::ReadAny(*text);
    ASSERT_TRUE(back) << *text;
    // The text is part of the message, since a wrong type is easier to see in the YAML than in the
    // values.
    EXPECT_EQ(*back, v) << *text;
  }

  TempDir dir;
  const auto yml = fs::path(dir.path()) / "in.yaml";
  std::ofstream(yml) << *Render("{{ toYaml . }}", Value(plain));
  int status = 0;
  // Python prints what it read as JSON, so types show up as well as text: a string taken for a
  // number would lose its quotes. With 2>&1 a Python error lands in the failure message.
  const std::string out = Shell(
      "python3 -c 'import sys, yaml, json; "
      "print(json.dumps(yaml.safe_load(open(sys.argv[1])), sort_keys=True))' " +
          yml.string() + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  auto want = json::Write(Value(plain));
  ASSERT_TRUE(want);
  // Both sides are parsed again, so spacing, key order and escapes do not affect the comparison.
  auto py = nlohmann::json::parse(out);
  auto ours = nlohmann::json::parse(*want);
  // Python keeps 1.0 a float; our JSON writer writes it as 1.
  ASSERT_TRUE(py["float"].is_number_float());
  py["float"] = 1;
  EXPECT_EQ(py, ours);
}

TEST(OwnFuncsTest, ToRawJsonParsesWithJq) {
  Value::Map m;
  m["html"] = "<b>&</b>";
  m["n"] = 1.0;
  m["l"] = Value::List{"a", 2, false, Value()};
  TempDir dir;
  const auto file = fs::path(dir.path()) / "out.json";
  const std::string text = MustRender("{{ toRawJson . }}", Value(m));
  EXPECT_EQ(text, R"({"html":"<b>&</b>","l":["a",2,false,null],"n":1})");
  std::ofstream(file) << text;
  int status = 0;
  const std::string out = Shell("jq -r '.html, .n, .l[1]' " + file.string() + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "<b>&</b>\n1\n2\n");
}

TEST(CompositeFuncMapTest, FilterNamesThatMeetTheGenericLibrary) {
  const auto& funcs = FuncMap();
  // Names that both libraries define. The plain name goes to the generic function, and the filter
  // moves to the name with "gtf_" in front.
  const std::set<std::string> colliding = {"default", "first", "join",  "last", "lower",
                                           "replace", "slice", "title", "trim", "upper"};
  for (const char* name :
       {"replace", "findreplace",    "title",     "default",   "length",         "lower",
        "upper",   "truncatechars",  "urlencode", "wordcount", "divisibleby",    "lengthis",
        "trim",    "capfirst",       "pluralize", "yesno",     "rjust",          "ljust",
        "center",  "filesizeformat", "apnumber",  "intcomma",  "ordinal",        "first",
        "last",    "join",           "slice",     "random",    "randomintrange", "striptags"}) {
    EXPECT_TRUE(funcs.contains(name)) << name;
    // Checks both directions: "default" must also exist as gtf_default, while "rjust", which only
    // the filters have, must get no second name.
    EXPECT_EQ(funcs.contains(std::string("gtf_") + name), colliding.contains(name)) << name;
  }
  for (const char* name : {"toYaml", "toYamlN", "sha256", "sha256Files", "isIP", "isSemver",
                           "urlHostname", "urlPort", "coalesce", "default", "trim", "indent",
                           "semverCompare", "toRawJson", "date_in_zone", "now"}) {
    EXPECT_TRUE(funcs.contains(name)) << name;
  }
}

TEST(CompositeFuncMapTest, GenericWinsAndFiltersStayReachable) {
  // The generic default treats 0 as empty, but the filter replaces only the empty string here and
  // keeps 0.
  EXPECT_EQ(MustRender("{{ 0 | default 5 }}"), "5");
  EXPECT_EQ(MustRender("{{ 0 | gtf_default 5 }}"), "0");
  EXPECT_EQ(MustRender("{{ \"\" | gtf_default 5 }}"), "5");
  // The generic replace takes old, new and subject; the filter takes no replacement and just
  // removes the text.
  EXPECT_EQ(MustRender("{{ replace \"a\" \"o\" \"banana\" }}"), "bonono");
  EXPECT_EQ(MustRender("{{ gtf_replace \"a\" \"banana\" }}"), "bnn");
  // The filter's lower gives "" for a number; the generic one refuses it.
  EXPECT_EQ(MustRender("[{{ gtf_lower 5 }}]"), "[]");
  EXPECT_FALSE(Render("{{ lower 5 }}"));
  EXPECT_EQ(MustRender("{{ gtf_first \"héllo\" }} {{ first (list 1 2) }}"), "h 1");
  // The end index is not included: positions 1 and 2 of "hello" give "el".
  EXPECT_EQ(MustRender("{{ gtf_slice 1 3 \"hello\" }}"), "el");
  EXPECT_EQ(MustRender("{{ yesno \"on\" \"off\" true }} {{ 1234567 | intcomma }}"), "on 1,234,567");
}

TEST(CompositeFuncMapTest, Clashes) {
  // Compose only looks at names here, so one function that does nothing serves every entry.
  texttemplate::FuncMap generic, filters, own;
  auto fn = [](texttemplate::Args) -> Result<Value> { return Value(); };
  generic["a"] = fn;
  generic["gtf_b"] = fn;
  filters["a"] = fn;
  // The filter "a" meets the generic "a" and moves to gtf_a. The generic gtf_b does no harm as
  // long as no filter needs that name.
  auto ok = Compose(generic, filters, own);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->contains("gtf_a"));
  // Now the filter "b" has to move as well, and its new name gtf_b is already taken, so the whole
  // merge fails.
  filters["b"] = fn;
  generic["b"] = fn;
  auto twice = Compose(generic, filters, own);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("\"gtf_b\""), std::string::npos) << twice.error().text();
  own["gtf_a"] = fn;
  // Taking "b" out again leaves one clash: own defines gtf_a, the name the merge itself gives to
  // the filter "a".
  filters.erase("b");
  auto own_clash = Compose(generic, filters, own);
  ASSERT_FALSE(own_clash);
  EXPECT_EQ(own_clash.error().text(), "template function \"gtf_a\" is already defined");
}

TEST(CompositeFuncMapDeathTest, OwnNameTakenStopsTheProcess) {
  // This style runs the test binary again for the child process rather than continuing in a plain
  // fork, which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  texttemplate::FuncMap own;
  own["toJson"] = [](texttemplate::Args) -> Result<Value> { return Value(); };
  // A clash ends the process with code 2, and the name must appear on standard error.
  EXPECT_EXIT(compositeFuncMap(own), testing::ExitedWithCode(2), "\"toJson\"");
}

TEST(CompositeFuncMapTest, DateInZoneLayouts) {
  // Layouts are written as Go's reference time, 2006-01-02 15:04:05 MST. Second 1700000000 is
  // 22:13:20 UTC, an hour later in Berlin in winter.
  EXPECT_EQ(
      MustRender("{{ date_in_zone \"2006-01-02 15:04:05 MST\" 1700000000 \"Europe/Berlin\" }}"),
      "2023-11-14 23:13:20 CET");
  EXPECT_EQ(
      MustRender("{{ date_in_zone \"Jan _2 3:04PM -07:00\" 1690000000 \"America/New_York\" }}"),
      "Jul 22 12:26AM -04:00");
  // Z0700 prints a plain Z for UTC and a numeric offset for other zones.
  EXPECT_EQ(MustRender("{{ date_in_zone \"20060102T150405Z0700\" 1690000000 \"UTC\" }}"),
            "20230722T042640Z");
  // The offset in force at that moment counts: this zone was behind UTC in 1970, while its present
  // +14 hours would give 1970-01-01.
  EXPECT_EQ(MustRender("{{ date_in_zone \"2006-01-02\" 0 \"Pacific/Kiritimati\" }}"), "1969-12-31");
}

// A large text kept in a variable costs its size on every read, so a loop
// over it ends with the budget's error, after no more rounds than the
// default budget pays for (6000000 bytes are 93750 steps).
TEST(CompositeFuncMapTest, ReadingALargeTextInALoopRunsOutOfBudget) {
  // Each round hands the function 6 MB, 187,500 steps: a hundred rounds are
  // almost twice the default budget.
  for (const char* reader : {"contains \"y\" $b", "sha256sum $b"}) {
    SCOPED_TRACE(reader);
    texttemplate::Template t("t");
    t.Funcs(SharedFuncMap());
    // The text is built once, outside the loop, so the rounds are charged for reading it and not
    // for making it. Each finished round writes one semicolon.
    ASSERT_TRUE(t.Parse(std::string("{{ $b := repeat 6000000 \"x\" }}{{ range until 100 }}{{ ") +
                        reader + " }};{{ end }}"));
    std::string out;
    auto st = t.Execute(out, Value());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(
                  "execution stopped: the template needs more than 10000000 steps of work"),
              std::string::npos)
        << st.error().text();
    // Output written before the stop is still in the string, so semicolons count the finished
    // rounds; 53 is the most the bound allows.
    const auto rounds = std::count(out.begin(), out.end(), ';');
    EXPECT_GE(rounds, 1);
    EXPECT_LE(rounds, 10'000'000 / 187'500);
  }
}

// Every templated value of the built-in defaults parses and renders with the
// function set, against the defaults themselves as data.
TEST(CompositeFuncMapTest, BuiltInDefaultsRender) {
  const char* src = std::getenv("NUVRA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::vector<fs::path> files = {fs::path(src) / "templates/default.yaml"};
  for (const auto& e : fs::recursive_directory_iterator(fs::path(src) / "templates")) {
    // The top-level file is already first in the list and must stay there, because it is also read
    // as the data for all the others.
    if (e.path().filename() == "default.yaml" &&
        e.path().parent_path() != fs::path(src) / "templates") {
      files.push_back(e.path());
    }
  }
  std::ifstream in(files[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto defaults = yaml::ReadMap(text);
  ASSERT_TRUE(defaults) << defaults.error().text();
  const Value data(*defaults);
  int rendered = 0;
  for (const auto& file : files) {
    std::ifstream f(file);
    const std::string t((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto doc = yaml::ReadAny(t);
    ASSERT_TRUE(doc) << file << ": " << doc.error().text();
    // The walk keeps its own stack of pointers into the document, which must stay unchanged
    // meanwhile. The key is only a path for messages, such as "^a^b[]".
    std::vector<std::pair<std::string, const Value*>> stack = {{"", &*doc}};
    while (!stack.empty()) {
      // The pair is copied out, since pop_back destroys the element.
      auto [key, v] = stack.back();
      stack.pop_back();
      if (v->IsMap()) {
        for (const auto& [k, e] : v->AsMap()) stack.emplace_back(key + "^" + k, &e);
      } else if (v->IsList()) {
        for (const auto& e : v->AsList()) stack.emplace_back(key + "[]", &e);
      } else if (v->IsString() && v->AsString().find("{{") != std::string::npos) {
        auto out = Render(v->AsString(), data);
        EXPECT_TRUE(out) << file << " " << key << ": " << out.error().text();
        if (out) {
          EXPECT_EQ(out->find("{{"), std::string::npos) << key;
          ++rendered;
        }
      }
    }
  }
  // A lower bound, so that a walk that finds no templates cannot pass.
  EXPECT_GE(rendered, 52);
}

}  // namespace
}  // namespace nuvra::templatefuncs
