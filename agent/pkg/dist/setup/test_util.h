#pragma once

// Helpers of this package's tests: a host root in a temporary directory
// with a configuration pointing into it, and a private search path that
// holds only stub programs and the harmless tools the scripts use, so no
// host command of the code under test can reach this machine.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cri/config_controller.h"
#include "agent/pkg/dist/setup/options.h"
#include "agent/pkg/dist/setup/provider.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "agent/pkg/dist/system/platform.h"
#include "platform/cli/flag.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::setup::test {

namespace stdfs = std::filesystem;

// A search path of its own for the test's lifetime. Every program the code
// under test starts is either a stub written by the test, which records its
// arguments, or one of the real tools linked in by Link. Anything else is
// not found (exit status 127 through bash).
class StubPath {
 public:
  StubPath() : dir_(tmp_.path() + "/bin"), log_(tmp_.path() + "/calls") {
    stdfs::create_directories(dir_);
    const char* old = std::getenv("PATH");
    oldPath_ = old != nullptr ? old : "";
    ::setenv("PATH", dir_.c_str(), 1);
    for (const char* tool : {"bash", "sh",    "env",   "sed", "awk",  "grep", "sort", "cat",
                             "rm",   "mkdir", "tee",   "tr",  "head", "tail", "date", "basename",
                             "true", "false", "sleep", "mv",  "cp",   "wc",   "which"}) {
      Link(tool);
    }
  }
  ~StubPath() { ::setenv("PATH", oldPath_.c_str(), 1); }
  StubPath(const StubPath&) = delete;
  StubPath& operator=(const StubPath&) = delete;

  // A program that appends "<name> <arguments>" to the call log, then runs
  // body (bash, with the arguments in "$@"). The body's status is the
  // program's.
  void Stub(const std::string& name, const std::string& body = "exit 0") const {
    const std::string path = dir_ + "/" + name;
    // A linked tool of that name is a symbolic link to this machine's
    // program: replace the link, never write through it.
    std::error_code ec;
    stdfs::remove(path, ec);
    testutil::WriteFile(
        path, "#!/bin/bash\nprintf '%s\\n' \"" + name + " $*\" >> '" + log_ + "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // The real program of that name.
  void Link(const std::string& name) const {
    for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
      const std::string real = std::string(d) + "/" + name;
      if (::access(real.c_str(), X_OK) == 0) {
        std::error_code ec;
        stdfs::remove(dir_ + "/" + name, ec);
        stdfs::create_symlink(real, dir_ + "/" + name);
        return;
      }
    }
    ADD_FAILURE() << "no program " << name << " on this machine";
  }

  // A systemctl keeping its units in the scratch directory: installed
  // (listed by list-unit-files) and running (status succeeds); starting a
  // unit that is not installed fails as systemd does.
  void FakeSystemctl(const std::vector<std::string>& installed,
                     const std::vector<std::string>& running) const {
    const std::string units = tmp_.path() + "/units", run = tmp_.path() + "/running";
    std::string list, up;
    for (const auto& u : installed) list += u + ".service enabled\n";
    for (const auto& u : running) up += u + "\n";
    testutil::WriteFile(units, list);
    testutil::WriteFile(run, up);
    Stub("systemctl", "units='" + units + "' run='" + run + "'\n" + R"(case "$1" in
  list-unit-files) cat "$units" ;;
  status) grep -qx "$2" "$run" ;;
  stop) grep -vx "$2" "$run" > "$run.new"; mv "$run.new" "$run" ;;
  start|restart)
    if ! grep -q "^$2.service " "$units"; then echo "Failed to $1 $2.service: Unit $2.service not found." >&2; exit 5; fi
    echo "$2" >> "$run" ;;
esac)");
  }
  // Whether the fake systemctl has the unit running.
  bool Running(const std::string& unit) const {
    std::istringstream in(testutil::ReadFile(tmp_.path() + "/running"));
    for (std::string line; std::getline(in, line);) {
      if (line == unit) return true;
    }
    return false;
  }

  // The recorded calls, one line each, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(testutil::ReadFile(log_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The calls whose line begins with prefix.
  std::vector<std::string> Calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : Calls()) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }
  void ClearCalls() const { stdfs::remove(log_); }
  const std::string& Dir() const { return dir_; }
  std::string Scratch() const { return tmp_.path(); }

 private:
  testutil::TempDir tmp_{"nuvra-setup-stubs"};
  std::string dir_;
  std::string log_;
  std::string oldPath_;
};

// Records each configuration update instead of writing the runtime's files
// on this machine.
struct RecordedUpdates {
  std::vector<std::string> calls;
  std::optional<Error> fail;
};

class RecordingConfigController final : public cri::ConfigController {
 public:
  RecordingConfigController(std::shared_ptr<RecordedUpdates> rec, std::string runtime)
      : rec_(std::move(rec)), runtime_(std::move(runtime)) {}
  cri::UpdateResult UpdateConfigs(const std::string& cgroupDriver, const std::string& storageDriver,
                                  bool nvidia) override {
    rec_->calls.push_back(runtime_ + " " + cgroupDriver + " " + storageDriver + " " +
                          (nvidia ? "nvidia" : "-"));
    return cri::UpdateResult{.Changed = true, .Err = rec_->fail};
  }

 private:
  std::shared_ptr<RecordedUpdates> rec_;
  std::string runtime_;
};

inline system::Platform DebianPlatform() {
  system::Platform p;
  p.Os = "linux";
  p.OsKernel = "6.1.0-18-amd64";
  p.OsMachine = "x86_64";
  p.Architecture = "amd64";
  p.OsDistroBasedOn = "debian";
  p.OsDistro = "Debian";
  p.OsPseudoname = "bookworm";
  p.OsRevision = "12";
  p.OsInit = "systemd";
  return p;
}

// A node configuration whose directories all lie below root, with runtime
// drivers that need no probing, and extra (YAML text under "nuvra:").
inline std::string NodeConfigBelow(const std::string& root, const std::string& extra) {
  std::string text = "nuvra:\n  fixed:\n";
  static constexpr std::pair<const char*, const char*> kDirs[] = {
      {"nuvra_dir", "/opt/nuvra"},
      {"nuvra_config_dir", "/etc/nuvra"},
      {"cluster_config_dir", "/etc/kubernetes"},
      {"safe_config_dir", "/srv/kubernetes"},
      {"var_lib_dir", "/var/lib"},
      {"log_dir", "/var/log"}};
  for (const auto& [key, dir] : kDirs) {
    text += std::string("    ") + key + ": " + root + dir + "\n";
  }
  return text +
         "    docker_storage: overlay2\n"
         "  features:\n"
         "    cgroup_driver_override: systemd\n"
         "    nvidia_devices:\n"
         "      enable: \"false\"\n" +
         extra;
}

// A host root with a loaded configuration whose directories point into
// it, the host facts of a Debian machine, a private search path, and
// providers made on it.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    root_ = tmp_.path();
    savedOptions_ = SetupOptions();
    system::SetHostPlatformForTesting(DebianPlatform());
    system::ForceContainerRuntime(nullptr);
    LoadConfig("");
  }
  void TearDown() override {
    SetupOptions() = savedOptions_;
    system::SetHostPlatformForTesting(std::nullopt);
    system::ForceContainerRuntime(nullptr);
    config::SetCurrent(nullptr);
  }

  // Loads the built-in defaults, the directories below the root and extra
  // (YAML text appended to the file).
  void LoadConfig(const std::string& extra) {
    Write("etc/nuvra/daemon.yaml", NodeConfigBelow(root_, extra));
    // The loader reads bound flags on every lookup: each set lives as long
    // as the test.
    auto& flags = flags_.emplace_back(std::make_unique<cli::FlagSet>());
    flags->String("config", "c", "", "configuration file");
    ASSERT_TRUE(flags->Lookup("config")->Set(Path("etc/nuvra/daemon.yaml")));
    auto loaded = config::LoadConfigFull("daemon", false, flags->View(), {});
    ASSERT_TRUE(loaded) << loaded.error().text();
  }

  HostAccess Host() {
    HostAccess host;
    host.root = root_;
    host.executable = Path("build/nuvra");
    host.dockerConfig = [this](const exe::Context&) {
      return std::make_unique<RecordingConfigController>(updates_, "docker");
    };
    host.containerdConfig = [this](const exe::Context&) {
      return std::make_unique<RecordingConfigController>(updates_, "containerd");
    };
    host.time.chronyConf = Path("etc/chrony.conf");
    host.time.timesyncdConf = Path("etc/systemd/timesyncd.conf");
    host.time.isAWSCloud = [] { return false; };
    host.time.isAzureCloud = [] { return false; };
    host.time.isGoogleCloud = [] { return false; };
    return host;
  }

  std::unique_ptr<PlatformProvider> Provider() {
    auto p = GetPlatformProvider(exe::Context(), Host());
    EXPECT_TRUE(p) << p.error().text();
    return p ? std::move(*p) : nullptr;
  }

  std::string Path(const std::string& p) const { return root_ + "/" + p; }
  bool Exists(const std::string& p) const { return stdfs::exists(Path(p)); }
  std::string Read(const std::string& p) const { return testutil::ReadFile(Path(p)); }
  void Write(const std::string& p, const std::string& content) const {
    testutil::WriteFile(Path(p), content);
  }
  unsigned Mode(const std::string& p) const {
    struct stat st {};
    if (::stat(Path(p).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  testutil::TempDir tmp_{"nuvra-setup"};
  std::string root_;
  StubPath stubs_;
  std::shared_ptr<RecordedUpdates> updates_ = std::make_shared<RecordedUpdates>();
  std::vector<std::unique_ptr<cli::FlagSet>> flags_;
  Options savedOptions_;
};

}  // namespace nuvra::setup::test
