// Times a full configuration load: the built-in defaults, a typical worker
// file given with --config, the template set, the provider defaults, every
// pass of the templated values, the flag bindings and both validations. The
// file lives in a temporary directory removed at the end. Prints
// milliseconds per load. With a size in MiB, the file also holds one value
// of that size, which shows what reading and parsing the file costs.
//
//   bench_config_load [loads, default 200] [MiB of one large value, default 0]

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/pkg/config/config.h"
#include "agent/pkg/log/log.h"
#include "testing/testutil/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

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
taints:
  gpu: "nvidia.com/gpu=present:NoSchedule"
nuvra:
  version:
    k8s: "1.19.16"
  docker_registry:
    override:
      default: "registry.example.internal"
  setup:
    runtime_fallback_order: "containerd"
)";

}  // namespace

int main(int argc, char** argv) {
  const int loads = argc > 1 ? std::atoi(argv[1]) : 200;
  const int mib = argc > 2 ? std::atoi(argv[2]) : 0;
  if (loads <= 0 || mib < 0) {
    std::fprintf(stderr, "usage: bench_config_load [loads] [MiB]\n");
    return 2;
  }
  const nuvra::testutil::TempDir tmp("nuvra-config-bench");
  const std::filesystem::path dir = tmp.path();
  const std::string file = (dir / "daemon.yaml").string();
  std::ofstream(file) << kWorkerFile << "notes: \"" << std::string(size_t(mib) << 20, 'x')
                      << "\"\n";

  nuvra::cli::FlagSet flags;
  flags.String("config", "c", "", "configuration file");
  flags.Bool("verbose", "v", false, "verbose output");
  flags.Bool("enable-server", "", true, "serve metrics");
  flags.Uint32("read-only-port", "", 11250, "metrics port");
  if (!flags.Lookup("config")->Set(file)) return 1;

  auto once = [&]() {
    auto st = nuvra::config::LoadConfigFull("daemon", true, flags.View(), {});
    if (!st) {
      std::fprintf(stderr, "load failed: %s\n", st.error().text().c_str());
      std::exit(1);
    }
  };
  once();  // warm up

  const auto start = Clock::now();
  for (int i = 0; i < loads; ++i) once();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("config load: %d loads, %.3f ms per load\n", loads, ms / loads);

  return 0;
}
