/*
 * Exercises the manifest reading, digesting, staging and setup functions against an in-memory
 * store, small test servers and a temporary directory tree, with recorders in place of the process
 * and service runners. Manifest information returned by one read is passed into the next as the
 * last seen one, which is how change detection is checked. The staging tests compare file content,
 * permissions and error texts, and the setup tests place the staged files themselves instead of
 * running the check first. The tests share one fixture, which gtest builds afresh for each of
 * them, so no stored object or recorded call passes from one test to another.
 */
#include "agent/cmd/self_update.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/cmd/seeder_test_util.h"
#include "agent/pkg/utils/digest.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/in_mem_store.h"

namespace nuvra::cmd {
namespace {

using namespace nuvra::cmd::testing;
using Outcome = ManifestRetrieval::Outcome;

std::string sha(std::string_view s) { return utils::Sha256Sum(s); }

// A store that keeps no digests, like some cloud back ends.
class NoDigestStore : public object_store::InMemStore {
 public:
  // The digest is cleared on the returned copy, after the base class has answered, so name and
  // modification time still reach the caller. Both getters must do this, or a digest would slip
  // through by the other route.
  Result<object_store::ObjectInfo> GetObjectInfo(const std::string& key) override {
    auto info = InMemStore::GetObjectInfo(key);
    if (info) info->SHA256hash.clear();
    return info;
  }
  Result<object_store::Object> GetObjectIfModified(const std::string& key,
                                                   const std::string& etag) override {
    auto object = InMemStore::GetObjectIfModified(key, etag);
    // The object may come back without information, so Info is tested before its digest is
    // cleared.
    if (object && object->Info) object->Info->SHA256hash.clear();
    return object;
  }
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  // The proxy variables are dropped first because a proxy set in the developer's environment could
  // otherwise take the requests meant for the test servers. They stay unset for the rest of the
  // process.
  void SetUp() override {
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    env.NuvraDir = root / "opt/nuvra";
    env.NuvraConfigDir = root / "etc/nuvra";
    env.NodeGroup = "default";
    env.NodeOrdinal = 0;
    env.ServiceRunFunc = services.runFunc();
    // Stands in for the process runner: it notes the argument list and reports success, so no
    // setup command is really started. A test that needs a failure installs another function over
    // it.
    env.Runner.WithRunFunc([this](exe::Process& p) -> Status {
      commands.push_back(p.Args);
      return {};
    });
    // Cut from the default of 60 seconds to 1, so that the tests with a server that never answers
    // end soon.
    env.DownloadStallTimeout = Duration{1 * Duration::kSecond};
    // This is the staging directory. Several tests write a target into it directly, without the
    // check that would otherwise prepare it.
    stdfs::create_directories(root / "opt/nuvra/updated-agent");
  }

  // An ASSERT in a helper leaves only the helper, so a failed put marks the test as failed but the
  // test goes on running.
  void put(const std::string& key, std::string content) {
    ASSERT_TRUE(store.PutObject(key, std::move(content), std::chrono::system_clock::now()));
  }

  // Members are destroyed in reverse order, so being declared first keeps the tree in place until
  // the others are gone.
  TempDir root;
  SelfUpdateEnv env;
  FakeServices services;
  // One argument list for each process the shared runner was asked to start, in call order.
  // Service calls are not here; they go to services.
  std::vector<std::vector<std::string>> commands;
  object_store::InMemStore store;
};

TEST_F(SelfUpdateTest, RetrieveManifestOrderAndChanges) {
  // A null store is reported through the kError fields and not by a crash, so err can be read
  // directly.
  EXPECT_EQ(retrieveManifest(env, std::nullopt, nullptr).err->text(),
            "Secret store is not initialized");
  EXPECT_EQ(retrieveManifest(env, std::nullopt, &store).outcome, Outcome::kNoneFound);

  put("data/master/manifest.yaml", "files: [{agent: {config: {source: {value: master}}}}]");
  put("data/node/manifest.yaml", "files: [{agent: {config: {source: {value: node}}}}]");
  auto first = retrieveManifest(env, std::nullopt, &store);
  ASSERT_EQ(first.outcome, Outcome::kNew);
  EXPECT_EQ(first.info->Name, "data/node/manifest.yaml") << "a worker reads only the node's";

  env.IsMaster = true;
  // The last information is that of the nodes' manifest, so the masters' object differs from it
  // and counts as new. Passing the masters' own information back then gives kUnchanged.
  auto master = retrieveManifest(env, first.info, &store);
  ASSERT_EQ(master.outcome, Outcome::kNew);
  EXPECT_EQ(master.info->Name, "data/master/manifest.yaml");
  EXPECT_EQ(retrieveManifest(env, master.info, &store).outcome, Outcome::kUnchanged);

  ASSERT_TRUE(store.DeleteObject("data/master/manifest.yaml"));
  // With the masters' object gone, a master falls back to the nodes' manifest. It is kNew although
  // it was read earlier, because only the single information passed in is compared.
  auto node = retrieveManifest(env, master.info, &store);
  ASSERT_EQ(node.outcome, Outcome::kNew);
  EXPECT_EQ(node.info->Name, "data/node/manifest.yaml");
  ASSERT_TRUE(store.DeleteObject("data/node/manifest.yaml"));
  EXPECT_EQ(retrieveManifest(env, node.info, &store).outcome, Outcome::kNoneFound);

  // The bracket is never closed, so this is not valid YAML. Only the start of the message is
  // compared, as the rest comes from the parser.
  put("data/node/manifest.yaml", "files: [");
  auto broken = retrieveManifest(env, node.info, &store);
  ASSERT_EQ(broken.outcome, Outcome::kError);
  EXPECT_TRUE(broken.err->text().starts_with(
      "Cannot parse a data/node/manifest.yaml file retrieved from the secret store: "));
}

TEST_F(SelfUpdateTest, RetrieveManifestFromStoreWithoutDigests) {
  NoDigestStore plain;
  const std::string text = "files: []";
  // The time is kept in a variable so that the second put can be exactly one second later, with no
  // dependence on the clock.
  auto when = std::chrono::system_clock::now();
  ASSERT_TRUE(plain.PutObject("data/node/manifest.yaml", text, when));
  auto first = retrieveManifest(env, std::nullopt, &plain);
  ASSERT_EQ(first.outcome, Outcome::kNew);
  EXPECT_EQ(first.info->SHA256hash, sha(text)) << "filled in from the content";
  // The last information now carries a digest while the store's own has none. The comparison has
  // to cope with that, or every poll of such a store would look like a change.
  EXPECT_EQ(retrieveManifest(env, first.info, &plain).outcome, Outcome::kUnchanged);
  // The text is the same, so the content digest would match; the later modification time alone
  // makes this kNew.
  ASSERT_TRUE(plain.PutObject("data/node/manifest.yaml", text, when + std::chrono::seconds(1)));
  EXPECT_EQ(retrieveManifest(env, first.info, &plain).outcome, Outcome::kNew)
      << "another modification time is a change when no digest is kept";
}

TEST_F(SelfUpdateTest, DirectoryDigests) {
  // A missing directory and a path that is no directory are different results: the first gives a
  // present but empty map and no error, the second no map at all.
  auto missing = dirSha256Hashes(root / "none");
  ASSERT_TRUE(missing.sums);
  EXPECT_TRUE(missing.sums->empty());
  EXPECT_FALSE(missing.err);

  WriteFile(root / "file", "x");
  auto notDir = dirSha256Hashes(root / "file");
  EXPECT_FALSE(notDir.sums);
  EXPECT_EQ(notDir.err->text(), "Not a directory: \"" + (root / "file") + "\"");

  WriteFile(root / "ext/a.tgz", "a");
  // A subdirectory has no content to digest. It still gets an entry, with the digest of empty
  // input, so the map and the error are both set and callers must look at both.
  stdfs::create_directories(root / "ext/sub");
  auto mixed = dirSha256Hashes(root / "ext");
  ASSERT_TRUE(mixed.sums);
  EXPECT_EQ(mixed.sums->at("a.tgz"), sha("a"));
  EXPECT_EQ(mixed.sums->at("sub"), utils::kEmptySha256);
  EXPECT_TRUE(mixed.err.has_value()) << "the subdirectory's digest failure is joined";

  // The sums stay parallel to the paths: the failing second path keeps its slot, so an index into
  // one list is valid for the other.
  auto files = currentSha256Hashes({root / "file", root / "none"});
  EXPECT_EQ(files.sums, (std::vector<std::string>{sha("x"), std::string(utils::kEmptySha256)}));
  EXPECT_TRUE(files.err.has_value());
}

TEST_F(SelfUpdateTest, StoreObjectSizeLimit) {
  const std::string target = root / "opt/nuvra/updated-agent/nuvra";
  // The sizes are written out instead of using kSecretStoreObjectLimit, so a change of the
  // constant fails here. 65576 bytes must pass and 65577 must not, which makes the limit
  // inclusive.
  const std::string atLimit(65576, 'a');
  const std::string aboveLimit(65577, 'b');
  put("data/node/at", atLimit);
  put("data/node/above", aboveLimit);
  NuvraManifestContentDescriptor source;
  source.SecretStorePath = "data/node/above";
  // The digest given is the right one, so size is the only ground for refusal. The limit argument
  // of 0 does not matter, since it caps URL downloads only. The refusal comes before the target is
  // created.
  auto refused = dehydrateToFileAndVerify(env, &source, &store, 0, sha(aboveLimit), target, 0700);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "The file \"data/node/above\" is too large to be loaded from the secret store (65577 > "
            "65576)");
  EXPECT_FALSE(stdfs::exists(target));

  source.SecretStorePath = "data/node/at";
  ASSERT_TRUE(dehydrateToFileAndVerify(env, &source, &store, 0, sha(atLimit), target, 0700));
  EXPECT_EQ(ReadFile(target), atLimit);
  EXPECT_EQ(permissions(target), 0700u);

  // The content is unchanged and only the expected digest differs. The message speaks of the hash
  // in the secret store, unlike the "Downloaded file" text that a mismatch gives for other
  // sources.
  auto wrongHash = dehydrateToFileAndVerify(env, &source, &store, 0, sha("other"), target, 0700);
  ASSERT_FALSE(wrongHash);
  EXPECT_TRUE(
      wrongHash.error().text().starts_with("The file \"data/node/at\" hash in the secret store "));

  source.SecretStorePath = "data/node/none";
  auto missing = dehydrateToFileAndVerify(env, &source, &store, 0, "", target, 0700);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().text().starts_with("Cannot get secret store object data/node/none "
                                         "info: "));
}

TEST_F(SelfUpdateTest, TarMembers) {
  const std::string target = root / "opt/nuvra/updated-agent/daemon.yaml";
  stdfs::create_directories(root / "tree/adir");
  WriteFile(root / "tree/conf.yaml", "conf: 1\n");
  // The order of the members is the point: the directory comes first, so the reader has to step
  // over it to reach conf.yaml instead of taking the first entry.
  const std::string dirFirst = makeTarGz(root / "tree", {"adir", "conf.yaml"});
  const std::string onlyDirs = makeTarGz(root / "tree", {"adir"});
  ASSERT_FALSE(dirFirst.empty());

  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> encoding;
    std::string expectedSha;
    std::string wantErr;  // empty: success
  };
  // The error texts are compared in full, so each row also fixes which step fails: finding the
  // member, reading the gzip header or comparing the digest. The last row has no encoding, so its
  // value is used as it stands, and the message names both digests.
  const Case cases[] = {
      {"directory then file", dirFirst, "tar.gz", sha("conf: 1\n"), ""},
      {"only directories", onlyDirs, "tgz", "",
       "Cannot process stream as tar.gz encoded, file not found in the archive"},
      {"not gzip", "plain text", "tgz", "",
       "Cannot process stream as gzip encoded: gzip: invalid header"},
      {"empty", "", "tgz", "", "Cannot process stream as gzip encoded: EOF"},
      {"wrong digest", "abc", std::nullopt, sha("abd"),
       "Downloaded file " + target + " hash " + sha("abc") + " not equal to expected " +
           sha("abd")},
  };
  for (const Case& c : cases) {
    NuvraManifestContentDescriptor source;
    source.Value = c.value;
    source.Encoding = c.encoding;
    // The cases share one target, so a file from an earlier row may still be there; only the
    // successful row looks at its content.
    auto s = dehydrateToFileAndVerify(env, &source, &store, 0, c.expectedSha, target, 0600);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().text();
      EXPECT_EQ(ReadFile(target), "conf: 1\n") << c.name;
      EXPECT_EQ(permissions(target), 0600u) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().text(), c.wantErr) << c.name;
    }
  }
  // A descriptor with no source set is an error, while a null descriptor is a success that does
  // nothing. The first is a faulty manifest entry, the second the absence of an entry.
  NuvraManifestContentDescriptor nothing;
  EXPECT_EQ(dehydrateToFileAndVerify(env, &nothing, &store, 0, "", target, 0600).error().text(),
            "Content is not specified in the manifest");
  EXPECT_TRUE(dehydrateToFileAndVerify(env, nullptr, &store, 0, "", target, 0600));
}

TEST_F(SelfUpdateTest, Downloads) {
  FileServer server;
  server.put("/agent", "agent-bytes");
  const std::string target = root / "opt/nuvra/updated-agent/nuvra";
  NuvraManifestContentDescriptor source;
  source.URL = server.url("/agent");
  // A password without a user name is ignored: the download succeeds and the request carries no
  // authorization header.
  source.URLPassword = "only-password";
  ASSERT_TRUE(dehydrateToFileAndVerify(env, &source, &store, 0, sha("agent-bytes"), target, 0700));
  EXPECT_EQ(ReadFile(target), "agent-bytes");
  EXPECT_EQ(server.lastAuth(), "") << "no user name, no authentication";

  source.URLUsername = "user";
  source.URLPassword = "pass";
  ASSERT_TRUE(dehydrateToFileAndVerify(env, &source, &store, 0, sha("agent-bytes"), target, 0700));
  EXPECT_EQ(server.lastAuth(), "Basic dXNlcjpwYXNz");

  // The cap cuts without an error: the body has 11 bytes, the first 5 are kept and the call
  // succeeds.
  ASSERT_TRUE(dehydrateToFileAndVerify(env, &source, &store, 5, "", target, 0700));
  EXPECT_EQ(ReadFile(target), "agent") << "a positive limit caps the body";

  // The HTTP status is not what fails the call. The 404 page is written like any other body and
  // the digest comparison rejects it, leaving it in the target, so a present file alone does not
  // mean a verified one.
  source.URL = server.url("/missing");
  auto errorPage =
      dehydrateToFileAndVerify(env, &source, &store, 0, sha("agent-bytes"), target, 0700);
  ASSERT_FALSE(errorPage);
  EXPECT_TRUE(errorPage.error().text().starts_with("Downloaded file " + target + " hash "));
  EXPECT_EQ(ReadFile(target), "404 page not found");

  // Nothing of a download is left beside the target.
  for (const auto& entry : stdfs::directory_iterator(root / "opt/nuvra/updated-agent")) {
    EXPECT_EQ(entry.path().filename(), "nuvra");
  }
}

// The wait is bounded by the one-second stall limit from SetUp. No elapsed time is asserted; the
// test checks that the call returns and that the error names the URL.
TEST_F(SelfUpdateTest, StalledServerCostsOnlyTheStallGuard) {
  SilentServer silent;
  NuvraManifestContentDescriptor source;
  source.URL = silent.url("/agent");
  auto s = dehydrateToFileAndVerify(env, &source, &store, 0, "", root / "opt/nuvra/updated-agent/x",
                                    0700);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("Cannot get object from URL " + *source.URL + ": "))
      << s.error().text();
}

TEST_F(SelfUpdateTest, UrlPasswordStaysOutOfErrors) {
  SilentServer silent;
  const std::string target = root / "opt/nuvra/updated-agent/x";
  std::string withPassword = silent.url("/agent");
  // Position 3 after the start of "://" is just behind the scheme, so the credentials land in
  // front of the host.
  withPassword.insert(withPassword.find("://") + 3, "user:s3cret@");
  NuvraManifestContentDescriptor source;
  // The second address ends in a newline, which no valid URL may contain, so the masking is
  // checked for a malformed address as well as for one that merely gets no answer.
  for (const std::string& url : {withPassword, withPassword + "\n"}) {
    source.URL = url;
    auto s = dehydrateToFileAndVerify(env, &source, &store, 0, "", target, 0700);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text().find("s3cret"), std::string::npos) << s.error().text();
    // Checking only that the password is absent would also pass if the URL were dropped; this
    // makes sure it is still reported, with the password masked.
    EXPECT_NE(s.error().text().find("user:***@"), std::string::npos) << s.error().text();
  }
}

TEST_F(SelfUpdateTest, CheckStagesOnlyWhatDiffers) {
  const std::string config = "a: 1\n";
  put("data/node/ext1", "e1");
  // Only the extension states a sha256. Binary and config are inline values without one, so
  // recognising them as unchanged below relies on a digest worked out from the value.
  NuvraManifest manifest = communication::ParseNuvraManifest(R"(
files:
- agent:
    binary: {source: {value: bin}}
    config: {source: {value: "a: 1\n"}}
    extensions:
      e1.tgz: {source: {secretStorePath: data/node/ext1}, sha256: )" +
                                                             sha("e1") + R"(}
)")
                               .value();
  auto same = checkIfNeedToRunSetupAndPrepare(
      env, &manifest, sha("bin"), sha(config),
      std::map<std::string, std::string>{{"e1.tgz", sha("e1")}}, &store);
  ASSERT_FALSE(same.err) << same.err->text();
  EXPECT_TRUE(same.agent.has_value());
  // The joined string is empty only when all three paths are, meaning nothing was staged. The
  // agent description is returned all the same.
  EXPECT_EQ(same.binary + same.config + same.extensions, "");

  // No installed digest matches here, so all three parts are staged and each result holds the path
  // of its staged copy.
  auto all = checkIfNeedToRunSetupAndPrepare(env, &manifest, "", "", std::nullopt, &store);
  ASSERT_FALSE(all.err) << all.err->text();
  EXPECT_EQ(all.config, env.stagedConfig());
  EXPECT_EQ(all.binary, env.stagedBinary());
  EXPECT_EQ(all.extensions, env.stagedExtensions());
  EXPECT_EQ(ReadFile(all.config), config);
  EXPECT_EQ(permissions(all.config), 0600u);
  EXPECT_EQ(permissions(all.binary), 0700u);
  EXPECT_EQ(permissions(env.stagingDir()), 0700u);
  EXPECT_EQ(permissions(all.extensions), 0700u);
  EXPECT_EQ(ReadFile(all.extensions + "/e1.tgz"), "e1");
  EXPECT_EQ(permissions(all.extensions + "/e1.tgz"), 0600u);

  auto none = checkIfNeedToRunSetupAndPrepare(env, nullptr, "", "", std::nullopt, &store);
  EXPECT_EQ(none.err->text(), "Cannot find agent information in the provided manifest");
  EXPECT_EQ(
      checkIfNeedToRunSetupAndPrepare(env, &manifest, "", "", std::nullopt, nullptr).err->text(),
      "Secret store is not initialized");
}

TEST_F(SelfUpdateTest, CheckRefusesBadExtensions) {
  // The extension text is one entry of a YAML flow mapping, pasted between the braces of the
  // manifest built in the loop.
  struct Case {
    const char* name;
    const char* extension;
    const char* want;
  };
  // A digest is required for an extension even when its value is inline. The two rows with bad
  // names lack one too, yet the name is what gets reported, so the name is checked before the
  // digest.
  const Case cases[] = {
      {"missing digest", "e: {source: {value: x, encoding: tgz}}",
       "Invalid manifest configuration for extension \"e\", the entry or sha256 hash is missing"},
      {"path in name", "../../etc/x: {source: {value: x}}",
       "Invalid manifest configuration for extension \"../../etc/x\", the name is not a plain "
       "file name"},
      {"dot dot", "\"..\": {source: {value: x}}",
       "Invalid manifest configuration for extension \"..\", the name is not a plain file name"},
  };
  for (const Case& c : cases) {
    NuvraManifest manifest =
        communication::ParseNuvraManifest(
            std::string("files: [{agent: {binary: {source: {value: b}}, config: {source: {value: "
                        "c}}, extensions: {") +
            c.extension + "}}}]")
            .value();
    // The digests of binary and config match the manifest, so the extension is the only part that
    // can cause the error.
    auto check =
        checkIfNeedToRunSetupAndPrepare(env, &manifest, sha("b"), sha("c"), std::nullopt, &store);
    ASSERT_TRUE(check.err) << c.name;
    EXPECT_EQ(check.err->text(), c.want) << c.name;
    EXPECT_FALSE(check.agent) << c.name;
  }
  EXPECT_FALSE(stdfs::exists(root / "etc/x"));
}

TEST_F(SelfUpdateTest, SetupRunsWithTheStagedParts) {
  WriteFile(env.installedConfig(), "old");
  // This file exists only in the installed directory. Its absence afterwards shows that the staged
  // extensions replace the old set and are not merged into it.
  WriteFile(env.installedExtensions() + "/gone.tgz", "old");
  WriteFile(env.stagedConfig(), "new");
  WriteFile(env.stagedBinary(), "#!/bin/sh\n");
  WriteFile(env.stagedExtensions() + "/e1.tgz", "e1");
  NuvraManifestAgent agent;
  ASSERT_TRUE(
      runAgentSetup(env, agent, env.stagedBinary(), env.stagedConfig(), env.stagedExtensions()));
  // This fixes the order of the service calls among themselves. The setup command is recorded in
  // another list, so its place between them is not checked here.
  EXPECT_EQ(services.calls(), (std::vector<std::string>{"stop nuvra", "stop nuvra-kubelet",
                                                        "stop docker", "disable nuvra"}));
  ASSERT_EQ(commands.size(), 1u);
  // This is the default command, used when the manifest gives no setup section. It runs the staged
  // executable but points at the installed configuration, which therefore has to be in place by
  // then.
  EXPECT_EQ(commands[0], (std::vector<std::string>{env.stagedBinary(), "setup", "--config",
                                                   env.installedConfig(), "--skip-package-upgrade",
                                                   "--skip-kubernetes-images-pull"}));
  EXPECT_EQ(ReadFile(env.installedConfig()), "new");
  EXPECT_EQ(permissions(env.installedConfig()), 0600u);
  EXPECT_FALSE(stdfs::exists(env.installedExtensions() + "/gone.tgz"));
  EXPECT_EQ(ReadFile(env.installedExtensions() + "/e1.tgz"), "e1");
  EXPECT_EQ(permissions(env.installedExtensions()), 0700u);
  EXPECT_EQ(permissions(env.stagedBinary()), 0700u);

  EXPECT_EQ(runAgentSetup(env, std::nullopt, "", "", "").error().text(),
            "Nuvra agent cannot be setup as manifest is not provided");
}

TEST_F(SelfUpdateTest, SetupOptions) {
  WriteFile(env.installedBinary(), "installed");
  WriteFile(env.stagedConfig(), "new");

  NuvraManifestAgent agent;
  // Setup is optional, so emplace must create it before the later lines may reach through it.
  agent.Setup.emplace().SkipContainerEngineRestart = true;
  agent.Setup->SkipAgentSetup = true;
  ASSERT_TRUE(runAgentSetup(env, agent, "", env.stagedConfig(), ""));
  // Skipping the container engine restart leaves docker alone, and skipping the setup also leaves
  // out the final "disable nuvra". The configuration is still installed.
  EXPECT_EQ(services.calls(), (std::vector<std::string>{"stop nuvra", "stop nuvra-kubelet"}));
  EXPECT_TRUE(commands.empty()) << "configuration only, setup skipped";
  EXPECT_EQ(ReadFile(env.installedConfig()), "new");

  services.clearCalls();
  agent.Setup->SkipAgentSetup = false;
  agent.Setup->AgentSetupCommand = std::vector<std::string>{"/usr/bin/custom", "--flag"};
  // No staged binary is passed, so the installed one is copied to the staged path, even though the
  // custom command does not use it.
  ASSERT_TRUE(runAgentSetup(env, agent, "", "", ""));
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], (std::vector<std::string>{"/usr/bin/custom", "--flag"}));
  EXPECT_EQ(ReadFile(env.stagedBinary()), "installed") << "the installed agent is copied";

  // A present but empty command is not the same as an absent one: it does not fall back to the
  // default but fails, and the unchanged count shows that nothing was run.
  agent.Setup->AgentSetupCommand = std::vector<std::string>{};
  auto empty = runAgentSetup(env, agent, "", "", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with("Error running nuvra setup command '[]': "));
  EXPECT_EQ(commands.size(), 1u);

  // A failing setup command reports its outputs.
  env.Runner.WithRunFunc([](exe::Process& p) -> Status {
    // The outputs are set on the process object before the failure is returned, since the error
    // text is put together from them as well as from the returned error.
    p.Stdout = "out";
    p.Stderr = "err";
    return std::unexpected(Error("exit status 3"));
  });
  agent.Setup->AgentSetupCommand = std::vector<std::string>{"x"};
  auto failed = runAgentSetup(env, agent, "", "", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "Error running nuvra setup command '[x]': exit status 3; StdOut: \"out\"; StdErr: "
            "\"err\"");
}

}  // namespace
}  // namespace nuvra::cmd
