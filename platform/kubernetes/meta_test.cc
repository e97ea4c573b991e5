#include "platform/kubernetes/meta.h"

#include <gtest/gtest.h>

#include "platform/kubernetes/json.h"
#include "platform/kubernetes/scheme.h"

namespace nuvra::kubernetes {
namespace {

using namespace std::chrono;

TEST(TimeTest, ParseAndFormat) {
  Time t = sys_days(year(2026) / 12 / 17) + hours(3) + minutes(4) + seconds(5);
  struct Case {
    const char* text;
    bool ok;
  };
  for (auto [text, ok] : std::vector<Case>{{"2026-12-17T03:04:05Z", true},
                                           {"2026-12-17T03:04:05.999999999Z", true},
                                           {"2026-12-17T05:04:05+02:00", true},
                                           {"2026-12-16T23:34:05-03:30", true},
                                           {"2026-12-17 03:04:05Z", false},
                                           {"2026-13-17T03:04:05Z", false},
                                           {"2026-12-17T03:04:05", false},
                                           {"", false}}) {
    auto parsed = ParseTime(text);
    EXPECT_EQ(parsed.has_value(), ok) << text;
    if (ok && parsed) {
      EXPECT_EQ(*parsed, t) << text;
    }
  }
  EXPECT_EQ(FormatTime(t), "2026-12-17T03:04:05Z");
  EXPECT_TRUE(TimeToJSON(Time{}).is_null());
}

TEST(MetaJSONTest, ObjectMetaWritesANullCreationTimestamp) {
  ObjectMeta m;
  m.Labels = {{"a", "1"}};
  m.Annotations = {{"b", ""}};
  EXPECT_EQ(ToJSON(m).dump(),
            R"({"creationTimestamp":null,"labels":{"a":"1"},"annotations":{"b":""}})");
  auto back = ObjectMetaFromJSON(nlohmann::json::parse(ToJSON(m).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(MetaJSONTest, NodeConditionLeavesOutEmptyTexts) {
  NodeCondition c{"Ready", "True", Time(seconds(60)), Time{}, "", "fine"};
  EXPECT_EQ(ToJSON(c).dump(),
            R"({"type":"Ready","status":"True","lastHeartbeatTime":"1970-01-01T00:01:00Z",)"
            R"("lastTransitionTime":null,"message":"fine"})");
}

TEST(MetaJSONTest, NodeFromJSON) {
  auto node = NodeFromJSON(R"({"kind":"Node","apiVersion":"v1",
      "metadata":{"name":"n1","labels":{"x":"y"},"creationTimestamp":"2026-01-01T00:00:00Z"},
      "status":{"conditions":[{"type":"Ready","status":"True",
        "lastHeartbeatTime":"2026-01-01T00:00:01Z","lastTransitionTime":null}]}})");
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->Metadata.Name, "n1");
  EXPECT_EQ(node->Metadata.Labels.at("x"), "y");
  ASSERT_EQ(node->Conditions.size(), 1u);
  EXPECT_EQ(node->Conditions[0].Type, "Ready");
  EXPECT_FALSE(NodeFromJSON(R"({"metadata":{"labels":{"x":1}}})"));
  EXPECT_FALSE(NodeFromJSON("not json"));
}

TEST(MetaJSONTest, APIStatus) {
  auto s = APIStatusFromJSON(
      R"({"kind":"Status","status":"Failure","message":"nodes \"x\" not found","reason":"NotFound","code":404})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Message, "nodes \"x\" not found");
  EXPECT_EQ(s->Code, 404);
  EXPECT_FALSE(APIStatusFromJSON(R"({"kind":"Node"})"));
}

TEST(SchemeTest, KindsAndGroupVersions) {
  Scheme scheme;
  scheme.AddKnownTypes({"core.nuvra.example", "v1"}, {"NuvraNode"});
  EXPECT_TRUE(scheme.KindFor("core.nuvra.example/v1", "NuvraNode"));
  auto missing = scheme.KindFor("core.nuvra.example/v2", "NuvraNode");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "no kind \"NuvraNode\" is registered for version \"core.nuvra.example/v2\" in scheme");
  EXPECT_FALSE(ParseGroupVersion("a/b/c"));
  EXPECT_EQ(ParseGroupVersion("v1")->String(), "v1");
  EXPECT_TRUE(SharedScheme().Recognizes({"", "v1", "Node"}));
  EXPECT_TRUE(
      SharedScheme().Recognizes({"apiextensions.k8s.io", "v1", "CustomResourceDefinition"}));
}

}  // namespace
}  // namespace nuvra::kubernetes
