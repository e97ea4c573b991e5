// The agent's cost when nothing needs doing: 100 monitoring cycles with a
// short period, every neighbour answering at once, the real condition
// registry, metrics and status file. Prints the resident memory after the
// first and the last cycle (it must stay flat) and the CPU time per cycle,
// once with the real status reporting (whose local file is written and
// synced to disk every cycle) and once with reporting left out, which is the
// loop's own cost.
//
//   bench_agent_cycle [cycles] [period-ms]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/cmd/agent.h"
#include "agent/pkg/config/config.h"
#include "testing/testutil/temp_dir.h"

namespace {

using namespace nuvra;

// The second field of statm is the resident size in pages. With 4096-byte pages each page counts
// as 4 KiB, so 2500 pages give 10000. An unreadable file gives 0.
long residentKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// User plus system time of the whole process, all threads together but no child processes. The
// total runs from process start, so only the difference between two calls measures a stretch of
// work.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The idle controllers below return default-constructed results without touching the host, which
// leaves the agent's own work as the thing measured.
class IdleRuntime : public cri::Controller {
 public:
  cri::RestartResult RestartGuarded() override { return {}; }
  Status HealthCheck() override { return {}; }
  Status Stop() override { return {}; }
  cri::RestartResult Restart() override { return {}; }
};

class IdleKubelet : public kubelet::Controller {
 public:
  IdleKubelet() : kubelet::Controller(exe::NewContext()) {}
  // A kubelet that is reported as running, paired with a restart that does nothing.
  bool IsKubeletRunning() const override { return true; }
  Status RestartKubelet() const override { return {}; }
};

class IdleSecrets : public secrets::Controller {
 public:
  // The arguments are ignored: no secret is compared or fetched and nothing is restarted.
  Status UpdateAndRestartAllOnChange(const std::string&, const std::string&, const std::string&,
                                     secrets::Time) override {
    return {};
  }
};

class IdleProvider : public cloud_provider::NuvraCloudProvider {
 public:
  Status InitConfig(config::Config&) override { return {}; }
  Status InitInstance() override { return {}; }
  Status SeederInitInstance() override { return {}; }
  Status SeederInitPersistence() override { return {}; }
};

// Every neighbour answering at once; the status reporting is the real one
// unless left out.
class IdleNeighbours final : public cmd::ConfigSource,
                             public cmd::AgentHost,
                             public cmd::AgentKubernetes,
                             public cmd::AgentControllers,
                             public cmd::AgentReporter,
                             public cmd::LoopPacer {
 public:
  IdleNeighbours(std::shared_ptr<config::Config> cfg, bool report)
      : cfg_(std::move(cfg)), report_(report) {}

  Status Load() override { return {}; }
  // Hands out the same object each time, so whatever a cycle writes into the configuration is
  // still there in the next one, and in the second measurement too.
  std::shared_ptr<config::Config> Current() override { return cfg_; }

  system::Platform HostPlatform() override { return {}; }
  void AssertPlatformSupported(system::Platform&, config::Config&) override {}
  void CheckDiskSpace(system::Platform&, const std::string&) override {}
  Status LoadKernelModules(config::Config&) override { return {}; }
  Status EnsureDirTmpfs(const std::string&) override { return {}; }
  void FinishInterruptedWrites(const config::Config&) override {}
  bool CheckSocatInstalled() override { return true; }
  std::vector<std::pair<std::string, bool>> OptionalPackages() override { return {}; }
  Status ValidateHostname() override { return {}; }
  Status AuthenticateRegistries() override { return {}; }

  Result<std::string> KubeletNodeName(config::Config&) override { return std::string("node"); }
  Status IsKubeletAlive(config::Config&) override { return {}; }
  Status IsKubeSystemPodsAlive(config::Config&) override { return {}; }

  bool SelectContainerRuntime(const std::string&) override { return true; }
  // Each call builds a new controller that the caller owns, so the cost of making and freeing it
  // is part of the cycle.
  std::unique_ptr<cri::Controller> NewContainerRuntimeController() override {
    return std::make_unique<IdleRuntime>();
  }
  Result<std::unique_ptr<cloud_provider::NuvraCloudProvider>> GetCloudProvider(
      config::Config&) override {
    return std::make_unique<IdleProvider>();
  }
  std::unique_ptr<secrets::Controller> NewSecretsController() override {
    return std::make_unique<IdleSecrets>();
  }
  std::unique_ptr<kubelet::Controller> NewKubeletController() override {
    return std::make_unique<IdleKubelet>();
  }

  void StartMetricsServer(bool, int64_t) override {}
  void ReportConditions(config::Config& cfg, const std::string& nodeName,
                        const std::string& binarySha, communication::Time start) override {
    // The one switch between the two measurements; everything else the agent is given stays the
    // same.
    if (report_) cmd::reportAgentConditions(cfg, nodeName, binarySha, start);
  }

  // Really waits, so pauses the agent makes through its pacer take wall time but next to no CPU
  // time.
  void Sleep(Duration span) override {
    std::this_thread::sleep_for(std::chrono::nanoseconds(span.ns));
  }
  // No random addition, which keeps the period the same from run to run.
  int64_t JitterMillis() override { return 0; }

  // One object fills every role. The agent gets plain pointers to it, so it must outlive the
  // agent.
  cmd::AgentDeps Deps() {
    cmd::AgentDeps d;
    // The benchmark's own binary takes the place of the agent's executable.
    d.executable = "/proc/self/exe";
    d.config = this;
    d.host = this;
    d.kubernetes = this;
    d.controllers = this;
    d.reporter = this;
    d.pacer = this;
    return d;
  }

 private:
  std::shared_ptr<config::Config> cfg_;
  bool report_;
};

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 100;
  const int periodMs = argc > 2 ? std::atoi(argv[2]) : 10;
  const nuvra::testutil::TempDir tmp("nuvra-agent-bench");
  const std::string root = tmp.path();

  auto cfg = config::New();
  cfg->Set("nuvra^fixed^var_lib_dir", Value(root + "/var/lib"));
  cfg->Set("nuvra^fixed^safe_config_dir", Value(root + "/safe"));
  cfg->Set("nuvra^setup^runtime_fallback_order", Value("docker"));
  // Period and minimum are set to the same text, "10ms" by default, so that the minimum does not
  // hold back a short period.
  cfg->Set("node_monitor_period", Value(std::to_string(periodMs) + "ms"));
  cfg->Set("node_monitor_min_period", Value(std::to_string(periodMs) + "ms"));
  // The status file is written below this directory, which has to exist before the first cycle.
  std::filesystem::create_directories(root + "/var/lib/nuvra");

  // Builds a fresh agent for each variant. The neighbours are declared first and therefore
  // destroyed last, after the agent that points to them.
  auto measure = [&](const char* what, bool report) {
    IdleNeighbours neighbours(cfg, report);
    cmd::Agent a(neighbours.Deps());
    // A true result means start-up ended the agent, so there would be no cycle to measure.
    if (a.startup()) {
      std::fprintf(stderr, "start-up failed\n");
      std::exit(1);
    }
    // The first cycle stays out of the CPU figure because it also pays for one-time set-up; its
    // memory is the baseline for growth.
    a.cycle();
    const long rssFirst = residentKiB();
    const double cpuStart = cpuSeconds();
    // Starts at 1 because one cycle has already run: 100 cycles leave 99 timed ones.
    for (int i = 1; i < cycles; ++i) {
      Duration span = a.cycle();
      std::this_thread::sleep_for(std::chrono::nanoseconds(span.ns));
    }
    // Taken before the memory reading and the printing, so neither is charged to the cycles.
    const double cpu = cpuSeconds() - cpuStart;
    const long rssLast = residentKiB();
    std::printf("%s: %d cycles, period %d ms\n", what, cycles, periodMs);
    std::printf(
        "  resident memory: %ld KiB after the first cycle, %ld KiB after the last (%+ld KiB)\n",
        rssFirst, rssLast, rssLast - rssFirst);
    // Divides by the timed cycles only: 0.198 s over 99 cycles prints 2.000 ms. The lower bound of
    // 1 avoids a division by zero when a single cycle is asked for.
    std::printf("  CPU time: %.3f ms per cycle\n", cpu * 1000.0 / std::max(1, cycles - 1));
  };
  measure("with status reporting", true);
  // Runs in the same process as the first variant, so its starting memory includes what that one
  // left behind. Compare growth within a variant, not the absolute sizes.
  measure("without status reporting", false);
  return 0;
}
