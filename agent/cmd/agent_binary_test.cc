// The built executable against a configuration in a temporary root. Each
// run is a child in a private mount namespace, where /var/log and /var/lib
// are empty tmpfs mounts, /etc is an overlay whose changes stay in the root
// and /etc/fstab is a file of the root, and whose search path starts with
// stub programs (modprobe, sysctl, systemctl, the container runtimes'
// clients and a which that knows only the tools the test grants), so
// nothing reaches the host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/cmd/agent.h"
#include "testing/netns/netns.h"
#include "testing/testutil/temp_dir.h"

// POSIX leaves the declaration of environ to the program. Child passes it on, so a variable set
// with setenv() before start() reaches the executable.
extern char** environ;

namespace nuvra::cmd {
namespace {

using testutil::ReadFile;

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The mode is set after the write, so neither the umask nor the mode of an older file at that path
// decides it, and a stub written with 0755 can be run. Missing parent directories are made, and an
// existing file is replaced whole.
void spit(const std::string& path, const std::string& text,
          stdfs::perms mode = stdfs::perms(0644)) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  stdfs::permissions(path, mode);
}

std::string nuvraBinary() {
  const char* dir = std::getenv("NUVRA_BINARY_DIR");
  return (stdfs::path(dir != nullptr ? dir : ".") / "nuvra").string();
}

// Whether this machine lets the test make private mount namespaces.
bool canUnshare() {
  static const bool ok = std::system("unshare -m true >/dev/null 2>&1") == 0;
  return ok;
}

// One child process; stopped by its id when the test ends.
class Child {
 public:
  // Starts argv with empty input and both output streams in files that are truncated first, so a
  // name used again by a later run holds only that run's text. argv[0] must be a path, since
  // posix_spawn, unlike posix_spawnp, does not search PATH.
  Child(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    // A child whose status was already collected is left alone, as its id may belong to another
    // process by now. Otherwise the waitpid after SIGKILL collects it, so no zombie stays behind.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // For runs without KEEP_LOGS this is the agent itself: nsenter, unshare and bash each replace
  // themselves with the next program, so a SIGTERM sent here reaches the agent directly.
  pid_t pid() const { return pid_; }
  // The exit status, or -1 when it did not end within the limit.
  int wait(std::chrono::seconds limit = 120s) {
    if (status_) return *status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // A child ended by a signal gives 128 plus its number, as a shell does: SIGTERM, 15, gives
        // 143. A test that sends SIGTERM and expects 0 thus shows that the agent caught it and
        // left by itself.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return *status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  bool running() { return wait(0s) == -1; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Gives each test a root with a configuration, stub programs and a network of its own. SetUp()
// prepares a docker node that has socat; a test changes single files before it starts the program.
// Flag files in the root steer the stubs while they run, which lets a test stop the agent at a
// known point.
class AgentBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mounting needs root, and run.sh can bind a file over /etc/fstab only where one exists, so
    // other machines skip these tests.
    if (::geteuid() != 0 || !canUnshare() || !stdfs::exists("/etc/fstab")) {
      GTEST_SKIP() << "needs private mount namespaces and an /etc/fstab to cover";
    }
    ASSERT_TRUE(network_.ok()) << "cannot make a private network namespace";
    root_ = tmp_.path();
    // Bound over /etc/fstab in the child, so entries the agent adds there can be read back from
    // this file afterwards.
    spit(root_ + "/fstab", "");
    // The order matters. The overlay goes over /etc before the bind mount, since mounted later it
    // would cover the bound fstab. Under set -e a failed mount stops the script before the agent
    // runs, so it never meets the bare host directories; set +e then lets a non-zero status of the
    // program pass through to the log copy and the exit. That copy is needed because /var/log
    // vanishes with the mount namespace. Without KEEP_LOGS the last exec leaves no shell between
    // the test and the agent.
    spit(root_ + "/run.sh",
         "#!/bin/bash\n"
         "set -e\n"
         "root=\"$1\"; shift\n"
         "cd \"$root\"\n"
         "mount -t tmpfs tmpfs /var/log\n"
         "mount -t tmpfs tmpfs /var/lib\n"
         "mkdir -p \"$root/etc-upper\" \"$root/etc-work\"\n"
         "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$root/etc-upper,"
         "workdir=$root/etc-work\" /etc\n"
         "mount --bind \"$root/fstab\" /etc/fstab\n"
         "export PATH=\"$root/bin:$PATH\"\n"
         "set +e\n"
         "if [ -n \"$KEEP_LOGS\" ]; then\n"
         "  \"$@\"; rc=$?\n"
         "  mkdir -p \"$root/logs\"; cp /var/log/nuvra-*.log \"$root/logs/\" 2>/dev/null\n"
         "  exit $rc\n"
         "fi\n"
         "exec \"$@\"\n",
         stdfs::perms(0755));
    const auto exec = stdfs::perms(0755);
    spit(root_ + "/bin/modprobe", "#!/bin/sh\nexit 0\n", exec);
    spit(root_ + "/bin/sysctl", "#!/bin/sh\nexit 0\n", exec);
    // Status 3 is what systemctl status gives for a unit that is not running, and here start and
    // stop get it too, so the agent sees no service come up.
    spit(root_ + "/bin/systemctl", "#!/bin/sh\nexit 3\n", exec);
    // The runtimes' clients: each call is logged; "version" waits while
    // the file hold-runtime exists (saying so in runtime-held), and a
    // container run prints what the health check's container prints.
    for (const char* client : {"docker", "ctr"}) {
      // One script serves both names: basename of $0 puts docker or ctr at the front of each
      // logged line, which the tests count by prefix. The line is written before the wait, so a
      // held call is already in the log.
      spit(root_ + "/bin/" + client,
           "#!/bin/bash\n"
           "echo \"$(basename \"$0\") $*\" >> '" +
               root_ +
               "/runtime-calls'\n"
               "if [ \"$1\" = version ]; then\n"
               "  while [ -e '" +
               root_ + "/hold-runtime' ]; do touch '" + root_ +
               "/runtime-held'; sleep 0.05; done\n"
               "  exit 0\n"
               "fi\n"
               "for a in \"$@\"; do [ \"$a\" = run ] && echo 'Hello World!'; done\n"
               "exit 0\n",
           exec);
    }
    // The socat answer is delayed while hold exists and then depends on have-socat, so a test can
    // both stop the start-up there and make it fail. Other tools go to the real which by its full
    // path; by name the stub would call itself.
    spit(root_ + "/bin/which",
         "#!/bin/bash\n"
         "case \"$1\" in\n"
         "  socat) while [ -e '" +
             root_ +
             "/hold' ]; do sleep 0.05; done\n"
             "         [ -e '" +
             root_ +
             "/have-socat' ] ;;\n"
             "  mount.glusterfs|mount.nfs|iscsiadm|rbd|git) exit 1 ;;\n"
             "  *) exec /usr/bin/which \"$@\" ;;\n"
             "esac\n",
         exec);
    spit(root_ + "/have-socat", "");
    stdfs::create_directories(root_ + "/log");
    writeConfig("docker");
  }

  // Rewrites the whole daemon.yaml, with its directories below the root. runtime becomes the only
  // entry of the fallback order. extra is appended as it is after the last top-level key, so it
  // must start with an unindented key and bring its own newlines. The 1 s periods let several
  // cycles pass within one test.
  void writeConfig(const std::string& runtime, const std::string& extra = "") {
    spit(root_ + "/etc/daemon.yaml",
         "nuvra:\n"
         "  fixed:\n"
         "    nuvra_dir: " +
             root_ +
             "/opt\n"
             "    cluster_config_dir: " +
             root_ +
             "/kubernetes\n"
             "    safe_config_dir: " +
             root_ +
             "/safe\n"
             "    var_lib_dir: " +
             root_ +
             "/var/lib\n"
             "    log_dir: " +
             root_ +
             "/log\n"
             "  setup:\n"
             "    runtime_fallback_order: \"" +
             runtime +
             "\"\n"
             "http_server:\n"
             "  read_only_port: " +
             std::to_string(port_) +
             "\n"
             "etcd_storage:\n"
             "  path: " +
             root_ +
             "/etcd\n"
             "node_monitor_period: 1s\n"
             "node_monitor_min_period: 1s\n"
             "cluster:\n"
             "  name: test\n"
             "node_group: workers\n"
             "master_addresses:\n"
             "  group1:\n"
             "  - 127.0.0.1\n" +
             extra);
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::string& name,
                               bool keepLogs = false) {
    // Every program of the test shares one private network, where the
    // metrics port is free for sure and one agent can meet another's.
    std::vector<std::string> argv = {"/usr/bin/nsenter", "--net=" + network_.NetPath(),
                                     "/usr/bin/unshare", "-m",
                                     "--propagation",    "private"};
    if (keepLogs) argv.insert(argv.end(), {"/usr/bin/env", "KEEP_LOGS=1"});
    argv.insert(argv.end(), {"/bin/bash", root_ + "/run.sh", root_, nuvraBinary()});
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, root_ + "/" + name + ".out", root_ + "/" + name + ".err");
  }

  std::unique_ptr<Child> startAgent(const std::string& name = "agent") {
    return start({"--config", root_ + "/etc/daemon.yaml"}, name);
  }

  // The metrics page, or "" while nothing answers.
  std::string scrape() {
    std::string page;
    (void)network_.Run([&] {
      httplib::Client c("127.0.0.1", port_);
      c.set_connection_timeout(1);
      auto res = c.Get("/metrics");
      if (res && res->status == 200) page = res->body;
    });
    return page;
  }

  template <class F>
  bool eventually(F f, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string statusFile() { return root_ + "/var/lib/nuvra/status-agent.yaml"; }
  std::string err(const std::string& name) { return ReadFile(root_ + "/" + name + ".err"); }
  std::string out(const std::string& name) { return ReadFile(root_ + "/" + name + ".out"); }

  // The status block of one condition type in the status file.
  std::string conditionBlock(const std::string& type) {
    // Cuts one list item out of the YAML by text search. In "- status: x\n  type: A\n- status: y\n
    // type: B\n" the search for A goes back to the first dash and stops before the second; B runs
    // to the end of the text. The newline after the name keeps a longer type name that begins
    // alike from matching.
    const std::string text = ReadFile(statusFile());
    size_t at = text.find("type: " + type + "\n");
    if (at == std::string::npos) return {};
    size_t begin = text.rfind("- ", at);
    size_t end = text.find("\n- ", at);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }

  testutil::PrivateNetwork network_;
  testutil::TempDir tmp_;
  std::string root_;
  int port_ = 11250;
};

TEST_F(AgentBinaryTest, ScrapedBeforeTheFirstCycleReportsAfterItAndEndsOnSigterm) {
  spit(root_ + "/hold", "");  // the socat check waits while this exists
  auto agent = startAgent();
  std::string page;
  ASSERT_TRUE(eventually([&] {
    page = scrape();
    return !page.empty() || !agent->running();
  })) << err("agent");
  ASSERT_TRUE(agent->running()) << err("agent");
  // startup() sets this series to 0 and the socat check comes later, so a held agent shows exactly
  // this state; running is added only when cycle() starts.
  EXPECT_NE(page.find("nuvra_agent_status{status=\"initializing\"} 0"), std::string::npos) << page;
  EXPECT_EQ(page.find("status=\"running\""), std::string::npos);
  EXPECT_FALSE(stdfs::exists(statusFile()));

  stdfs::remove(root_ + "/hold");
  ASSERT_TRUE(eventually([&] { return stdfs::exists(statusFile()) || !agent->running(); }))
      << err("agent");
  ASSERT_TRUE(agent->running()) << err("agent");
  // The status file is written at the end of a cycle, and running is set at the start of it, so
  // once the file is there the next scrape must show running.
  EXPECT_NE(scrape().find("nuvra_agent_status{status=\"running\"} 1"), std::string::npos);

  // A host without kubelet, runtime controllers or secrets: every one of
  // them reported as not ready, none pretended.
  ASSERT_TRUE(eventually([&] { return !conditionBlock("NuvraAgentKubeletReady").empty(); }));
  // No stage-hash-setup file exists in this root, so startup() kept a load error that makes the
  // instance not ready.
  const std::string instance = conditionBlock("NuvraAgentInstanceReady");
  EXPECT_NE(instance.find("status: \"False\""), std::string::npos) << instance;
  EXPECT_NE(instance.find("reason: AgentHashError"), std::string::npos) << instance;
  EXPECT_NE(conditionBlock("NuvraAgentContainerEngineReady").find("status: \"False\""),
            std::string::npos);
  EXPECT_EQ(conditionBlock("NuvraAgentKubeletReady").find("status: \"True\""), std::string::npos);
  const std::string packages = conditionBlock("NuvraAgentOptionalPackagesInstalled");
  EXPECT_NE(packages.find("status: \"False\""), std::string::npos) << packages;
  for (const char* name : {"gluster", "nfs", "iscsi", "ceph", "git"}) {
    EXPECT_NE(packages.find(name), std::string::npos) << name;
  }
  // cycle() updates this condition only after a successful kubelet probe, and here no kubelet
  // answers, so there is no block at all.
  EXPECT_EQ(conditionBlock("NuvraAgentKubernetesReady"), "");
  EXPECT_NE(ReadFile(root_ + "/fstab").find("tmpfs " + root_ + "/safe tmpfs defaults"),
            std::string::npos);

  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  EXPECT_EQ(agent->wait(), 0);
  const std::string log = err("agent");
  EXPECT_NE(log.find("Configuration loaded"), std::string::npos);
  EXPECT_NE(log.find("Running box configurator"), std::string::npos);
  EXPECT_NE(log.find("Error while running update-secrets"), std::string::npos);
}

// The value of one series on a metrics page, or -1 when it is not there.
double seriesValue(const std::string& page, const std::string& series) {
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    // The space after the series name keeps a longer name with the same start, such as one ending
    // in _count, from matching. Counters are never negative, so -1 can stand for a missing series.
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// How many logged calls of a stub begin with prefix.
int callsStartingWith(const std::string& log, const std::string& prefix) {
  std::istringstream lines(log);
  int n = 0;
  for (std::string line; std::getline(lines, line);) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST_F(AgentBinaryTest, RuntimeOperationsCountWhatRan) {
  // A service manager that runs every unit it is asked for.
  spit(root_ + "/bin/systemctl",
       "#!/bin/sh\necho \"$*\" >> '" + root_ + "/systemctl-calls'\nexit 0\n", stdfs::perms(0755));
  auto agent = startAgent();
  // Start-up checks the runtime twice, then every cycle once.
  ASSERT_TRUE(eventually([&] {
    // Four calls are the two of the start-up and those of two cycles, so checks that find the
    // files unchanged are among them.
    return callsStartingWith(ReadFile(root_ + "/runtime-calls"), "docker version") >= 4 ||
           !agent->running();
  })) << err("agent");
  ASSERT_TRUE(agent->running()) << err("agent");

  // Hold the agent inside a health check, so that the page is read
  // between two configuration checks.
  spit(root_ + "/hold-runtime", "");
  // runtime-held appears only once a version call is waiting, so from here until hold-runtime is
  // removed no check can finish and the counters stand still. The page and both call logs must be
  // read in that span to agree.
  ASSERT_TRUE(eventually([&] { return stdfs::exists(root_ + "/runtime-held"); }));
  const std::string page = scrape();
  const std::string calls = ReadFile(root_ + "/runtime-calls");
  const std::string services = ReadFile(root_ + "/systemctl-calls");
  stdfs::remove(root_ + "/hold-runtime");

  // With five version calls in the log, four checks are complete, and four is what the container
  // runs and the metrics must show.
  const int checks = callsStartingWith(calls, "docker version") - 1;  // the held one is not done
  EXPECT_EQ(callsStartingWith(calls, "docker --config " + root_ +
                                         "/var/lib/kubelet run --rm "
                                         "--network none "),
            checks);
  const std::string check = "{operation_type=\"check_docker_config\"}";
  const std::string update = "{operation_type=\"update_docker_config\"}";
  EXPECT_EQ(seriesValue(page, "nuvra_agent_runtime_operations" + check), checks) << page;
  EXPECT_EQ(seriesValue(page, "nuvra_agent_runtime_operations_latency_microseconds_count" + check),
            checks)
      << page;
  EXPECT_GT(seriesValue(page, "nuvra_agent_runtime_operations_latency_microseconds_sum" + check), 0)
      << page;
  // The first check wrote the runtime's files and restarted it; the files
  // stayed as written, so no later check restarted anything.
  EXPECT_EQ(callsStartingWith(services, "stop docker"), 1) << services;
  EXPECT_EQ(callsStartingWith(services, "start docker"), 1) << services;
  EXPECT_EQ(seriesValue(page, "nuvra_agent_runtime_operations" + update), 1) << page;
  EXPECT_EQ(seriesValue(page, "nuvra_agent_runtime_operations_errors" + check), -1) << err("agent");
  EXPECT_EQ(seriesValue(page, "nuvra_agent_runtime_operations_errors" + update), -1) << page;
  // All checks but the first ask for the service's status, the first having restarted it: four
  // checks make three status calls.
  EXPECT_EQ(callsStartingWith(services, "status docker"), checks - 1) << services;

  ::kill(agent->pid(), SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
}

TEST_F(AgentBinaryTest, SetupHashMatchAndMismatch) {
  const AgentHash hash = getAgentHash(nuvraBinary(), root_ + "/etc/daemon.yaml");
  for (const bool match : {true, false}) {
    // Clears the status file of the round before; otherwise the wait below would be met by its old
    // block.
    stdfs::remove_all(root_ + "/var/lib");
    // The added newline checks that the saved hash is trimmed before it is compared, as the log
    // line expected below shows it without one.
    spit(root_ + "/var/lib/nuvra/stage-hash-setup", match ? hash.agent + "\n" : "0123abcd");
    auto agent = startAgent();
    ASSERT_TRUE(eventually([&] {
      return !conditionBlock("NuvraAgentInstanceReady").empty() || !agent->running();
    })) << err("agent");
    const std::string block = conditionBlock("NuvraAgentInstanceReady");
    if (match) {
      EXPECT_NE(block.find("status: \"True\""), std::string::npos) << block;
    } else {
      EXPECT_NE(block.find("reason: AgentHashError"), std::string::npos) << block;
    }
    EXPECT_NE(err("agent").find(Sprintf("Current agent hash is %q, saved - %q", hash.agent,
                                        match ? hash.agent : "0123abcd")),
              std::string::npos);
    ::kill(agent->pid(), SIGTERM);
    EXPECT_EQ(agent->wait(), 0);
  }
}

TEST_F(AgentBinaryTest, StartUpFailuresEndWithStatusOne) {
  // A second agent on the same port.
  auto first = startAgent("first");
  ASSERT_TRUE(eventually([&] { return !scrape().empty() || !first->running(); }));
  ASSERT_TRUE(first->running()) << err("first");
  auto second = startAgent("second");
  EXPECT_EQ(second->wait(), 1) << err("second");
  ::kill(first->pid(), SIGTERM);
  EXPECT_EQ(first->wait(), 0);

  writeConfig("rkt");
  EXPECT_EQ(startAgent("runtime")->wait(), 1);
  EXPECT_NE(err("runtime").find("Invalid container runtime specified: rkt"), std::string::npos);
  // startup() checks the runtime's name before it loads the modules, so the module message must be
  // missing.
  EXPECT_EQ(err("runtime").find("Loading optional kernel modules"), std::string::npos);

  writeConfig("docker");
  stdfs::remove(root_ + "/have-socat");
  EXPECT_EQ(startAgent("socat")->wait(), 1);
  EXPECT_NE(err("socat").find("Socat binary is missing. Check package installation logs. Exiting."),
            std::string::npos);

  EXPECT_EQ(start({"--config", root_ + "/etc/missing.yaml"}, "noconfig")->wait(), 1);
  EXPECT_NE(err("noconfig").find("Configuration cannot be loaded: "), std::string::npos);
}

TEST_F(AgentBinaryTest, OneShotCommands) {
  const std::string cfgFlag = "--config=" + root_ + "/etc/daemon.yaml";

  EXPECT_EQ(start({"version"}, "version")->wait(), 0);

  // A configuration that cannot be loaded.
  spit(root_ + "/etc/broken.yaml", "nuvra: [unclosed\n");
  EXPECT_EQ(start({"deactivate", "--config", root_ + "/etc/broken.yaml"}, "deactivate")->wait(), 1);
  EXPECT_NE(err("deactivate").find("Cannot load config: "), std::string::npos);
  // deactivate and both uninstalls change the host: their own tests run
  // them over a temporary root.

  // A setup that stops at its first step, before it changes anything.
  EXPECT_EQ(start({"setup", cfgFlag, "--bootstrap=cloud"}, "setup", true)->wait(), 2);
  // The run keeps its logs because /var/log is a tmpfs that ends with it. Both directories get a
  // nuvra-setup.log: /var/log before the configuration is loaded, log_dir after it.
  EXPECT_TRUE(stdfs::exists(root_ + "/logs/nuvra-setup.log"));
  EXPECT_EQ(ReadFile(root_ + "/logs/nuvra-setup.log").find("Error validating command flags"),
            std::string::npos)
      << "lines after the load go to the configured log directory only";
  EXPECT_NE(ReadFile(root_ + "/log/nuvra-setup.log").find("Error validating command flags"),
            std::string::npos);
  EXPECT_EQ(ReadFile(root_ + "/var/lib/nuvra/stage-hash-setup"), "");

  EXPECT_EQ(
      start({"seeder", "setup", "--config", root_ + "/etc/missing.yaml"}, "sseed", true)->wait(),
      1);
  EXPECT_NE(err("sseed").find("Error loading config: "), std::string::npos);
}

// The etcd commands end as a script needs them to: a backup with status 0
// only when its file was written, etcdctl with etcdctl's own status. The
// runtime's client stands in for etcdctl's container: it ends with the
// status in etcdctl-status and saves a snapshot where it is asked to
// unless no-snapshot exists.
TEST_F(AgentBinaryTest, EtcdCommandsExitStatuses) {
  // Calls without an etcdctl argument end with 0 and leave no trace. For the rest, the last three
  // arguments are logged, and when the third from the end is snapshot, as in "snapshot save FILE",
  // the text snapshot is written to the last one. That file is written even if the status is a
  // failure, so a backup must go by the status and not by the file.
  spit(root_ + "/bin/docker",
       "#!/bin/bash\n"
       "for a in \"$@\"; do [ \"$a\" = etcdctl ] && etcdctl=1; done\n"
       "[ -z \"$etcdctl\" ] && exit 0\n"
       "echo \"${*: -3}\" >> '" +
           root_ +
           "/etcdctl-calls'\n"
           "if [ \"${*: -3:1}\" = snapshot ] && [ ! -e '" +
           root_ +
           "/no-snapshot' ]; then\n"
           "  printf snapshot > \"${*: -1}\"\n"
           "fi\n"
           "exit \"$(cat '" +
           root_ + "/etcdctl-status')\"\n",
       stdfs::perms(0755));
  spit(root_ + "/kubernetes/manifests/etcd.manifest", "spec:\n  containers:\n  - name: etcd\n");
  std::string cfg = ReadFile(root_ + "/etc/daemon.yaml");
  const std::string group = "node_group: workers\n";
  ASSERT_NE(cfg.find(group), std::string::npos);
  cfg.replace(cfg.find(group), group.size(),
              "node_group: master\nis_master: true\nmaster_number: 1\nnode_ordinal: 0\n");
  spit(root_ + "/etc/master.yaml", cfg);
  spit(root_ + "/etc/broken.yaml", "nuvra: [unclosed\n");
  const std::string master = "--config=" + root_ + "/etc/master.yaml";
  const std::string worker = "--config=" + root_ + "/etc/daemon.yaml";
  const std::string broken = "--config=" + root_ + "/etc/broken.yaml";
  const std::string backup = root_ + "/backups/etcd.db";
  stdfs::create_directories(root_ + "/backups");

  // One run of an etcd subcommand. etcdctlStatus and snapshotSaved set what the stub does; status,
  // logged and ran are what must come of it: the exit status, a piece of the error output and
  // whether the stub was reached at all.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int etcdctlStatus;
    bool snapshotSaved;
    int status;
    std::string logged;
    bool ran;  // whether etcdctl ran
  };
  // The two commands treat etcdctl's status differently: a 2 under backup ends in 1, while a 3
  // under ctl is passed on as 3. Where the configuration, the role or the file argument is
  // refused, ran is false: etcdctl must not run before these checks pass.
  const std::vector<Case> cases = {
      {"backup without a file",
       {"backup", master},
       0,
       true,
       1,
       "You must supply a filename argument",
       false},
      {"backup, configuration not loaded",
       {"backup", broken, "--file", backup},
       0,
       true,
       1,
       "Error loading config: ",
       false},
      {"backup, not a master",
       {"backup", worker, "--file", backup},
       0,
       true,
       1,
       "Node is not a master",
       false},
      {"backup, etcdctl fails",
       {"backup", master, "--file", backup},
       2,
       true,
       1,
       "Cannot run etcdctl in docker: exit status 2",
       true},
      {"backup, no snapshot saved",
       {"backup", master, "--file", backup},
       0,
       false,
       1,
       "Error moving snapshot to final destination: ",
       true},
      {"backup", {"backup", master, "--file", backup}, 0, true, 0, "", true},
      {"ctl", {"ctl", master, "--", "member", "list"}, 0, true, 0, "Command stdout:", true},
      {"ctl, etcdctl ends with 3",
       {"ctl", master, "--", "member", "list"},
       3,
       true,
       3,
       "Cannot run etcdctl in docker: exit status 3",
       true},
      {"ctl, configuration not loaded",
       {"ctl", broken, "--", "member", "list"},
       0,
       true,
       1,
       "Error loading config: ",
       false},
      {"ctl, not a master",
       {"ctl", worker, "--", "member", "list"},
       0,
       true,
       1,
       "Node is not a master",
       false},
      {"restore without a file",
       {"restore", master},
       0,
       true,
       1,
       "You must supply a filename argument",
       false},
      {"restore, configuration not loaded",
       {"restore", broken, "--file", backup},
       0,
       true,
       1,
       "Error loading config: ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers of the case before would make the existence checks below pass or fail for the
    // wrong run.
    stdfs::remove(backup);
    stdfs::remove(root_ + "/etcdctl-calls");
    spit(root_ + "/etcdctl-status", std::to_string(c.etcdctlStatus));
    if (c.snapshotSaved) {
      stdfs::remove(root_ + "/no-snapshot");
    } else {
      spit(root_ + "/no-snapshot", "");
    }
    std::vector<std::string> args = {"etcd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(start(args, "etcd")->wait(), c.status) << err("etcd");
    EXPECT_NE(err("etcd").find(c.logged), std::string::npos) << err("etcd");
    EXPECT_EQ(stdfs::exists(root_ + "/etcdctl-calls"), c.ran);
    // Only the fully successful backup may leave a file at the destination. When etcdctl ends with
    // 2 the stub has still written its snapshot, and it must not be moved there.
    const bool backedUp = c.args[0] == "backup" && c.status == 0;
    EXPECT_EQ(stdfs::exists(backup), backedUp);
    if (backedUp) {
      EXPECT_EQ(ReadFile(backup), "snapshot");
    }
    if (c.ran && c.args[0] == "ctl") {
      // The exact line shows that the -- is dropped and that the arguments directly follow
      // etcdctl.
      EXPECT_EQ(ReadFile(root_ + "/etcdctl-calls"), "etcdctl member list\n");
    }
  }
}

TEST_F(AgentBinaryTest, LogFileThatCannotBeOpenedIsReportedOnce) {
  // The configured log directory lies below a regular file.
  spit(root_ + "/plain", "");
  // Nothing can be created below a regular file, not even by root, so opening the log fails for
  // sure; taking away permissions would not stop root.
  std::string cfg = ReadFile(root_ + "/etc/daemon.yaml");
  const std::string from = "log_dir: " + root_ + "/log\n";
  ASSERT_NE(cfg.find(from), std::string::npos);
  cfg.replace(cfg.find(from), from.size(), "log_dir: " + root_ + "/plain/log\n");
  spit(root_ + "/etc/badlog.yaml", cfg);
  EXPECT_EQ(
      start({"setup", "--config", root_ + "/etc/badlog.yaml", "--bootstrap=cloud"}, "badlog")
          ->wait(),
      2);
  const std::string text = err("badlog");
  const std::string logPath = root_ + "/plain/log/nuvra-setup.log";
  std::istringstream lines(text);
  std::vector<std::string> errors;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" ERROR: ") != std::string::npos && line.find(logPath) != std::string::npos) {
      errors.push_back(line.substr(line.find('<')));
    }
  }
  // One error for the directory and one for the file. Both come a single time even though setup
  // goes on logging, and the run still ends with its own status 2.
  ASSERT_EQ(errors.size(), 2u) << text;
  EXPECT_EQ(errors[0].rfind("<logger> ERROR: Cannot create a directory for a log file", 0), 0u);
  EXPECT_EQ(errors[1].rfind("<logger> ERROR: Cannot open a log file", 0), 0u);
  EXPECT_NE(text.find("<logger> INFO: Logging settings unchanged"), std::string::npos);
}

TEST_F(AgentBinaryTest, Validate) {
  EXPECT_EQ(start({"validate", "--config", root_ + "/etc/daemon.yaml"}, "valid")->wait(), 0)
      << err("valid");
  const std::string printed = out("valid");
  EXPECT_NE(printed.find("node_monitor_period: 1s\n"), std::string::npos);
  EXPECT_TRUE(printed.ends_with("\n\n"));
  EXPECT_EQ(printed.find("OsKernel:"), std::string::npos);

  EXPECT_EQ(start({"validate", "--print-platform"}, "platform")->wait(), 0);
  const std::string platform = out("platform");
  EXPECT_TRUE(platform.starts_with("OS: ")) << platform;
  EXPECT_EQ(std::count(platform.begin(), platform.end(), '\n'), 9);

  // Failing validation: the configuration, then the errors, status 2.
  spit(root_ + "/etc/invalid.yaml", "nuvra:\n  fixed:\n    var_lib_dir: relative/path\n");
  EXPECT_EQ(start({"validate", "--config", root_ + "/etc/invalid.yaml"}, "invalid")->wait(), 2);
  const std::string listed = out("invalid");
  const size_t errors = listed.find("\nErrors:\n");
  ASSERT_NE(errors, std::string::npos) << listed;
  EXPECT_NE(listed.find("var_lib_dir: relative/path"), std::string::npos);
  // The heading "\nErrors:\n" is 9 characters long, so this asks for at least one character of
  // error text after it.
  EXPECT_GT(listed.size(), errors + 9);
}

// A key set twice only warns in a load, but validate lists it as an error.
TEST_F(AgentBinaryTest, ValidateListsAKeySetTwice) {
  const std::string file = root_ + "/etc/repeated.yaml";
  spit(file, "cluster:\n  name: first\nnode_group: workers\ncluster:\n  name: second\n");
  EXPECT_EQ(start({"validate", "--config", file}, "repeated")->wait(), 2) << err("repeated");
  const std::string message = "The configuration file " + file +
                              " sets the key cluster twice (lines 1 and 4); the later " +
                              "value is used";
  const std::string printed = out("repeated");
  EXPECT_NE(printed.find("  name: second\n"), std::string::npos) << printed;
  EXPECT_TRUE(printed.ends_with("\n\nErrors:\n" + message + "\n"))
      << printed.substr(printed.size() > 300 ? printed.size() - 300 : 0);
  EXPECT_NE(err("repeated").find("<config> WARN: " + message + "\n"), std::string::npos)
      << err("repeated");
}

// Templated values render with the whole function library: the process
// environment, host-name look-ups, the must... list functions and UUIDs.
TEST_F(AgentBinaryTest, ValidateRendersTemplateFunctions) {
  ASSERT_EQ(::setenv("NUVRA_VALIDATE_ENV", "from-env", 1), 0);
  writeConfig("docker",
              "labels:\n"
              "  env: 'e={{ env \"NUVRA_VALIDATE_ENV\" }}'\n"
              "  host: 'h={{ getHostByName \"localhost\" }}'\n"
              "  first: 'f={{ list \"a\" \"b\" | mustFirst }}'\n"
              "  id: 'u={{ uuidv4 }}'\n");
  auto run = start({"validate", "--config", root_ + "/etc/daemon.yaml"}, "funcs");
  const int status = run->wait();
  ::unsetenv("NUVRA_VALIDATE_ENV");
  EXPECT_EQ(status, 0) << err("funcs");
  const std::string printed = out("funcs");
  EXPECT_NE(printed.find("env: e=from-env\n"), std::string::npos) << printed;
  EXPECT_TRUE(printed.find("host: h=127.0.0.1\n") != std::string::npos ||
              printed.find("host: h=::1\n") != std::string::npos)
      << printed;
  EXPECT_NE(printed.find("first: f=a\n"), std::string::npos) << printed;
  const size_t id = printed.find("id: u=");
  ASSERT_NE(id, std::string::npos) << printed;
  // "id: u=" is 6 characters long, and 37 covers the 36 of a UUID and the newline. The pattern
  // asks for the version digit 4 and a variant digit from 8 to b, which mark a random UUID.
  EXPECT_TRUE(RE2::FullMatch(printed.substr(id + 6, 37),
                             "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n"))
      << printed.substr(id);
}

TEST_F(AgentBinaryTest, ValidateOnAFreshMachine) {
  // The child's /etc is an overlay over the host's, so a configuration installed there would be
  // found and the run would not be one without a file.
  if (stdfs::exists("/etc/nuvra")) GTEST_SKIP() << "this machine has a configuration";
  // Only the built-in defaults: the configuration is printed, and the
  // missing file, which the load only warns about, is still listed.
  EXPECT_EQ(start({"validate"}, "fresh")->wait(), 2) << err("fresh");
  const std::string printed = out("fresh");
  EXPECT_NE(printed.find("    safe_config_dir: /srv/kubernetes\n"), std::string::npos);
  EXPECT_TRUE(
      printed.ends_with("\n\nErrors:\nConfig File \"daemon\" Not Found in \"[/etc/nuvra]\"\n"))
      << printed.substr(printed.size() > 200 ? printed.size() - 200 : 0);
  EXPECT_NE(err("fresh").find("WARN: Config file not found, temporarily ignoring"),
            std::string::npos);
}

}  // namespace
}  // namespace nuvra::cmd
