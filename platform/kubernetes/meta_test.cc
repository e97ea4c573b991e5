/*
 * Checks time parsing, the JSON forms of the metadata records, the errors for malformed Node
 * answers, and the lookup of kinds in a scheme. Written forms are compared as whole strings, which
 * fixes the order of members as well as their values. Reading is tested on literal documents and,
 * for ObjectMeta, by a round trip through text.
 */
#include "platform/kubernetes/meta.h"

#include <gtest/gtest.h>

#include "platform/kubernetes/json.h"
#include "platform/kubernetes/scheme.h"

namespace nuvra::kubernetes {
namespace {

using namespace std::chrono;

TEST(TimeTest, ParseAndFormat) {
  // The accepted 2026 texts all stand for this one instant: the fraction is dropped,
  // 05:04:05+02:00 goes back two hours, and 23:34:05-03:30 on the 16th goes forward into the 17th.
  Time t = sys_days(year(2026) / 12 / 17) + hours(3) + minutes(4) + seconds(5);
  struct Case {
    const char* text;
    bool ok;
  };
  // The text without a zone has 19 characters, one fewer than the shortest accepted form. A signed
  // 64-bit count of nanoseconds reaches about 292 years either side of 1970, which is why 1678 and
  // 2262 pass while 1000 and 4052 do not.
  for (auto [text, ok] : std::vector<Case>{{"2026-12-17T03:04:05Z", true},
                                           {"2026-12-17T03:04:05.999999999Z", true},
                                           {"2026-12-17T05:04:05+02:00", true},
                                           {"2026-12-16T23:34:05-03:30", true},
                                           {"2026-12-17 03:04:05Z", false},
                                           {"2026-13-17T03:04:05Z", false},
                                           {"2026-12-17T03:04:05", false},
                                           {"", false},
                                           // Years the wall clock holds, and
                                           // years it does not.
                                           {"2262-01-01T00:00:00Z", true},
                                           {"1678-01-01T00:00:00Z", true},
                                           {"4052-01-02T03:00:00Z", false},
                                           {"1000-01-01T00:00:00Z", false},
                                           {"9999-12-31T23:59:59Z", false}}) {
    auto parsed = ParseTime(text);
    EXPECT_EQ(parsed.has_value(), ok) << text;
    // The rows with other years check acceptance alone, as they are different instants. Testing
    // parsed as well keeps a failed parse from being dereferenced.
    if (ok && parsed && std::string_view(text).starts_with("2026")) {
      EXPECT_EQ(*parsed, t) << text;
    }
  }
  // Such a time once overflowed when written back; it is an error naming it.
  EXPECT_EQ(ParseTime("4052-01-02T03:00:00Z").error().text(),
            "parsing time \"4052-01-02T03:00:00Z\": year out of range");
  // Formatting close to the upper limit must give the same text back, with no wrap to another
  // year.
  EXPECT_EQ(FormatTime(*ParseTime("2262-01-01T00:00:00Z")), "2262-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(t), "2026-12-17T03:04:05Z");
  EXPECT_TRUE(TimeToJSON(Time{}).is_null());
}

// An annotation with an empty value is kept, because only an empty map is left out. The null
// timestamp must read back as the zero time for the final comparison to hold.
TEST(MetaJSONTest, ObjectMetaWritesANullCreationTimestamp) {
  ObjectMeta m;
  m.Labels = {{"a", "1"}};
  m.Annotations = {{"b", ""}};
  EXPECT_EQ(ToJSON(m).dump(),
            R"({"creationTimestamp":null,"labels":{"a":"1"},"annotations":{"b":""}})");
  // The writer gives an ordered_json and the reader takes a plain json, so the value goes through
  // its text form to get from one to the other.
  auto back = ObjectMetaFromJSON(nlohmann::json::parse(ToJSON(m).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(MetaJSONTest, NodeConditionLeavesOutEmptyTexts) {
  // Sixty seconds after the epoch is written as 00:01:00, while the zero transition time becomes
  // null. The empty reason disappears from the output.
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
  // A label value must be a text, so a number fails the whole Node even though the rest could be
  // read.
  EXPECT_FALSE(NodeFromJSON(R"({"metadata":{"labels":{"x":1}}})"));
  EXPECT_FALSE(NodeFromJSON("not json"));
}

TEST(MetaJSONTest, APIStatus) {
  auto s = APIStatusFromJSON(
      R"({"kind":"Status","status":"Failure","message":"nodes \"x\" not found","reason":"NotFound","code":404})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Message, "nodes \"x\" not found");
  EXPECT_EQ(s->Code, 404);
  // Valid JSON of another kind gives no status, not a status with empty members.
  EXPECT_FALSE(APIStatusFromJSON(R"({"kind":"Node"})"));
}

// A Node answer with fields of another type: an error naming the field,
// and a document nested past the readers' limit an error as well.
TEST(NodeFromJSONTest, WronglyTypedFieldsAreErrorsNamingThem) {
  struct Case {
    std::string name, text, want;
  };
  // The full message is compared, so the path to the field counts: "labels.a" and
  // "status.conditions" are named from the object being read, but a condition's "type" stands
  // alone because each condition has its own reader. The last row nests 600 lists, beyond the 499
  // levels the parser takes, and fails before any member is read.
  const std::vector<Case> cases = {
      {"name as number", R"({"kind":"Node","metadata":{"name":1}})",
       "json: cannot unmarshal number into field name of type string"},
      {"generation as text", R"({"metadata":{"generation":"3"}})",
       "json: cannot unmarshal string into field generation of type int64"},
      {"finalizers as text", R"({"metadata":{"finalizers":"x"}})",
       "json: cannot unmarshal string into field finalizers of type list"},
      {"label value as bool", R"({"metadata":{"labels":{"a":true}}})",
       "json: cannot unmarshal bool into field labels.a of type string"},
      {"creation time as number", R"({"metadata":{"creationTimestamp":5}})",
       "json: cannot unmarshal number into field creationTimestamp of type string"},
      {"status as text", R"({"status":"Ready"})",
       "json: cannot unmarshal string into field status of type object"},
      {"conditions as object", R"({"status":{"conditions":{}}})",
       "json: cannot unmarshal object into field status.conditions of type list"},
      {"condition type as list", R"({"status":{"conditions":[{"type":[]}]}})",
       "json: cannot unmarshal array into field type of type string"},
      {"kind as number", R"({"kind":7})",
       "json: cannot unmarshal number into field kind of type string"},
      {"nested past the limit", R"({"spec":)" + std::string(600, '[') + std::string(600, ']') + "}",
       "the answer is not a JSON object: json: the document nests more than 499 levels deep"},
  };
  for (const Case& c : cases) {
    auto node = NodeFromJSON(c.text);
    ASSERT_FALSE(node) << c.name;
    EXPECT_EQ(node.error().text(), c.want) << c.name;
  }
}

TEST(SchemeTest, KindsAndGroupVersions) {
  Scheme scheme;
  // Registers the kind under v1 alone, so asking for the same kind under v2 must fail with a
  // message that names both the kind and the version.
  scheme.AddKnownTypes({"core.nuvra.example", "v1"}, {"NuvraNode"});
  EXPECT_TRUE(scheme.KindFor("core.nuvra.example/v1", "NuvraNode"));
  auto missing = scheme.KindFor("core.nuvra.example/v2", "NuvraNode");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "no kind \"NuvraNode\" is registered for version \"core.nuvra.example/v2\" in scheme");
  // A group version has at most one slash. Without one, the whole text is the version and the
  // group is empty, which is how "v1" prints back unchanged and why Node is looked up below with
  // an empty group.
  EXPECT_FALSE(ParseGroupVersion("a/b/c"));
  EXPECT_EQ(ParseGroupVersion("v1")->String(), "v1");
  EXPECT_TRUE(SharedScheme().Recognizes({"", "v1", "Node"}));
  EXPECT_TRUE(
      SharedScheme().Recognizes({"apiextensions.k8s.io", "v1", "CustomResourceDefinition"}));
}

}  // namespace
}  // namespace nuvra::kubernetes
