/*
 * Exercises the resolution of templates in configuration values. Most cases build a configuration
 * from YAML text, run processTemplateVars and read the settings back; the last calls the recursive
 * helper directly, to see the changed flag that decides whether another pass is needed.
 */
#include "agent/pkg/config/template_vars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent/pkg/config/config.h"
#include "agent/pkg/config/config_test_util.h"
#include "agent/pkg/log/log.h"
#include "testing/log-capture/log_capture.h"

namespace nuvra::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ProcessTemplateVarsTest, ResolvesAgainstTheWholeConfiguration) {
  auto c = FromYAML(R"(nuvra:
  fixed:
    var_lib_dir: "/var/lib"
kubelet_dir: "{{- .nuvra.fixed.var_lib_dir -}}/kubelet"
missing: "{{ .nope.nothing }}/x"
dotted:
  "memory.available": "100Mi"
by_index: "{{ index .dotted \"memory.available\" }}"
plain: "no actions here"
number: 7
)");
  ASSERT_TRUE(c->processTemplateVars());
  EXPECT_EQ(c->GetString("kubelet_dir"), "/var/lib/kubelet");
  // A reference to a setting that does not exist is no error: it renders as "<no value>" and the
  // text around it stays.
  EXPECT_EQ(c->GetString("missing"), "<no value>/x");
  // The key holds a dot, which a template path would split at, so only index can reach it.
  EXPECT_EQ(c->GetString("by_index"), "100Mi");
  EXPECT_EQ(c->GetString("plain"), "no actions here");
  EXPECT_EQ(c->Get("number"), Value(7));
}

TEST(ProcessTemplateVarsTest, ChainsResolveOneLinkPerPass) {
  auto c = FromYAML(R"(a: "{{ .b }}"
b: "{{ .c }}"
c: "end"
)");
  ASSERT_TRUE(c->processTemplateVars());
  EXPECT_EQ(c->GetString("a"), "end");
  EXPECT_EQ(c->GetString("b"), "end");
}

// Every pass renders against the state its predecessor left, so a pass
// doubles the length of chain it has resolved: sixteen links need five
// changing passes, fifteen only four. The limit is five passes, even when a
// sixth would find nothing left to do.
TEST(ProcessTemplateVarsTest, PassLimit) {
  auto chain = [](int links) {
    std::string yaml = "k0: \"end\"\n";
    for (int i = 1; i <= links; ++i) {
      yaml += "k" + std::to_string(i) + ": \"{{ .k" + std::to_string(i - 1) + " }}\"\n";
    }
    return yaml;
  };
  // After passes 1 to 4 the settings up to k1, k3, k7 and k15 hold "end", so the fifth pass
  // changes nothing and ends the loop with success.
  auto fifteen = FromYAML(chain(15));
  ASSERT_TRUE(fifteen->processTemplateVars());
  EXPECT_EQ(fifteen->GetString("k15"), "end");

  // After the fourth pass k16 holds "{{ .k0 }}". The fifth turns it into "end", which counts as a
  // change, so the loop runs out and an error is returned.
  auto sixteen = FromYAML(chain(16));
  auto st = sixteen->processTemplateVars();
  ASSERT_FALSE(st);
  // %q prints the integer 5 as a quoted character, hence '\x05' and not a digit.
  EXPECT_EQ(st.error().text(),
            "Configuration values contain expressions with loops too deep, iteration '\\x05'");
  // What the passes wrote stays.
  EXPECT_EQ(sixteen->GetString("k16"), "end");
}

// The unclosed action fails in the parser, which logs the key; len of a number parses and fails
// only when executed.
TEST(ProcessTemplateVarsTest, ValuesThatFailAreKeptAndOnlyTheKeyIsLogged) {
  auto c = FromYAML(R"(unclosed: "s3cr3t{{ .a"
failing: "{{ len 3 }}"
wrong_args: "{{ semverCompare \">=1\" }}"
)");
  Status st;
  std::string text;
  {
    testutil::LogCapture logs(log::kDebug);
    st = c->processTemplateVars();
    text = logs.Text();
  }

  ASSERT_TRUE(st);
  EXPECT_EQ(c->GetString("unclosed"), "s3cr3t{{ .a");
  EXPECT_EQ(c->GetString("failing"), "{{ len 3 }}");
  EXPECT_EQ(c->GetString("wrong_args"), "{{ semverCompare \">=1\" }}");
  EXPECT_THAT(text, HasSubstr("DEBUG"));
  EXPECT_THAT(text, HasSubstr("\"unclosed\""));
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
  // Execution failures are silent.
  EXPECT_THAT(text, Not(HasSubstr("failing")));
}

// Only the content key is skipped; path, in the same extension, is rendered. Rendering the content
// would lose the placeholder, since name is not set here.
TEST(ProcessTemplateVarsTest, InlineExtensionContentsAreNotRendered) {
  auto c = FromYAML(R"(dir: "/opt"
extensions:
  motd:
    path: "{{ .dir }}/motd"
    content: "Hello {{ .name }}"
)");
  ASSERT_TRUE(c->processTemplateVars());
  EXPECT_EQ(c->GetString("extensions^motd^path"), "/opt/motd");
  EXPECT_EQ(c->GetString("extensions^motd^content"), "Hello {{ .name }}");
}

TEST(ProcessTemplateVarsTest, ListsAndMapsAreRenderedInside) {
  auto c = FromYAML(R"(ip: "10.0.0.10"
servers: ["1.1.1.1", "{{ .ip }}", "8.8.8.8"]
nested:
  - name: "{{ .ip }}"
    port: 53
)");
  ASSERT_TRUE(c->processTemplateVars());
  // An item that changes keeps its position, and its neighbours are carried over as they are.
  EXPECT_THAT(c->GetStringSlice("servers"), ElementsAre("1.1.1.1", "10.0.0.10", "8.8.8.8"));
  Value::Map item;
  item["name"] = Value("10.0.0.10");
  item["port"] = Value(53);
  EXPECT_EQ(c->Get("nested"), Value(Value::List{Value(item)}));
}

TEST(ProcessTemplateVarsRecursivelyTest, ChangedFlagAndKeys) {
  Value::Map data;
  data["x"] = Value("X");
  const Value root(data);
  struct Case {
    const char* name;
    Value in;
    Value want;
    bool changed;
  };
  Value::Map keyed;
  keyed["{{ .x }}"] = Value("{{ .x }}");
  Value::Map keyedWant;
  keyedWant["{{ .x }}"] = Value("X");
  const Case cases[] = {
      {"null", Value(), Value(), false},
      {"int", Value(3), Value(3), false},
      {"bool", Value(true), Value(true), false},
      {"plain text", Value("abc"), Value("abc"), false},
      {"empty text", Value(""), Value(""), false},
      {"template", Value("<{{ .x }}>"), Value("<X>"), true},
      {"list", Value(Value::List{Value("a"), Value("{{ .x }}")}),
       Value(Value::List{Value("a"), Value("X")}), true},
      {"map keys are never rendered", Value(keyed), Value(keyedWant), true},
  };
  for (const Case& c : cases) {
    // The helper sets the flag but never clears it, so each case needs a fresh false.
    bool changed = false;
    EXPECT_EQ(processTemplateVarsRecursively("k", c.in, root, changed), c.want) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::config
