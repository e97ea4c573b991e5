/*
 * Exercises the configuration loader end to end, then SetMerge and a fresh Config on their own.
 * LoaderTest writes real files into a temporary directory, names them through the --config flag
 * and inspects the process-wide Current() afterwards. SearchTest calls LoadConfig directly on its
 * own Config over an in-memory file system, so its loads take the search path and never replace
 * the current configuration. Many expectations rest on the load's order: defaults, file,
 * extensions, provider defaults, templates, callbacks, flags, validation, with the file merged
 * again after each layer of defaults. A change to that order shows up here as a wrong value, not
 * as a crash.
 */
#include "agent/pkg/config/config.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/pkg/log/log.h"
#include "ormel/errors.h"
#include "platform/digest/digest.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::config {
namespace {

using testutil::WriteFile;

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The SHA-256 of empty input. ConfigFileSha256 falls back to it when no file was read, so a caller
// gets 64 hex digits in that case too.
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Complete enough to pass the runtime validation as well as the setup checks. It names a network
// provider, so the load also goes through the provider defaults, and it sets the k8s version that
// a templated image name in the defaults picks up.
constexpr char kWorkerFile[] = R"(cluster:
  name: "prod-eu"
  network:
    provider: "cni-calico"
nuvra_cloud_provider:
  type: "aws"
secret_provider:
  type: "s3"
  s3:
    bucket_name: "prod-eu-secrets"
node_group: "workers"
master_addresses:
  zone_a: ["10.0.1.10"]
  zone_b: ["10.0.2.10"]
labels:
  role: "node-role.kubernetes.io/worker=true"
nuvra:
  version:
    k8s: "1.19.16"
)";

// The master counterpart, also loaded with runtime validation on. Its etcd_storage path differs
// from the test's other values on purpose of tracing: a derived setting must contain /data/etcd to
// prove that it was rendered from this file.
constexpr char kMasterFile[] = R"(cluster:
  name: "prod-eu"
nuvra_cloud_provider:
  type: "bare"
secret_provider:
  type: "nuvraagent"
is_master: true
node_group: "master"
master_number: 3
node_ordinal: 2
node_address: "10.0.1.12"
master_addresses:
  static: ["10.0.1.10", "10.0.1.11", "10.0.1.12"]
etcd_addresses:
  static: ["10.0.1.10", "10.0.1.11", "10.0.1.12"]
master_addresses_all: ["10.0.1.10", "10.0.1.11", "10.0.1.12", "api.prod-eu.example"]
etcd_addresses_all: ["10.0.1.10", "10.0.1.11", "10.0.1.12"]
etcd_addresses_initial: ["10.0.1.10", "10.0.1.11", "10.0.1.12"]
etcd_storage:
  path: "/data/etcd"
)";

// Runs a shell command line built from test-owned paths; returns its output.
std::string Shell(const std::string& cmd) {
  // Stays empty when popen fails, so a caller comparing a digest sees a mismatch instead of a
  // crash.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and returns its exit status. A non-zero status fails the test but
  // does not stop it, and whatever was printed is still returned.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

using testutil::LogCapture;

// The agent's flags as its command tree defines them.
struct AgentFlags {
  cli::FlagSet set;
  AgentFlags() {
    set.String("config", "c", "", "configuration file");
    set.Bool("verbose", "v", false, "verbose output");
    set.Bool("enable-server", "", true, "serve metrics");
    set.Uint32("read-only-port", "", 11250, "metrics port");
    set.String("enable-nvidia-devices-support", "", "auto", "NVIDIA devices");
    set.StringSlice("ntp-servers", "", {}, "time servers");
    set.Bool("skip-package-install", "", false, "no packages");
    set.Bool("skip-kubernetes-images-pull", "", false, "no image pulls");
    set.Bool("skip-package-upgrade", "", true, "no upgrades");
  }
  // The name must be one that the constructor defined, because the lookup result is dereferenced
  // at once. Setting a flag here is what marks it as changed, which bindFlags requires before it
  // acts on the three skip-* flags; their default values alone have no effect.
  AgentFlags& Give(std::string_view name, std::string_view value) {
    EXPECT_TRUE(set.Lookup(name)->Set(value));
    return *this;
  }
  cli::FlagView View() const { return set.View(); }
};

// Fixture for loads that go through the public entry points and therefore touch process-wide
// state: the log level and the current configuration. Both are put back after each test so that
// tests do not depend on their order.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    saved_level_ = log::LogLevel.load();
  }
  // Runs before the fixture's members are destroyed. That matters for SetCurrent(nullptr): bound
  // flags are read on each lookup, so the current configuration must not outlive flags_.
  void TearDown() override {
    log::LogLevel.store(saved_level_);
    SetCurrent(nullptr);
  }

  // Writes the file and loads it through --config with the agent's flags.
  Status LoadFile(const std::string& content, bool runtime = true,
                  std::vector<InitializerCallback> callbacks = {}) {
    // The file has to exist before the load, which reports a missing explicit file as an error at
    // once. The path is absolute, so the load derives root_ as the configuration directory. A
    // second call in the same test overwrites the file and replaces the current configuration.
    WriteFile(root_ / "daemon.yaml", content);
    flags_.Give("config", (root_ / "daemon.yaml").string());
    return LoadConfigFull("daemon", runtime, flags_.View(), callbacks);
  }

  testutil::TempDir tmp_{"nuvra-config-test"};
  stdfs::path root_;
  // Shared by all loads of one test: a flag given once stays given for the later ones.
  AgentFlags flags_;
  int saved_level_ = log::kInfo;
};

TEST_F(LoaderTest, WorkerFileLoads) {
  // The operand after << is evaluated only when the assertion fails, so the second load is there
  // to produce the error text and does not run on success.
  ASSERT_TRUE(LoadFile(kWorkerFile)) << LoadFile(kWorkerFile).error().text();
  std::shared_ptr<Config> c = Current();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetString("cluster^name"), "prod-eu");
  EXPECT_EQ(c->GetString("secret_provider^s3^bucket_name"), "prod-eu-secrets");
  // The defaults say /etc/nuvra; the load replaces that with the parent directory of the file it
  // read.
  EXPECT_EQ(c->GetString("nuvra^fixed^nuvra_config_dir"), root_.string());
  EXPECT_EQ(c->ConfigFileUsed(), (root_ / "daemon.yaml").string());
  // Defaults the file leaves alone stay, templated ones are resolved.
  EXPECT_EQ(c->GetString("nuvra^fixed^var_lib_dir"), "/var/lib");
  EXPECT_EQ(c->GetString("nuvra^kubelet_config^staticPodPath"), "/etc/kubernetes/manifests");
  // The file gives the version as 1.19.16 and the template in the defaults adds the leading "v",
  // which shows that templates are rendered after the user's file is merged.
  EXPECT_EQ(c->GetString("nuvra^docker_image^kube_proxy"),
            "registry.k8s.io/kube-proxy-amd64:v1.19.16");
  // The network provider's defaults came in, under the user's values.
  EXPECT_EQ(c->GetString("cluster^network^provider"), "cni-calico");
  // Maps merge entry by entry, so the default's own group stays beside the two from the file. Byte
  // order puts "n" before "z".
  EXPECT_EQ(c->getSortedKeys("master_addresses"),
            (std::vector<std::string>{"nuvra_dynamic_master_discovery", "zone_a", "zone_b"}));
  // The digest is the one sha256sum gives for the file.
  const std::string want = Shell("sha256sum " + (root_ / "daemon.yaml").string()).substr(0, 64);
  // sha256sum prints 64 hex digits followed by the file name, hence the cut above. The digest
  // covers the bytes of the file, not the merged settings.
  EXPECT_EQ(c->ConfigFileSha256(), want);
  // There is no extensions directory under root_; the load accepts that and records no archive.
  EXPECT_THAT(c->ExtensionFilesSha256(), IsEmpty());
}

TEST_F(LoaderTest, ThreeMasterFileLoads) {
  auto st = LoadFile(kMasterFile);
  ASSERT_TRUE(st) << st.error().text();
  std::shared_ptr<Config> c = Current();
  EXPECT_TRUE(c->GetBool("is_master"));
  EXPECT_EQ(c->GetInt("master_number"), 3);
  EXPECT_EQ(c->GetInt("node_ordinal"), 2);
  // The file does not set this key. Its value comes from etcd_storage^path, "/data/etcd", with
  // "/secret-store" appended.
  EXPECT_EQ(c->GetString("secret_provider^nuvraagent^local_storage_path"),
            "/data/etcd/secret-store");
  EXPECT_THAT(c->GetStringSlice("etcd_addresses^static"),
              ElementsAre("10.0.1.10", "10.0.1.11", "10.0.1.12"));
}

TEST_F(LoaderTest, MismatchedTypesKeepDefaultsWithErrorLines) {
  // The registry writes its ERROR lines to standard output, so that stream is captured here; the
  // tests of the agent's own logger use LogCapture instead.
  testing::internal::CaptureStdout();
  auto st = LoadFile(R"(node_ordinal: "two"
master_number: [3]
http_server:
  enable: "yes please"
  read_only_port: 10255
cluster:
  network: "flat"
)",
                     false);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().text();
  std::shared_ptr<Config> c = Current();
  // A rejected value leaves the stored default in place: -1 for the ordinal, 0 for the master
  // number. The load itself still succeeds.
  EXPECT_EQ(c->GetInt("node_ordinal"), -1);
  EXPECT_EQ(c->GetInt("master_number"), 0);
  EXPECT_TRUE(c->GetBool("http_server^enable"));
  // Rejection is per entry: the port beside the bad "enable" has the right type and is merged.
  EXPECT_EQ(c->GetInt("http_server^read_only_port"), 10255);
  // The text "flat" cannot replace the map stored at cluster^network, so the whole default map
  // survives, this entry included.
  EXPECT_EQ(c->GetString("cluster^network^dnsdomain"), "cluster.local");
  // A line names the last segment of the path, so cluster^network shows up as key=network and
  // http_server^enable as key=enable.
  for (const char* key : {"key=node_ordinal", "key=master_number", "key=enable", "key=network"}) {
    EXPECT_THAT(out, HasSubstr(key));
  }
  EXPECT_THAT(out, HasSubstr("ERROR "));
  // The user's file is merged once per layer of defaults, so each line
  // repeats; none of them carries the rejected value.
  EXPECT_THAT(out, Not(HasSubstr("yes please")));
}

TEST_F(LoaderTest, UpperCaseKeysMergeIntoTheDefaultsSpelling) {
  auto st = LoadFile(R"(Cluster:
  Network:
    DNSDomain: "prod.example"
Is_Master: false
NUVRA:
  Fixed:
    Log_Dir: "/srv/log"
)",
                     false);
  ASSERT_TRUE(st) << st.error().text();
  std::shared_ptr<Config> c = Current();
  // Merging matches keys without regard to letter case and keeps the spelling already stored.
  // DNSDomain from the file therefore lands in dnsdomain, and the lookup below with the file's
  // spelling finds nothing.
  EXPECT_EQ(c->GetString("cluster^network^dnsdomain"), "prod.example");
  EXPECT_EQ(c->GetString("nuvra^fixed^log_dir"), "/srv/log");
  // Looks at the raw tree, because a second entry under the file's spelling would not disturb the
  // lookups above and could go unnoticed.
  const Value::Map all = c->AllSettings();
  EXPECT_FALSE(all.contains("Cluster"));
  EXPECT_FALSE(all.contains("NUVRA"));
  EXPECT_FALSE(all.at("cluster").AsMap().at("network").AsMap().contains("DNSDomain"));
  // Keys compare exactly in lookups: the file's spelling finds nothing.
  EXPECT_EQ(c->GetString("Cluster^Network^DNSDomain"), "");
}

// A block appended to a file that has one replaces it whole: the load goes
// on as before, but says which key and where.
TEST_F(LoaderTest, RepeatedKeysWarnAndTheLaterValueIsUsed) {
  LogCapture logs;
  auto st = LoadFile(R"(nuvra:
  features:
    master_autodiscovery: "false"
cluster:
  name: "first"
  Name: "second"
nuvra:
  version:
    k8s: "1.19.16"
)",
                     false);
  ASSERT_TRUE(st) << st.error().text();
  std::shared_ptr<Config> c = Current();
  EXPECT_EQ(c->GetString("nuvra^features^master_autodiscovery"), "true");
  EXPECT_EQ(c->GetString("nuvra^version^k8s"), "1.19.16");
  const std::string file = (root_ / "daemon.yaml").string();
  const std::vector<std::string> want = {
      "The configuration file " + file +
          " sets the key cluster^Name twice, as name (line 5) and Name (line 6); keys that differ "
          "only in letter case are one key",
      "The configuration file " + file +
          " sets the key nuvra twice (lines 1 and 7); the later value is used",
  };
  std::vector<std::string> got;
  for (const Error& e : c->ConfigFileWarnings()) got.push_back(e.text());
  EXPECT_EQ(got, want);
  for (const std::string& text : want) {
    EXPECT_THAT(logs.Text(), HasSubstr("<config> WARN: " + text + "\n"));
  }
  // Once per load, though the file is merged after every layer of defaults.
  const auto lines = logs.Lines();
  // A load with a file merges it four times: on reading, after the assets and after each of the
  // two provider steps. The warnings come from the single read, so two repeated keys give two
  // lines and not eight.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find(" twice") != l.npos; }),
            2)
      << logs.Text();
}

TEST_F(LoaderTest, SelfReferencingTemplateEndsWithThePassLimit) {
  // The value refers to itself, so each rendering puts the whole old value where the expression
  // stood and leaves a new expression behind. The tail grows from 1 letter to 2, 4, 8, 16 and 32,
  // and the text never settles. The error prints the pass count as a quoted character, which is
  // why 5 appears as '\x05'.
  LogCapture logs;
  auto st = LoadFile("location: \"{{ .location }}x\"\n", false);
  EXPECT_THAT(
      logs.Text(),
      HasSubstr("<config> ERROR: Templated values still changing after 5 passes: location\n"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Configuration values contain expressions with loops too deep, iteration '\\x05'");
  // What the passes wrote stays, and the object stays current.
  // Each pass doubles the tail: 2^5 letters after five passes.
  EXPECT_EQ(Current()->GetString("location"), "{{ .location }}" + std::string(32, 'x'));
}

// A file named explicitly and a file searched for fail differently. Here the error is not the
// registry's "config file not found" kind, so LoadConfig returns it straight away, without the
// warning and without going on with the defaults as the search does.
TEST_F(LoaderTest, ExplicitFileMissingFailsAtOnce) {
  LogCapture logs;
  flags_.Give("config", (root_ / "missing.yaml").string());
  auto st = LoadConfigFull("daemon", true, flags_.View(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotExist)) << st.error().text();
  EXPECT_THAT(st.error().text(), HasSubstr("missing.yaml"));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("Config file not found")));
}

TEST_F(LoaderTest, UnparsableFileFailsNamingTheFile) {
  auto st = LoadFile("cluster: [unclosed\n", false);
  ASSERT_FALSE(st);
  // The parser's message has no file name; LoadConfig wraps it with the path it used.
  EXPECT_THAT(st.error().text(),
              ::testing::StartsWith((root_ / "daemon.yaml").string() + ": While parsing config: "));
  // The wrapped error keeps the original as its cause, so a caller can still tell a parse error
  // from other failures. The pointer is checked first because the next line dereferences it.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_TRUE(ormel::IsConfigParseError(*st.error().cause()));
}

TEST_F(LoaderTest, RelativePathAndExtensionsFollowTheFile) {
  WriteFile(root_ / "conf" / "agent.yaml", R"(cluster:
  name: "from-user"
node_group: "workers"
)");
  // An archive whose defaults set a key the user sets too and one the user
  // leaves alone, and a file of the template set.
  WriteFile(root_ / "ext" / "templates" / "default.yaml", R"(cluster:
  name: "from-extension"
location: "rack-7"
)");
  WriteFile(root_ / "ext" / "templates" / "addons" / "extra.yaml", "kind: Extra\n");
  stdfs::create_directories(root_ / "conf" / "extensions");
  // The -C option makes the member names start at templates/, the layout in which the load looks
  // for an archive's templates/default.yaml.
  Shell("tar -C " + (root_ / "ext").string() + " -czf " +
        (root_ / "conf" / "extensions" / "site.tgz").string() + " templates");
  const std::string digest =
      Shell("sha256sum " + (root_ / "conf" / "extensions" / "site.tgz").string()).substr(0, 64);

  // The working directory belongs to the whole process. It is restored right after the load and
  // before the first assertion, since a failing ASSERT leaves the test at once and would strand
  // later tests in a temporary directory.
  const stdfs::path cwd = stdfs::current_path();
  stdfs::current_path(root_);
  flags_.Give("config", "conf/agent.yaml");
  auto st = LoadConfigFull("daemon", false, flags_.View(), {});
  stdfs::current_path(cwd);
  ASSERT_TRUE(st) << st.error().text();

  std::shared_ptr<Config> c = Current();
  // The relative path is joined to the working directory of the moment of the load, and its parent
  // is taken: conf/agent.yaml under root_ gives root_/conf. The extensions directory is then
  // looked for below that.
  EXPECT_EQ(c->GetString("nuvra^fixed^nuvra_config_dir"), (root_ / "conf").string());
  // The archive's defaults are merged over the user's value for a moment; the file is then merged
  // again and wins. The location, which the file leaves alone, keeps the archive's "rack-7".
  EXPECT_EQ(c->GetString("cluster^name"), "from-user");
  EXPECT_EQ(c->GetString("location"), "rack-7");
  EXPECT_EQ(c->AssetString("templates/addons/extra.yaml").value_or(""), "kind: Extra\n");
  EXPECT_EQ(c->ExtensionFilesSha256(), (std::map<std::string, std::string>{{"site.tgz", digest}}));

  // Without extensions the archive is not read at all.
  ASSERT_TRUE(LoadConfigNoExtensions(
      "daemon", false, flags_.Give("config", (root_ / "conf/agent.yaml").string()).View(), {}));
  // A load starts from a new Config, so neither the digest nor "rack-7" carries over from the
  // first one. The path is absolute this time because the working directory has been restored.
  EXPECT_THAT(Current()->ExtensionFilesSha256(), IsEmpty());
  EXPECT_EQ(Current()->GetString("location"), "");
  EXPECT_FALSE(Current()->Asset("templates/addons/extra.yaml"));
}

TEST_F(LoaderTest, ConfigDirInTheFileIsForcedBack) {
  // The file's value comes back with each merge of the file. The load therefore writes the real
  // directory once more after the last merge and before templates are rendered, so that templates
  // see the right path.
  ASSERT_TRUE(LoadFile("nuvra:\n  fixed:\n    nuvra_config_dir: \"/somewhere/else\"\n", false));
  EXPECT_EQ(Current()->GetString("nuvra^fixed^nuvra_config_dir"), root_.string());
}

TEST_F(LoaderTest, UnknownNetworkProviderMergesNothing) {
  // No built-in templates/network/cni-none/default.yaml exists. A provider without a defaults
  // asset is skipped silently, so the name stays as configured and the load succeeds.
  auto st = LoadFile("cluster:\n  network:\n    provider: \"cni-none\"\n", false);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Current()->GetString("cluster^network^provider"), "cni-none");
}

TEST_F(LoaderTest, VerboseInTheFileTakesEffectAtTheEnd) {
  // Gives both loads a known starting level, so that the change to debug can be put down to the
  // load.
  log::LogLevel.store(log::kInfo);
  std::vector<int> seen;
  InitializerCallback watch = [&](Config&) -> Status {
    seen.push_back(log::LogLevel.load());
    return {};
  };
  ASSERT_TRUE(LoadFile("log:\n  verbose: true\n", false, {watch}));
  // The level is first set from the built-in defaults, before the file is read, and is not touched
  // again until the load ends. A callback therefore still sees info although log^verbose is
  // already true in the settings.
  EXPECT_THAT(seen, ElementsAre(log::kInfo));
  EXPECT_EQ(log::LogLevel.load(), log::kDebug);

  // A failed load applies it too.
  log::LogLevel.store(log::kInfo);
  // The level is applied by a destructor on the way out of LoadConfig, so an early return from a
  // failing callback changes it just like a success.
  InitializerCallback failing = [](Config&) -> Status { return std::unexpected(Error("no")); };
  EXPECT_FALSE(LoadFile("log:\n  verbose: true\n", false, {failing}));
  EXPECT_EQ(log::LogLevel.load(), log::kDebug);
}

TEST_F(LoaderTest, CallbacksRunInOrderAndTheFirstFailureEndsTheLoad) {
  std::vector<std::string> calls;
  InitializerCallback first = [&](Config& c) -> Status {
    // Templated values are resolved before callbacks run.
    calls.push_back("first " + c.GetString("nuvra^kubelet_config^clusterDomain"));
    // Visible at once: the next callback reads "discovered" instead of the file's "workers", so
    // callbacks may build on each other in list order.
    c.SetMerge("node_group", Value("discovered"));
    return {};
  };
  InitializerCallback failing = [&](Config& c) -> Status {
    calls.push_back("failing " + c.GetString("node_group"));
    return std::unexpected(Error("instance metadata unreachable"));
  };
  InitializerCallback never = [&](Config&) -> Status {
    calls.push_back("never");
    return {};
  };
  // Given but never bound in this test. Had the load reached the flags, http_server^enable would
  // read false at the end.
  flags_.Give("enable-server", "false");
  // The nullptr becomes an empty callback, which the loader skips instead of calling.
  auto st = LoadFile(kWorkerFile, true, {first, nullptr, failing, never});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "instance metadata unreachable");
  EXPECT_THAT(calls, ElementsAre("first cluster.local", "failing discovered"));
  // The flags are bound after the callbacks, so this load never bound them.
  EXPECT_TRUE(Current()->GetBool("http_server^enable"));
}

TEST_F(LoaderTest, FlagsBindAfterTheTemplatedValues) {
  flags_.Give("enable-server", "false")
      .Give("read-only-port", "10255")
      .Give("ntp-servers", "ntp1.example,ntp2.example")
      .Give("skip-kubernetes-images-pull", "true")
      .Give("verbose", "true");
  ASSERT_TRUE(LoadFile(kWorkerFile));
  std::shared_ptr<Config> c = Current();
  EXPECT_FALSE(c->GetBool("http_server^enable"));
  EXPECT_EQ(c->GetInt("http_server^read_only_port"), 10255);
  // The flag's text is split at the comma, so the bound key reads as a list.
  EXPECT_THAT(c->GetStringSlice("ntp_servers"), ElementsAre("ntp1.example", "ntp2.example"));
  // This flag is not bound to its key. Its yes/no answer picks a word that is merged as text: true
  // gives "skip", false gives "pull".
  EXPECT_EQ(c->GetString("nuvra^setup^docker_images^pull"), "skip");
  EXPECT_TRUE(c->GetBool("log^verbose"));
  // The verbose flag is bound before the file is read, so the debug level already holds for the
  // load's own messages.
  EXPECT_EQ(log::LogLevel.load(), log::kDebug);
  // Not given: the configured values stay, whatever the flags' defaults.
  EXPECT_EQ(c->GetString("nuvra^setup^packages^upgrade"), "auto");
  EXPECT_FALSE(c->GetBool("nuvra^setup^packages^skip_install"));
}

TEST_F(LoaderTest, SkipPackageUpgradeGivenFalseWritesUpgrade) {
  // The default of skip-package-upgrade is true, so false is a real change here. The answer false
  // selects "upgrade", which replaces the file's "skip".
  flags_.Give("skip-package-upgrade", "false").Give("skip-package-install", "true");
  ASSERT_TRUE(LoadFile("nuvra:\n  setup:\n    packages:\n      upgrade: \"skip\"\n", false));
  EXPECT_EQ(Current()->GetString("nuvra^setup^packages^upgrade"), "upgrade");
  EXPECT_TRUE(Current()->GetBool("nuvra^setup^packages^skip_install"));
}

TEST_F(LoaderTest, ValidationErrorsComeJoinedSetupFirst) {
  auto st = LoadFile("nuvra:\n  fixed:\n    log_dir: \"\"\nnode_group: \"workers\"\n", true);
  ASSERT_FALSE(st);
  // An empty log_dir fails two setup checks, being undefined and not absolute; the missing cluster
  // name comes from the runtime checks and so stands last. Several errors are joined into a
  // bracketed list of quoted texts, while a single one is printed bare.
  EXPECT_EQ(st.error().text(),
            "[\"Configuration key \\\"nuvra^fixed^log_dir\\\" is not defined\","
            "\"Path defined by the configuration key \\\"nuvra^fixed^log_dir\\\" is not "
            "absolute: \\\"\\\"\","
            "\"Configuration key \\\"cluster^name\\\" is not defined\"]");
  // The load is otherwise complete.
  EXPECT_EQ(Current()->GetString("nuvra^kubelet_config^clusterDomain"), "cluster.local");
}

// A configuration file is read with a cap, so /dev/zero or a huge file ends
// the load with a clear error instead of exhausting memory.
TEST_F(LoaderTest, OversizedFileIsRefused) {
  // Reading this device never reaches an end, so the cap has to stop the read itself; a check of
  // the reported size alone would not catch it.
  flags_.Give("config", "/dev/zero");
  auto zero = LoadConfigFull("daemon", false, flags_.View(), {});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(),
            "Config file \"/dev/zero\" is larger than 64 MiB, the most it may hold");

  // A sparse file one byte over the cap is refused without being read.
  const stdfs::path big = root_ / "big.yaml";
  WriteFile(big, "cluster:\n  name: x\n");
  // The cap is 64 * 2^20 = 67108864 bytes and the file is made 67108865 bytes long. Growing it
  // this way allocates no data for the added range.
  stdfs::resize_file(big, (uintmax_t{64} << 20) + 1);
  flags_.Give("config", big.string());
  auto huge = LoadConfigFull("daemon", false, flags_.View(), {});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(),
            "Config file \"" + big.string() + "\" is larger than 64 MiB, the most it may hold");
}

// The file search runs against an in-memory tree so the host's /etc is never
// looked at.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = fs::NewMemFs();
    ASSERT_TRUE(mem_->MkdirAll("/etc/nuvra", 0755));
    // Made with New and not through the entry points, because those create their own Config on the
    // operating system's files. The file system must be replaced before Load, which searches it.
    c_ = New();
    c_->SetFs(mem_);
  }
  void Put(const std::string& path, const std::string& content) {
    ASSERT_TRUE(mem_->WriteFile(path, content, 0644));
  }
  // Passes no flags, which forces the search for the name in the configuration directory instead
  // of an explicit path.
  Status Load(std::string_view name, bool runtime = false) {
    return c_->LoadConfig(name, runtime, std::nullopt, {}, true);
  }
  // Kept apart from c_ so that a test can start a fresh Config over the same files.
  std::shared_ptr<fs::Fs> mem_;
  std::shared_ptr<Config> c_;
};

TEST_F(SearchTest, MissingFileWarnsOnceAndReturnsNotFound) {
  LogCapture logs;
  auto st = Load("daemon");
  ASSERT_FALSE(st);
  EXPECT_TRUE(ormel::IsConfigFileNotFoundError(st.error()));
  // The message carries the name searched for and the list of directories, here the one from the
  // defaults.
  EXPECT_EQ(st.error().text(), "Config File \"daemon\" Not Found in \"[/etc/nuvra]\"");
  const std::string text = logs.Text();
  constexpr std::string_view kLine = "<config> WARN: Config file not found, temporarily ignoring";
  const size_t first = text.find(kLine);
  ASSERT_NE(first, std::string::npos) << text;
  // Searches again from just behind the first match, so a second warning anywhere later would be
  // found.
  EXPECT_EQ(text.find(kLine, first + kLine.size()), std::string::npos);
  // Without a file the directory stays at the default, and the load runs to its end before it
  // returns the not-found error.
  EXPECT_EQ(c_->GetString("nuvra^fixed^nuvra_config_dir"), "/etc/nuvra");
  EXPECT_EQ(c_->ConfigFileSha256(), kEmptySha256);
  EXPECT_EQ(c_->ConfigFileUsed(), "");
}

TEST_F(SearchTest, ValidationErrorWinsOverNotFound) {
  auto st = Load("daemon", true);
  ASSERT_FALSE(st);
  EXPECT_FALSE(ormel::IsConfigFileNotFoundError(st.error()));
  // A missing file is remembered and returned only if validation finds nothing. With runtime
  // checks on, the undefined cluster name is reported in its place.
  EXPECT_EQ(st.error().text(), "Configuration key \"cluster^name\" is not defined");
}

TEST_F(SearchTest, ExtensionsTriedInOrderThenTheBareName) {
  // Files are added from the weakest candidate to the strongest and the earlier ones stay, so each
  // load shows the new file winning over those before it: json, then yaml, then yml, then the bare
  // name.
  Put("/etc/nuvra/daemon", "location: bare\n");
  ASSERT_TRUE(Load("daemon"));
  EXPECT_EQ(c_->GetString("location"), "bare");

  Put("/etc/nuvra/daemon.yml", "location: yml\n");
  // LoadConfig expects a fresh configuration, so each round makes a new one and points it at the
  // same tree.
  c_ = New();
  c_->SetFs(mem_);
  ASSERT_TRUE(Load("daemon"));
  EXPECT_EQ(c_->GetString("location"), "yml");

  Put("/etc/nuvra/daemon.yaml", "location: yaml\n");
  c_ = New();
  c_->SetFs(mem_);
  ASSERT_TRUE(Load("daemon"));
  EXPECT_EQ(c_->GetString("location"), "yaml");

  // JSON is read as YAML, which it is.
  Put("/etc/nuvra/daemon.json", "{\"location\": \"json\"}\n");
  c_ = New();
  c_->SetFs(mem_);
  ASSERT_TRUE(Load("daemon"));
  EXPECT_EQ(c_->GetString("location"), "json");
  EXPECT_EQ(c_->ConfigFileUsed(), "/etc/nuvra/daemon.json");
}

// Reads of one path, counted, on top of another file system.
class CountingFs : public fs::Fs {
 public:
  // Calls are passed on to base; reads of the watched path are counted on the way. The path is
  // compared as text, so another spelling of the same file would not count.
  CountingFs(std::shared_ptr<fs::Fs> base, std::string watched)
      : base_(std::move(base)), watched_(std::move(watched)) {}
  int reads() const { return reads_; }

  Status WriteFile(std::string_view p, std::string_view d, fs::FileMode m,
                   const fs::WriteOptions& o) override {
    return base_->WriteFile(p, d, m, o);
  }
  Status Mkdir(std::string_view p, fs::FileMode m) override { return base_->Mkdir(p, m); }
  Status RemoveAll(std::string_view p) override { return base_->RemoveAll(p); }
  Status Chmod(std::string_view p, fs::FileMode m) override { return base_->Chmod(p, m); }
  Result<fs::FileInfo> Stat(std::string_view p) override { return base_->Stat(p); }
  Result<fs::FileInfo> Lstat(std::string_view p) override { return base_->Lstat(p); }
  Result<std::string> ReadFile(std::string_view p) override {
    if (p == watched_) ++reads_;
    return base_->ReadFile(p);
  }
  Result<std::string> ReadFileAtMost(std::string_view p, size_t limit) override {
    // Both ways of reading a whole file are counted, so the test does not depend on which of them
    // the loader uses.
    if (p == watched_) ++reads_;
    return base_->ReadFileAtMost(p, limit);
  }
  Result<std::vector<fs::FileInfo>> ReadDir(std::string_view p) override {
    return base_->ReadDir(p);
  }

 private:
  std::shared_ptr<fs::Fs> base_;
  std::string watched_;
  int reads_ = 0;
};

// The user's file is read once per load, however many layers of defaults it
// is merged over; it still wins over each of them.
TEST_F(SearchTest, FileReadOnceAndWinsOverEveryLayer) {
  // Inline extensions give both providers' defaults the key the file sets.
  const std::string text =
      "cluster:\n  network:\n    provider: cni-calico\n    dnsprovider: coredns\n"
      "location: mine\n"
      "extensions:\n"
      "  a: {path: templates/network/cni-calico/default.yaml, content: 'location: network'}\n"
      "  b: {path: templates/dns/coredns/default.yaml, content: 'location: dns'}\n";
  Put("/etc/nuvra/daemon.yaml", text);
  // The file was written through mem_ directly, and the wrapper replaces the fixture's file system
  // before the load, so the count covers the whole load.
  auto counting = std::make_shared<CountingFs>(mem_, "/etc/nuvra/daemon.yaml");
  c_->SetFs(counting);
  auto st = Load("daemon");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(counting->reads(), 1);
  // The value goes to "network" and back to "mine", then to "dns" and back to "mine". Without the
  // merge after the last provider step it would end as "dns".
  EXPECT_EQ(c_->GetString("location"), "mine");
  EXPECT_EQ(c_->ConfigFileSha256(), digest::Sha256Hex(text));
  EXPECT_EQ(c_->AssetString("templates/dns/coredns/default.yaml").value(), "location: dns");
}

TEST_F(SearchTest, EmptyNameSearchesDefault) {
  Put("/etc/nuvra/default.yaml", "location: default\n");
  // LoadConfig starts with the name "default" and replaces it only by a name that is not empty.
  ASSERT_TRUE(Load(""));
  EXPECT_EQ(c_->GetString("location"), "default");
}

TEST_F(SearchTest, TomlSyntaxFailsAsYaml) {
  // The search finds the .toml file, but everything is parsed as YAML, where this line is a plain
  // text and not a map of keys.
  Put("/etc/nuvra/daemon.toml", "location = \"toml\"\n");
  auto st = Load("daemon");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("/etc/nuvra/daemon.toml: While parsing config: "));
}

TEST(SetMergeTest, Cases) {
  std::shared_ptr<Config> c = New();
  c->SetConfigType("yaml");
  ASSERT_TRUE(c->ReadConfig(R"(node_ordinal: -1
labels:
  a: "1"
kubelet:
  evictionHard:
    memory.available: "100Mi"
)"));

  // The stored -1 and the new 2 are both integers, so the value is replaced.
  c->SetMerge("node_ordinal", Value(2));
  EXPECT_EQ(c->Get("node_ordinal"), Value(2));

  // A value of another type than the stored one is dropped with the
  // registry's ERROR line.
  testing::internal::CaptureStdout();
  c->SetMerge("node_ordinal", Value("3"));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("key=node_ordinal"));
  EXPECT_EQ(c->Get("node_ordinal"), Value(2));

  // A "." stays inside its segment.
  c->SetMerge("kubelet^evictionHard^memory.available", Value("200Mi"));
  // The path is split at "^" alone, giving three segments, the last of which is
  // "memory.available".
  EXPECT_EQ(c->GetString("kubelet^evictionHard^memory.available"), "200Mi");

  // An empty key merges a map at the top, entry by entry.
  Value::Map labels;
  labels["b"] = Value("2");
  Value::Map top;
  top["labels"] = Value(labels);
  c->SetMerge("", Value(top));
  // Entry "a" survives beside the new "b": a map is merged into the stored one and does not
  // replace it.
  EXPECT_EQ(c->GetStringMapString("labels"),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  // Texts that read as other types stay texts; a new key comes in whole.
  c->SetMerge("new^flag", Value("true"));
  // SetMerge writes the value as YAML and reads it back, so the text "true" must return as text
  // and not as a boolean.
  EXPECT_EQ(c->Get("new^flag"), Value("true"));
  c->SetMerge("new^list", Value(Value::List{Value("x"), Value(1)}));
  EXPECT_EQ(c->Get("new^list"), Value(Value::List{Value("x"), Value(1)}));

  // Nothing to do for null values and for an empty key without a map.
  const Value::Map before = c->AllSettings();
  // A null value does not clear the key; SetMerge returns before it builds a document. The two
  // calls below have no key and no map to merge.
  c->SetMerge("labels", Value());
  c->SetMerge("", Value(Value::List{Value("x")}));
  c->SetMerge("", Value("x"));
  EXPECT_EQ(c->AllSettings(), before);

  // Calls chain.
  c->SetMerge("a", Value(1)).SetMerge("b", Value(2));
  EXPECT_EQ(c->GetInt("a") + c->GetInt("b"), 3);
}

TEST(ConfigTest, NewIsEmptyWithTheDigestOfNothing) {
  std::shared_ptr<Config> c = New();
  EXPECT_THAT(c->AllKeys(), IsEmpty());
  EXPECT_EQ(c->ConfigFileSha256(), kEmptySha256);
  EXPECT_THAT(c->ExtensionFilesSha256(), IsEmpty());
  // The template set is filled by a load, not by the constructor.
  EXPECT_THAT(c->AssetNames(), IsEmpty());
}

TEST(ConfigTest, GetSortedKeysOfTheDefaults) {
  std::shared_ptr<Config> c = New();
  // An empty file system keeps a configuration on the host out of the test. The load then ends
  // with the not-found error, which is ignored because the defaults are merged by that point.
  c->SetFs(fs::NewMemFs());
  (void)c->LoadConfig("daemon", false, std::nullopt, {}, false);
  EXPECT_THAT(c->getSortedKeys("master_addresses"), ElementsAre("nuvra_dynamic_master_discovery"));
  // The default holds a value there that is not a map, which gives an empty list and no error.
  EXPECT_THAT(c->getSortedKeys("is_master"), IsEmpty());
  // The flag maps come from the loaded sections.
  auto maps = c->GetFlagMaps();
  EXPECT_TRUE(maps.contains("kubelet"));
}

}  // namespace
}  // namespace nuvra::config
