// Test support: one node's agent as the agent command runs it, in a private
// mount namespace whose <safe_config_dir> (ROOT/safe) is a tmpfs of its own,
// as on a real node. What would reach this machine is replaced through the
// agent's seams: the kernel modules, the tmpfs and platform checks, the
// kubelet and the container runtime. Each restart or stop of the kubelet or
// the runtime is appended to ROOT/restarts as one line.
//
//   secrets_node CONFIG.yaml ROOT
//
// It ends with 77 when it cannot make its mount namespace, and at SIGTERM.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "agent/cmd/agent_wiring.h"
#include "agent/pkg/dist/system/service.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::cmd {
namespace {

// One line appended to path; the file is the test's record.
void record(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

class RecordingRuntime : public cri::Controller {
 public:
  explicit RecordingRuntime(std::string log) : log_(std::move(log)) {}
  cri::RestartResult RestartGuarded() override { return {}; }
  Status HealthCheck() override { return {}; }
  Status Stop() override {
    record(log_, "runtime stop");
    return {};
  }
  cri::RestartResult Restart() override {
    record(log_, "runtime restart");
    return {.Restarted = true};
  }

 private:
  std::string log_;
};

class RecordingKubelet : public kubelet::Controller {
 public:
  explicit RecordingKubelet(std::string log)
      : kubelet::Controller(exe::Context()), log_(std::move(log)) {}
  bool IsKubeletRunning() const override { return true; }
  Status RestartKubelet() const override {
    record(log_, "kubelet restart");
    return {};
  }

 protected:
  system::Controller serviceController() const override {
    std::string log = log_;
    return system::Controller(exe::Context().WithRunFunc([log](exe::Process& p) -> Status {
      const std::string& script = p.Args.back();
      record(log, script.find("stop") != std::string::npos ? "kubelet stop" : "kubelet service");
      return {};
    }));
  }

 private:
  std::string log_;
};

class TestNodeNeighbours final : public SystemAgentNeighbours {
 public:
  TestNodeNeighbours(cli::Command& cmd, std::string root)
      : SystemAgentNeighbours(cmd), log_(std::move(root) + "/restarts") {}

  system::Platform HostPlatform() override { return system::Platform{}; }
  void AssertPlatformSupported(system::Platform&, config::Config&) override {}
  void CheckDiskSpace(system::Platform&, const std::string&) override {}
  Status LoadKernelModules(config::Config&) override { return {}; }
  // The safe directory is the tmpfs mounted at start.
  Status EnsureDirTmpfs(const std::string&) override { return {}; }
  // Only the node's own root, never the machine's.
  void FinishInterruptedWrites(const config::Config& cfg) override {
    finishInterruptedWrites(cfg, fs::Os(), {{cfg.SafeConfigDir(), true}});
  }
  bool CheckSocatInstalled() override { return true; }
  std::vector<std::pair<std::string, bool>> OptionalPackages() override { return {}; }
  Status AuthenticateRegistries() override { return {}; }

  Result<std::string> KubeletNodeName(config::Config&) override {
    return std::unexpected(Error("no kubelet here"));
  }
  Status IsKubeletAlive(config::Config&) override { return {}; }
  Status IsKubeSystemPodsAlive(config::Config&) override { return {}; }

  std::unique_ptr<cri::Controller> NewContainerRuntimeController() override {
    return std::make_unique<RecordingRuntime>(log_);
  }
  std::unique_ptr<kubelet::Controller> NewKubeletController() override {
    return std::make_unique<RecordingKubelet>(log_);
  }

 private:
  std::string log_;
};

}  // namespace
}  // namespace nuvra::cmd

int main(int argc, char** argv) {
  using namespace nuvra;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CONFIG.yaml ROOT\n", argv[0]);
    return 2;
  }
  const std::string root = argv[2];
  const std::string safe = root + "/safe";
  ::mkdir(safe.c_str(), 0755);
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", safe.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    std::perror("private mount namespace");
    return 77;
  }
  // The box was configured at setup: the cloud provider's instance set-up
  // would change this machine.
  testutil::WriteFile(safe + "/box.properties", "");

  cli::Command command("nuvra", "one node's agent for the tests");
  command.PersistentFlags().String("config", "", argv[1], "configuration file");
  cmd::TestNodeNeighbours neighbours(command, root);
  cmd::AgentDeps deps;
  deps.executable = argv[0];
  deps.config = &neighbours;
  deps.host = &neighbours;
  deps.kubernetes = &neighbours;
  deps.controllers = &neighbours;
  deps.reporter = &neighbours;
  deps.pacer = &cmd::SystemPacer();
  cmd::Agent(std::move(deps)).run();
}
