// GETs of one 64 KiB object over TLS with keep-alive, 8 connections (wrk,
// a second process), first from the masters' secret-store server as the
// seeder builds it (directory store, signed requests), then from nginx
// serving the same bytes over TLS with the same certificate. The two run in
// turns, so that a change in the machine's load touches both; each round
// prints both rates and their ratio, and the end the median ratio. The goal
// is at least nginx's rate (a median ratio of 1.0).
//
// Usage: bench_agent_store [seconds per run, default 5] [rounds, default 5]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/secret-provider/agent_store_server.h"
#include "agent/pkg/utils/http_client.h"
#include "agent/pkg/utils/managed_server.h"
#include "bench/store_bench_util.h"
#include "common/pkg/object-store/agent-store/client.h"
#include "common/pkg/object-store/agent-store/protocol.h"
#include "common/pkg/object-store/signing/date.h"
#include "common/pkg/object-store/signing/signing.h"
#include "common/pkg/util/tls.h"
#include "testing/testutil/temp_dir.h"
#include "testing/testutil/test_pki.h"

extern char** environ;

namespace {

using namespace nuvra;

// Serves as the file path under both document roots and as the tail of both URLs, so the two
// servers deliver the same object.
constexpr char kKey[] = "data/node/node.tgz";
constexpr size_t kObjectSize = 64 << 10;

// A result counts only when ok is set; the defaults describe a run that produced nothing.
struct WrkResult {
  double rps = 0;
  std::string line;
  bool ok = false;
};

// Runs wrk through the shell and reads the rate out of its report. Eight threads share eight
// connections, one each.
WrkResult runWrk(const std::string& url, const std::vector<std::string>& headers, int seconds) {
  std::string cmd = "wrk -t8 -c8 -d" + std::to_string(seconds) + "s";
  // The quotes keep a header that contains spaces, such as the Date, together as one shell
  // argument.
  for (const auto& h : headers) cmd += " -H '" + h + "'";
  cmd += " " + url + " 2>&1";
  WrkResult r;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  bool non2xx = false;
  char buf[512];
  while (std::fgets(buf, sizeof(buf), p)) {
    const std::string line(buf);
    if (line.find("Requests/sec:") != std::string::npos) {
      // Parses from just behind the colon; strtod skips the padding and stops at the line end, so
      // "Requests/sec:  1234.50" gives 1234.5.
      r.rps = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
      r.line = line;
    }
    // wrk tells of refused requests and socket errors in its text. A server that answers quickly
    // with errors would otherwise show an excellent rate, so such a line spoils the run and is
    // passed on to stderr.
    if (line.find("Non-2xx") != std::string::npos || line.find("errors") != std::string::npos) {
      non2xx = true;
      std::fputs(line.c_str(), stderr);
    }
  }
  // pclose comes first in the condition so that the pipe is closed and the child collected
  // whatever the other checks say.
  r.ok = ::pclose(p) == 0 && !non2xx && r.rps > 0;
  return r;
}

// nginx with a configuration of its own under dir, serving dir/www.
class NginxServer {
 public:
  // "daemon off" keeps nginx as the direct child, so pid_ is the process to signal and wait for.
  // The pid file, error log and temporary paths lie under dir, away from an installed nginx. The
  // high keepalive_requests keeps connections from being closed and paying for new TLS handshakes
  // during a run.
  NginxServer(const std::string& dir, const testutil::TestPki& pki, int port) {
    std::ofstream(dir + "/nginx.conf") << "daemon off;\n"
                                          "worker_processes auto;\n"
                                          "pid "
                                       << dir << "/nginx.pid;\n"
                                       << "error_log " << dir << "/error.log;\n"
                                       << "events { worker_connections 1024; }\n"
                                          "http {\n"
                                          "  access_log off;\n"
                                          "  keepalive_requests 1000000;\n"
                                          "  client_body_temp_path "
                                       << dir << "/body;\n"
                                       << "  proxy_temp_path " << dir << "/proxy;\n"
                                       << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
                                       << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
                                       << "  scgi_temp_path " << dir << "/scgi;\n"
                                       << "  server {\n"
                                          "    listen 127.0.0.1:"
                                       << port << " ssl;\n"
                                       << "    ssl_certificate " << pki.Path("ip.pem") << ";\n"
                                       << "    ssl_certificate_key " << pki.Path("ip.key") << ";\n"
                                       << "    root " << dir << "/www;\n"
                                       << "  }\n"
                                          "}\n";
    std::vector<std::string> args = {"nginx", "-p", dir, "-c", dir + "/nginx.conf"};
    std::vector<char*> argv;
    // argv borrows the buffers of args, which must stay unchanged until the spawn call returns.
    // The list ends with a null pointer, as exec requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // After a failed spawn the content of pid_ is unspecified, so it is set to a value the other
    // methods recognise as no process.
    if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~NginxServer() {
    // Also protects the kill below, where a pid of -1 would address every process it may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each round as it finishes, even when the output goes to a pipe or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Checked before anything is set up, so a missing tool ends the run with a clear message.
  for (const char* tool : {"wrk", "nginx", "openssl"}) {
    if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
      std::fprintf(stderr, "%s is not installed; run scripts/install-deps.sh\n", tool);
      return 1;
    }
  }
  // Declared before both servers, so the directory is removed only after they have been destroyed.
  testutil::TempDir tmp("nuvra-bench-store");
  // nginx's workers do not run as root: they must read the served file.
  ::chmod(tmp.path().c_str(), 0755);
  testutil::TestPki pki;
  if (!pki.ok()) {
    std::fprintf(stderr, "the test certificates could not be made\n");
    return 1;
  }
  std::string content(kObjectSize, '\0');
  // A repeating pattern of 251 different byte values (0, 131, 11, 142, ...). Since 251 does not
  // divide the usual power-of-two block sizes, a shifted or swapped block would show up in the
  // comparison further down.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) % 251);
  std::filesystem::create_directories(tmp / "www/data/node");
  std::filesystem::create_directories(tmp / "store/data/node");
  std::ofstream(tmp / ("www/" + std::string(kKey)), std::ios::binary) << content;
  std::ofstream(tmp / ("store/" + std::string(kKey)), std::ios::binary) << content;
  // Set explicitly because the umask may have taken away the access that other users need to each
  // directory on the way.
  for (const char* d : {"www", "www/data", "www/data/node"}) ::chmod((tmp / d).c_str(), 0755);
  ::chmod((tmp / ("www/" + std::string(kKey))).c_str(), 0644);

  // The store server as the seeder builds it in regular mode.
  auto cfg = config::New();
  // '^' separates the levels of a configuration key.
  const std::string base = "secret_provider^nuvraagent^";
  cfg->SetMerge("is_master", true);
  cfg->SetMerge("secret_provider^type", "nuvraagent");
  // The configuration takes the PEM text itself, not a path. nginx gets the same certificate and
  // key by path, so both servers do the same kind of TLS work.
  cfg->SetMerge(base + "tls_certs", testutil::ReadFile(pki.Path("ip.pem")));
  cfg->SetMerge(base + "tls_key", testutil::ReadFile(pki.Path("ip.key")));
  cfg->SetMerge(base + "bind_address", "127.0.0.1");
  cfg->SetMerge(base + "port", -1);
  cfg->SetMerge(base + "local_storage_path", tmp / "store");
  // Creates one key pair per role; the requests in this benchmark are signed with the node's pair,
  // "node-id" and "node-secret".
  for (const char* role : {"master", "node"}) {
    cfg->SetMerge(base + "access_keys^" + role + "^access_key_id", std::string(role) + "-id");
    cfg->SetMerge(base + "access_keys^" + role + "^secret_access_key",
                  std::string(role) + "-secret");
    cfg->SetMerge(base + "access_keys^" + role + "^role", role);
  }
  auto made = secret_provider::InitServerWithConfigAndLocalStore(*cfg, nullptr);
  if (!made) {
    std::fprintf(stderr, "store server: %s\n", made.error().text().c_str());
    return 1;
  }
  auto store = utils::NewManagedServer(made->Server, made->Listener);
  if (!store->Start()) return 1;
  // Uses the port the listener actually holds, which is known only after the server has been made.
  const std::string storeURL =
      "https://127.0.0.1:" + std::to_string(made->Listener.port) + "/secret-store/" + kKey;

  // One signature serves the whole run: the server accepts a Date within
  // 15 minutes of its clock.
  signing::Request record;
  record.Method = "GET";
  record.Path = std::string("/secret-store/") + kKey;
  const std::string date = signing::FormatDate(std::chrono::system_clock::now());
  // A GET has no body, so the content hash is that of empty input.
  const std::string empty(agent_store::kEmptySHA256);
  record.Header = {{"Date", date}, {agent_store::kHeaderContentSHA256, empty}};
  // The signature is made over this record, so method, path, Date and content hash must agree with
  // what wrk sends.
  auto auth = signing::SignRequest(record, "node-id", "node-secret", empty);
  if (!auth) return 1;
  // Repeats the signed values exactly, from the same variables. Formatting the date a second time
  // could yield another second and invalidate the signature.
  const std::vector<std::string> headers = {
      "Date: " + date, std::string(agent_store::kHeaderContentSHA256) + ": " + empty,
      "Authorization: " + *auth};

  const int nginxPort = bench::FreeLoopbackPort();
  NginxServer nginx(tmp.path(), pki, nginxPort);
  // Gives nginx time to fail on a bad configuration or a taken port before its process is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!nginx.running()) {
    std::fprintf(stderr, "nginx did not start: %s\n",
                 testutil::ReadFile(tmp / "error.log").c_str());
    return 1;
  }
  const std::string nginxURL = "https://127.0.0.1:" + std::to_string(nginxPort) + "/" + kKey;

  // The object must come back whole before the rates mean anything.
  auto roots = util::CertPool::FromPEM(testutil::ReadFile(pki.Path("ca1.pem")));
  if (!roots) return 1;
  // Signs its own request with the node's key pair and trusts only the test CA, so this read goes
  // through TLS verification and authentication as well.
  agent_store::RemoteStoreClient check(
      "https://127.0.0.1:" + std::to_string(made->Listener.port) + "/secret-store",
      {"node-id", "node-secret", ""},
      utils::HTTPClientWithRootCAs(std::make_shared<const util::CertPool>(*roots)));
  auto got = check.GetObject(kKey);
  // The first test guards the second: a failed result has no content to compare.
  if (!got || got->Content != content) {
    std::fprintf(stderr, "store server does not serve the object: %s\n",
                 got ? "other content" : got.error().text().c_str());
    return 1;
  }
  std::printf("GET of a %zu KiB object over TLS, keep-alive, wrk -t8 -c8, %d s per run\n",
              kObjectSize >> 10, seconds);
  int failures = 0;
  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    // The two runs follow each other directly, and the ratio is taken within the round, so slow
    // drift in machine load largely cancels out.
    const WrkResult ours = runWrk(storeURL, headers, seconds);
    const WrkResult theirs = runWrk(nginxURL, {}, seconds);
    // A run without a rate gives ratio 0 instead of a division by zero.
    const double ratio = theirs.rps > 0 ? ours.rps / theirs.rps : 0;
    std::printf(
        "round %d: store server %.0f req/s%s, nginx %.0f req/s%s, ratio %.2f (goal >= 1.0)\n",
        round, ours.rps, ours.ok ? "" : " [failed]", theirs.rps, theirs.ok ? "" : " [failed]",
        ratio);
    if (!ours.ok || !theirs.ok) ++failures;
    // A failed round stays in the list, so the median covers every round; the failure itself shows
    // in the exit status.
    ratios.push_back(ratio);
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    // With 5 rounds this is index 2, the middle one. With an even number it is the upper of the
    // two middle values: index 2 of 4.
    std::printf("median ratio %.2f over %zu rounds (goal >= 1.0)\n", ratios[ratios.size() / 2],
                ratios.size());
  }
  (void)store->Close();
  // The exit status reflects failed runs only; a median below the goal is printed but does not
  // fail the benchmark.
  return failures == 0 ? 0 : 1;
}
