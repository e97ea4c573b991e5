#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "agent/main/entry.h"
#include "base/must.h"

namespace nuvra::main {

void trap() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked here, the signals stay pending until the watcher takes them, so
  // none is lost and none interrupts the main thread's work.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    MustFail("cannot block SIGINT and SIGTERM: " + ErrnoText(rc));
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    _exit(0);
  }).detach();
}

}  // namespace nuvra::main
