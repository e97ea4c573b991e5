// The masters' secret-store server (as the seeder builds it, in a process of
// its own) sending large objects to many clients at once: first clients that
// read a 16 MiB object slowly (40 by default, each from a small receive
// window), then four clients that fetch a 32 MiB object again and again as
// fast as they can. Throughout, a fresh client connects, sends a signed GET
// for a small object and reads the answer, again and again. The figures are
// that client's latencies in each phase (goal: 99th percentile under 50 ms)
// and the server's resident memory: idle, at its peak in each phase (goal:
// under 128 MiB above idle) and once the readers have closed.
//
// Usage: bench_store_large_objects [slow readers, default 40]
//                                  [seconds per phase, default 20]

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/store_bench_util.h"

namespace {

using namespace nuvra;
using Steady = std::chrono::steady_clock;

constexpr char kSmall[] = "/secret-store/data/node/node.tgz";
constexpr char kSlowObject[] = "/secret-store/data/node/slow.tgz";
constexpr char kFastObject[] = "/secret-store/data/node/fast.tgz";

struct Phase {
  std::vector<double> latencies;
  int failed = 0;
  long peakKiB = 0;
};

// The fresh client's signed GETs, one connection each, every 50 ms while
// running holds.
Phase timeFreshGets(SSL_CTX* ctx, int port, const std::atomic<bool>& running) {
  Phase out;
  while (running) {
    const std::string get = bench::SignedRequest("GET", kSmall, "", bench::NodeKey(0));
    const auto start = Steady::now();
    bench::TLSConn c(ctx, port);
    const bool answered = c.Write(get) && c.Read() == 200;
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    if (answered) {
      out.latencies.push_back(ms);
    } else {
      ++out.failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(out.latencies.begin(), out.latencies.end());
  return out;
}

void report(const char* what, const Phase& p, long idleKiB) {
  std::printf(
      "%s: fresh signed GET %zu answered, %d failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms; "
      "server peak %.1f MiB above idle\n",
      what, p.latencies.size(), p.failed, bench::Quantile(p.latencies, 0.5),
      bench::Quantile(p.latencies, 0.99), p.latencies.empty() ? 0.0 : p.latencies.back(),
      static_cast<double>(p.peakKiB - idleKiB) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  const int slowCount = argc > 1 ? std::atoi(argv[1]) : 40;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  bench::RaiseOpenFileLimit();

  testutil::TempDir tmp("nuvra-bench-large");
  testutil::TestPki pki;
  if (!pki.ok()) return 1;
  std::filesystem::create_directories(tmp / "store/data/node");
  std::ofstream(tmp / "store/data/node/node.tgz") << std::string(4096, 'p');
  std::ofstream(tmp / "store/data/node/slow.tgz") << std::string(16 << 20, 's');
  std::ofstream(tmp / "store/data/node/fast.tgz") << std::string(32 << 20, 'f');
  // Before any thread of this process: the server is a fork of it.
  bench::ServerProcess server([&] { return bench::ServeStore(pki, tmp / "store"); });
  if (server.port() == 0) return 1;
  const int port = server.port();

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  {
    bench::TLSConn warm(ctx, port);
    if (!warm.Write(bench::SignedRequest("GET", kSmall, "", bench::NodeKey(0))) ||
        warm.Read() != 200) {
      std::fprintf(stderr, "the store server does not answer the signed GET\n");
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idleKiB = bench::ReadProc(server.pid()).rssKiB;

  // Phase 1: slow readers, each taking 16 KiB every 100 ms through a 64 KiB
  // window: none gets far into its object while the phase lasts.
  bench::ResetPeak(server.pid());
  std::atomic<bool> running{true};
  std::atomic<long> slowBytes{0};
  std::atomic<int> slowFailed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < slowCount; ++i) {
    readers.emplace_back([&] {
      bench::TLSConn c(ctx, port, 64 << 10);
      if (!c.Write(bench::SignedRequest("GET", kSlowObject, "", bench::NodeKey(0)))) {
        ++slowFailed;
        return;
      }
      char buf[16 << 10];
      while (running) {
        const size_t n = c.ReadSome(buf, sizeof buf);
        if (n == 0) {
          ++slowFailed;
          return;
        }
        slowBytes += static_cast<long>(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    running = false;
  });
  Phase slow = timeFreshGets(ctx, port, running);
  stopper.join();
  for (auto& t : readers) t.join();
  readers.clear();
  slow.peakKiB = bench::ReadProc(server.pid()).peakKiB;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long afterSlowKiB = bench::ReadProc(server.pid()).rssKiB;

  // Phase 2: four clients fetching a 32 MiB object as fast as they can.
  bench::ResetPeak(server.pid());
  running = true;
  std::atomic<int> fastAnswers{0};
  std::atomic<int> fastFailed{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      bench::TLSConn c(ctx, port);
      while (running) {
        if (!c.Write(bench::SignedRequest("GET", kFastObject, "", bench::NodeKey(0))) ||
            c.Read() != 200) {
          ++fastFailed;
          return;
        }
        ++fastAnswers;
      }
    });
  }
  stopper = std::thread([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    running = false;
  });
  Phase fast = timeFreshGets(ctx, port, running);
  stopper.join();
  for (auto& t : readers) t.join();
  fast.peakKiB = bench::ReadProc(server.pid()).peakKiB;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long afterFastKiB = bench::ReadProc(server.pid()).rssKiB;
  SSL_CTX_free(ctx);

  std::printf("server resident memory idle: %.1f MiB\n", static_cast<double>(idleKiB) / 1024);
  std::printf("%d slow readers of a 16 MiB object: %.1f MiB read in %d s, %d failed\n", slowCount,
              static_cast<double>(slowBytes.load()) / (1 << 20), seconds, slowFailed.load());
  report("with the slow readers", slow, idleKiB);
  std::printf("after they closed: %.1f MiB above idle\n",
              static_cast<double>(afterSlowKiB - idleKiB) / 1024);
  std::printf("4 fast readers of a 32 MiB object: %d answers (%.0f MiB/s), %d failed\n",
              fastAnswers.load(), fastAnswers.load() * 32.0 / seconds, fastFailed.load());
  report("with the fast readers", fast, idleKiB);
  std::printf("after they closed: %.1f MiB above idle\n",
              static_cast<double>(afterFastKiB - idleKiB) / 1024);
  const bool met = slow.failed == 0 && fast.failed == 0 && slowFailed == 0 && fastFailed == 0 &&
                   bench::Quantile(slow.latencies, 0.99) < 50 &&
                   bench::Quantile(fast.latencies, 0.99) < 50 &&
                   slow.peakKiB - idleKiB < (128 << 10) && fast.peakKiB - idleKiB < (128 << 10);
  std::printf("%s\n", met ? "goals met" : "goals NOT met");
  return met ? 0 : 1;
}
