/*
 * Runs node setup's file installation under the test's own paths and checks what lands there:
 * contents, modes, the order of the service calls and the behaviour on a second run or a failure.
 * HostFilesTest supplies a small script as the agent's executable and stubs sysctl and systemctl,
 * so their calls are recorded. InstalledFilesTest performs the installation first and then hands
 * the results to real programs such as systemd-analyze, logrotate and the shells, which RunHost
 * starts outside the stubs. The last test runs the installed mount script on a loop device inside
 * a mount namespace.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "agent/pkg/dist/setup/provider.h"
#include "agent/pkg/dist/setup/test_util.h"
#include "platform/digest/digest.h"
#include "testing/testutil/mount_namespace.h"

namespace nuvra::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs a program of this machine (not through the test's search path).
exe::Output RunHost(const std::vector<std::string>& args) {
  return exe::Context().Execute(exe::Cmd{.Args = args});
}

// Provides an unprivileged stage for SetupFiles: the paths come from the test's configuration, and
// the programs it calls are stubs.
class HostFilesTest : public test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // This script plays the agent's executable that is copied to opt/nuvra/bin/nuvra.
    Write("build/nuvra", "#!/bin/sh\necho new agent\n");
    // Recorded only, so that the kernel settings of this machine stay as they are.
    stubs_.Stub("sysctl");
    // Three services are installed and only firewalld runs. SuSEfirewall2 and nuvra-kubelet are
    // unknown, which covers the branch that skips a service.
    stubs_.FakeSystemctl({"firewalld", "docker", "nuvra"}, {"firewalld"});
  }

  // The file installation lives in the common Linux base class, so the test does not care which
  // distribution's provider it gets. The provider is built on first use and kept for the rest of
  // the test.
  LinuxPlatformProvider& Base() {
    if (provider_ == nullptr) provider_ = Provider();
    return dynamic_cast<LinuxPlatformProvider&>(*provider_);
  }

  // Overrides one file of the template set through the configuration's
  // inline extensions.
  void Override(const std::string& path, const std::string& content) {
    // The key x is the same in each call, so a second override takes the place of the first. The
    // assets must be loaded again afterwards, or copies would still use the former content.
    config::Current()->SetMerge(
        "extensions^x", Value(Value::Map{{"path", Value(path)}, {"content", Value(content)}}));
    ASSERT_TRUE(config::Current()->loadAssets(""));
  }

  std::unique_ptr<PlatformProvider> provider_;
};

TEST_F(HostFilesTest, EveryFileAtItsPathWithItsMode) {
  // The general rotation covers these logs too, so setup must remove this older file.
  Write("etc/logrotate.d/docker-containers", "/var/lib/docker/containers/*/*.log {}\n");
  ASSERT_TRUE(Base().SetupFiles());

  // The executable, the mount script and the ten rendered files. The map sorts them by path, which
  // is not the order in which they are installed.
  const std::map<std::string, unsigned> files = {
      {"opt/nuvra/bin/nuvra", 0755},
      {"opt/nuvra/bin/safe-format-and-mount.sh", 0755},
      {"etc/systemd/system/nuvra.service", 0644},
      {"etc/nuvra/daemon.sample.yaml", 0644},
      {"etc/systemd/system/nuvra-kubelet.service", 0644},
      {"etc/init/nuvra.conf", 0644},
      {"etc/init/nuvra-kubelet.conf", 0644},
      {"etc/systemd/system/iscsid.service.d/70-nuvra-override.conf", 0644},
      {"etc/logrotate.d/allvarlogs", 0644},
      {"etc/network/if-pre-up.d/nuvra", 0644},
      {"etc/sysctl.d/70-nuvra-settings.conf", 0644},
      {"etc/NetworkManager/conf.d/70-nuvra.conf", 0644},
  };
  for (const auto& [path, mode] : files) EXPECT_EQ(Mode(path), mode) << path;
  EXPECT_FALSE(Exists("etc/logrotate.d/docker-containers"));
  // The seeder's files are not node setup's.
  EXPECT_FALSE(Exists("etc/systemd/system/nuvra-seeder.service"));
  // Some later tests install the seeder's files themselves.
  EXPECT_FALSE(Exists("etc/init/nuvra-seeder.conf"));

  EXPECT_EQ(Read("opt/nuvra/bin/nuvra"), Read("build/nuvra"));
  const auto* cfg = config::Current().get();
  // The script is copied without template data, so it must equal the asset byte for byte.
  EXPECT_EQ(Read("opt/nuvra/bin/safe-format-and-mount.sh"),
            cfg->AssetString("templates/setup/opt/nuvra/bin/safe-format-and-mount.sh").value());
  // The sample does pass through the template engine, but comes out unchanged.
  EXPECT_EQ(Read("etc/nuvra/daemon.sample.yaml"),
            cfg->AssetString("templates/setup/etc/nuvra/daemon.sample.yaml").value());
  // The directories are the configured ones under the test's root, which shows that the unit does
  // not rely on fixed paths.
  EXPECT_THAT(Read("etc/systemd/system/nuvra.service"),
              HasSubstr("ExecStart=\"" + Path("opt/nuvra") + "/bin/nuvra\" --config \"" +
                        Path("etc/nuvra") + "/daemon.yaml\"\n"));
  const std::string kubelet = Read("etc/systemd/system/nuvra-kubelet.service");
  EXPECT_THAT(kubelet,
              HasSubstr("EnvironmentFile=-" + Path("etc/kubernetes") + "/nuvra-kubelet\n"));
  // The limit of 256Mi becomes 256 times 1048576, that is 268435456 bytes. Both spellings are
  // written, the older for cgroup v1 and the newer for v2.
  EXPECT_THAT(kubelet, HasSubstr("\nMemoryLimit=268435456\nMemoryMax=268435456\n"));
  EXPECT_THAT(kubelet, HasSubstr("ExecStartPre=-/bin/mkdir -p '" + Path("var/log") + "/nuvra'\n"));
  EXPECT_THAT(
      Read("etc/init/nuvra.conf"),
      HasSubstr("exec '" + Path("opt/nuvra") + "/bin/nuvra' --config '" + Path("etc/nuvra") +
                "/daemon.yaml' >> '" + Path("var/log") + "/nuvra/nuvra.log' 2>&1\n"));
  // A log directory elsewhere is rotated besides /var/log.
  EXPECT_THAT(Read("etc/logrotate.d/allvarlogs"),
              HasSubstr("/var/log/*.log\n/var/log/nuvra/*.log\n" + Path("var/log") + "/*.log\n" +
                        Path("var/log") + "/nuvra/*.log\n{\n"));
  EXPECT_EQ(Read("etc/network/if-pre-up.d/nuvra"),
            "#!/bin/sh\n# Pods reach each other and the outside through the host's FORWARD "
            "chain.\niptables -P FORWARD ACCEPT\n");

  // The kernel settings applied at once, the services settled.
  EXPECT_THAT(
      stubs_.Calls("sysctl"),
      ElementsAre("sysctl --system", "sysctl -p " + Path("etc/sysctl.d/70-nuvra-settings.conf")));
  // The reload comes first so that systemd knows the new units. Each of the four unwanted services
  // is then looked up with list-unit-files. firewalld runs and is stopped and disabled, the two
  // unknown ones get no further call, and docker is not running and is only disabled. nuvra is
  // enabled last and not started.
  EXPECT_THAT(
      stubs_.Calls("systemctl"),
      ElementsAre("systemctl daemon-reload", "systemctl list-unit-files",
                  "systemctl status firewalld", "systemctl stop firewalld",
                  "systemctl disable firewalld", "systemctl list-unit-files",
                  "systemctl list-unit-files", "systemctl list-unit-files",
                  "systemctl status docker", "systemctl disable docker", "systemctl enable nuvra"));
  EXPECT_FALSE(stubs_.Running("firewalld"));
}

// Setup may be repeated: edits and modes changed by hand are put back, and a newer executable
// takes the place of the old one.
TEST_F(HostFilesTest, SecondRunRewritesAndRestoresModes) {
  ASSERT_TRUE(Base().SetupFiles());
  struct stat first {};
  // The inode number is kept to tell a replaced file from one that was written over.
  ASSERT_EQ(::stat(Path("opt/nuvra/bin/nuvra").c_str(), &first), 0);
  ::chmod(Path("etc/systemd/system/nuvra.service").c_str(), 0600);
  Write("etc/systemd/system/nuvra.service", "changed by hand\n");
  ::chmod(Path("opt/nuvra/bin/safe-format-and-mount.sh").c_str(), 0700);
  // The second run has to pick up this new source.
  Write("build/nuvra", "#!/bin/sh\necho newer agent\n");

  ASSERT_TRUE(Base().SetupFiles());
  EXPECT_EQ(Mode("etc/systemd/system/nuvra.service"), 0644u);
  EXPECT_THAT(Read("etc/systemd/system/nuvra.service"), HasSubstr("Description=Nuvra service\n"));
  EXPECT_EQ(Mode("opt/nuvra/bin/safe-format-and-mount.sh"), 0755u);
  // The executable is replaced by a new file, never written over in place
  // (a running agent may execute the old one).
  EXPECT_EQ(Read("opt/nuvra/bin/nuvra"), "#!/bin/sh\necho newer agent\n");
  struct stat second {};
  ASSERT_EQ(::stat(Path("opt/nuvra/bin/nuvra").c_str(), &second), 0);
  // A different inode means that a new file was renamed over the path, so a process started from
  // the old one keeps its own copy.
  EXPECT_NE(first.st_ino, second.st_ino);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode is compared in
  // full.
  EXPECT_EQ(second.st_mode & 07777, 0755u);
  // Nothing is left beside the installed files.
  for (const auto& e : std::filesystem::directory_iterator(Path("opt/nuvra/bin"))) {
    // The temporary files of the atomic writes carry this mark in their names; a committed write
    // must not leave one.
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".nuvra-tmp-"))) << e.path();
  }
}

// What counts is whether source and target are the same file, not what they are called.
TEST_F(HostFilesTest, RunningTheInstalledExecutableCopiesNothing) {
  ASSERT_TRUE(Base().SetupFiles());
  struct stat before {};
  ASSERT_EQ(::stat(Path("opt/nuvra/bin/nuvra").c_str(), &before), 0);
  HostAccess host = Host();
  host.executable = Path("opt/nuvra/bin/nuvra");
  // A provider of its own is needed, because the one from Base() was built with the usual
  // executable.
  auto installed = GetPlatformProvider(exe::Context(), host);
  ASSERT_TRUE(installed);
  ASSERT_TRUE((*installed)->SetupFiles());
  struct stat after {};
  ASSERT_EQ(::stat(Path("opt/nuvra/bin/nuvra").c_str(), &after), 0);
  // The same inode: the copy was skipped before the source was opened.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Another name in the same directory is copied.
  Write("opt/nuvra/bin/agent", "#!/bin/sh\necho agent\n");
  host.executable = Path("opt/nuvra/bin/agent");
  ASSERT_TRUE((*GetPlatformProvider(exe::Context(), host))->SetupFiles());
  // Sharing the directory is not enough to skip the copy, since this is another file.
  EXPECT_EQ(Read("opt/nuvra/bin/nuvra"), "#!/bin/sh\necho agent\n");

  // A missing executable is an error, before anything else is written.
  host.executable = Path("nowhere/nuvra");
  // Removed beforehand so that its absence afterwards proves something. Installing the executable
  // is the first step, and its failure ends setup before the unit is written again.
  std::filesystem::remove(Path("etc/systemd/system/nuvra.service"));
  auto missing = (*GetPlatformProvider(exe::Context(), host))->SetupFiles();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("no such file or directory"));
  EXPECT_FALSE(Exists("etc/systemd/system/nuvra.service"));
}

TEST(SystemdMemoryLimitTest, KubernetesQuantitiesInBytes) {
  // The result is rounded up: "1500m" is 1.5 bytes and gives 2. An exponent and a suffix multiply,
  // so "2e3k" is 2 times 1000 times 1000. "lots", "-1Gi" and "1Xi" do not fit the pattern, which
  // has no sign and no such suffix, and come back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"256Mi", "268435456"},  {"1Gi", "1073741824"}, {"512Ki", "524288"}, {"1G", "1000000000"},
      {"1.5Gi", "1610612736"}, {"100M", "100000000"}, {"2e3k", "2000000"}, {"1000", "1000"},
      {"1500m", "2"},          {"lots", "lots"},      {"-1Gi", "-1Gi"},    {"1Xi", "1Xi"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(systemdMemoryLimit(in), want) << in;
}

TEST_F(HostFilesTest, DefaultLogDirectoryAndNoKubeletMemoryLimit) {
  // With the standard log directory the extra patterns for a directory elsewhere would only repeat
  // the first two.
  config::Current()->SetMerge("nuvra^fixed^log_dir", Value("/var/log"));
  config::Current()->SetMerge("nuvra^resources^kubelet^limits^memory", Value(""));
  ASSERT_TRUE(Base().SetupFiles());
  const std::string rotation = Read("etc/logrotate.d/allvarlogs");
  // The opening brace follows the two standard patterns directly, so nothing was listed twice.
  EXPECT_TRUE(rotation.starts_with("/var/log/*.log\n/var/log/nuvra/*.log\n{\n")) << rotation;
  const std::string kubelet = Read("etc/systemd/system/nuvra-kubelet.service");
  // An empty limit is not converted, and the unit must then leave out both settings rather than
  // write them without a value.
  EXPECT_THAT(kubelet, Not(HasSubstr("MemoryLimit")));
  EXPECT_THAT(kubelet, Not(HasSubstr("MemoryMax")));
}

TEST_F(HostFilesTest, ServiceFailuresAreCollected) {
  // No service can be looked up (the count of units fails), and enabling
  // nuvra fails.
  std::filesystem::remove(stubs_.Dir() + "/wc");
  // Every other systemctl call succeeds. In particular the reload has to pass, since its failure
  // would end setup before the services are reached.
  stubs_.Stub("systemctl", "[ \"$1\" != enable ]");
  auto result = Base().SetupFiles();
  ASSERT_FALSE(result);
  const auto& members = result.error().members();
  // Four failed lookups, one for each unwanted service, and the failed enabling of nuvra. A failed
  // lookup moves on to the next service instead of ending the loop.
  ASSERT_EQ(members.size(), 5u) << result.error().text();
  // A shell reports status 127 for a command it cannot find, here the removed wc.
  EXPECT_EQ(members[0].text(),
            "could not check service for it installed: Error checking if service \"firewalld\" "
            "is installed: exit status 127");
  EXPECT_EQ(members[4].text(),
            "Cannot enable service nuvra: 'Error enabling service \"nuvra\": exit status 1'");
}

TEST_F(HostFilesTest, TemplateDataAndFailures) {
  // Sets a known runtime, so the two cri values in the template are not empty.
  system::ForceContainerRuntime(&system::DockerRuntime());
  // One placeholder for each part of the data that setup passes: the runtime, the digest and the
  // configuration.
  const std::string text =
      "{{.cri.service}} {{.cri.type}} {{.templateSha256}} {{.config.node_ordinal}}\n";
  Override("templates/setup/etc/NetworkManager/conf.d/70-nuvra.conf", text);
  ASSERT_TRUE(Base().SetupFiles());
  // The digest is taken from the template text before rendering, so it can be computed here from
  // the same string.
  EXPECT_EQ(Read("etc/NetworkManager/conf.d/70-nuvra.conf"),
            "docker docker " + digest::Sha256Hex(text) + " -1\n");

  // Without data the file is copied as it is.
  ASSERT_TRUE(Base().copyFileFromAsset("templates/setup/etc/NetworkManager", Path("copy"),
                                       "conf.d/70-nuvra.conf", 0640, nullptr));
  EXPECT_EQ(Read("copy/conf.d/70-nuvra.conf"), text);
  EXPECT_EQ(Mode("copy/conf.d/70-nuvra.conf"), 0640u);
  // Missing parent directories get 0755, whatever mode the file itself is given.
  EXPECT_EQ(Mode("copy/conf.d"), 0755u);
  // An asset that does not exist is returned as an error.
  EXPECT_FALSE(Base().copyFileFromAsset("templates/setup", Path("copy"), "nope", 0644, nullptr));

  // A template that fails while it runs writes nothing.
  Override("templates/setup/etc/NetworkManager/conf.d/70-nuvra.conf", "{{len 3}}\n");
  // The earlier run left this file, so it is deleted to make its absence meaningful. The template
  // parses, but len cannot take an integer and fails while it runs, which is before the write.
  std::filesystem::remove(Path("etc/NetworkManager/conf.d/70-nuvra.conf"));
  Value::Map data = {{"config", Value(config::Current()->AllSettings())}};
  EXPECT_FALSE(Base().copyFileFromAsset("templates/setup", Path(""),
                                        "etc/NetworkManager/conf.d/70-nuvra.conf", 0644, &data));
  EXPECT_FALSE(Exists("etc/NetworkManager/conf.d/70-nuvra.conf"));

  // One that does not parse ends setup.
  Override("templates/setup/etc/NetworkManager/conf.d/70-nuvra.conf", "{{ if }\n");
  // A parse error is not returned to the caller: the process exits with code 2, so the call runs
  // in a child process. "asset" is the name the copy gives its template.
  EXPECT_EXIT(
      (void)Base().copyFileFromAsset("templates/setup", Path(""),
                                     "etc/NetworkManager/conf.d/70-nuvra.conf", 0644, &data),
      ::testing::ExitedWithCode(2), "template: asset:1");
}

// ---- the installed files, checked by their own programs ----

class InstalledFilesTest : public HostFilesTest {
 protected:
  // The seeder's unit and job are part of the template set but not of node setup, so they are
  // rendered here with the configuration alone, to be checked along with the rest.
  void SetUp() override {
    HostFilesTest::SetUp();
    ASSERT_TRUE(Base().SetupFiles());
    Value::Map data = {{"config", Value(config::Current()->AllSettings())}};
    ASSERT_TRUE(Base().copyFileFromAsset("templates/setup", Path(""),
                                         "etc/systemd/system/nuvra-seeder.service", 0644, &data));
    ASSERT_TRUE(Base().copyFileFromAsset("templates/setup", Path(""), "etc/init/nuvra-seeder.conf",
                                         0644, &data));
  }

  // The shell code of an upstart job: its script block and exec line.
  std::vector<std::string> UpstartShell(const std::string& path) {
    // Reads the job line by line. The lines between "script" and "end script" are gathered into
    // one piece, and an exec line outside such a block becomes a piece of its own; other stanzas
    // are dropped.
    std::vector<std::string> out;
    std::istringstream in(Read(path));
    std::string block;
    bool inScript = false;
    for (std::string line; std::getline(in, line);) {
      if (line == "script") {
        inScript = true;
      } else if (line == "end script") {
        out.push_back(block);
        block.clear();
        inScript = false;
      } else if (inScript) {
        block += line + "\n";
      } else if (line.starts_with("exec ")) {
        // The word exec is kept, since it is valid shell as well.
        out.push_back(line + "\n");
      }
    }
    // An unfinished block would never be added to the result, and its code would go unchecked.
    EXPECT_FALSE(inScript) << path << ": a script block without its end";
    return out;
  }
};

TEST_F(InstalledFilesTest, SystemdAcceptsTheUnits) {
  // systemd-analyze also checks that the program of a unit exists and is executable. Setup does
  // not install these two, so empty scripts take their place.
  for (const char* program : {"seeder", "kubelet"}) {
    Write(std::string("opt/nuvra/bin/") + program, "#!/bin/sh\n");
    ::chmod(Path(std::string("opt/nuvra/bin/") + program).c_str(), 0755);
  }
  const std::vector<std::string> units = {Path("etc/systemd/system/nuvra.service"),
                                          Path("etc/systemd/system/nuvra-seeder.service"),
                                          Path("etc/systemd/system/nuvra-kubelet.service")};
  // The manual pages are left out of the check, as they need not be installed here.
  std::vector<std::string> args = {"/usr/bin/systemd-analyze", "verify", "--man=no"};
  args.insert(args.end(), units.begin(), units.end());
  exe::Output out = RunHost(args);
  EXPECT_FALSE(out.Err) << out.Stderr;
  // Every setting is taken; the analysis only reminds that MemoryLimit= is
  // the older spelling, which hosts with cgroup v1 still need.
  std::istringstream lines(out.Stderr + "\n" + out.Stdout);
  for (std::string line; std::getline(lines, line);) {
    // The analysis may also report on this machine's own units. Only lines that name the test's
    // root concern the installed ones.
    if (line.find(root_) == std::string::npos) continue;
    EXPECT_THAT(line, HasSubstr("Unit uses MemoryLimit=; please use MemoryMax= instead"));
  }

  // A unit naming a program that is not there is refused, so the check
  // above means something.
  std::filesystem::remove(Path("opt/nuvra/bin/seeder"));
  // units[1] is the seeder's unit, whose program was just removed.
  EXPECT_TRUE(RunHost({"/usr/bin/systemd-analyze", "verify", "--man=no", units[1]}).Err);
}

TEST_F(InstalledFilesTest, ShellFilesParse) {
  // The NVIDIA hook is read from the assets because setup does not install it. For the iscsid
  // drop-in the expression strips the unit syntax and keeps only the code inside the quotes of sh
  // -c.
  std::vector<std::pair<std::string, std::string>> scripts = {
      {"mount script", Read("opt/nuvra/bin/safe-format-and-mount.sh")},
      {"if-pre-up hook", Read("etc/network/if-pre-up.d/nuvra")},
      {"NVIDIA hook",
       config::Current()->AssetString("templates/setup/usr/libexec/oci/hooks.d/nvidia").value()},
      {"iscsid drop-in",
       std::regex_replace(Read("etc/systemd/system/iscsid.service.d/70-nuvra-override.conf"),
                          std::regex(R"(^\[Service\]\nExecStartPre=-/bin/sh -c '(.*)'\n$)"), "$1")},
  };
  for (const char* job :
       {"etc/init/nuvra.conf", "etc/init/nuvra-seeder.conf", "etc/init/nuvra-kubelet.conf"}) {
    const auto shell = UpstartShell(job);
    // Each job has either one script block or one exec line. A count of zero would mean that
    // nothing of it is checked.
    EXPECT_EQ(shell.size(), 1u) << job;
    for (const auto& code : shell) scripts.emplace_back(job, code);
  }
  for (const auto& [name, code] : scripts) {
    testutil::WriteFile(stubs_.Scratch() + "/check.sh", code);
    // With -n a shell parses the file without running it. Both are tried, since /bin/sh may be a
    // shell that does not know bash's extensions.
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
      exe::Output out = RunHost({shell, "-n", stubs_.Scratch() + "/check.sh"});
      EXPECT_FALSE(out.Err) << name << " (" << shell << "): " << out.Stderr << "\n" << code;
    }
  }
  for (const char* executable : {"safe-format-and-mount.sh"}) {
    // The kernel honours the interpreter line only at the very start of the file.
    EXPECT_TRUE(Read(std::string("opt/nuvra/bin/") + executable).starts_with("#!/bin/sh\n"));
  }
}

TEST_F(InstalledFilesTest, UpstartJobsUseKnownStanzas) {
  // The first words allowed outside script blocks. A misspelt stanza would make upstart reject the
  // job.
  const std::set<std::string> stanzas = {"description", "start",  "stop", "respawn",
                                         "exec",        "script", "end"};
  for (const char* job :
       {"etc/init/nuvra.conf", "etc/init/nuvra-seeder.conf", "etc/init/nuvra-kubelet.conf"}) {
    std::istringstream in(Read(job));
    bool inScript = false;
    for (std::string line; std::getline(in, line);) {
      // The opening line sets the flag before the check and is skipped together with the block.
      // "end script" clears it first, so that line is looked up under its first word, "end".
      if (line == "script") inScript = true;
      if (line == "end script") inScript = false;
      if (inScript || line.empty() || line.starts_with("#")) continue;
      EXPECT_TRUE(stanzas.contains(line.substr(0, line.find(' ')))) << job << ": " << line;
    }
    const std::string text = Read(job);
    EXPECT_THAT(text, HasSubstr("stop on runlevel [!2345]\n")) << job;
  }
  EXPECT_THAT(Read("etc/init/nuvra.conf"),
              HasSubstr("start on runlevel [2345]\nstop on runlevel [!2345]\n\nrespawn\n"
                        "respawn limit unlimited\n"));
  // An empty set matches no runlevel, so upstart does not start the kubelet at boot; starting it
  // is left to the agent.
  EXPECT_THAT(Read("etc/init/nuvra-kubelet.conf"), HasSubstr("start on runlevel []\n"));
}

TEST_F(InstalledFilesTest, KubeletCommandLineLogsAndFilters) {
  // The unit's command line run by bash the way systemd hands it over:
  // "$$" is systemd's escape of "$".
  const std::string unit = Read("etc/systemd/system/nuvra-kubelet.service");
  std::smatch m;
  // Captures the shell code between the single quotes and the kubelet's path. The test must stop
  // here without a match, because both are used below.
  ASSERT_TRUE(std::regex_search(
      unit, m,
      std::regex(
          R"re(\nExecStart=/bin/bash -o pipefail -c '([^']*)' "([^"]*)" \$KUBELET_OPTS\n)re")))
      << unit;
  const std::string script = std::regex_replace(m[1].str(), std::regex(R"(\$\$)"), "$");
  const std::string kubelet = m[2].str();
  EXPECT_EQ(kubelet, Path("opt/nuvra/bin/kubelet"));
  // A kubelet that prints its arguments to standard output and a known failure to standard error,
  // then exits with 3. That covers both streams, the filter and the exit status in one run.
  Write("opt/nuvra/bin/kubelet",
        "#!/bin/sh\necho \"args: $*\"\necho 'E0101 Failed to start ContainerManager Failed to "
        "enforce System Reserved Cgroup Limits on x' >&2\nexit 3\n");
  ::chmod(kubelet.c_str(), 0755);
  std::filesystem::create_directories(Path("var/log/nuvra"));
  // Text of an earlier run, which must be gone after the next start.
  Write("var/log/nuvra/kubelet-res-sys-fail.log", "from the run before\n");

  // After -c and the code, bash takes the next word as $0 and the rest as the positional
  // parameters, so the kubelet's path and its options arrive as they do from the unit.
  exe::Output out = RunHost(
      {"/bin/bash", "-o", "pipefail", "-c", script, kubelet, "--v=2", "--node-ip=10.0.0.1"});
  ASSERT_TRUE(out.Err);
  // The output goes through a pipeline, whose status would normally be that of its last command;
  // pipefail lets the kubelet's 3 come through.
  EXPECT_EQ(out.Err->text(), "exit status 3") << "the kubelet's status is the unit's";
  EXPECT_EQ(Read("var/log/nuvra/kubelet.log"),
            "args: --v=2 --node-ip=10.0.0.1\nE0101 Failed to start ContainerManager Failed to "
            "enforce System Reserved Cgroup Limits on x\n");
  // Only the matching line is copied here, while the main log has both.
  EXPECT_EQ(Read("var/log/nuvra/kubelet-res-sys-fail.log"),
            "E0101 Failed to start ContainerManager Failed to enforce System Reserved Cgroup "
            "Limits on x\n");

  // A clean run appends to the log and empties the failure file.
  Write("opt/nuvra/bin/kubelet", "#!/bin/sh\necho fine\n");
  exe::Output again = RunHost({"/bin/bash", "-o", "pipefail", "-c", script, kubelet});
  EXPECT_FALSE(again.Err);
  EXPECT_THAT(Read("var/log/nuvra/kubelet.log"), HasSubstr("Limits on x\nfine\n"));
  // The failure file describes the latest start only, so an old failure cannot be taken for a new
  // one.
  EXPECT_EQ(Read("var/log/nuvra/kubelet-res-sys-fail.log"), "");
}

TEST_F(InstalledFilesTest, LogrotateAcceptsTheRotation) {
  // With -d logrotate reads the rules and reports what it would do without rotating anything. The
  // state file is kept in the scratch directory instead of the system's place.
  exe::Output out = RunHost({"/usr/sbin/logrotate", "-d", "-s", stubs_.Scratch() + "/state",
                             Path("etc/logrotate.d/allvarlogs")});
  EXPECT_FALSE(out.Err) << out.Stderr;
  EXPECT_THAT(out.Stderr + out.Stdout, Not(HasSubstr("error")));
  // The configured log directory was really among the patterns considered.
  EXPECT_THAT(out.Stderr + out.Stdout, HasSubstr(Path("var/log") + "/nuvra/*.log"));
}

TEST_F(InstalledFilesTest, KernelSettings) {
  std::map<std::string, std::string> settings;
  std::istringstream in(Read("etc/sysctl.d/70-nuvra-settings.conf"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    std::smatch m;
    // Each setting must be a key and one value without blanks, separated by " = ".
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(([a-z0-9_.\-]+) = (\S+))"))) << line;
    settings[m[1]] = m[2];
  }
  // The whole map is compared, so a setting that is added or dropped fails here as well as a
  // changed value.
  EXPECT_EQ(settings, (std::map<std::string, std::string>{
                          {"net.ipv4.ip_forward", "1"},
                          {"vm.swappiness", "0"},
                          {"vm.max_map_count", "262144"},
                          {"kernel.softlockup_panic", "1"},
                          {"kernel.panic", "10"},
                          {"net.ipv4.conf.default.rp_filter", "0"},
                          {"net.ipv4.conf.all.arp_announce", "1"},
                          {"net.ipv4.conf.all.arp_ignore", "1"},
                          {"net.bridge.bridge-nf-call-iptables", "1"},
                          {"net.ipv4.conf.all.rp_filter", "1"},
                      }));
  // Each names a setting of this kernel (the bridge one once its module is
  // loaded).
  for (const auto& [key, value] : settings) {
    if (key.starts_with("net.bridge.")) continue;
    std::string path = "/proc/sys/" + key;
    // The first ten characters are "/proc/sys/"; after them each dot becomes a slash, so
    // net.ipv4.ip_forward turns into /proc/sys/net/ipv4/ip_forward.
    std::replace(path.begin() + 10, path.end(), '.', '/');
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  }
}

// ---- the format-and-mount script on a real block device ----

TEST_F(InstalledFilesTest, FormatAndMountFormatsOnceAndMountsAgain) {
  for (const char* tool : {"blkid", "file", "mount", "umount", "losetup", "fsck.ext4", "mkfs.ext4",
                           "e2fsck", "mke2fs", "grep"}) {
    // The script needs the real tools, so they are linked into the test's search path. Only logger
    // is a stub, which makes the messages readable afterwards.
    stubs_.Link(tool);
  }
  stubs_.Stub("logger");
  const std::string script = Path("opt/nuvra/bin/safe-format-and-mount.sh");
  const std::string image = stubs_.Scratch() + "/disk.img";
  const std::string mnt = Path("mnt/master-pd");
  const std::string marker = mnt + "/data-store-ready";
  const std::string log = stubs_.Scratch() + "/mount.log";

  // The mounts are made in a namespace of their own and do not show on the host. The result is 0
  // for success, 77 when no loop device can be had, or 10 to 18 for the step that failed.
  const int rc = testutil::InMountNamespace([&]() -> int {
    std::ofstream(image).close();
    // 64 times 1048576 bytes, a blank disk without any file system.
    std::filesystem::resize_file(image, 64 << 20);
    exe::Context ctx;
    exe::Output loop = ctx.Execute(exe::Cmd{.Args = {"losetup", "-f", "--show", image}});
    if (loop.Err || !loop.Stdout.starts_with("/dev/loop")) return 77;
    const std::string dev = loop.Stdout;
    // Runs the installed script and appends its outcome and output to the log, which is printed if
    // the test fails.
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), script);
      exe::Output out = ctx.Execute(exe::Cmd{.Args = args});
      std::ofstream(log, std::ios::app) << "== " << (out.Err ? out.Err->text() : "ok") << "\n"
                                        << out.Stdout << "\n"
                                        << out.Stderr << "\n";
      return !out.Err;
    };
    // Once a step has failed the later ones are skipped, but the unmounting and the release of the
    // loop device at the end still run.
    int failure = 0;
    // A blank disk is formatted and mounted.
    if (!run({dev, mnt})) failure = 10;
    // A newly made file system cannot contain the marker. It is written only now, to show later
    // whether the data survived.
    if (!failure && ::access(marker.c_str(), F_OK) == 0) failure = 11;
    if (!failure) std::ofstream(marker) << "kept";
    if (!failure && ::umount(mnt.c_str()) != 0) failure = 12;
    // The second time it is only mounted: the data is still there.
    if (!failure && !run({"-m", "mkfs.ext4 -F", dev, mnt})) failure = 13;
    // The marker would be lost if the second run had formatted the disk again.
    if (!failure && testutil::ReadFile(marker) != "kept") failure = 14;
    if (!failure && ::umount(mnt.c_str()) != 0) failure = 15;
    // A disk holding another file system that cannot be mounted with the
    // options is left alone.
    if (!failure && run({"-o", "nonsense-option", dev, mnt})) failure = 16;
    // An ordinary run works again after the refused one, and the marker checked next shows that
    // the refusal did not touch the data.
    if (!failure && !run({dev, mnt})) failure = 17;
    if (!failure && testutil::ReadFile(marker) != "kept") failure = 18;
    (void)::umount(mnt.c_str());
    (void)ctx.Execute(exe::Cmd{.Args = {"losetup", "-d", dev}});
    return failure;
  });
  ASSERT_NE(rc, 77) << "no private mount namespace or loop device here";
  EXPECT_EQ(rc, 0) << testutil::ReadFile(log);
  const auto logged = stubs_.Calls("logger");
  EXPECT_THAT(logged, testing::Contains(HasSubstr("-t safe_format_and_mount -- Formatting ")));
  // Four runs of the script, but only the first, on the blank disk, may format.
  EXPECT_EQ(
      std::count_if(logged.begin(), logged.end(),
                    [](const std::string& l) { return l.find("Formatting") != std::string::npos; }),
      1);
  // Logged by the run with the unusable mount option.
  EXPECT_THAT(logged, testing::Contains(HasSubstr("not formatting it")));
}

}  // namespace
}  // namespace nuvra::setup
