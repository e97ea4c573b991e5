/*
 * Checks the files written for dockerd in both forms by running the update functions on paths
 * under /etc and reading back what lands there. The fixture starts a fake service manager whose
 * docker unit a test can edit, points the process-wide bus address at it and loads a
 * configuration; some tests run a form twice to show that an unchanged setup writes nothing.
 * Hostile values are checked by what sh and systemd's word splitting make of them. The bus
 * address, the /etc files and the current configuration outlive a test, so they are put back.
 */
#include "agent/pkg/dist/cri/docker_config_files.h"

#include <gtest/gtest.h>

#include "agent/pkg/dist/cri/docker_config.h"
#include "agent/pkg/dist/cri/test_util.h"
#include "agent/pkg/exe/cmd.h"
#include "agent/pkg/utils/strings.h"
#include "agent/pkg/utils/systemd.h"
#include "ormel/formats.h"
#include "testing/fake-systemd/fake_systemd.h"

namespace nuvra::cri {
namespace {

using namespace test;
using Strings = std::vector<std::string>;

// The drop-in as it looks when the unit keeps its own command line; the ExecStart lines are
// appended where a test expects them. The dash lets the unit start without the environment file.
const std::string kTemplate =
    "[Service]\nEnvironmentFile=-/etc/default/nuvra-docker\n\nMountFlags=\n\n"
    "LimitNOFILE=infinity\nLimitNPROC=infinity\nLimitCORE=infinity\n\n"
    "Restart=always\nRestartSec=2s\n";

// Values that a shell would run or split if they reached it unquoted.
const Strings kHostile = {
    "quote'single",       "quote\"double", "$(touch CANARY)", "`touch CANARY`",
    "two\nlines",         "a blank",       "back\\slash",     "; touch CANARY",
    "'; touch CANARY; '", "$HOME",         "tab\tseparated",  "",
};

// The files of both forms, removed from the test's overlay of /etc before
// and after each test.
void RemoveDockerFiles() {
  for (const char* path :
       {"/etc/docker", "/etc/systemd/system/docker.service.d", kNuvraDockerEnvFile}) {
    // One test puts a plain file where the drop-in directory belongs and a directory at
    // /etc/default/docker. remove_all takes either kind and accepts a path that does not exist.
    std::filesystem::remove_all(path);
  }
  for (const char* path : kSysVDockerEnvFiles) std::filesystem::remove_all(path);
}

// What sourcing the file in sh (from an empty directory) leaves in name,
// and whether running it created anything.
struct Sourced {
  std::string value;
  bool ranSomething;
};
// The shell runs in a fresh directory, so a "touch CANARY" that escapes its quotes leaves a file
// there. name goes into the script unquoted and has to be a plain variable name.
Sourced Source(const std::string& path, const std::string& name) {
  TempDir cwd;
  exe::Cmd cmd;
  cmd.Args = {"sh", "-c",
              ". " + utils::QuoteArgumentForShell(path) + " && printf %s \"$" + name + "\""};
  cmd.Dir = cwd.path();
  cmd.NoTrimOut = true;
  exe::Output out = exe::Context().Execute(cmd);
  EXPECT_FALSE(out.Err) << path << ": " << out.Stderr;
  return {out.Stdout, !std::filesystem::is_empty(cwd.path())};
}

class DockerConfigFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    RemoveDockerFiles();
    manager_ = std::make_unique<testutil::FakeSystemd>(dir_.path());
    testutil::FakeUnit& docker = manager_->Unit("docker");
    docker.path = "/usr/sbin/dockerd";
    // $DOCKER_OPTS is not among the variables the agent extends, so this default unit leads to an
    // ExecStart of the agent's own; a test that wants the other case replaces args.
    docker.args = {"/usr/sbin/dockerd", "-H", "fd://",
                   "--containerd=/run/containerd/containerd.sock", "$DOCKER_OPTS"};
    docker.files = {"/etc/default/docker"};
    auto started = manager_->Start();
    ASSERT_TRUE(started) << started.error().text();
    utils::SetSystemBusAddress(manager_->Address());
    cfg_ = LoadConfig("");
  }
  // googletest calls TearDown also after a SetUp that failed or skipped, so manager_ may still be
  // null, and the sandbox is asked about again before anything under /etc is deleted.
  void TearDown() override {
    if (manager_) manager_->Stop();
    utils::SetSystemBusAddress("");
    if (testutil::Sandboxed()) RemoveDockerFiles();
  }

  testutil::FakeUnit& Unit() { return manager_->Unit("docker"); }

  UpdateResult SystemD(const std::string& cgroupDriver = "cgroupfs",
                       const std::string& storageDriver = "overlay2", bool nvidia = false) {
    return updateConfigsSystemD(exe::Context(), *cfg_, cgroupDriver, storageDriver, nvidia);
  }
  UpdateResult SysV(const std::string& cgroupDriver = "cgroupfs",
                    const std::string& storageDriver = "overlay2") {
    return updateConfigsUpstartSysV(exe::Context(), *cfg_, cgroupDriver, storageDriver, false);
  }

  // Members are destroyed in reverse order, so the fake manager goes before the directory it was
  // given.
  TempDir dir_;
  std::unique_ptr<testutil::FakeSystemd> manager_;
  std::shared_ptr<config::Config> cfg_;
};

TEST_F(DockerConfigFilesTest, SystemdUnitWithoutAnOptionsVariableGetsTheAgentsExecStart) {
  WriteFile("/etc/default/docker", "DOCKER_OPTS=\"--dns 10.0.0.2\"\n");
  UpdateResult r = SystemD();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_TRUE(r.Changed);
  // The empty ExecStart= clears the command inherited from the unit; without it systemd would see
  // two commands, which it refuses for a service that is not oneshot. The agent's variable comes
  // after the old arguments.
  EXPECT_EQ(ReadFile(kDockerDropInPath),
            kTemplate +
                "\nExecStart=\nExecStart=\"/usr/sbin/dockerd\" \"-H\" \"fd://\" "
                "\"--containerd=/run/containerd/containerd.sock\" \"$DOCKER_OPTS\" "
                "\"$NUVRA_DOCKER_OPTIONS\"\n");
  EXPECT_EQ(ReadFile(kNuvraDockerEnvFile),
            "NUVRA_DOCKER_OPTIONS=--config-file=/etc/docker/nuvra-daemon.json\n");
  EXPECT_EQ(ormel::ReadJson(ReadFile(kDockerNuvraDaemonJSON)).value(), ormel::ReadJson(R"({
    "ip-masq": false, "iptables": false, "selinux-enabled": false, "log-driver": "json-file",
    "log-opts": {"max-file": "3", "max-size": "10M"}, "exec-opts": ["native.cgroupdriver=cgroupfs"],
    "storage-driver": "overlay2", "storage-opts": ["overlay2.override_kernel_check=true"]
  })")
                                                                           .value());
  EXPECT_EQ(FileStamp::Of(kDockerDropInPath).mode, 0644u);

  // The service manager has loaded the drop-in: the unit now reads the
  // agent's file and runs the agent's command line. Nothing changes.
  Unit().args.push_back("$NUVRA_DOCKER_OPTIONS");
  Unit().files.push_back(kNuvraDockerEnvFile);
  const FileStamp dropIn = FileStamp::Of(kDockerDropInPath);
  const FileStamp env = FileStamp::Of(kNuvraDockerEnvFile);
  const FileStamp doc = FileStamp::Of(kDockerNuvraDaemonJSON);
  // The variable is already on the command line now. Adding it a second time would change the
  // drop-in and set Changed.
  r = SystemD();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(FileStamp::Of(kDockerDropInPath), dropIn);
  EXPECT_EQ(FileStamp::Of(kNuvraDockerEnvFile), env);
  EXPECT_EQ(FileStamp::Of(kDockerNuvraDaemonJSON), doc);
}

TEST_F(DockerConfigFilesTest, SystemdUnitWithOptionsKeepsItsExecStart) {
  Unit().path = "/usr/bin/dockerd-current";
  Unit().args = {"/usr/bin/dockerd-current", "$OPTIONS", "$DOCKER_STORAGE_OPTIONS"};
  Unit().files = {"/etc/sysconfig/docker"};
  Unit().environment = {"NUVRA_DOCKER_OPTIONS=--debug"};
  WriteFile("/etc/sysconfig/docker", "OPTIONS='--selinux-enabled --log-driver=journald'\n");

  LogCapture logs;
  UpdateResult r = SystemD();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(ReadFile(kDockerDropInPath), kTemplate);
  // The agent's file is read after the unit's own and its assignment replaces the earlier one, so
  // the administrator's value is repeated in front. The agent's switches follow because the last
  // value of a switch wins: journald gives way to json-file.
  EXPECT_EQ(ReadFile(kNuvraDockerEnvFile),
            "OPTIONS='--selinux-enabled --log-driver=journald --log-driver=json-file "
            "--selinux-enabled=false --config-file=/etc/docker/nuvra-daemon.json'\n");
  // The unit's command line may choose the storage: an automatic choice is
  // left out.
  const Value::Map doc = ormel::ReadJson(ReadFile(kDockerNuvraDaemonJSON)).value();
  EXPECT_FALSE(doc.contains("storage-driver"));
  // dockerd refuses to start when an option is set both by a switch and in its file. --log-driver
  // is on the command line, so the driver moves there; no --log-opt is, so log-opts stays.
  EXPECT_FALSE(doc.contains("log-driver"));
  EXPECT_TRUE(doc.contains("log-opts"));

  bool warned = false;
  for (const auto& line : logs.Lines()) {
    warned |= line.find(
                  "WARN: Docker configuration is unexpected, \"NUVRA_DOCKER_OPTIONS\" "
                  "environment variable is defined") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(ReadFile(kNuvraDockerEnvFile).find("--debug"), std::string::npos);
}

TEST_F(DockerConfigFilesTest, HostileValuesCannotAddCommandsToTheSystemdEnvironmentFile) {
  // A label switch on the command line forces the configured labels to become switches too.
  // Without it they would go to the JSON document and not through the quoting under test.
  Unit().args.push_back("--label=base");
  Value::List labels;
  for (const auto& h : kHostile) labels.emplace_back(h);
  cfg_->Set("nuvra^docker^config^labels", Value(labels));
  UpdateResult r = SystemD();
  ASSERT_FALSE(r.Err) << r.Err->text();

  Strings switches;
  for (const auto& h : kHostile) switches.push_back("--label=" + h);
  switches.push_back(kDockerNuvraConfigFileSwitch);
  std::string want;
  for (const auto& s : switches) want += (want.empty() ? "" : " ") + quoteSystemDWord(s);

  const Sourced sourced = Source(kNuvraDockerEnvFile, kNuvraDockerOptions);
  EXPECT_FALSE(sourced.ranSomething);
  // Two layers of quoting are peeled in turn. Sourcing removes the shell's layer and must leave
  // the words still quoted for systemd; parsing them below removes the second.
  EXPECT_EQ(sourced.value, want);
  // ... and systemd's splitting of the value gives back every switch.
  EXPECT_EQ(utils::ParseSystemDExecString(sourced.value), switches);
}

TEST_F(DockerConfigFilesTest, SysVFilesGetTheAgentsAssignmentsOnce) {
  // No file of the init scripts: only the agent's document.
  UpdateResult r = SysV();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_TRUE(r.Changed);
  EXPECT_TRUE(std::filesystem::exists(kDockerNuvraDaemonJSON));
  for (const char* path : kSysVDockerEnvFiles) EXPECT_FALSE(std::filesystem::exists(path));

  WriteFile("/etc/default/docker",
            "# comment\nDOCKER_OPTS=\"-H tcp://x\"\nOPTIONS=\"--debug\"\n\n");
  WriteFile("/etc/sysconfig/docker-storage",
            "DOCKER_STORAGE_OPTIONS=\"--storage-driver devicemapper\"\n");
  r = SysV();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_TRUE(r.Changed);
  // The storage options choose a driver: the automatic one is left out.
  const std::string tail =
      "\n\nOPTIONS='--debug --config-file=/etc/docker/nuvra-daemon.json'\n"
      "DOCKER_OPTIONS=--config-file=/etc/docker/nuvra-daemon.json\n"
      "DOCKER_STORAGE_OPTIONS='--storage-driver devicemapper "
      "--config-file=/etc/docker/nuvra-daemon.json'\n";
  // Both files get the same three assignments, with values gathered across the files: the storage
  // options come from the sysconfig one and still appear here. DOCKER_OPTIONS was set nowhere, so
  // it holds just the agent's switch. The additions follow the old lines, so the shell takes their
  // values.
  EXPECT_EQ(ReadFile("/etc/default/docker"),
            "# comment\nDOCKER_OPTS=\"-H tcp://x\"\nOPTIONS=\"--debug\"" + tail);
  EXPECT_EQ(ReadFile("/etc/sysconfig/docker-storage"),
            "DOCKER_STORAGE_OPTIONS=\"--storage-driver devicemapper\"" + tail);

  // Unchanged configuration: nothing is written.
  const FileStamp a = FileStamp::Of("/etc/default/docker");
  const FileStamp b = FileStamp::Of("/etc/sysconfig/docker-storage");
  // The earlier additions must not count as the administrator's values, or OPTIONS would gain a
  // second --config-file on this run.
  r = SysV();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(FileStamp::Of("/etc/default/docker"), a);
  EXPECT_EQ(FileStamp::Of("/etc/sysconfig/docker-storage"), b);
}

TEST_F(DockerConfigFilesTest, HostileValuesCannotAddCommandsToTheSysVFiles) {
  WriteFile("/etc/default/docker", "OPTIONS=\"--label=base\"\n");
  Value::List labels;
  for (const auto& h : kHostile) labels.emplace_back(h);
  cfg_->Set("nuvra^docker^config^labels", Value(labels));
  ASSERT_FALSE(SysV().Err);

  std::string want = "--label=base";
  for (const auto& h : kHostile) want += " --label=" + h;
  want += std::string(" ") + kDockerNuvraConfigFileSwitch;
  for (const char* name : kSysVDockerEnvVars) {
    const Sourced sourced = Source("/etc/default/docker", name);
    EXPECT_FALSE(sourced.ranSomething) << name;
    // "--label=base" and the blank after it are 12 + 1 = 13 characters. Only OPTIONS had that
    // value before, so the other two variables start at the first hostile label.
    EXPECT_EQ(sourced.value, std::string(name) == "OPTIONS" ? want : want.substr(13)) << name;
  }

  // Values over several lines are still the agent's lines on the next run.
  const FileStamp before = FileStamp::Of("/etc/default/docker");
  UpdateResult r = SysV();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(FileStamp::Of("/etc/default/docker"), before);
}

TEST(CleanupNuvraAdditionsTest, Table) {
  // A comment line that names the agent's file is dropped as well. Quotes are followed across
  // lines: 'x'"'"' closes, adds a quoted quote and opens again, so the line starting with y still
  // belongs to DOCKER_OPTIONS and goes with it. Multi-line values that do not name the file stay.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"A=1\n\n\n", "A=1"},
      {"A=1\n\nOPTIONS=--config-file=/etc/docker/nuvra-daemon.json\n", "A=1"},
      {"A=1\n# mentions /etc/docker/nuvra-daemon.json\nB=2\n", "A=1\nB=2"},
      {"A=1\n\nOPTIONS='--label=two\nlines --config-file=/etc/docker/nuvra-daemon.json'\n"
       "DOCKER_OPTIONS='x'\"'\"'\ny --config-file=/etc/docker/nuvra-daemon.json'\n",
       "A=1"},
      {"OPTIONS='admin's\nown\n", "OPTIONS='admin's\nown"},
      {"OPTIONS=\"a\nb\"\nC=3", "OPTIONS=\"a\nb\"\nC=3"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(cleanupNuvraAdditionsToSysVDockerEnvVarFile(in), want) << in;
  }
}

TEST(QuoteSystemDWordTest, ReadsBackAsOneWord) {
  for (const std::string word :
       {"plain", "a blank", "x'y", "x\"y", "back\\slash", "two\nlines", "", "'", "\\"}) {
    const std::string quoted = quoteSystemDWord(word);
    const Strings words = utils::ParseSystemDExecString(quoted);
    // An empty word disappears in the splitting instead of coming back as an empty argument.
    if (word.empty()) {
      EXPECT_TRUE(words.empty());
      continue;
    }
    EXPECT_EQ(words, Strings{word}) << quoted;
  }
  EXPECT_EQ(quoteSystemDWord("--label=a b"), "'--label=a b'");
  EXPECT_EQ(quoteSystemDWord("--debug"), "--debug");
}

TEST_F(DockerConfigFilesTest, ControllerFallsBackToSysVAndJoinsBothFailures) {
  // The controller is given no configuration; it works from the process-wide current one, which is
  // restored below before the first ASSERT could leave the test.
  auto previous = config::Current();
  config::SetCurrent(cfg_);
  DockerConfigController controller{exe::Context()};

  // No service manager: the upstart/SysV form.
  utils::SetSystemBusAddress("unix:path=" + (dir_ / "no-bus"));
  WriteFile("/etc/default/docker", "OPTIONS=\"--debug\"\n");
  UpdateResult r = controller.UpdateConfigs("cgroupfs", "overlay2", false);
  EXPECT_FALSE(r.Err) << r.Err->text();
  EXPECT_TRUE(r.Changed);
  EXPECT_NE(ReadFile("/etc/default/docker").find(kDockerNuvraConfigFileSwitch), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(kDockerDropInPath));

  // A failing systemd form on a systemd host: the other form still runs.
  utils::SetSystemBusAddress(manager_->Address());
  WriteFile("/etc/systemd/system/docker.service.d", "a file in the drop-in's way");
  // Starts again without the agent's lines, so that Changed shows the fallback writing them and
  // not a leftover of the step above.
  std::filesystem::remove("/etc/default/docker");
  WriteFile("/etc/default/docker", "OPTIONS=\"--debug\"\n");
  r = controller.UpdateConfigs("cgroupfs", "overlay2", false);
  EXPECT_FALSE(r.Err) << r.Err->text();
  EXPECT_TRUE(r.Changed);

  // Both failing: both causes, the systemd one first.
  std::filesystem::remove("/etc/default/docker");
  std::filesystem::create_directories("/etc/default/docker");
  r = controller.UpdateConfigs("cgroupfs", "overlay2", false);
  config::SetCurrent(previous);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->IsList()) << r.Err->text();
  // rfind with position 0 matches at the start only, which pins the systemd cause as the first
  // entry of the list.
  EXPECT_EQ(r.Err->text().rfind("[\"Cannot read file: /etc/systemd/system/docker.service.d/", 0),
            0u)
      << r.Err->text();
  EXPECT_NE(r.Err->text().find("/etc/default/docker: is a directory"), std::string::npos)
      << r.Err->text();
}

}  // namespace
}  // namespace nuvra::cri
