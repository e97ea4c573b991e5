// The schema check must catch what the API server would refuse or silently
// drop; a checker that passes everything would make every test that uses it
// worthless.
#include "testing/kube-schema/kube_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/yaml/yaml.h"

namespace nuvra::testutil {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A text that does not parse fails the test but still yields a null Value, so the caller can go on
// to the schema check.
Value object(const std::string& yamlText) {
  auto v = yaml::ReadAny(yamlText);
  EXPECT_TRUE(v) << yamlText;
  return v ? *v : Value();
}

constexpr const char* kPod = R"(apiVersion: v1
kind: Pod
metadata: {name: p, namespace: kube-system, labels: {app: p}}
spec:
  hostNetwork: true
  containers:
  - name: c
    image: busybox
    command: [sh, -c, "sleep 1"]
    resources: {requests: {cpu: 10m, memory: 16Mi}}
    env: [{name: NODE, valueFrom: {fieldRef: {fieldPath: spec.nodeName}}}]
  volumes: [{name: v, hostPath: {path: /var/lib, type: Directory}}]
)";
// The x-kubernetes- extensions sit inside openAPIV3Schema, where they are allowed. A case below
// moves one of them into a pod's spec, and another gives the list type a value it cannot have.
constexpr const char* kCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: things.example.com}
spec:
  group: example.com
  scope: Cluster
  names: {plural: things, kind: Thing}
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec: {type: object, x-kubernetes-preserve-unknown-fields: true}
          items: {type: array, x-kubernetes-list-type: set, items: {type: string}}
)";
constexpr const char* kPolicy = R"(apiVersion: audit.k8s.io/v1
kind: Policy
omitStages: [RequestReceived]
rules:
- level: Metadata
  resources: [{group: "", resources: [secrets]}]
- level: None
  nonResourceURLs: [/healthz*]
)";
constexpr const char* kPriorityClass = R"(apiVersion: scheduling.k8s.io/v1
kind: PriorityClass
metadata: {name: high}
value: 1000
description: "a field whose schema the package leaves out"
)";

TEST(KubeSchema, ValidObjectsPass) {
  auto st = ValidateKubernetesObjects({{"pod", object(kPod)},
                                       {"crd", object(kCrd)},
                                       {"policy", object(kPolicy)},
                                       {"priority-class", object(kPriorityClass)}});
  EXPECT_TRUE(st) << st.error().text();
}

// The faulty objects go through the checker in one call, so this also shows that one bad object
// does not hide the problems of the next.
TEST(KubeSchema, EachFaultIsReportedUnderItsName) {
  struct Case {
    std::string name, yaml, want;
  };
  const std::string pod = kPod;
  // Changes the first occurrence only. The expectation names the text that is no longer in the
  // template, which is what happens when a template is edited without its cases; the replace then
  // throws, since npos lies past the end.
  auto replaced = [](std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Each want is a part of the line expected under the case's name. Two edits are less plain than
  // they look: "  - \n" leaves a list item whose fields start on the next line, so only its name
  // is gone, and "description: 1 #" turns the rest of the old string into a YAML comment, so the
  // field holds the number 1.
  const std::vector<Case> cases = {
      {"misspelt-field", replaced(pod, "image: busybox", "imag: busybox"),
       "unknown field .spec.containers[0].imag"},
      {"wrong-type", replaced(pod, "hostNetwork: true", "hostNetwork: \"yes\""), "hostNetwork"},
      {"missing-required", replaced(pod, "  - name: c\n", "  - \n"), "name"},
      {"unknown-kind", "apiVersion: v1\nkind: Podd\nmetadata: {name: x}\n",
       "no schema for this kind"},
      {"no-kind", "metadata: {name: x}\n", "not a Kubernetes object"},
      {"extension-outside-schema",
       replaced(pod, "hostNetwork: true", "x-kubernetes-preserve-unknown-fields: true"),
       "unknown field .spec.x-kubernetes-preserve-unknown-fields"},
      {"extension-bad-value",
       replaced(kCrd, "x-kubernetes-list-type: set", "x-kubernetes-list-type: bag"),
       "x-kubernetes-list-type: not a valid value"},
      {"audit-level", replaced(kPolicy, "level: Metadata", "level: Everything"), "level"},
      {"audit-field", replaced(kPolicy, "nonResourceURLs", "nonResourceURL"), "nonResourceURL"},
      {"dropped-field-bad-value", replaced(kPriorityClass, "description: \"", "description: 1 #"),
       ".description: not a valid value"},
  };
  std::vector<std::pair<std::string, Value>> objects;
  for (const Case& c : cases) objects.emplace_back(c.name, object(c.yaml));
  auto st = ValidateKubernetesObjects(objects);
  ASSERT_FALSE(st);
  const std::string text = st.error().text();
  for (const Case& c : cases) {
    bool found = false;
    std::string lines;
    // A case may have several lines, and one that holds the wanted text is enough. For the last
    // line without a line break, find returns npos and substr stops at the end of the text.
    for (size_t at = 0; (at = text.find(c.name + ":", at)) != std::string::npos; ++at) {
      const std::string line = text.substr(at, text.find('\n', at) - at);
      // Kept for the failure message, which then shows what was reported under this name instead.
      lines += line + "\n";
      found = found || line.find(c.want) != std::string::npos;
    }
    EXPECT_TRUE(found) << c.name << " should report " << c.want << ", got:\n" << lines;
  }
}

TEST(KubeSchema, YamlStreamsSplitAtDocumentMarkers) {
  // The markers cut this into four pieces: "a: 1", nothing, a blank line, and the mapping with b.
  // The two in the middle read as null and are dropped, which leaves 2. The quoted "---" does not
  // split, because its line starts with "b".
  auto docs = ReadYamlDocuments("a: 1\n---\n---  # empty\n\n--- \nb: \"---\"\n");
  ASSERT_TRUE(docs) << docs.error().text();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1].Find("b")->AsString(), "---");
  // An unclosed list must come back as an error, not as a shorter result.
  EXPECT_FALSE(ReadYamlDocuments("a: [\n"));

  auto st = ValidateKubernetesYaml("stream", std::string(kPod) + "---\n" + kPolicy);
  EXPECT_TRUE(st) << st.error().text();
  // Only the second document is faulty, so the error must name stream#1 and leave the valid pod,
  // stream#0, out.
  st = ValidateKubernetesYaml("stream", std::string(kPod) + "---\nkind: Nothing\n");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("stream#1: "));
  EXPECT_THAT(st.error().text(), Not(HasSubstr("stream#0: ")));
}

}  // namespace
}  // namespace nuvra::testutil
