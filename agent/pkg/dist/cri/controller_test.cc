// The runtime controller against Debian's containerd and dockerd, started on
// temporary roots and sockets with a local busybox image; registry logins
// against a loopback registry that only authenticates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>

#include "agent/pkg/conditions/conditions.h"
#include "agent/pkg/dist/cri/containerd_config.h"
#include "agent/pkg/dist/cri/cri.h"
#include "agent/pkg/dist/cri/docker_config.h"
#include "agent/pkg/dist/cri/test_util.h"
#include "agent/pkg/dist/repository/repository.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "agent/pkg/metrics/collectors.h"
#include "testing/fake-registry/fake_registry.h"
#include "testing/fake-systemd/fake_systemd.h"
#include "testing/testutil/busybox_image.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/test_pki.h"

namespace nuvra::cri {
namespace {

using namespace test;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Strings = std::vector<std::string>;

constexpr const char* kImage = "nuvra.test/busybox:1";
constexpr const char* kCertificate =
    "-----BEGIN CERTIFICATE-----\nMIIBfake\n-----END CERTIFICATE-----\n";

// The runtime operation series, read before and after a call.
struct Counts {
  double checks = 0;
  double updates = 0;
  double checkErrors = 0;
  double updateErrors = 0;
  uint64_t latencies = 0;

  static Counts Now() {
    auto ops = [](const char* op) {
      return metrics::RuntimeOperations().WithLabelValues({op}).Value();
    };
    auto errs = [](const char* op) {
      return metrics::RuntimeOperationsErrors().WithLabelValues({op}).Value();
    };
    return {ops("check_docker_config"), ops("update_docker_config"), errs("check_docker_config"),
            errs("update_docker_config"),
            metrics::RuntimeOperationsLatencyMicroseconds()
                .WithLabelValues({"check_docker_config"})
                .Read()
                .count};
  }
  Counts operator-(const Counts& o) const {
    return {checks - o.checks, updates - o.updates, checkErrors - o.checkErrors,
            updateErrors - o.updateErrors, latencies - o.latencies};
  }
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{checks " << c.checks << ", updates " << c.updates << ", check errors "
            << c.checkErrors << ", update errors " << c.updateErrors << ", latencies "
            << c.latencies << "}";
}

// The host of one runtime, whose service is a daemon this test runs: the
// controller's service scripts start, stop and query it; the scripts that
// would change the host itself (kernel modules, the docker0 bridge) are
// only recorded; every other command runs for real, pointed at the
// daemon's private socket.
class RuntimeHost {
 public:
  RuntimeHost(const TempDir& dir, std::string service) : dir_(dir), service_(std::move(service)) {}
  ~RuntimeHost() { daemon_.Stop(); }

  exe::Context Context() {
    exe::Context ctx;
    ctx.WithRunFunc([this](exe::Process& p) { return run(p); });
    return ctx;
  }

  // What the service manager would do with the service.
  [[nodiscard]] bool Start() {
    if (daemon_.Running()) return true;
    ++starts;
    if (refuseStart) return false;
    const Strings argv = commandLine();
    lastStart = argv;
    if (argv.empty() || !daemon_.Start(argv, dir_ / (service_ + ".log"))) return false;
    return WaitFor([&] { return !daemon_.Running() || !Client({"version"}).Err; }, 90s) &&
           daemon_.Running();
  }
  void Stop() {
    if (daemon_.Running()) ++stops;
    daemon_.Stop();
  }
  bool Running() { return daemon_.Running(); }

  // The runtime's client on the private socket.
  exe::Output Client(Strings args) const {
    Strings argv = service_ == "docker"
                       ? Strings{"docker", "-H", "unix://" + (dir_ / "docker.sock")}
                       : Strings{"ctr", "--address", dir_ / "containerd.sock"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
  }

  // Scripts that were answered here instead of run, and the container runs
  // with their outputs.
  Strings recorded;
  std::vector<exe::Process> containerRuns;
  int starts = 0;
  int stops = 0;
  // The service manager reports the service as stopped while its daemon
  // still answers (a unit in a failed state, for one), once.
  bool reportStopped = false;
  // The service does not come up (its daemon never starts).
  bool refuseStart = false;
  // The daemon runs, but its client gets no answer from it (a hung
  // daemon).
  bool hung = false;
  // Every command's argument vector, in order.
  std::vector<Strings> commands;
  // The authorities the runtime's client trusts (empty: the system's).
  std::string caFile;
  Strings lastStart;

 private:
  Strings commandLine() const {
    if (service_ == "containerd") return {"containerd", "--config", kContainerdConfigPath};
    Strings argv = DockerdCommandLine();
    if (argv.empty()) argv = unitArgs;
    return argv;
  }

 public:
  // dockerd's command line before the agent wrote its drop-in.
  Strings unitArgs;

 private:
  Status run(exe::Process& p) {
    commands.push_back(p.Args);
    if (!p.Args.empty() && p.Args[0] == "modprobe") {
      std::string call;
      for (const std::string& a : p.Args) call += (call.empty() ? "" : " ") + a;
      recorded.push_back(call);
      return OkStatus();
    }
    if (p.Args.size() == 3 && p.Args[0] == "bash" && p.Args[1] == "-c") {
      const std::string& script = p.Args[2];
      if (hung && script.ends_with(" version")) return std::unexpected(Error("exit status 1"));
      std::string name;
      std::string command;
      if (RE2::PartialMatch(script, R"(SRV='([^']*)'\nCMD='([^']*)')", &name, &command)) {
        recorded.push_back(command + " " + name);
        if (name != service_) return std::unexpected(Error("exit status 5"));
        if (command == "stop") Stop();
        if (command == "start" && !Start()) return std::unexpected(Error("exit status 1"));
        return OkStatus();
      }
      if (RE2::PartialMatch(script, R"(SRV='([^']*)'\n)", &name)) {
        recorded.push_back("status " + name);
        const bool running = name == service_ && Running() && !reportStopped;
        reportStopped = false;
        return running ? OkStatus() : std::unexpected(Error("exit status 3"));
      }
      if (script.find("daemon-reload") != std::string::npos) {
        recorded.push_back("daemon-reload");
        return OkStatus();
      }
      for (const char* hostChange :
           {"sysctl ", "ifconfig ", "ip link ", "brctl ", "rm -rf /var/lib/docker"}) {
        if (script.starts_with(hostChange)) {
          recorded.push_back(script);
          return OkStatus();
        }
      }
    }
    const Strings args = p.Args;
    p.Args.insert(p.Args.begin(), {"/usr/bin/env", "DOCKER_HOST=unix://" + (dir_ / "docker.sock"),
                                   "CONTAINERD_ADDRESS=" + (dir_ / "containerd.sock"),
                                   "DOCKER_CONFIG=" + (dir_ / "client")});
    if (!caFile.empty()) p.Args.insert(p.Args.begin() + 1, "SSL_CERT_FILE=" + caFile);
    Status s = exe::RunProcess(p);
    if ((args[0] == "docker" || args[0] == "ctr") &&
        std::find(args.begin(), args.end(), "run") != args.end()) {
      containerRuns.push_back(p);
      containerRuns.back().Args = args;
    }
    return s;
  }

  const TempDir& dir_;
  std::string service_;
  Daemon daemon_;
};

// The configuration and the selected runtime for one test, restored after.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    previousConfig_ = config::Current();
    previousRuntime_ = system::GetContainerRuntime();
    for (const char* path : {"/etc/containerd", "/etc/docker", "/etc/default/docker",
                             "/etc/systemd/system/docker.service.d", kNuvraDockerEnvFile}) {
      std::filesystem::remove_all(path);
    }
    ASSERT_TRUE(image_.ok()) << "needs /bin/busybox (busybox-static)";
  }
  void TearDown() override {
    config::SetCurrent(previousConfig_);
    system::ForceContainerRuntime(previousRuntime_);
    for (const char* path : {"/etc/containerd", "/etc/docker", "/etc/default/docker",
                             "/etc/systemd/system/docker.service.d", kNuvraDockerEnvFile}) {
      std::filesystem::remove_all(path);
    }
  }

  // The agent's configuration for the runtime: private paths, drivers
  // that need no probing, and the given extra YAML under "nuvra:".
  void Configure(const std::string& runtime, const std::string& extra) {
    ASSERT_NE(system::SetContainerRuntime(runtime), nullptr);
    config::SetCurrent(
        LoadConfig("nuvra:\n"
                   "  setup:\n"
                   "    runtime_fallback_order: " +
                   runtime +
                   "\n"
                   "  fixed:\n"
                   "    var_lib_dir: " +
                   (dir_ / "lib") +
                   "\n"
                   "    docker_storage: overlay2\n"
                   "  features:\n"
                   "    cgroup_driver_override: cgroupfs\n"
                   "    nvidia_devices:\n"
                   "      enable: \"false\"\n" +
                   extra));
  }

  TempDir dir_;
  testutil::BusyboxImage image_{kImage};
  std::shared_ptr<config::Config> previousConfig_;
  const system::ContainerRuntime* previousRuntime_ = nullptr;
};

std::string Image(const std::string& image) {
  return "  docker_image:\n    scripting: \"" + image + "\"\n";
}

TEST_F(ControllerTest, Containerd) {
  WriteFile(kContainerdConfigPath, ContainerdMainFile(dir_, ""));
  RuntimeHost host(dir_, "containerd");
  ASSERT_TRUE(host.Start()) << ReadFile(dir_ / "containerd.log");
  exe::Output imported =
      host.Client({"--namespace", "k8s.io", "images", "import", image_.Archive()});
  ASSERT_FALSE(imported.Err) << imported.Stderr;
  Configure("containerd", Image(kImage));
  testutil::FakeClock clock;
  RuntimeController controller(host.Context(), clock);
  LogCapture logs;

  // The first cycle writes the agent's files: one restart.
  Counts before = Counts::Now();
  RestartResult r = controller.RestartGuarded();
  ASSERT_FALSE(r.Err) << r.Err->text() << "\n" << logs.Text();
  EXPECT_TRUE(r.Restarted);
  EXPECT_EQ(Counts::Now() - before, (Counts{1, 1, 0, 0, 1}));
  EXPECT_EQ(host.starts, 2);
  EXPECT_EQ(host.stops, 1);
  EXPECT_TRUE(host.Running());
  EXPECT_THAT(host.recorded, Contains("daemon-reload"));
  EXPECT_THAT(host.recorded, Contains("modprobe overlay"));
  EXPECT_THAT(host.recorded, Not(Contains(HasSubstr("docker0"))));
  EXPECT_THAT(logs.Text(), HasSubstr("Default cri service has been started"));
  ASSERT_EQ(host.containerRuns.size(), 1u);
  const Strings& args = host.containerRuns[0].Args;
  ASSERT_GE(args.size(), 7u);
  EXPECT_THAT(Strings(args.begin(), args.begin() + 5),
              ElementsAre("ctr", "--namespace", "k8s.io", "run", "--rm"));
  EXPECT_EQ(args[5], kImage);
  EXPECT_THAT(Strings(args.begin() + 7, args.end()), ElementsAre("echo", "Hello World!"));
  EXPECT_EQ(host.containerRuns[0].Stdout, "Hello World!\n");
  EXPECT_NE(ReadFile(kContainerdConfigPath).find("nuvra.toml"), std::string::npos);

  // Nothing changed: no restart, one check.
  const FileStamp main = FileStamp::Of(kContainerdConfigPath);
  const FileStamp agent = FileStamp::Of(kContainerdNuvraConfigPath);
  before = Counts::Now();
  r = controller.RestartGuarded();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_FALSE(r.Restarted);
  EXPECT_EQ(Counts::Now() - before, (Counts{1, 0, 0, 0, 1}));
  EXPECT_EQ(host.starts, 2);
  EXPECT_EQ(host.recorded.back(), "status containerd");
  EXPECT_EQ(FileStamp::Of(kContainerdConfigPath), main);
  EXPECT_EQ(FileStamp::Of(kContainerdNuvraConfigPath), agent);
  EXPECT_EQ(host.containerRuns.back().Stdout, "Hello World!\n");

  // A registry certificate: written, one restart, then left alone. A
  // registry name that is no host never becomes a path.
  Configure("containerd", Image(kImage) +
                              "  docker_registry:\n"
                              "    certificates:\n"
                              "    - Registry: \"registry.example:5000\"\n"
                              "      CERTIFICATE: \"" +
                              std::string("-----BEGIN CERTIFICATE-----\\nMIIBfake\\n-----END "
                                          "CERTIFICATE-----\\n") +
                              "\"\n"
                              "    - registry: \"../../evil\"\n"
                              "      certificate: \"x\"\n");
  const std::string certFile = "/etc/docker/certs.d/registry.example:5000/ca.crt";
  before = Counts::Now();
  r = controller.RestartGuarded();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_TRUE(r.Restarted);
  EXPECT_EQ(Counts::Now() - before, (Counts{1, 1, 0, 0, 1}));
  EXPECT_EQ(host.starts, 3);
  EXPECT_EQ(ReadFile(certFile), kCertificate);
  EXPECT_EQ(FileStamp::Of(certFile).mode, 0644u);
  EXPECT_FALSE(std::filesystem::exists("/etc/evil"));
  EXPECT_THAT(logs.Text(), HasSubstr("Registry \"../../evil\" of "
                                     "nuvra.docker_registry.certificates is not a host name"));
  r = controller.RestartGuarded();
  EXPECT_FALSE(r.Err);
  EXPECT_FALSE(r.Restarted);

  // Removed from the configuration: its file stays, nothing restarts.
  Configure("containerd", Image(kImage));
  r = controller.RestartGuarded();
  EXPECT_FALSE(r.Err);
  EXPECT_FALSE(r.Restarted);
  EXPECT_EQ(ReadFile(certFile), kCertificate);
  EXPECT_EQ(host.starts, 3);

  // Stopped by hand: the check fails and the runtime is started again.
  host.Stop();
  before = Counts::Now();
  r = controller.RestartGuarded();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_TRUE(r.Restarted);
  EXPECT_TRUE(host.Running());
  EXPECT_EQ(Counts::Now() - before, (Counts{1, 1, 0, 0, 1}));
  EXPECT_THAT(logs.Text(), HasSubstr("Cri health check failed: 'could not get ctr version: "
                                     "command 'ctr version' failed: "));

  // The service manager says stopped while the daemon still answers: the
  // service is started without counting an update.
  host.reportStopped = true;
  const int starts = host.starts;
  before = Counts::Now();
  r = controller.RestartGuarded();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_TRUE(r.Restarted);
  EXPECT_EQ(host.starts, starts + 1);
  EXPECT_EQ(Counts::Now() - before, (Counts{1, 0, 0, 0, 1}));
  EXPECT_THAT(logs.Text(), HasSubstr("Container runtime is stopped, trying to restart"));

  // Restart always reconfigures and restarts; Stop stops.
  r = controller.Restart();
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Restarted);
  EXPECT_EQ(host.starts, starts + 2);
  ASSERT_TRUE(controller.Stop());
  EXPECT_FALSE(host.Running());
  ASSERT_TRUE(host.Start());

  // An image that cannot be run while the runtime answers: cycle after
  // cycle the check's error is reported, in the condition too, and the
  // runtime keeps running untouched; its configuration is still kept.
  Configure("containerd", Image("127.0.0.1:1/nuvra/missing:1"));
  conditions::ConditionRegistry registry;
  const int startsBefore = host.starts;
  const int stopsBefore = host.stops;
  before = Counts::Now();
  for (int i = 0; i < 4; ++i) {
    clock.Advance(std::chrono::minutes(10));
    r = controller.RestartGuarded();
    EXPECT_FALSE(r.Restarted);
    ASSERT_TRUE(r.Err);
    EXPECT_THAT(r.Err->text(),
                HasSubstr("could not run container (image '127.0.0.1:1/nuvra/missing:1')"));
    conditions::UpdateNuvraAgentContainerEngineReady(r.Restarted, r.Err, std::nullopt, registry);
  }
  EXPECT_EQ(host.starts, startsBefore);
  EXPECT_EQ(host.stops, stopsBefore);
  EXPECT_TRUE(host.Running());
  EXPECT_EQ(Counts::Now() - before, (Counts{4, 0, 0, 0, 4}));
  auto condition = registry.Get("NuvraAgentContainerEngineReady");
  ASSERT_TRUE(condition);
  EXPECT_EQ(condition->Status, "False");
  EXPECT_EQ(condition->Reason, "DockerStartError");
  EXPECT_THAT(condition->Message,
              HasSubstr("could not run container (image '127.0.0.1:1/nuvra/missing:1')"));

  // A runtime whose service runs but which does not answer: restarted
  // once, then not forced again until five minutes have passed since that
  // restart. Meanwhile every cycle still checks and counts the
  // configuration, and a file that changed still restarts the runtime.
  Configure("containerd", Image(kImage));
  host.hung = true;
  clock.Advance(std::chrono::minutes(10));
  before = Counts::Now();
  r = controller.RestartGuarded();
  EXPECT_TRUE(r.Restarted);
  EXPECT_FALSE(r.Err) << r.Err->text();
  EXPECT_EQ(Counts::Now() - before, (Counts{1, 1, 0, 0, 1}));
  EXPECT_EQ(host.starts, startsBefore + 1);
  EXPECT_EQ(host.stops, stopsBefore + 1);

  clock.Advance(std::chrono::minutes(1));
  before = Counts::Now();
  r = controller.RestartGuarded();
  EXPECT_FALSE(r.Restarted);
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err->text(), HasSubstr("container runtime not restarted again for 4m0s: could not "
                                       "get ctr version: command 'ctr version' failed: "));
  EXPECT_EQ(Counts::Now() - before, (Counts{1, 0, 0, 0, 1}));
  EXPECT_EQ(host.recorded.back(), "status containerd");
  EXPECT_EQ(host.starts, startsBefore + 1);

  const std::string agentFile = ReadFile(kContainerdNuvraConfigPath);
  ASSERT_FALSE(agentFile.empty());
  std::filesystem::remove(kContainerdNuvraConfigPath);
  clock.Advance(std::chrono::minutes(2));
  before = Counts::Now();
  r = controller.RestartGuarded();
  EXPECT_TRUE(r.Restarted);
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err->text(), HasSubstr("container runtime not restarted again for 2m0s: could not "
                                       "get ctr version"));
  EXPECT_EQ(ReadFile(kContainerdNuvraConfigPath), agentFile);
  EXPECT_EQ(Counts::Now() - before, (Counts{1, 1, 0, 0, 1}));
  EXPECT_EQ(host.starts, startsBefore + 2);
  EXPECT_THAT(logs.Text(), HasSubstr("Container runtime was restarted 3m0s ago for a failed health "
                                     "check; the next restart waits 2m0s"));

  clock.Advance(std::chrono::minutes(2));
  before = Counts::Now();
  r = controller.RestartGuarded();
  EXPECT_TRUE(r.Restarted);
  EXPECT_FALSE(r.Err) << r.Err->text();
  EXPECT_EQ(Counts::Now() - before, (Counts{1, 1, 0, 0, 1}));
  EXPECT_EQ(host.starts, startsBefore + 3);

  // A runtime that does not answer and does not come up: the forced
  // restart waits likewise, while a cycle in between starts its stopped
  // service, as any cycle does, without reconfiguring it.
  host.hung = false;
  host.refuseStart = true;
  host.Stop();
  clock.Advance(std::chrono::minutes(10));
  r = controller.RestartGuarded();
  EXPECT_TRUE(r.Restarted);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(host.starts, startsBefore + 4);
  clock.Advance(std::chrono::minutes(1));
  const auto reloads = std::count(host.recorded.begin(), host.recorded.end(), "daemon-reload");
  before = Counts::Now();
  r = controller.RestartGuarded();
  EXPECT_TRUE(r.Restarted);
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err->text(), HasSubstr("container runtime not restarted again for 4m0s"));
  EXPECT_EQ(Counts::Now() - before, (Counts{1, 0, 0, 0, 1}));
  EXPECT_EQ(std::count(host.recorded.begin(), host.recorded.end(), "daemon-reload"), reloads);
  EXPECT_EQ(host.starts, startsBefore + 5);

  // Once it comes up again it is used as it is.
  host.refuseStart = false;
  clock.Advance(std::chrono::minutes(5));
  r = controller.RestartGuarded();
  EXPECT_FALSE(r.Err) << r.Err->text();
  EXPECT_TRUE(r.Restarted);
  EXPECT_TRUE(host.Running());
}

TEST_F(ControllerTest, DockerWithRegistryLogin) {
  testutil::TestPki pki;
  ASSERT_TRUE(pki.ok());
  fake_registry::FakeRegistry registry(pki.Path("ip.pem"), pki.Path("ip.key"), "puller", "s3cret");
  ASSERT_TRUE(registry.ok());

  // dockerd's own containerd, without the CRI plugin it does not need.
  Daemon containerd;
  StartContainerd(
      containerd, dir_,
      dir_.Write("containerd.toml",
                 ContainerdMainFile(dir_, "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]")));
  RuntimeHost host(dir_, "docker");
  host.unitArgs = {"/usr/sbin/dockerd",
                   "-H",
                   "unix://" + (dir_ / "docker.sock"),
                   "--containerd=" + (dir_ / "containerd.sock"),
                   "--exec-root=" + (dir_ / "exec"),
                   "--data-root=" + (dir_ / "data"),
                   "--pidfile=" + (dir_ / "docker.pid"),
                   "--iptables=false",
                   "--ip-masq=false",
                   "--ip-forward=false",
                   "--bridge=none"};
  testutil::FakeSystemd manager(dir_.path());
  testutil::FakeUnit& unit = manager.Unit("docker");
  unit.path = "/usr/sbin/dockerd";
  unit.args = host.unitArgs;
  ASSERT_TRUE(manager.Start());
  utils::SetSystemBusAddress(manager.Address());
  struct BusReset {
    ~BusReset() { utils::SetSystemBusAddress(""); }
  } busReset;

  ASSERT_TRUE(host.Start()) << ReadFile(dir_ / "docker.log");
  exe::Output loaded = host.Client({"load", "-i", image_.Archive()});
  ASSERT_FALSE(loaded.Err) << loaded.Stderr;
  const std::string auth = "  docker_registry:\n    auth:\n    - registry: \"" + registry.Host() +
                           "\"\n      username: puller\n      password: s3cret\n";
  Configure("docker", Image(kImage) + auth);
  RuntimeController controller(host.Context());
  LogCapture logs;

  // The first cycle: dockerd restarted on the agent's files, its bridge
  // state cleared before the start.
  Counts before = Counts::Now();
  RestartResult r = controller.RestartGuarded();
  ASSERT_FALSE(r.Err) << r.Err->text() << "\n" << logs.Text() << ReadFile(dir_ / "docker.log");
  EXPECT_TRUE(r.Restarted);
  EXPECT_EQ(Counts::Now() - before, (Counts{1, 1, 0, 0, 1}));
  EXPECT_EQ(host.starts, 2);
  EXPECT_EQ(host.lastStart.back(), kDockerNuvraConfigFileSwitch);
  for (const char* script : {"ifconfig docker0 down || true", "ip link set docker0 down || true",
                             "brctl delbr docker0 || ip link delete docker0 || true",
                             "rm -rf /var/lib/docker/network"}) {
    EXPECT_THAT(host.recorded, Contains(script));
  }
  ASSERT_FALSE(host.containerRuns.empty());
  EXPECT_THAT(host.containerRuns[0].Args,
              ElementsAre("docker", "--config", dir_ / "lib/kubelet", "run", "--rm", "--network",
                          "none", kImage, "echo", "Hello World!"));
  EXPECT_EQ(host.containerRuns[0].Stdout, "Hello World!\n");

  r = controller.RestartGuarded();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_FALSE(r.Restarted);
  EXPECT_EQ(host.starts, 2);

  // An image of the private registry, not pulled yet and no credentials
  // on file: the anonymous pull is refused, the login succeeds and the
  // second try is authorised (the registry has no image to give).
  Configure("docker", Image(registry.Host() + "/nuvra/scripting:1") + auth);
  auto check = controller.HealthCheck();
  ASSERT_FALSE(check);
  EXPECT_THAT(check.error().text(), HasSubstr("could not run docker container (image '" +
                                              registry.Host() + "/nuvra/scripting:1')"));
  std::vector<fake_registry::TokenRequest> tokens = registry.TokenRequests();
  ASSERT_GE(tokens.size(), 2u);
  EXPECT_EQ(tokens.front().User, "");
  EXPECT_FALSE(tokens.front().Granted);
  EXPECT_EQ(tokens.back().User, "puller");
  EXPECT_TRUE(tokens.back().Granted);
  EXPECT_THAT(logs.Text(),
              HasSubstr("Performing 'docker login' command for registry: " + registry.Host()));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("Cannot execute 'docker login'")));

  // The credentials file the agent writes is what the runtime's client
  // reads: with it, the very first request is authorised.
  std::filesystem::remove_all(dir_ / "lib/kubelet");
  std::filesystem::create_directories(dir_ / "lib/kubelet");
  ASSERT_TRUE(repository::Controller().AuthenticateRegistries());
  const size_t seen = registry.TokenRequests().size();
  EXPECT_FALSE(controller.HealthCheck());
  tokens = registry.TokenRequests();
  ASSERT_GT(tokens.size(), seen);
  EXPECT_EQ(tokens[seen].User, "puller");
  EXPECT_TRUE(tokens[seen].Granted);

  host.Stop();
  containerd.Stop();
}

// containerd's check pulls its image with the registry's credentials when
// the first run fails. ctr takes the password only on a terminal: it is
// typed there, and no command line ever holds it. The registry is reached
// by a name of this sandbox's host table, since ctr speaks plain HTTP to
// a loopback address.
TEST_F(ControllerTest, ContainerdPullsWithThePasswordOffEveryCommandLine) {
  testutil::TestPki pki;
  ASSERT_TRUE(pki.ok());
  fake_registry::FakeRegistry registry(pki.Path("name.pem"), pki.Path("name.key"), "puller",
                                       "s3cret");
  ASSERT_TRUE(registry.ok());
  const std::string hosts = ReadFile("/etc/hosts");
  WriteFile("/etc/hosts", hosts + "\n127.0.0.1 other.example\n");
  struct HostsReset {
    std::string text;
    ~HostsReset() { WriteFile("/etc/hosts", text); }
  } hostsReset{hosts};
  registry.UseName("other.example");
  const std::string name = "other.example" + registry.Host().substr(registry.Host().find(':'));

  WriteFile(kContainerdConfigPath, ContainerdMainFile(dir_, ""));
  RuntimeHost host(dir_, "containerd");
  host.caFile = pki.Path("ca1.pem");
  ASSERT_TRUE(host.Start()) << ReadFile(dir_ / "containerd.log");
  const std::string image = name + "/nuvra/scripting:1";
  Configure("containerd", Image(image) + "  docker_registry:\n    auth:\n    - registry: \"" +
                              name + "\"\n      username: puller\n      password: s3cret\n");
  RuntimeController controller(host.Context());

  auto check = controller.HealthCheck();
  ASSERT_FALSE(check);
  EXPECT_THAT(check.error().text(), HasSubstr("could not run container (image '" + image + "')"));
  const std::vector<fake_registry::TokenRequest> tokens = registry.TokenRequests();
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens.back().User, "puller");
  EXPECT_TRUE(tokens.back().Granted);
  EXPECT_THAT(host.commands, Contains(Contains(std::string("pull"))));
  for (const Strings& argv : host.commands) {
    for (const std::string& arg : argv) EXPECT_EQ(arg.find("s3cret"), std::string::npos) << arg;
  }
  host.Stop();
}

TEST(RegistryHostPortTest, OnlyHostsWithAnOptionalPortBecomePaths) {
  struct Case {
    std::string registry;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"registry.example", true},
           {"registry.example:5000", true},
           {"localhost", true},
           {"10.0.0.1:443", true},
           {"[fd00::1]:5000", true},
           {"my-registry.internal.example", true},
           {"", false},
           {".", false},
           {"..", false},
           {"../../etc", false},
           {"a/b", false},
           {"registry.example:", false},
           {"registry.example:0", false},
           {"registry.example:65536", false},
           {"https://registry.example", false},
           {"-registry.example", false},
           {"registry..example", false},
           {"registry example", false},
           {"registry.example\n", false},
       }) {
    EXPECT_EQ(isRegistryHostPort(c.registry), c.ok) << c.registry;
  }
  LogCapture logs;
  const auto files = registryCertificateFiles(
      {{"a.example", "one"}, {"/abs", "x"}, {"a.example", "two"}, {"b.example:5000", "three"}});
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"/etc/docker/certs.d/a.example/ca.crt", "two"},
                       {"/etc/docker/certs.d/b.example:5000/ca.crt", "three"}}));
  EXPECT_THAT(logs.Text(), HasSubstr("Registry \"/abs\""));
}

TEST_F(ControllerTest, ConfigurationErrorsReturnBeforeAnyRestart) {
  RuntimeHost host(dir_, "containerd");
  Configure("containerd", "  docker_registry:\n    certificates:\n    - registry: [not, text]\n");
  RuntimeController controller(host.Context());
  Counts before = Counts::Now();
  RestartResult r = controller.configureRestart(true);
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(r.Restarted);
  EXPECT_THAT(r.Err->text(),
              HasSubstr("Cannot unmarshal configuration: nuvra.docker_registry.certificates: "));
  EXPECT_EQ(Counts::Now() - before, (Counts{1, 0, 1, 0, 1}));
  EXPECT_EQ(host.starts, 0);
  EXPECT_THAT(host.recorded, IsEmpty());
}

}  // namespace
}  // namespace nuvra::cri
