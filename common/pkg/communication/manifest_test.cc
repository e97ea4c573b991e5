/*
 * Runs small YAML and JSON documents through ParseNuvraManifest and checks four things in turn:
 * which fields come out present, which nodes match, which agent description FindAgent assembles,
 * and which defaults are filled in. Nearly all cases go through parse(), so a decoder change can
 * fail tests here that are about matching or defaults. The tables hold YAML fragments that are
 * spliced into a surrounding document, then read back by fixed position, such as the first matcher
 * of the first file set. FindAgent is tested on manifests without prior default filling, and the
 * Ensure methods are called directly on parsed or hand-built parts.
 */
#include "common/pkg/communication/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/pkg/util/util.h"

namespace nuvra::communication {
namespace {

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// parse error the test therefore goes on with an empty manifest, whose Files is absent.
NuvraManifest parse(std::string_view text) {
  auto m = ParseNuvraManifest(text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  return m.value_or(NuvraManifest{});
}

TEST(ManifestDecode, AbsentDiffersFromEmpty) {
  // The same source holds both kinds of nothing: "" must arrive as a present empty text, while the
  // ~ after encoding must arrive as an absent field. The unknown top-level key carries nested data
  // to show that it is skipped whole.
  NuvraManifest m = parse(R"(
files:
- agent:
    config:
      source: {value: "", secretStorePath: "", encoding: ~}
    extensions: {}
    setup:
      agentSetupCommand: []
  matchNode: [~, {group: ["", ~, g], ordinal: [1, ~]}]
- ~
unknownTopLevel: {deep: [1, 2]}
)");
  ASSERT_TRUE(m.Files);
  ASSERT_EQ(m.Files->size(), 2u);
  // A null list item keeps its place as an absent entry, so the list still has two elements and
  // later indexes do not shift.
  EXPECT_FALSE((*m.Files)[1].has_value());
  const NuvraManifestAgent& agent = *(*m.Files)[0]->Agent;
  EXPECT_FALSE(agent.Binary.has_value());
  ASSERT_TRUE(agent.Config && agent.Config->Source);
  EXPECT_EQ(agent.Config->Source->Value, std::optional<std::string>(""));
  EXPECT_EQ(agent.Config->Source->SecretStorePath, std::optional<std::string>(""));
  EXPECT_FALSE(agent.Config->Source->URL.has_value());
  EXPECT_FALSE(agent.Config->Source->Encoding.has_value());
  EXPECT_FALSE(agent.Config->Sha256.has_value());
  ASSERT_TRUE(agent.Extensions.has_value());
  EXPECT_TRUE(agent.Extensions->empty());
  ASSERT_TRUE(agent.Setup->AgentSetupCommand.has_value());
  EXPECT_TRUE(agent.Setup->AgentSetupCommand->empty());
  EXPECT_FALSE(agent.Setup->SkipAgentSetup.has_value());

  const auto& matchers = *(*m.Files)[0]->MatchNode;
  ASSERT_EQ(matchers.size(), 2u);
  EXPECT_FALSE(matchers[0].has_value());
  // Inside a list, too, "" stays a text and ~ becomes nullopt; the matcher treats both as hitting
  // everything, but the decoder must keep them apart.
  std::vector<std::optional<std::string>> groups{"", std::nullopt, "g"};
  EXPECT_EQ(*matchers[1]->Group, groups);
  std::vector<std::optional<int64_t>> ordinals{1, std::nullopt};
  EXPECT_EQ(*matchers[1]->Ordinal, ordinals);
}

TEST(ManifestDecode, FieldsOfEveryKind) {
  NuvraManifest m = parse(R"(
files:
- agent:
    setup: {skipContainerEngineRestart: true, skipAgentSetup: false, agentSetupCommand: [/bin/x, setup]}
    binary:
      source: {url: "https://h/a.tgz", urlUsername: u, urlPassword: p, urlSkipTlsVerify: true, encoding: tgz}
      sha256: abc
    extensions:
      e1.tgz: {source: {secretStorePath: data/e1}, sha256: d1}
      e2.tgz: ~
  matchNode:
  - {groupRegexp: ["^m"], identifier: [id], identifierRegexp: ["x$"], ordinal: [-1]}
)");
  const NuvraManifestAgent& a = *(*m.Files)[0]->Agent;
  EXPECT_EQ(a.Setup->SkipContainerEngineRestart, std::optional<bool>(true));
  EXPECT_EQ(a.Setup->SkipAgentSetup, std::optional<bool>(false));
  EXPECT_EQ(*a.Setup->AgentSetupCommand, (std::vector<std::string>{"/bin/x", "setup"}));
  const auto& src = *a.Binary->Source;
  EXPECT_EQ(src.URL, std::optional<std::string>("https://h/a.tgz"));
  EXPECT_EQ(src.URLUsername, std::optional<std::string>("u"));
  EXPECT_EQ(src.URLPassword, std::optional<std::string>("p"));
  EXPECT_EQ(src.URLSkipTLSVerify, std::optional<bool>(true));
  EXPECT_EQ(src.Encoding, std::optional<std::string>("tgz"));
  EXPECT_EQ(a.Binary->Sha256, std::optional<std::string>("abc"));
  ASSERT_EQ(a.Extensions->size(), 2u);
  EXPECT_EQ(a.Extensions->at("e1.tgz")->Source->SecretStorePath,
            std::optional<std::string>("data/e1"));
  // The key of a null extension survives with an absent value. Dropping it would let FindAgent
  // accept a description that it must reject as incomplete.
  EXPECT_FALSE(a.Extensions->at("e2.tgz").has_value());
}

TEST(ManifestDecode, Errors) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Each row fails at a different depth or for a different kind, and one bad scalar deep inside is
  // enough to lose the whole document.
  const Case cases[] = {
      {"files not a list", "files: abc"},
      {"agent not a map", "files: [{agent: [1]}]"},
      {"flag from text", "files: [{agent: {setup: {skipAgentSetup: \"yes\"}}}]"},
      {"ordinal from text", "files: [{matchNode: [{ordinal: [x]}]}]"},
      {"text from map", "files: [{agent: {config: {sha256: {a: b}}}}]"},
      {"top level list", "[1, 2]"},
      {"bad syntax", "files: [\n"},
      // Floats that int64 cannot hold are the same error as a wrong type,
      // never a conversion out of range.
      {"float ordinal minus infinity", "files: [{matchNode: [{ordinal: [-.inf]}]}]"},
      {"float ordinal infinity", "files: [{matchNode: [{ordinal: [.inf]}]}]"},
      {"float ordinal not a number", "files: [{matchNode: [{ordinal: [.nan]}]}]"},
      {"float ordinal too large", "files: [{matchNode: [{ordinal: [1e300]}]}]"},
      {"float ordinal with a fraction", "files: [{matchNode: [{ordinal: [1.5]}]}]"},
  };
  for (const Case& c : cases) {
    auto got = ParseNuvraManifest(c.text);
    EXPECT_FALSE(got.has_value()) << c.name;
    // The row's name selects this extra check, so a float row must keep the prefix "float ordinal
    // ", including the final space. Testing !got first avoids asking a successful result for its
    // error, which the line above has already reported.
    if (std::string_view(c.name).starts_with("float ordinal ") && !got) {
      EXPECT_NE(got.error().text().find("cannot unmarshal !!float"), std::string::npos)
          << c.name << ": " << got.error().text();
    }
  }
  // A float is accepted when it is a whole number in range: 2.0 becomes 2 and -3.0 becomes -3,
  // while 1.5 in the table above is refused.
  auto whole = ParseNuvraManifest("files: [{matchNode: [{ordinal: [2.0, -3.0]}]}]");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*(*(*whole->Files)[0]->MatchNode)[0]->Ordinal,
            (std::vector<std::optional<int64_t>>{2, -3}));
  // Files is absent here, not an empty list, which is how an empty document differs from "files:
  // []".
  auto empty = ParseNuvraManifest("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->Files.has_value());
}

TEST(ManifestDecode, JSONAcceptedAndWrittenBack) {
  // The text is compared byte for byte after a round trip, so it must be compact and have its keys
  // in the order ToJSON writes them. The nulls in group and at the end of files must be written
  // back, since absent list entries hold a position, unlike absent fields.
  const std::string json =
      R"({"files":[{"agent":{"binary":{"source":{"url":"http://x/n","urlPassword":"secret"},"sha256":"s"},)"
      R"("config":{"source":{"value":"a: 1"}}},"matchNode":[{"group":["g",null],"ordinal":[0]}]},null]})";
  NuvraManifest m = parse(json);
  EXPECT_EQ(ToJSON(m), json);
  // Both directions are checked below: the secrets must be gone and the mask must be there, so
  // leaving the fields out would fail as well.
  const std::string masked = ToJSON(m, true);
  EXPECT_EQ(masked.find("secret"), std::string::npos);
  EXPECT_EQ(masked.find("a: 1"), std::string::npos);
  EXPECT_NE(masked.find(R"("urlPassword":"*****")"), std::string::npos);
  EXPECT_NE(masked.find(R"("value":"*****")"), std::string::npos);

  // A password inside the address itself is masked too.
  NuvraManifest inline_password =
      parse(R"({"files":[{"agent":{"binary":{"source":{"url":"https://u:pw1@x/n"}}}}]})");
  // Within a URL only the password part is replaced, by three asterisks instead of five; the user
  // name, host and path stay readable.
  const std::string shown = ToJSON(inline_password, true);
  EXPECT_EQ(shown.find("pw1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("https://u:***@x/n"), std::string::npos) << shown;
}

TEST(ManifestMatch, Matchers) {
  struct Case {
    const char* name;
    const char* matcher;
    const char* group;
    int64_t ordinal;
    const char* identifier;
    bool want;
  };
  // An entry of -1 hits ordinal -7 but not 0, so negative entries are not compared for equality.
  // Exact and pattern criteria differ on partial text: group "mast" misses "master", whereas the
  // pattern "ma" hits it because patterns search anywhere unless anchored. A pattern that does not
  // compile counts as a miss and not as an error, so "(" followed by "s" still hits.
  const Case cases[] = {
      {"no criteria", "{}", "any", 5, "id", true},
      {"group and ordinal hit", "{group: [default], ordinal: [0, 1]}", "default", 1, "", true},
      {"ordinal misses", "{group: [default], ordinal: [0, 1]}", "default", 2, "", false},
      {"negative ordinals", "{ordinal: [-1]}", "g", -7, "", true},
      {"negative against positive", "{ordinal: [-1]}", "g", 0, "", false},
      {"null ordinal entry", "{ordinal: [5, ~]}", "g", 0, "", true},
      {"empty group entry", "{group: [\"\"]}", "whatever", 0, "", true},
      {"null group entry", "{group: [~]}", "whatever", 0, "", true},
      {"empty group list", "{group: []}", "whatever", 0, "", true},
      {"group exact", "{group: [mast]}", "master", 0, "", false},
      {"group pattern unanchored", "{groupRegexp: [ma]}", "master", 0, "", true},
      {"group pattern anchored", "{groupRegexp: [\"^ster\"]}", "master", 0, "", false},
      {"bad pattern never hits", "{groupRegexp: [\"(\"]}", "master", 0, "", false},
      {"bad pattern then good", "{groupRegexp: [\"(\", \"s\"]}", "master", 0, "", true},
      {"identifier exact", "{identifier: [a, b]}", "g", 0, "b", true},
      {"identifier misses", "{identifier: [a, b]}", "g", 0, "c", false},
      {"identifier pattern", "{identifierRegexp: [\"^i-[0-9]+$\"]}", "g", 0, "i-123", true},
      {"every criterion must pass", "{group: [g], identifier: [x]}", "g", 0, "y", false},
  };
  for (const Case& c : cases) {
    // The fragment lands inside a flow sequence, so each matcher in the table must be written in
    // flow style.
    NuvraManifest m = parse(std::string("files: [{matchNode: [") + c.matcher + "]}]");
    const auto& matcher = (*(*m.Files)[0]->MatchNode)[0];
    ASSERT_TRUE(matcher.has_value()) << c.name;
    EXPECT_EQ(matcher->NodeMatch(c.group, c.ordinal, c.identifier), c.want) << c.name;
  }
  // The casts pick the overload, as a bare nullptr would be ambiguous. The two absent receivers
  // answer in opposite ways: a missing matcher sets no condition and matches, while a missing file
  // set offers nothing and does not.
  EXPECT_TRUE(NodeMatch(static_cast<const NuvraManifestNodeMatcher*>(nullptr), "g", 0, ""));
  EXPECT_FALSE(NodeMatch(static_cast<const NuvraManifestFileSet*>(nullptr), "g", 0, ""));
}

TEST(ManifestMatch, FileSets) {
  // For group "c" the second set misses both matchers, but the third matches through its null
  // entry, even though its first matcher names only "a".
  NuvraManifest m = parse(R"(
files:
- matchNode: []
- matchNode: [{group: [a]}, {group: [b]}]
- matchNode: [{group: [a]}, ~]
)");
  EXPECT_TRUE((*m.Files)[0]->NodeMatch("z", 0, ""));
  EXPECT_TRUE((*m.Files)[1]->NodeMatch("b", 0, ""));
  EXPECT_FALSE((*m.Files)[1]->NodeMatch("c", 0, ""));
  EXPECT_TRUE((*m.Files)[2]->NodeMatch("c", 0, ""));
}

// The digest is needed because a URL source without one is incomplete. Flow style lets the text be
// spliced into both flow and block documents.
constexpr const char* kBin = R"({source: {url: "http://h/nuvra"}, sha256: b1})";

TEST(ManifestFindAgent, ChoosesEachPart) {
  struct Case {
    const char* name;
    std::string manifest;
    bool found;
    std::string binarySha, configValue;
    size_t extensions;
  };
  // A std::string is needed for the concatenations below, since a literal cannot be added to a
  // const char*.
  const std::string bin = kBin;
  // In the second row node "g" takes config "first" from the first set; the later set then
  // supplies only binary and extensions, and its own config is ignored. In the third row the
  // present but empty map ends the search for extensions, so the count is 0, where falling through
  // would give 1.
  const Case cases[] = {
      {"one set without matchers",
       "files: [{agent: {binary: " + bin + ", config: {source: {value: c}}}}]", true, "b1", "c", 0},
      {"config from the first, rest from the second",
       "files:\n"
       "- {agent: {config: {source: {value: first}}}, matchNode: [{group: [g]}]}\n"
       "- {agent: {binary: " +
           bin +
           ", config: {source: {value: second}},"
           " extensions: {e: {source: {value: x}}}}}\n",
       true, "b1", "first", 1},
      {"empty extensions hide later ones",
       "files:\n"
       "- {agent: {extensions: {}}}\n"
       "- {agent: {binary: " +
           bin +
           ", config: {source: {value: c}},"
           " extensions: {e: {source: {value: x}}}}}\n",
       true, "b1", "c", 0},
      {"sets for other nodes skipped",
       "files:\n"
       "- {agent: {config: {source: {value: other}}}, matchNode: [{group: [h]}]}\n"
       "- ~\n"
       "- {matchNode: []}\n"
       "- {agent: {binary: " +
           bin + ", config: {source: {value: mine}}}}\n",
       true, "b1", "mine", 0},
      {"binary by URL without digest is incomplete",
       "files: [{agent: {binary: {source: {url: http://h/n}}, config: {source: {value: c}}}}]",
       false, "", "", 0},
      {"no config", "files: [{agent: {binary: " + bin + "}}]", false, "", "", 0},
      {"null extension is incomplete",
       "files: [{agent: {binary: " + bin + ", config: {source: {value: c}}, extensions: {e: ~}}}]",
       false, "", "", 0},
      {"empty store path is incomplete",
       "files: [{agent: {binary: {source: {secretStorePath: \"\"}, sha256: s},"
       " config: {source: {value: c}}}}]",
       false, "", "", 0},
      {"no files", "files: []", false, "", "", 0},
  };
  for (const Case& c : cases) {
    NuvraManifest m = parse(c.manifest);
    auto agent = m.FindAgent("g", 0, "id");
    ASSERT_EQ(agent.has_value(), c.found) << c.name;
    // Rows that expect no agent stop here, so their remaining columns are unused. Past this point
    // Binary, Config and its Source can be dereferenced, because FindAgent returns only complete
    // descriptions.
    if (!agent) continue;
    EXPECT_EQ(agent->Binary->Sha256.value_or(""), c.binarySha) << c.name;
    EXPECT_EQ(agent->Config->Source->Value.value_or(""), c.configValue) << c.name;
    // Absent and empty extensions both count as 0 here.
    EXPECT_EQ(agent->Extensions.value_or(NuvraManifestExtensions{}).size(), c.extensions) << c.name;
  }
  EXPECT_FALSE(FindAgent(nullptr, "g", 0, "").has_value());
}

TEST(ManifestDefaults, Encoding) {
  struct Case {
    const char* name;
    const char* source;
    const char* want;
  };
  // The inline value wins, so the .tgz address beside it has no effect. For URLs only the decoded
  // path counts: the query and fragment are cut off, and "x.t%67z" reads as "x.tgz" because %67 is
  // "g". The invalid escape %zz makes the URL unparsable, which gives "plain" despite the ending.
  // A detected "tar.gz" path yields "tgz", but an encoding given as "tar.gz" is kept as written.
  const Case cases[] = {
      {"inline value", "{value: abc}", "plain"},
      {"inline value with tar path beside it", "{value: abc, url: http://h/x.tgz}", "plain"},
      {"store path tar.gz", "{secretStorePath: data/a.tar.gz}", "tgz"},
      {"store path plain", "{secretStorePath: data/a}", "plain"},
      {"url tgz with query", "{url: \"http://h/x.tgz?sig=1#f\"}", "tgz"},
      {"url tar.gz", "{url: \"https://h:8/d/x.tar.gz\"}", "tgz"},
      {"url escaped path", "{url: \"https://h/x.t%67z\"}", "tgz"},
      {"url that does not parse", "{url: \"http://h/x%zz.tgz\"}", "plain"},
      {"zip replaced", "{url: \"http://h/daemon.yaml\", encoding: zip}", "plain"},
      {"known kept", "{url: \"http://h/daemon.yaml\", encoding: tar.gz}", "tar.gz"},
      {"empty store path beside url", "{secretStorePath: \"\", url: http://h/x.tgz}", "tgz"},
      {"nothing", "{}", "plain"},
  };
  for (const Case& c : cases) {
    NuvraManifest m = parse(std::string("files: [{agent: {config: {source: ") + c.source + "}}}]");
    auto& src = *(*m.Files)[0]->Agent->Config->Source;
    src.EnsureEncoding();
    // The placeholder equals no expected encoding, so a field left absent fails with a readable
    // message.
    EXPECT_EQ(src.Encoding.value_or("<absent>"), c.want) << c.name;
  }
}

TEST(ManifestDefaults, EnsureOmitted) {
  NuvraManifest m = parse(R"(
files:
- agent:
    binary: {source: {value: bin, encoding: tgz}}
    config: {source: {value: "a: 1"}}
    extensions:
      e1: {source: {secretStorePath: data/e1.tar.gz}, sha256: s1}
      e2: {source: {value: x}}
      e3: {sha256: s3}
      e4: ~
)");
  NuvraManifestAgent agent = *(*m.Files)[0]->Agent;
  agent.EnsureOmitted();
  // The digest describes the installed file, and the bytes of an inline archive are not that file,
  // so none is derived.
  EXPECT_FALSE(agent.Binary->Sha256.has_value()) << "tar inline value keeps no digest";
  EXPECT_EQ(agent.Config->Source->Encoding, std::optional<std::string>("plain"));
  EXPECT_EQ(agent.Config->Sha256, std::optional<std::string>(util::ChecksumSha256("a: 1")));
  // The same kind of path gives "tgz" in the Encoding test; as an extension it must stay "plain".
  EXPECT_EQ(agent.Extensions->at("e1")->Source->Encoding, std::optional<std::string>("plain"));
  EXPECT_EQ(agent.Extensions->at("e1")->Sha256, std::optional<std::string>("s1"));
  // This depends on the order of steps: the encoding is first defaulted to "plain", and only then
  // does the value qualify for a computed digest.
  EXPECT_EQ(agent.Extensions->at("e2")->Sha256,
            std::optional<std::string>(util::ChecksumSha256("x")));
  // Filling defaults must not create a missing source or extension, so e3 and e4 stay incomplete
  // afterwards.
  EXPECT_FALSE(agent.Extensions->at("e3")->Source.has_value());
  EXPECT_FALSE(agent.Extensions->at("e4").has_value());

  NuvraManifestControlledFileDescriptor given;
  given.Source.emplace().Value = "v";
  // Deliberately not the digest of "v": a digest already present is neither recomputed nor
  // compared with the content.
  given.Sha256 = "kept";
  given.EnsureOmitted();
  EXPECT_EQ(given.Sha256, std::optional<std::string>("kept"));
}

}  // namespace
}  // namespace nuvra::communication
