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

long residentKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class idleRuntime : public cri::Controller {
 public:
  cri::RestartResult RestartGuarded() override { return {}; }
};

class idleKubelet : public kubelet::Controller {
 public:
  idleKubelet() : kubelet::Controller(exe::NewContext()) {}
  bool IsKubeletRunning() const override { return true; }
  Status RestartKubelet() const override { return {}; }
};

class idleSecrets : public secrets::Controller {
 public:
  Status UpdateAndRestartAllOnChange(const std::string&, const std::string&, const std::string&,
                                     secrets::Time) override {
    return {};
  }
};

class idleProvider : public cloud_provider::NuvraCloudProvider {
 public:
  Status InitConfig(config::Config&) override { return {}; }
  Status InitInstance() override { return {}; }
  Status SeederInitInstance() override { return {}; }
  Status SeederInitPersistence() override { return {}; }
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
  cfg->Set("node_monitor_period", Value(std::to_string(periodMs) + "ms"));
  cfg->Set("node_monitor_min_period", Value(std::to_string(periodMs) + "ms"));
  std::filesystem::create_directories(root + "/var/lib/nuvra");

  cmd::agentDeps d;
  d.loadConfig = [] { return Status(); };
  d.currentConfig = [cfg] { return cfg; };
  d.kubeletNodeName = [](config::Config&) -> Result<std::string> { return std::string("node"); };
  d.startMetricsServer = [](bool, int64_t) {};
  d.executable = "/proc/self/exe";
  d.hostPlatform = [] { return system::Platform{}; };
  d.assertPlatformSupported = [](system::Platform&, config::Config&) {};
  d.checkDiskSpace = [](system::Platform&, const std::string&) {};
  d.selectContainerRuntime = [](const std::string&) { return true; };
  d.loadKernelModules = [](config::Config&) { return Status(); };
  d.newContainerRuntimeController = [] { return std::make_unique<idleRuntime>(); };
  d.ensureDirTmpfs = [](const std::string&) { return Status(); };
  d.getCloudProvider =
      [](config::Config&) -> Result<std::unique_ptr<cloud_provider::NuvraCloudProvider>> {
    return std::make_unique<idleProvider>();
  };
  d.checkSocatInstalled = [] { return true; };
  d.newSecretsController = [] { return std::make_unique<idleSecrets>(); };
  d.authenticateRegistries = [] { return Status(); };
  d.validateHostname = [] { return Status(); };
  d.newKubeletController = [] { return std::make_unique<idleKubelet>(); };
  d.isKubeletAlive = [](config::Config&) { return Status(); };
  d.isKubeSystemPodsAlive = [](config::Config&) { return Status(); };
  d.reportConditions = cmd::reportAgentConditions;
  d.now = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
  d.sleep = [](Duration span) { std::this_thread::sleep_for(std::chrono::nanoseconds(span.ns)); };
  d.jitterMillis = [] { return int64_t{0}; };

  auto measure = [&](const char* what, cmd::agentDeps deps) {
    cmd::agent a(std::move(deps));
    if (a.startup()) {
      std::fprintf(stderr, "start-up failed\n");
      std::exit(1);
    }
    a.cycle();
    const long rssFirst = residentKiB();
    const double cpuStart = cpuSeconds();
    for (int i = 1; i < cycles; ++i) {
      Duration span = a.cycle();
      std::this_thread::sleep_for(std::chrono::nanoseconds(span.ns));
    }
    const double cpu = cpuSeconds() - cpuStart;
    const long rssLast = residentKiB();
    std::printf("%s: %d cycles, period %d ms\n", what, cycles, periodMs);
    std::printf(
        "  resident memory: %ld KiB after the first cycle, %ld KiB after the last (%+ld KiB)\n",
        rssFirst, rssLast, rssLast - rssFirst);
    std::printf("  CPU time: %.3f ms per cycle\n", cpu * 1000.0 / std::max(1, cycles - 1));
  };
  cmd::agentDeps quiet = d;
  quiet.reportConditions = [](config::Config&, const std::string&, const std::string&,
                              communication::Time) {};
  measure("with status reporting", std::move(d));
  measure("without status reporting", std::move(quiet));
  return 0;
}
