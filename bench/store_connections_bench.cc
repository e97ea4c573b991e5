// The masters' secret-store server (as the seeder builds it, in a process of
// its own) holding many connections that do nothing useful: idle kept TLS
// connections, each after one signed GET, and connections that send their
// request heads a byte at a time (they are cut at the head limit and come
// back). Meanwhile a fresh client connects, sends a signed GET and reads
// the answer, again and again; the figures are that client's latencies
// (goal: 99th percentile under 50 ms), the server's resident memory per idle
// TLS connection (goal: under 50 KiB) and its thread count.
//
// Usage: bench_store_connections [idle, default 10000] [slow, default 1000]
//                                [fresh requests, default 400]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/store_bench_util.h"

namespace {

using namespace nuvra;
using Steady = std::chrono::steady_clock;

constexpr char kPath[] = "/secret-store/data/node/node.tgz";

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  const int idleCount = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int slowCount = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int freshCount = argc > 3 ? std::atoi(argv[3]) : 400;
  const rlim_t files = bench::RaiseOpenFileLimit();
  if (static_cast<rlim_t>(idleCount + slowCount + 100) > files) {
    std::fprintf(stderr, "the open-file limit %lu is too low for %d connections\n",
                 static_cast<unsigned long>(files), idleCount + slowCount);
    return 1;
  }

  testutil::TempDir tmp("nuvra-bench-conns");
  testutil::TestPki pki;
  if (!pki.ok()) return 1;
  std::filesystem::create_directories(tmp / "store/data/node");
  std::ofstream(tmp / "store/data/node/node.tgz") << std::string(4096, 'p');
  // Before any thread of this process: the server is a fork of it.
  bench::ServerProcess server([&] { return bench::ServeStore(pki, tmp / "store"); });
  if (server.port() == 0) return 1;
  const int port = server.port();

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  const std::string get = bench::SignedRequest("GET", kPath, "", bench::NodeKey(0));
  {
    bench::TLSConn warm(ctx, port);
    if (!warm.Write(get) || warm.Read() != 200) {
      std::fprintf(stderr, "the store server does not answer the signed GET\n");
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const bench::ProcStat before = bench::ReadProc(server.pid());

  // Idle kept connections, each after one answered request.
  const auto idleStart = Steady::now();
  std::vector<std::unique_ptr<bench::TLSConn>> idle(static_cast<size_t>(idleCount));
  std::atomic<int> idleFailed{0};
  {
    std::vector<std::thread> openers;
    const int threads = 8;
    for (int t = 0; t < threads; ++t) {
      openers.emplace_back([&, t] {
        for (int i = t; i < idleCount; i += threads) {
          auto c = std::make_unique<bench::TLSConn>(ctx, port);
          if (!c->Write(get) || c->Read() != 200) ++idleFailed;
          idle[static_cast<size_t>(i)] = std::move(c);
        }
      });
    }
    for (auto& t : openers) t.join();
  }
  const double idleSeconds = std::chrono::duration<double>(Steady::now() - idleStart).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const bench::ProcStat withIdle = bench::ReadProc(server.pid());

  // Slow heads: a byte at a time, each connection about once a second;
  // a connection the server cuts is opened again.
  std::atomic<bool> stop{false};
  std::atomic<long> slowCuts{0};
  std::atomic<long> slowOpen{0};
  std::thread slow([&] {
    std::vector<std::unique_ptr<bench::TLSConn>> conns;
    std::vector<size_t> sent;
    const std::string head = "GET /secret-store/data/node/node.tgz HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (int i = 0; i < slowCount && !stop; ++i) {
      conns.push_back(std::make_unique<bench::TLSConn>(ctx, port));
      sent.push_back(0);
    }
    slowOpen = static_cast<long>(conns.size());
    while (!stop) {
      const auto round = Steady::now();
      for (size_t i = 0; i < conns.size() && !stop; ++i) {
        const char byte = sent[i] < head.size() ? head[sent[i]] : 'x';
        if (!conns[i]->Write(std::string_view(&byte, 1))) {
          ++slowCuts;
          conns[i] = std::make_unique<bench::TLSConn>(ctx, port);
          sent[i] = 0;
          continue;
        }
        ++sent[i];
      }
      std::this_thread::sleep_until(round + std::chrono::seconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // The fresh client: a new connection for every request.
  std::vector<double> latencies;
  int freshFailed = 0;
  for (int i = 0; i < freshCount; ++i) {
    const auto start = Steady::now();
    bench::TLSConn c(ctx, port);
    const bool answered = c.Write(get) && c.Read() == 200;
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    if (answered) {
      latencies.push_back(ms);
    } else {
      ++freshFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bench::ProcStat during = bench::ReadProc(server.pid());
  stop = true;
  slow.join();
  int stillOpen = 0;
  for (const auto& c : idle) {
    if (c && c->ok() && !c->ClosedByPeer()) ++stillOpen;
  }
  std::sort(latencies.begin(), latencies.end());

  const double perConnKiB =
      static_cast<double>(withIdle.rssKiB - before.rssKiB) / std::max(1, idleCount);
  std::printf(
      "idle kept TLS connections: %d opened in %.1f s (%d failed), %d still open at the end\n",
      idleCount, idleSeconds, idleFailed.load(), stillOpen);
  std::printf("slow-head connections: %ld held, %ld cut by the head limit and reopened\n",
              slowOpen.load(), slowCuts.load());
  std::printf(
      "server resident memory: %ld KiB before, %ld KiB with the idle connections: "
      "%.1f KiB per idle TLS connection (goal < 50 KiB)\n",
      before.rssKiB, withIdle.rssKiB, perConnKiB);
  std::printf("server threads: %ld (before %ld, with slow heads %ld)\n", withIdle.threads,
              before.threads, during.threads);
  std::printf(
      "fresh client, new TLS connection + signed GET: %zu answered, %d failed; "
      "p50 %.1f ms, p99 %.1f ms, max %.1f ms (goal p99 < 50 ms)\n",
      latencies.size(), freshFailed, bench::Quantile(latencies, 0.5),
      bench::Quantile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back());
  idle.clear();
  SSL_CTX_free(ctx);
  const bool met = freshFailed == 0 && bench::Quantile(latencies, 0.99) < 50 && perConnKiB < 50;
  std::printf("%s\n", met ? "goals met" : "goals NOT met");
  return met ? 0 : 1;
}
