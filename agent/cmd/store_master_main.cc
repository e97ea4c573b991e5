// Test support: one master's secret-store server as the seeder runs it in
// regular mode, with the replication between masters, as a process of its
// own. Tests start several, kill and restart them.
//
//   store_master CONFIG.yaml FULL_RESYNC_INTERVAL_MS
//
// CONFIG.yaml holds the configuration keys the server reads. Once serving
// it prints "serving <port>" on standard output, and it stops at SIGTERM.
// It ends with 3 when its port is taken, so that the test can choose other
// ports, and with 1 on any other failure.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/cmd/agent_store_server.h"
#include "agent/pkg/config/config.h"
#include "platform/yaml/yaml.h"
#include "testing/testutil/temp_dir.h"

int main(int argc, char** argv) {
  using namespace nuvra;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CONFIG.yaml FULL_RESYNC_INTERVAL_MS\n", argv[0]);
    return 2;
  }
  // Every thread started from here on leaves SIGTERM to sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto doc = yaml::ReadMap(testutil::ReadFile(argv[1]));
  if (!doc) {
    std::fprintf(stderr, "%s\n", doc.error().text().c_str());
    return 1;
  }
  auto cfg = config::New();
  cfg->SetMerge("", Value(*doc));
  const Duration interval{std::atoll(argv[2]) * Duration::kMillisecond};
  auto made =
      cmd::createNewAgentStoreServer(false, *cfg, [interval](object_store::ResyncSettings s) {
        s.FullResyncInterval = interval;
        return cmd::newResyncFilterObjectStore(std::move(s));
      });
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return made.error().text().find("address already in use") != std::string::npos ? 3 : 1;
  }
  auto& server = **made;
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("serving %d\n", server.httpsServer->GetListener()->port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (void)server.Stop();
  made->reset();  // joins the replication threads
  return 0;
}
