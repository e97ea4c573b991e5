// Times the Docker configuration merge on a daemon.json whose
// "default-ulimits" holds lists nested DEPTH deep: reading the file, the
// merge with the agent's properties and writing the agent's file back. A
// depth past the readers' limit is refused on reading, which is what a
// hostile file meets; a depth within it is the most a merge has to write.
// Prints milliseconds per merge.
//
//   bench_docker_merge [merges, default 20] [depth, default 499]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/pkg/dist/cri/docker_config.h"
#include "ormel/formats.h"

int main(int argc, char** argv) {
  using namespace nuvra;
  const int merges = argc > 1 ? std::atoi(argv[1]) : 20;
  const int depth = argc > 2 ? std::atoi(argv[2]) : 499;
  if (merges <= 0 || depth < 1) {
    std::fprintf(stderr, "usage: bench_docker_merge [merges] [depth]\n");
    return 2;
  }
  const std::string daemonJson = R"({"default-ulimits": {"nofile": )" +
                                 std::string(static_cast<size_t>(depth - 2), '[') + "1" +
                                 std::string(static_cast<size_t>(depth - 2), ']') + "}}";
  const cri::DockerdSwitches used =
      cri::collectDockerdSwitches({"/usr/bin/dockerd", "-H", "fd://"});
  size_t written = 0;
  bool refused = false;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < merges; ++i) {
    auto existing = ormel::ReadJson(daemonJson);
    if (!existing) {
      refused = true;
      continue;
    }
    const Value::Map desired = cri::augmentDesiredDockerdConfig({}, "overlay2", "systemd", false);
    const cri::MergedDockerdConfig merged =
        cri::configureDockerd(used.Switches, *existing, desired);
    written += cri::marshalDockerJSONConfig(merged.Properties).size();
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const std::string outcome =
      refused ? "refused on reading"
              : "agent's file of " + std::to_string(written / merges) + " bytes";
  std::printf("docker merge: depth %d, %s, %.3f ms per merge\n", depth, outcome.c_str(),
              ms / merges);
  return 0;
}
