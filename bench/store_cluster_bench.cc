// A simulated cluster against three masters' secret-store servers, each as
// the seeder runs it in regular mode with more than one master (directory
// store, replication to the other two), each in a process of its own on
// loopback. A load generator plays the agents: each has its own key, keeps
// one connection to one master (the agents are spread over the three) and
// every cycle lists its node's prefix and fetches what it finds there. Every
// agent must get every answer within its cycle. Printed: cycle latencies,
// missed cycles, and the masters' CPU time and resident memory per 1,000
// agents.
//
// Usage: bench_store_cluster [agents, default 5000] [cycle seconds, default 30]
//                            [measured cycles, default 3]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/cmd/agent_store_server.h"
#include "bench/store_bench_util.h"
#include "platform/url/url.h"

namespace {

using namespace nuvra;
using Steady = std::chrono::steady_clock;

constexpr int kMasters = 3;

// The directory part has to match the prefix that startCycle lists, or the agents would find
// nothing to fetch.
std::string nodeObject(int agent) {
  return "data/node/agent-" + std::to_string(agent) + "/node.tgz";
}

// Runs in the forked child. Every master gets the full list of ports because its configuration
// names all the masters, itself included. Returns the port served, or 0 on failure, as
// ServerProcess expects.
int serveMaster(const testutil::TestPki& pki, const std::string& dir, int ordinal,
                const std::vector<int>& ports, int agents) {
  std::vector<agent_store::AccessKey> keys = {bench::kMasterKey};
  // Each master knows the keys of all agents, not just of those that connect to it.
  for (int i = 0; i < agents; ++i) keys.push_back(bench::NodeKey(i));
  auto cfg = bench::StoreConfig(pki, dir, ports[static_cast<size_t>(ordinal)], keys);
  cfg->SetMerge("master_number", kMasters);
  cfg->SetMerge("node_ordinal", ordinal);
  for (int m = 0; m < kMasters; ++m) {
    const std::string ep = "secret_provider^nuvraagent^endpoints^m" + std::to_string(m) + "^";
    cfg->SetMerge(ep + "ordinal", m);
    cfg->SetMerge(ep + "static_address", "127.0.0.1");
    cfg->SetMerge(ep + "port", ports[static_cast<size_t>(m)]);
  }
  auto made = cmd::createNewAgentStoreServer(false, *cfg);
  if (!made) {
    std::fprintf(stderr, "master %d: %s\n", ordinal, made.error().text().c_str());
    return 0;
  }
  // Static, because the child goes on serving after this function returns; a local server would be
  // destroyed at the return.
  static std::unique_ptr<cmd::AgentStoreHTTPSServer> server;
  server = std::move(*made);
  if (!server->Start()) return 0;
  return server->httpsServer->GetListener()->port;
}

// One simulated agent: its key, its master, its kept connection and where
// its cycle stands.
struct Agent {
  // A new connection goes from kConnecting through kHandshaking to kSending. Each request then
  // takes it through kSending and kReceiving to kReady, where it rests between cycles. Any failure
  // leads back to kClosed, and the next cycle connects anew.
  enum class State { kClosed, kConnecting, kHandshaking, kReady, kSending, kReceiving };

  int id = 0;
  int port = 0;
  agent_store::AccessKey key;
  int fd = -1;
  SSL* ssl = nullptr;
  State state = State::kClosed;
  // The epoll events now registered for fd, kept so that want() can skip a system call when
  // nothing changes.
  uint32_t interest = 0;
  // The request being sent. It is filled before a connection exists and waits here through connect
  // and handshake.
  std::string out;
  size_t outPos = 0;
  bench::AnswerReader reader;
  // True while the answer awaited is the listing, false while it is an object.
  bool listing = false;
  std::vector<std::string> toFetch;
  bool inCycle = false;
  Steady::time_point cycleStart;
};

// A single-threaded event loop over all agents. Timers in due_ start cycles, and epoll events move
// each agent's state machine on. Agents are identified by their index in the vector, worked out
// from their address, so the vector must neither be resized nor destroyed while the generator
// lives.
class Generator {
 public:
  Generator(std::vector<Agent>& agents, Duration cycle) : agents_(agents), cycle_(cycle) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Releasing buffers keeps thousands of idle connections small. Partial writes let SSL_write
    // take less than the whole request, which drive() handles through outPos.
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  ~Generator() {
    for (auto& a : agents_) close(a);
    SSL_CTX_free(ctx_);
    ::close(ep_);
  }

  // Starts every agent's first cycle at a random moment of the first
  // period, so that they spread as a cluster's agents do.
  void Schedule() {
    // The fixed seed gives the same spread of start times in every run, so that runs can be
    // compared.
    std::mt19937 rnd(7);
    // In milliseconds: a 30 s cycle gives 0 to 29999. The cycle must last at least 1 ms, or the
    // range would be empty.
    std::uniform_int_distribution<int64_t> phase(0, cycle_.ns / 1000000 - 1);
    const auto now = Steady::now();
    for (size_t i = 0; i < agents_.size(); ++i) {
      due_.push({now + std::chrono::milliseconds(phase(rnd)), i});
    }
  }

  // Runs until the deadline; cycles begun in [from, to) count.
  void Run(Steady::time_point until, Steady::time_point from, Steady::time_point to) {
    // Connections, running cycles and timers carry over from one call to the next; only the window
    // changes. With from equal to to, nothing is counted.
    measureFrom_ = from;
    measureTo_ = to;
    epoll_event events[256];
    while (Steady::now() < until) {
      const auto now = Steady::now();
      // Each agent has exactly one entry in due_: it is taken out here, and startCycle puts in the
      // next one, a full period later.
      while (!due_.empty() && due_.top().first <= now) {
        const size_t i = due_.top().second;
        due_.pop();
        startCycle(agents_[i]);
      }
      // At most 100 ms, so that the deadline is noticed even when no timer or event is near. A
      // timer less than 1 ms away gives 0, which polls rather than starting the cycle late.
      int timeout = 100;
      if (!due_.empty()) {
        timeout = static_cast<int>(std::clamp<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(due_.top().first - now).count(),
            0, 100));
      }
      const int n = ::epoll_wait(ep_, events, 256, timeout);
      for (int e = 0; e < n; ++e) {
        Agent& a = agents_[events[e].data.u64];
        if (a.state == Agent::State::kReady && !a.inCycle) {
          // A kept connection that becomes readable while nothing is asked
          // brings the server's session tickets, or was closed.
          char c;
          const int r = SSL_read(a.ssl, &c, 1);
          // WANT_READ means that only session tickets came and the connection is still good.
          // Anything else, even a byte of data nobody asked for, closes it, and the next cycle
          // opens a new one.
          const bool waits = r <= 0 && SSL_get_error(a.ssl, r) == SSL_ERROR_WANT_READ;
          ERR_clear_error();
          if (!waits) close(a);
          continue;
        }
        drive(a);
      }
    }
  }

  // Includes cycles that finished late, but not those that startCycle cut off, which appear only
  // in missed.
  std::vector<double> latencies;  // seconds, of cycles begun in the measured window
  long missed = 0;                // measured cycles not done within their period
  long failed = 0;                // measured cycles that met an error
  // Counts every connection opened, the first of each agent and those outside the measured window
  // too.
  long reconnects = 0;
  std::map<std::string, long> failures;  // why measured cycles failed

 private:
  // Goes by the start of a cycle alone, so one that begins just before measureTo_ still counts
  // when it ends later.
  bool measuring(const Agent& a) const {
    return a.cycleStart >= measureFrom_ && a.cycleStart < measureTo_;
  }

  void startCycle(Agent& a) {
    if (a.inCycle) {
      // The last cycle is still running after a whole period.
      if (measuring(a)) ++missed;
      // Drops the connection along with the unfinished request, so that a late answer can't be
      // taken for one of the new cycle.
      close(a);
    }
    a.inCycle = true;
    a.cycleStart = Steady::now();
    // Counted from the actual start, so a delayed cycle shifts the following ones instead of
    // making them bunch up.
    due_.push({a.cycleStart + std::chrono::nanoseconds(cycle_.ns),
               static_cast<size_t>(&a - agents_.data())});
    a.listing = true;
    a.toFetch.clear();
    // The closing slash matters: without it the prefix of agent 1 would also match agents 10 to
    // 19.
    const std::string prefix = "data/node/agent-" + std::to_string(a.id) + "/";
    queue(a,
          bench::SignedRequest("GET", "/secret-store", "pref=" + url::QueryEscape(prefix), a.key));
  }

  // An agent has one request under way at a time, since this overwrites out. On a closed agent the
  // request waits for the handshake; otherwise sending starts at once.
  void queue(Agent& a, std::string request) {
    a.out = std::move(request);
    a.outPos = 0;
    if (a.state == Agent::State::kClosed) return connect(a);
    a.state = Agent::State::kSending;
    drive(a);
  }

  void endCycle(Agent& a, bool ok) {
    // fail() may also be called outside a cycle, where there is nothing to count.
    if (!a.inCycle) return;
    a.inCycle = false;
    if (!measuring(a)) return;
    const double took = std::chrono::duration<double>(Steady::now() - a.cycleStart).count();
    if (!ok) {
      ++failed;
      return;
    }
    latencies.push_back(took);
    if (took > static_cast<double>(cycle_.ns) / 1e9) ++missed;
  }

  void connect(Agent& a) {
    ++reconnects;
    a.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(a.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(a.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally reports EINPROGRESS. An immediate success takes the same
    // path, as the socket is then simply writable at once.
    if (::connect(a.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      return fail(a, "connect: " + std::string(std::strerror(errno)));
    }
    a.state = Agent::State::kConnecting;
    epoll_event ev{};
    // The socket becomes writable when the connection attempt has ended, whether well or badly;
    // drive() finds out which.
    ev.events = EPOLLOUT;
    ev.data.u64 = static_cast<uint64_t>(&a - agents_.data());
    a.interest = EPOLLOUT;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, a.fd, &ev);
  }

  void want(Agent& a, uint32_t events) {
    if (a.interest == events) return;
    a.interest = events;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<uint64_t>(&a - agents_.data());
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, a.fd, &ev);
  }

  // The result of an SSL call: true to go on, false when it waits (its
  // interest set) or failed (the agent closed).
  bool sslWait(Agent& a, int r, const char* what) {
    // Must come before the error queue is cleared, because SSL_get_error looks into it. Clearing
    // it afterwards keeps one agent's error from being blamed on the next, as all share this
    // thread's queue.
    const int e = SSL_get_error(a.ssl, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ) {
      want(a, EPOLLIN);
      return false;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      want(a, EPOLLOUT);
      return false;
    }
    fail(a, std::string(what) + ": TLS error " + std::to_string(e));
    return false;
  }

  // Moves the agent on as far as it can go without blocking. It returns only when the agent is
  // closed or is registered for the event it needs next; epoll is level-triggered, so data still
  // in the socket is reported again.
  void drive(Agent& a) {
    for (;;) {
      switch (a.state) {
        case Agent::State::kClosed:
          return;
        case Agent::State::kConnecting: {
          // Writable doesn't mean connected; SO_ERROR holds the outcome of the attempt.
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) return fail(a, "connect: " + std::string(std::strerror(err)));
          a.ssl = SSL_new(ctx_);
          SSL_set_fd(a.ssl, a.fd);
          SSL_set_connect_state(a.ssl);
          a.state = Agent::State::kHandshaking;
          break;
        }
        case Agent::State::kHandshaking: {
          const int r = SSL_do_handshake(a.ssl);
          if (r != 1) {
            if (!sslWait(a, r, "handshake")) return;
            break;
          }
          a.state = a.out.empty() ? Agent::State::kReady : Agent::State::kSending;
          break;
        }
        case Agent::State::kReady:
          // Stays registered while idle, so that Run sees session tickets and a close by the
          // server between cycles.
          want(a, EPOLLIN | EPOLLRDHUP);
          return;
        case Agent::State::kSending: {
          const int r =
              SSL_write(a.ssl, a.out.data() + a.outPos, static_cast<int>(a.out.size() - a.outPos));
          if (r <= 0) {
            if (!sslWait(a, r, "write")) return;
            break;
          }
          // A partial write leaves the state as it is, and the next turn of the loop sends the
          // rest from outPos.
          a.outPos += static_cast<size_t>(r);
          if (a.outPos == a.out.size()) {
            a.out.clear();
            a.state = Agent::State::kReceiving;
          }
          break;
        }
        case Agent::State::kReceiving: {
          // 16 KiB holds the largest TLS record, so one call can take a whole record.
          char buf[16 << 10];
          const int r = SSL_read(a.ssl, buf, sizeof buf);
          if (r <= 0) {
            if (!sslWait(a, r, "read")) return;
            break;
          }
          // answered() may queue the next request and so call drive() again from within. When it
          // returns, the loop looks at the state afresh and keeps nothing from before the call.
          if (a.reader.Feed(std::string_view(buf, static_cast<size_t>(r)))) answered(a);
          break;
        }
      }
    }
  }

  // Decides what follows a whole answer. With one object per agent a cycle is two requests: the
  // listing puts one name in toFetch, the fetch takes it out, and the second answer finds toFetch
  // empty and ends the cycle.
  void answered(Agent& a) {
    a.state = Agent::State::kReady;
    // The start of the body becomes part of the reason, so that different refusals with the same
    // status are told apart in the summary.
    if (a.reader.Status() != 200) {
      return fail(
          a, "answer " + std::to_string(a.reader.Status()) + ": " + a.reader.Body().substr(0, 80));
    }
    if (a.listing) {
      a.listing = false;
      try {
        const nlohmann::json listing = nlohmann::json::parse(a.reader.Body());
        // at() and get() throw on a missing or mistyped field, so a listing of the wrong shape
        // ends as a failed cycle as well.
        for (const auto& entry : listing.at("contents")) {
          a.toFetch.push_back(entry.at("name").get<std::string>());
        }
      } catch (const nlohmann::json::exception&) {
        return fail(a, "listing unreadable");
      }
      // Every agent has an object on every master, so an empty listing is an error and not a quick
      // success.
      if (a.toFetch.empty()) return fail(a, "listing empty: " + a.reader.Body().substr(0, 80));
    }
    if (a.toFetch.empty()) return endCycle(a, true);
    const std::string key = a.toFetch.back();
    a.toFetch.pop_back();
    queue(a, bench::SignedRequest("GET", "/secret-store/" + key, "", a.key));
  }

  void fail(Agent& a, const std::string& why = "connection failed") {
    // Has to come before endCycle, which clears inCycle.
    if (a.inCycle && measuring(a)) ++failures[why];
    endCycle(a, false);
    close(a);
  }

  // Works from any state, also when there is no socket or TLS object yet. It leaves the cycle's
  // own fields and the queued request alone; callers settle those.
  void close(Agent& a) {
    if (a.ssl != nullptr) SSL_free(a.ssl);
    // SSL_set_fd doesn't hand over the descriptor, so SSL_free leaves it open. Closing it also
    // takes it out of the epoll set.
    if (a.fd >= 0) ::close(a.fd);
    a.ssl = nullptr;
    a.fd = -1;
    a.state = Agent::State::kClosed;
    a.interest = 0;
    // A new reader forgets a half-received answer, which would otherwise run into the first one on
    // the next connection.
    a.reader = bench::AnswerReader();
    ERR_clear_error();
  }

  std::vector<Agent>& agents_;
  const Duration cycle_;
  int ep_ = -1;
  SSL_CTX* ctx_ = nullptr;
  Steady::time_point measureFrom_;
  Steady::time_point measureTo_;
  using Due = std::pair<Steady::time_point, size_t>;
  // std::greater puts the earliest time on top; by default the latest would be there.
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
};

// Whether a master answers a listing for every key (once its first full
// replication pass is done).
bool masterReady(SSL_CTX* ctx, int port) {
  // Opens a new connection for each try. If it can't connect, Write returns false and the caller
  // tries again.
  bench::TLSConn c(ctx, port);
  return c.Write(bench::SignedRequest("GET", "/secret-store", "pref=data%2Fnode%2Fagent-0%2F",
                                      bench::kMasterKey)) &&
         c.Read() == 200;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  const int agentCount = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int cycleSeconds = argc > 2 ? std::atoi(argv[2]) : 30;
  const int measured = argc > 3 ? std::atoi(argv[3]) : 3;
  // Done before the masters are forked, so that they inherit the raised limit; each agent's
  // connection takes a descriptor on both sides.
  bench::RaiseOpenFileLimit();

  testutil::TempDir tmp("nuvra-bench-cluster");
  testutil::TestPki pki;
  if (!pki.ok()) return 1;
  // Every master starts with the same objects, one per agent, as after the
  // replication has brought them together.
  const auto modTime = std::filesystem::file_time_type::clock::now();
  // One modification time is used for all copies, so no master has a newer object than the others.
  for (int m = 0; m < kMasters; ++m) {
    for (int i = 0; i < agentCount; ++i) {
      const auto path = tmp / ("master-" + std::to_string(m) + "/" + nodeObject(i));
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path) << "package of agent " << i << std::string(2048, 'p');
      std::filesystem::last_write_time(path, modTime);
    }
  }
  std::vector<int> ports;
  // All ports are chosen before the first fork, because each master has to be told those of the
  // others.
  for (int m = 0; m < kMasters; ++m) ports.push_back(bench::FreeLoopbackPort());
  // Declared after tmp and so destroyed before it: on every return the masters are stopped before
  // their directories go.
  std::vector<std::unique_ptr<bench::ServerProcess>> masters;
  for (int m = 0; m < kMasters; ++m) {
    // The constructor waits for the child to report its port, so the masters start one after
    // another. The child leaves through _Exit and never runs main's destructors, which would
    // remove the shared directory.
    masters.push_back(std::make_unique<bench::ServerProcess>([&, m] {
      return serveMaster(pki, tmp / ("master-" + std::to_string(m)), m, ports, agentCount);
    }));
    if (masters.back()->port() == 0) {
      std::fprintf(stderr, "master %d did not start\n", m);
      return 1;
    }
  }
  // One deadline for all masters together, not five minutes for each.
  const auto readyBy = Steady::now() + std::chrono::minutes(5);
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> probe(SSL_CTX_new(TLS_client_method()),
                                                                SSL_CTX_free);
  for (int m = 0; m < kMasters; ++m) {
    while (!masterReady(probe.get(), ports[static_cast<size_t>(m)])) {
      if (Steady::now() > readyBy) {
        std::fprintf(stderr, "master %d does not answer for the agents' keys\n", m);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  std::printf("%d masters serving %d agents' objects; %d agents, one cycle every %d s\n", kMasters,
              agentCount, agentCount, cycleSeconds);

  // Read once the masters answer but before an agent connects, as the base for the memory the
  // agents add.
  std::vector<bench::ProcStat> idle;
  for (const auto& m : masters) idle.push_back(bench::ReadProc(m->pid()));
  // Given its full size here, since the generator works with the positions of its elements.
  std::vector<Agent> agents(static_cast<size_t>(agentCount));
  for (int i = 0; i < agentCount; ++i) {
    Agent& a = agents[static_cast<size_t>(i)];
    a.id = i;
    a.key = bench::NodeKey(i);
    // Spread in turn: of 5000 agents, masters 0 and 1 get 1667 each and master 2 gets 1666.
    a.port = ports[static_cast<size_t>(i % kMasters)];
  }
  const Duration cycle{cycleSeconds * Duration::kSecond};
  Generator gen(agents, cycle);
  gen.Schedule();
  // The first cycle opens the connections; the measured ones follow.
  const auto measureFrom = Steady::now() + std::chrono::seconds(cycleSeconds);
  std::vector<bench::ProcStat> start;
  // The window is empty, so this first period opens the connections without counting any cycle.
  gen.Run(measureFrom, measureFrom, measureFrom);
  // Read between the two runs, so that the CPU time of the handshakes in the first period stays
  // out of the result.
  for (const auto& m : masters) start.push_back(bench::ReadProc(m->pid()));
  const double generatorStart = bench::ReadProc(::getpid()).cpuSeconds;
  const auto measureTo = measureFrom + std::chrono::seconds(cycleSeconds * measured);
  gen.Run(measureTo, measureFrom, measureTo);
  // Read before the grace period, so the CPU time covers just the measured window. Cycles started
  // during the grace period are load only, as they begin after measureTo.
  std::vector<bench::ProcStat> end;
  for (const auto& m : masters) end.push_back(bench::ReadProc(m->pid()));
  const double generatorCpu = bench::ReadProc(::getpid()).cpuSeconds - generatorStart;
  // Cycles that began near the end finish in the grace period.
  gen.Run(measureTo + std::chrono::seconds(cycleSeconds), measureFrom, measureTo);

  // Quantile and back() below rely on ascending order.
  std::sort(gen.latencies.begin(), gen.latencies.end());
  const double window = static_cast<double>(cycleSeconds * measured);
  // Scales totals to 1,000 agents: with 5000 it is 0.2, so 27 s of CPU time in a 90 s window is
  // 30% of a core, or 6% per 1,000 agents.
  const double per1000 = 1000.0 / agentCount;
  double cpu = 0;
  long rss = 0;
  long rssIdle = 0;
  for (int m = 0; m < kMasters; ++m) {
    const size_t i = static_cast<size_t>(m);
    const double used = end[i].cpuSeconds - start[i].cpuSeconds;
    cpu += used;
    rss += end[i].rssKiB;
    rssIdle += idle[i].rssKiB;
    std::printf(
        "master %d: %.1f%% of a core, %ld KiB resident (%ld KiB before the agents), "
        "%ld threads\n",
        m, 100 * used / window, end[i].rssKiB, idle[i].rssKiB, end[i].threads);
  }
  // Approximate, because each cycle is timed from the actual start of the last, and small delays
  // can push an agent's final cycle out of the window.
  const long expected = static_cast<long>(agentCount) * measured;
  std::printf("cycles measured: %zu done, %ld failed, %ld over their %d s (of about %ld)\n",
              gen.latencies.size(), gen.failed, gen.missed, cycleSeconds, expected);
  std::printf("cycle latency: p50 %.1f ms, p99 %.1f ms, max %.1f ms; connections opened %ld\n",
              1000 * bench::Quantile(gen.latencies, 0.5),
              1000 * bench::Quantile(gen.latencies, 0.99),
              gen.latencies.empty() ? 0.0 : 1000 * gen.latencies.back(), gen.reconnects);
  std::printf(
      "per 1,000 agents: %.2f%% of a core and %.0f KiB resident over the three masters "
      "(%.0f KiB above their idle memory)\n",
      100 * cpu / window * per1000, static_cast<double>(rss) * per1000,
      static_cast<double>(rss - rssIdle) * per1000);
  // The generator is a single thread, so a figure near 100% suggests that the latencies include
  // its own delays.
  std::printf("load generator: %.1f%% of a core\n", 100 * generatorCpu / window);
  for (const auto& [why, n] : gen.failures) std::printf("failed: %ld x %s\n", n, why.c_str());
  // Allows for cycles that slipped out of the window, up to one per hundred agents: 5000 agents
  // over 3 cycles need 14950 of 15000. Below 100 agents the allowance is 0.
  const bool met = gen.failed == 0 && gen.missed == 0 &&
                   static_cast<long>(gen.latencies.size()) >= expected - agentCount / 100;
  std::printf("%s\n", met ? "every agent got every answer within its cycle" : "goal NOT met");
  return met ? 0 : 1;
}
