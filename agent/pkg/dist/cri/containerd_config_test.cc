/*
 * Checks containerd's settings in two stages. The first tests work on values in memory: the
 * snapshotter name, the merge of agent settings onto the administrator's part, and the filtering
 * of that part. The fixture's tests then write to the real paths under /etc/containerd and compare
 * parsed TOML for content and file stamps for whether a file was written. Most of them share the
 * fixture's configuration, which a test replaces before its update when it needs other settings;
 * the last one goes through the controller and the process-wide current configuration instead.
 */
#include "agent/pkg/dist/cri/containerd_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "agent/pkg/dist/cri/test_util.h"
#include "ormel/formats.h"

namespace nuvra::cri {
namespace {

using namespace test;

// A parse failure is recorded without ending the test, and an empty map comes back, so the
// caller's comparison still runs on a defined value.
Value::Map Parse(const std::string& toml) {
  auto parsed = ormel::ReadToml(toml);
  EXPECT_TRUE(parsed) << toml;
  return parsed.value_or(Value::Map{});
}

// Walks one key per path element and never splits at dots, so "docker.io" or the full plugin name
// is a single step. A missing key gives null, and so does a step below a value that is no map:
// with "plugins" holding a string, the path plugins, cri ends in null. The result points into
// root, which must outlive it.
const Value* At(const Value::Map& root, std::initializer_list<std::string> path) {
  const Value::Map* m = &root;
  const Value* v = nullptr;
  for (const auto& key : path) {
    if (m == nullptr) return nullptr;
    auto it = m->find(key);
    if (it == m->end()) return nullptr;
    v = &it->second;
    m = v->IsMap() ? &v->AsMap() : nullptr;
  }
  return v;
}

// Names outside the two translated ones pass through, so a name that is already containerd's,
// "overlayfs", stays as it is. The empty name stays empty, which the merge takes as no
// snapshotter.
TEST(ContainerdSnapshotterTest, DockerNamesBecomeContainerdNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"overlay2", "overlayfs"},
      {"devicemapper", "devmapper"},
      {"", ""},
      {"btrfs", "btrfs"},
      {"zfs", "zfs"},
      {"overlayfs", "overlayfs"},
  };
  for (const auto& [docker, containerd] : cases) {
    EXPECT_EQ(containerdSnapshotter(docker), containerd) << docker;
  }
}

TEST(AugmentDesiredContainerdConfigTest, AgentSettingsOnTheAdministratorsPart) {
  const Value::Map adminPart = Parse(R"(
[plugins.cri]
enable_selinux = false
sandbox_image = "from-short"
stream_server_port = "10010"
[plugins."io.containerd.grpc.v1.cri"]
sandbox_image = "from-full"
[plugins."io.containerd.grpc.v1.cri".containerd]
snapshotter = "zfs"
[plugins."io.containerd.internal.v1.opt"]
path = "/opt/containerd"
)");
  // Each rule of the merge shows in one value: sandbox_image is set under both names and
  // "from-full" wins, enable_selinux and stream_server_port exist only under the short name and
  // move across, the agent's "overlayfs" replaces the administrator's "zfs", and the unrelated opt
  // plugin is left alone.
  const Value::Map systemd = augmentDesiredContainerdConfig(adminPart, "overlay2", "systemd");
  EXPECT_EQ(systemd, Parse(R"(
[plugins."io.containerd.grpc.v1.cri"]
enable_selinux = false
sandbox_image = "from-full"
stream_server_port = "10010"
[plugins."io.containerd.grpc.v1.cri".containerd]
snapshotter = "overlayfs"
[plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc]
runtime_type = "io.containerd.runc.v2"
[plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc.options]
SystemdCgroup = true
[plugins."io.containerd.internal.v1.opt"]
path = "/opt/containerd"
)"));

  // cgroupfs adds no runtime entries; an empty storage driver sets no
  // snapshotter, and one the administrator named is taken out too.
  const Value::Map plain = augmentDesiredContainerdConfig(adminPart, "", "cgroupfs");
  // The short table has to disappear after its settings move, because containerd refuses that name
  // in a version 2 file.
  EXPECT_EQ(At(plain, {"plugins", "cri"}), nullptr);
  EXPECT_EQ(At(plain, {"plugins", kContainerdCRIPlugin, "containerd", "runtimes"}), nullptr);
  EXPECT_EQ(At(plain, {"plugins", kContainerdCRIPlugin, "containerd", "snapshotter"}), nullptr);
  // This key was given only under the short name, so finding it here shows that the move happens
  // without a storage driver or systemd cgroups too.
  EXPECT_EQ(*At(plain, {"plugins", kContainerdCRIPlugin, "enable_selinux"}), Value(false));

  // Nothing from the administrator: only the agent's settings.
  EXPECT_EQ(augmentDesiredContainerdConfig({}, "devicemapper", ""), Parse(R"(
[plugins."io.containerd.grpc.v1.cri".containerd]
snapshotter = "devmapper"
)"));
}

TEST(ContainerdAdminConfigTest, LowerCaseKeysOnlyWithTheirDotsAndNoNulls) {
  auto cfg = LoadConfig(R"(nuvra:
  containerd:
    config:
      plugins:
        "io.containerd.grpc.v1.cri":
          sandbox_image: "registry.example.com/pause:3.6"
          registry:
            mirrors:
              "docker.io":
                endpoint: ["https://mirror.example.com"]
          containerd:
            runtimes:
              runc:
                options:
                  SystemdCgroup: false
                  BinaryName: "/usr/bin/runc"
)");
  // The result holds the YAML above merged with the built-in defaults, which is why a key the YAML
  // never names turns up further down.
  const Value::Map admin = containerdAdminConfig(*cfg);
  EXPECT_EQ(*At(admin, {"plugins", kContainerdCRIPlugin, "sandbox_image"}),
            Value("registry.example.com/pause:3.6"));
  EXPECT_EQ(
      *At(admin, {"plugins", kContainerdCRIPlugin, "registry", "mirrors", "docker.io", "endpoint"}),
      Value(Value::List{Value("https://mirror.example.com")}));
  // Both SystemdCgroup and BinaryName are dropped, yet the table that held them remains as an
  // empty map; filtering removes keys, not their emptied parents.
  EXPECT_EQ(
      *At(admin, {"plugins", kContainerdCRIPlugin, "containerd", "runtimes", "runc", "options"}),
      Value(Value::MakeMap()))
      << "keys with upper-case letters are not part of the administrator's part";
  EXPECT_EQ(*At(admin, {"plugins", "cri", "enable_selinux"}), Value(false)) << "the default";

  // TOML has no null: such values are left out, also from lists.
  cfg->Set("nuvra^containerd^config",
           Value(Value::Map{{"path", Value()}, {"list", Value(Value::List{Value(1), Value()})}}));
  // The value set above replaces the whole part, defaults included. From it, path goes because it
  // is null, and the list of 1 and null shrinks to a list of 1.
  EXPECT_EQ(containerdAdminConfig(*cfg), (Value::Map{{"list", Value(Value::List{Value(1)})}}));

  cfg->Set("nuvra^containerd^config", Value("not a map"));
  // A value of the wrong type counts as an empty part; it neither fails nor reaches the agent's
  // file.
  EXPECT_TRUE(containerdAdminConfig(*cfg).empty());
}

// The writer on the real paths, inside the test's private overlay of /etc.
class ContainerdConfigWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    // Neither the main file nor the agent's file exists when a test begins, so the first
    // successful update has something to write.
    std::filesystem::remove_all(kContainerdConfigDir);
    cfg_ = LoadConfig("");
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp fails or skips, so the sandbox is checked again
    // here; otherwise the host's own /etc/containerd would be deleted.
    if (testutil::Sandboxed()) std::filesystem::remove_all(kContainerdConfigDir);
  }

  UpdateResult Update(const std::string& cgroupDriver = "systemd",
                      const std::string& storageDriver = "overlay2") {
    // Passes the fixture's configuration directly, so these tests do not depend on the
    // process-wide current one.
    return updateContainerdConfigs(cfg_.get(), cgroupDriver, storageDriver);
  }

  std::shared_ptr<config::Config> cfg_;
};

TEST_F(ContainerdConfigWriterTest, MainFileKeepsTheCRIPluginAndImportsTheAgentsFile) {
  struct Case {
    std::string name;
    std::optional<std::string> main;  // none: no main file
    bool rewritten;
    std::string want;  // the main file afterwards, as TOML
  } cases[] = {
      {"no main file", std::nullopt, true,
       "version = 2\ndisabled_plugins = []\nimports = [\"/etc/containerd/nuvra.toml\"]\n"},
      {"cri and another plugin disabled, no imports",
       "version = 2\nroot = \"/srv/containerd\"\ndisabled_plugins = [\"cri\", \"aufs\"]\n"
       "[grpc]\naddress = \"/run/x.sock\"\n",
       true,
       "version = 2\nroot = \"/srv/containerd\"\ndisabled_plugins = [\"aufs\"]\n"
       "imports = [\"/etc/containerd/nuvra.toml\"]\n[grpc]\naddress = \"/run/x.sock\"\n"},
      {"the agent's file imported second",
       "version = 2\nimports = [\"/etc/containerd/other.toml\", \"/etc/containerd/nuvra.toml\"]\n",
       false,
       "version = 2\nimports = [\"/etc/containerd/other.toml\", \"/etc/containerd/nuvra.toml\"]\n"},
      {"only another file imported",
       "version = 2\nimports = [\"/etc/containerd/other.toml\"]\ndisabled_plugins = []\n", true,
       "version = 2\ndisabled_plugins = []\n"
       "imports = [\"/etc/containerd/nuvra.toml\", \"/etc/containerd/other.toml\"]\n"},
      {"imported but cri disabled",
       "version = 2\nimports = [\"/etc/containerd/nuvra.toml\", \"/x.toml\"]\n"
       "disabled_plugins = [\"cri\"]\n",
       true,
       "version = 2\nimports = [\"/etc/containerd/nuvra.toml\", \"/x.toml\"]\n"
       "disabled_plugins = []\n"},
      {"the administrator's texts kept as they are",
       "version = 2\ndisabled_plugins = [\"cri\"]\n[proxy_plugins.x]\n"
       "address = \"\\n/run/x.sock\"\nnote = \"\"\"\nline 1\nline 2\"\"\"\n",
       true,
       "version = 2\ndisabled_plugins = []\nimports = [\"/etc/containerd/nuvra.toml\"]\n"
       "[proxy_plugins.x]\naddress = \"\\n/run/x.sock\"\nnote = \"line 1\\nline 2\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the agent's file of the previous case makes each update write it anew. That is why
    // Changed is expected to be true even in the case whose main file is left alone.
    std::filesystem::remove_all(kContainerdConfigDir);
    if (c.main) WriteFile(kContainerdConfigPath, *c.main);
    const FileStamp before = FileStamp::Of(kContainerdConfigPath);

    UpdateResult r = Update();
    ASSERT_FALSE(r.Err) << r.Err->text();
    EXPECT_TRUE(r.Changed);
    // Comparing parsed documents ignores key order and layout, but list order still counts: the
    // agent's file goes in front of other.toml when it is added, and keeps its second place when
    // it was already imported.
    EXPECT_EQ(Parse(ReadFile(kContainerdConfigPath)), Parse(c.want));
    // The stamp must be the same exactly when the case expects no rewrite. With no main file at
    // first, the stamp taken before must differ from that of the file created.
    EXPECT_EQ(FileStamp::Of(kContainerdConfigPath) == before, !c.rewritten);
    EXPECT_TRUE(std::filesystem::exists(kContainerdNuvraConfigPath));
  }
}

TEST_F(ContainerdConfigWriterTest, RewritesTheAgentsFileOnlyWhenItsDocumentDiffers) {
  UpdateResult r = Update("systemd", "overlay2");
  ASSERT_FALSE(r.Err) << r.Err->text();
  ASSERT_TRUE(r.Changed);
  const Value::Map written = Parse(ReadFile(kContainerdNuvraConfigPath));
  // The expected document comes from the same generator the writer uses, so this checks the
  // writing; the lookups below pin concrete values independently of it.
  EXPECT_EQ(written,
            generateRequiredContainerdConfigurationChanges(*cfg_, "systemd", "overlay2", false));
  EXPECT_EQ(At(written, {"plugins", "cri"}), nullptr);
  EXPECT_EQ(*At(written, {"plugins", kContainerdCRIPlugin, "enable_selinux"}), Value(false))
      << "the default administrator's part";
  EXPECT_EQ(*At(written, {"plugins", kContainerdCRIPlugin, "containerd", "runtimes", "runc",
                          "options", "SystemdCgroup"}),
            Value(true));

  // Again with the same inputs: no file is written.
  const FileStamp main = FileStamp::Of(kContainerdConfigPath);
  const FileStamp agent = FileStamp::Of(kContainerdNuvraConfigPath);
  r = Update("systemd", "overlay2");
  ASSERT_FALSE(r.Err);
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(FileStamp::Of(kContainerdConfigPath), main);
  EXPECT_EQ(FileStamp::Of(kContainerdNuvraConfigPath), agent);

  // A layout of its own is no change: documents are compared, not text.
  WriteFile(kContainerdNuvraConfigPath,
            "# edited\n" + *ormel::WriteToml(Parse(ReadFile(kContainerdNuvraConfigPath))));
  // Taken after the edit, so any later difference can only come from the update. A comparison of
  // text would see the added comment line and rewrite the file.
  const FileStamp edited = FileStamp::Of(kContainerdNuvraConfigPath);
  r = Update("systemd", "overlay2");
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(FileStamp::Of(kContainerdNuvraConfigPath), edited);

  // systemd to cgroupfs: the runtime entries go; no storage driver: no
  // snapshotter.
  r = Update("cgroupfs", "");
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Changed);
  const Value::Map plain = Parse(ReadFile(kContainerdNuvraConfigPath));
  // The whole containerd table is absent: cgroupfs adds no runtimes, the empty driver adds no
  // snapshotter, and the defaults put nothing else there.
  EXPECT_EQ(At(plain, {"plugins", kContainerdCRIPlugin, "containerd"}), nullptr);
  EXPECT_EQ(FileStamp::Of(kContainerdConfigPath), main) << "the main file stays as it is";
}

// NaN never equals itself, so a plain comparison of the file with the desired document would
// differ on each update, rewrite the file and report a change forever.
TEST_F(ContainerdConfigWriterTest, NotANumberIsNoChange) {
  cfg_ = LoadConfig(R"(nuvra:
  containerd:
    config:
      plugins:
        "io.containerd.grpc.v1.cri":
          ratio: .nan
)");
  UpdateResult r = Update();
  ASSERT_FALSE(r.Err) << r.Err->text();
  ASSERT_TRUE(r.Changed);
  // Makes sure the NaN really reaches the file; without it the second update would prove nothing.
  ASSERT_NE(ReadFile(kContainerdNuvraConfigPath).find("ratio = nan"), std::string::npos);
  const FileStamp agent = FileStamp::Of(kContainerdNuvraConfigPath);
  r = Update();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(FileStamp::Of(kContainerdNuvraConfigPath), agent);
}

TEST_F(ContainerdConfigWriterTest, UnreadableAgentFileIsRewrittenAndModesAreKept) {
  WriteFile(kContainerdConfigPath, "version = 2\nimports = [\"/etc/containerd/nuvra.toml\"]\n");
  ASSERT_EQ(::chmod(kContainerdConfigPath, 0640), 0);
  WriteFile(kContainerdNuvraConfigPath, "this is [not toml");
  ASSERT_EQ(::chmod(kContainerdNuvraConfigPath, 0644), 0);
  const FileStamp unreadable = FileStamp::Of(kContainerdNuvraConfigPath);
  {
    // The block ends this capture before the second one further down begins.
    LogCapture logs;
    UpdateResult r = Update();
    ASSERT_FALSE(r.Err) << r.Err->text();
    EXPECT_TRUE(r.Changed);
    bool reported = false;
    for (const auto& line : logs.Lines()) {
      reported |= line.find("Error loading /etc/containerd/nuvra.toml: ") != std::string::npos;
    }
    EXPECT_TRUE(reported);
  }
  // 0644 differs from the 0600 a new file gets below, so a writer that applied its default mode on
  // replacement would fail here.
  EXPECT_EQ(FileStamp::Of(kContainerdNuvraConfigPath).mode, 0644u) << "an existing file's mode";
  EXPECT_NE(FileStamp::Of(kContainerdNuvraConfigPath).inode, unreadable.inode)
      << "replaced by a new file, never rewritten in place";
  EXPECT_EQ(FileStamp::Of(kContainerdConfigPath).mode, 0640u) << "not rewritten";

  // A missing agent file is no reason for a report; a new file is root's.
  std::filesystem::remove(kContainerdNuvraConfigPath);
  LogCapture logs;
  UpdateResult r = Update();
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Changed);
  // Only a file that exists but cannot be parsed is worth a report; a missing one is the normal
  // state of a first run.
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("Error loading"), std::string::npos);
  // The agent's file can hold registry passwords, so a newly created one is readable by its owner
  // only.
  EXPECT_EQ(FileStamp::Of(kContainerdNuvraConfigPath).mode, 0600u);

  // The main file disabled cri again: it is mended, and keeps its mode.
  WriteFile(kContainerdConfigPath,
            "version = 2\nimports = [\"/etc/containerd/nuvra.toml\"]\ndisabled_plugins = "
            "[\"cri\"]\n");
  r = Update();
  EXPECT_TRUE(r.Changed);
  // Unlike the first check of this mode, the file has now really been rewritten, so its mode had
  // to be carried over.
  EXPECT_EQ(FileStamp::Of(kContainerdConfigPath).mode, 0640u);
}

TEST_F(ContainerdConfigWriterTest, UnparsableMainFileStopsBeforeTheAgentsFile) {
  WriteFile(kContainerdConfigPath, "version = = 2\n");
  UpdateResult r = Update();
  ASSERT_TRUE(r.Err);
  // The error names the path, so the administrator can tell which file to mend.
  EXPECT_NE(r.Err->text().find(kContainerdConfigPath), std::string::npos) << r.Err->text();
  EXPECT_FALSE(r.Changed);
  // The main file is read before the agent's file is written, so a failure there leaves no
  // half-applied configuration behind.
  EXPECT_FALSE(std::filesystem::exists(kContainerdNuvraConfigPath));
  EXPECT_EQ(ReadFile(kContainerdConfigPath), "version = = 2\n");
}

TEST_F(ContainerdConfigWriterTest, RegistryPasswordsStayOutOfTheLog) {
  cfg_ = LoadConfig(R"(nuvra:
  containerd:
    config:
      plugins:
        "io.containerd.grpc.v1.cri":
          registry:
            configs:
              "registry.example.com":
                auth:
                  username: "puller"
                  password: "s3cret-pw"
                  identitytoken: "s3cret-token"
)");
  // Puts a secret in the main file as well, since its content must be masked in the log just like
  // the agent's settings.
  WriteFile(
      kContainerdConfigPath,
      "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\".registry.auths.\"r.example.com\"]\n"
      "auth = \"s3cret-basic\"\n");
  LogCapture logs(log::kDebug);
  UpdateResult r = Update();
  ASSERT_FALSE(r.Err) << r.Err->text();
  const std::string text = logs.Text();
  // A harmless value from the same table has to appear; if nothing were logged, the searches for
  // secrets below would pass without testing anything.
  EXPECT_NE(text.find("puller"), std::string::npos) << "the documents are logged";
  for (const char* secret : {"s3cret-pw", "s3cret-token", "s3cret-basic"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // Masking applies to the log alone: containerd needs the real password in the file.
  EXPECT_NE(ReadFile(kContainerdNuvraConfigPath).find("s3cret-pw"), std::string::npos);
}

TEST_F(ContainerdConfigWriterTest, ControllerReadsTheCurrentConfiguration) {
  // The controller takes its settings from process-wide state, so the old configuration is kept
  // for restoring.
  auto previous = config::Current();
  config::SetCurrent(LoadConfig(R"(nuvra:
  containerd:
    config:
      plugins:
        "io.containerd.grpc.v1.cri":
          sandbox_image: "registry.example.com/pause:3.6"
)"));
  ContainerdConfigController controller{exe::Context()};
  UpdateResult r = controller.UpdateConfigs("cgroupfs", "overlay2", true);
  // Restored before the first assertion that can leave the test early, so a failure does not pass
  // this configuration on to later tests.
  config::SetCurrent(previous);
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_TRUE(r.Changed);
  const Value::Map written = Parse(ReadFile(kContainerdNuvraConfigPath));
  EXPECT_EQ(*At(written, {"plugins", kContainerdCRIPlugin, "sandbox_image"}),
            Value("registry.example.com/pause:3.6"));
  EXPECT_EQ(*At(written, {"plugins", kContainerdCRIPlugin, "containerd", "snapshotter"}),
            Value("overlayfs"));
}

}  // namespace
}  // namespace nuvra::cri
