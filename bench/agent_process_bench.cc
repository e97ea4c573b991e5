// The agent as operators run it: the built executable in its main job, with
// its metrics server, its threads and its status reporting, on a host
// where nothing needs doing. Prints the process's resident memory and
// thread count after the first cycle and after each further hundred, and
// the CPU time of the agent's own threads per cycle (the programs it runs
// are not counted), each hundred cycles apart.
//
// The agent runs in a private mount namespace (/var/lib and /var/log empty
// tmpfs mounts, /etc an overlay whose changes stay in a temporary
// directory) and a private network namespace, with stub programs first on
// its search path for everything that would change the host: modprobe,
// sysctl, systemctl (every service runs), the container runtimes' clients
// (answer and do nothing), and which (socat present, the optional packages
// not). No kubelet answers and no secrets are there, so the kubelet and
// secrets steps fail and are tried again every cycle: the figures are
// those of a node still coming up, above those of a healthy idle one. Needs
// root.
//
// The namespaces belong to a child process: the temporary directory (with
// the overlay's work directory, which the kernel leaves owned by root with
// no permissions, and whatever the agent mounted below it) is removed by
// the parent once they are gone, whichever way the run ended.
//
//   bench_agent_process [cycles, default 300] [period-ms, default 100] [nuvra executable]

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/netns/netns.h"
#include "testing/testutil/temp_dir.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;

void spit(const std::string& path, const std::string& text, bool executable = false) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (executable) stdfs::permissions(path, stdfs::perms(0755));
}

// A field of /proc/<pid>/status, in its own unit (kB for sizes).
long statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// CPU time of every thread of the process, in nanoseconds; children are
// processes of their own and not counted.
double cpuNs(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  std::error_code ec;
  for (const auto& task : stdfs::directory_iterator(dir, ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// The status file's change time in nanoseconds, 0 while it is missing.
long long changed(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

volatile std::sig_atomic_t stopSignal = 0;
void noteStop(int sig) { stopSignal = sig; }

// Everything in the namespaces: the stubs, the covers over the system
// directories, the agent and its measurement. Runs in the child.
int measure(const std::string& root, int cycles, int periodMs, const std::string& nuvra) {
  const std::string bin = root + "/bin";
  spit(bin + "/modprobe", "#!/bin/sh\nexit 0\n", true);
  spit(bin + "/sysctl", "#!/bin/sh\nexit 0\n", true);
  spit(bin + "/systemctl", "#!/bin/sh\nexit 0\n", true);
  for (const char* client : {"docker", "ctr"})
    spit(bin + "/" + client,
         "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = run ] && echo 'Hello World!'; done\nexit 0\n",
         true);
  // socat is a tool the agent insists on; optional packages stay missing.
  spit(bin + "/which",
       "#!/bin/sh\ncase \"$1\" in\n  socat) exit 0 ;;\n"
       "  mount.glusterfs|mount.nfs|iscsiadm|rbd|git) exit 1 ;;\n"
       "  *) exec /usr/bin/which \"$@\" ;;\nesac\n",
       true);
  spit(root + "/fstab", "");
  spit(root + "/etc/daemon.yaml",
       "nuvra:\n"
       "  fixed:\n"
       "    nuvra_dir: " +
           root +
           "/opt\n"
           "    cluster_config_dir: " +
           root +
           "/kubernetes\n"
           "    safe_config_dir: " +
           root +
           "/safe\n"
           "    var_lib_dir: " +
           root +
           "/var/lib\n"
           "    log_dir: " +
           root +
           "/log\n"
           "  setup:\n"
           "    runtime_fallback_order: \"docker\"\n"
           "etcd_storage:\n"
           "  path: " +
           root +
           "/etcd\n"
           "node_monitor_period: " +
           std::to_string(periodMs) +
           "ms\n"
           "node_monitor_min_period: " +
           std::to_string(periodMs) +
           "ms\n"
           "cluster:\n"
           "  name: bench\n"
           "node_group: workers\n"
           "master_addresses:\n"
           "  group1:\n"
           "  - 127.0.0.1\n");
  stdfs::create_directories(root + "/log");

  // This process is still single-threaded: it can take a mount namespace
  // of its own, and the agent inherits it and the private network.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail("cannot make a private mount namespace (run as root)");
  if (!nuvra::testutil::EnterPrivateNetwork()) fail("cannot make a private network namespace");
  stdfs::create_directories(root + "/etc-upper");
  stdfs::create_directories(root + "/etc-work");
  const std::string overlay =
      "lowerdir=/etc,upperdir=" + root + "/etc-upper,workdir=" + root + "/etc-work";
  if (::mount("tmpfs", "/var/log", "tmpfs", 0, nullptr) != 0 ||
      ::mount("tmpfs", "/var/lib", "tmpfs", 0, nullptr) != 0 ||
      ::mount("overlay", "/etc", "overlay", 0, overlay.c_str()) != 0 ||
      ::mount((root + "/fstab").c_str(), "/etc/fstab", nullptr, MS_BIND, nullptr) != 0)
    fail("cannot cover /var/log, /var/lib and /etc");
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (root + "/agent.out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (root + "/agent.err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string configPath = root + "/etc/daemon.yaml";
  std::vector<char*> args = {const_cast<char*>(nuvra.c_str()), const_cast<char*>("--config"),
                             const_cast<char*>(configPath.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
    fail("cannot start " + nuvra);
  posix_spawn_file_actions_destroy(&fa);

  // One cycle ends with the status file written; each write is counted.
  const std::string status = root + "/var/lib/nuvra/status-agent.yaml";
  long long last = 0;
  int seen = 0;
  double cpuMark = 0;
  std::printf("agent process: period %d ms\n", periodMs);
  std::printf("%8s %12s %8s %22s\n", "cycles", "resident KiB", "threads", "CPU ms per cycle");
  const auto limit = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>(cycles) * periodMs * 20 + 60000);
  while (seen < cycles && stopSignal == 0) {
    if (std::chrono::steady_clock::now() > limit) break;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      pid = 0;
      break;
    }
    const long long now = changed(status);
    if (now != 0 && now != last) {
      last = now;
      ++seen;
      if (seen == 1 || seen % 100 == 0) {
        const double cpu = cpuNs(pid);
        const long rss = statusField(pid, "VmRSS"), threads = statusField(pid, "Threads");
        if (seen == 1) {
          std::printf("%8d %12ld %8ld %22s\n", seen, rss, threads, "");
        } else {
          const int span = seen == 100 ? 99 : 100;
          std::printf("%8d %12ld %8ld %22.3f\n", seen, rss, threads, (cpu - cpuMark) / 1e6 / span);
        }
        std::fflush(stdout);
        cpuMark = cpu;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (stopSignal != 0) return 128 + stopSignal;
  if (seen < cycles) {
    std::ifstream err(root + "/agent.err");
    std::stringstream text;
    text << err.rdbuf();
    fail("the agent ran " + std::to_string(seen) + " cycles of " + std::to_string(cycles) +
         "; its log:\n" + text.str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(101, std::atoi(argv[1])) : 300;
  const int periodMs = argc > 2 ? std::max(10, std::atoi(argv[2])) : 100;
  const std::string nuvra = argc > 3 ? argv[3] : NUVRA_EXECUTABLE;

  // An interrupted run still stops the agent and cleans up: the child
  // ends its loop on the signal, the parent passes a terminating signal on
  // to it and waits.
  struct sigaction sa {};
  sa.sa_handler = noteStop;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  const nuvra::testutil::TempDir tmp("nuvra-agent-process-bench");
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) fail("cannot fork");
  if (child == 0) {
    const int rc = measure(tmp.path(), cycles, periodMs, nuvra);
    std::fflush(stdout);
    std::_Exit(rc);
  }
  int st = 0;
  bool passed = false;
  while (::waitpid(child, &st, 0) != child) {
    if (errno != EINTR) break;
    if (stopSignal != 0 && !passed) {
      ::kill(child, SIGTERM);
      passed = true;
    }
  }
  const int rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::error_code ec;
  stdfs::remove_all(tmp.path(), ec);
  if (stdfs::exists(tmp.path()))
    std::fprintf(stderr, "could not remove %s: %s\n", tmp.path().c_str(), ec.message().c_str());
  return rc;
}
