// Scrapes the metrics endpoint with wrk (a second process, 8 connections)
// while a thread keeps writing every collector, and reports requests per
// second, the 99th percentile latency and this process's resident memory
// before and after each round. Memory must stay flat from round to round.
//
// Usage: bench_metrics_scrape [seconds per round, default 30] [rounds, default 2]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "agent/pkg/metrics/collectors.h"
#include "agent/pkg/metrics/http_server.h"
#include "testing/netns/netns.h"

namespace {

using namespace nuvra;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// What a long-running agent writes: a fixed set of series, updated often.
void WriteCollectors(uint64_t i) {
  static const char* const kOps[] = {"check_docker_config", "update_docker_config",
                                     "check_secrets"};
  const char* op = kOps[i % 3];
  metrics::RuntimeOperations().WithLabelValues({op}).Inc();
  if (i % 7 == 0) metrics::RuntimeOperationsErrors().WithLabelValues({op}).Inc();
  metrics::RuntimeOperationsLatencyMicroseconds().WithLabelValues({op}).Observe(
      static_cast<double>(i % 5000));
  metrics::AgentStatus().WithLabelValues({"running"}).Set(1);
  metrics::AgentCondition().WithLabelValues({"memory_pressure", ""}).Set(i % 2);
  metrics::AgentCondition().WithLabelValues({"disk_space_pressure", "/var/lib/docker"}).Set(0);
}

struct WrkResult {
  std::string requests_per_sec = "?";
  std::string p99 = "?";
  bool ok = false;
};

WrkResult RunWrk(int port, int seconds) {
  const std::string cmd = "wrk -t2 -c8 -d" + std::to_string(seconds) +
                          "s --latency http://127.0.0.1:" + std::to_string(port) + "/metrics 2>&1";
  WrkResult r;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (std::fgets(buf, sizeof(buf), p)) {
    std::string line(buf);
    auto field = [&](const std::string& key) {
      auto pos = line.find(key);
      if (pos == std::string::npos) return std::string();
      std::string rest = line.substr(pos + key.size());
      auto b = rest.find_first_not_of(" \t");
      auto e = rest.find_last_not_of(" \t\n");
      return b == std::string::npos ? std::string() : rest.substr(b, e - b + 1);
    };
    if (auto v = field("Requests/sec:"); !v.empty()) r.requests_per_sec = v;
    if (line.find(" 99%") == 0 || line.find("     99%") != std::string::npos) {
      if (auto v = field("99%"); !v.empty()) r.p99 = v;
    }
  }
  r.ok = ::pclose(p) == 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "wrk is not installed; run scripts/install-deps.sh\n");
    return 1;
  }
  // The endpoint and wrk share a network of their own, where the port is
  // free for sure.
  if (!nuvra::testutil::EnterPrivateNetwork()) {
    std::fprintf(stderr, "cannot make a private network namespace (run as root)\n");
    return 1;
  }
  const int port = 11250;
  static const metrics::HTTPServerConfig config{static_cast<uint16_t>(port), "127.0.0.1"};
  std::thread([] { metrics::NewHTTPServer(config).Serve(); }).detach();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> writes{0};
  std::thread writer([&] {
    for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      WriteCollectors(i);
      writes.fetch_add(1, std::memory_order_relaxed);
    }
  });
  // Let the server bind and the series appear before the first reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::printf("metrics scrape: wrk -t2 -c8, %d s per round, one writer thread\n", seconds);
  int failures = 0;
  for (int round = 1; round <= rounds; ++round) {
    const long before = RssKiB();
    const uint64_t writes_before = writes.load();
    WrkResult r = RunWrk(port, seconds);
    const long after = RssKiB();
    const uint64_t written = writes.load() - writes_before;
    std::printf(
        "round %d: %s req/s, p99 %s, RSS before %ld KiB, after %ld KiB (%+ld KiB), "
        "%.0f collector writes/s%s\n",
        round, r.requests_per_sec.c_str(), r.p99.c_str(), before, after, after - before,
        static_cast<double>(written) / seconds, r.ok ? "" : " [wrk failed]");
    if (!r.ok) ++failures;
  }
  stop = true;
  writer.join();
  return failures == 0 ? 0 : 1;
}
