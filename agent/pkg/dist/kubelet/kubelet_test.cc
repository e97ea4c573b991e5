/*
 * Runs the kubelet probes for liveness, node name and pod readiness against small HTTP and HTTPS
 * servers on loopback, and checks the verdicts, the requests made and the error texts. An
 * Endpoints value carries the base URLs in the order health, read-only, secure, and the tests tell
 * by the answers of each which port was asked and which one counted. For an https URL the probe
 * loads current/kubelet.crt and current/kubelet.key below the configured directory, so a test that
 * wants such a probe to succeed makes that pair first. The last tests leave the network aside and
 * check the service operations and the parsing of answers directly.
 */
#include "agent/pkg/dist/kubelet/kubelet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>

#include "agent/pkg/config/config.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/status.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::kubelet {
namespace {

// A kubelet port on loopback answering each path with a fixed status and,
// where given, a fixed body.
class FakePort {
 public:
  explicit FakePort(std::map<std::string, int> statuses,
                    std::map<std::string, std::string> bodies = {})
      : statuses_(std::move(statuses)), bodies_(std::move(bodies)) {
    // One handler takes every GET. It captures this, so a FakePort has to stay where it was built.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The target includes the query and the path does not: a request for
      // /stats/summary?only_cpu_and_memory=true is recorded in full but looked up below as
      // /stats/summary.
      hits_.push_back(req.target);
      auto it = statuses_.find(req.path);
      // A path not listed answers 404, so FakePort({}) plays a port that is up but serves none of
      // the endpoints.
      res.status = it == statuses_.end() ? 404 : it->second;
      // The body is chosen apart from the status, which lets a test pair an error status with a
      // well-formed body.
      if (auto b = bodies_.find(req.path); b != bodies_.end()) {
        res.set_content(b->second, "application/json");
      }
    });
    // Comes last, since the handler must be in place before the first request can arrive.
    port_ = testutil::ServeOnLoopback(server_, serving_);
  }
  ~FakePort() {
    // The stop makes the serving loop end and the wait sees it out. In the other order the wait
    // would not return, and without it the thread could still use members being destroyed.
    server_.stop();
    serving_.wait();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::vector<std::string>& hits() const { return hits_; }

 private:
  std::map<std::string, int> statuses_;
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> hits_;  // written by the server thread, read after the probe returns
  httplib::Server server_;
  std::future<bool> serving_;
  int port_ = 0;
};

class IsKubeletAliveTest : public ::testing::Test {
 protected:
  IsKubeletAliveTest() : cfg_(config::New()) {
    // The secure probes look for their key pair in current/ below this directory. It starts out
    // empty, so a test that makes no pair gets the failure to load one.
    cfg_->Set("nuvra^fixed^safe_config_dir", Value(tmp_.path()));
  }
  // A loopback port on which nothing listens.
  std::string closedPort() const { return "http://" + closed_.HostPort(); }

  testutil::TempDir tmp_;
  // The false makes this the refusing kind; the listeners built without it further down take
  // connections and stay silent.
  testutil::LoopbackListener closed_{false};
  std::shared_ptr<config::Config> cfg_;
};

TEST_F(IsKubeletAliveTest, SyncloopOnHealthPortIsEnough) {
  FakePort health({{"/healthz/syncloop", 200}});
  Endpoints ep{health.url(), closedPort(), closedPort()};
  // Both other ports refuse connections, so the single 200 from the health port has to be enough
  // by itself.
  EXPECT_TRUE(IsKubeletAlive(*cfg_, ep));
  EXPECT_EQ(health.hits(), std::vector<std::string>{"/healthz/syncloop"});
}

TEST_F(IsKubeletAliveTest, PlainHealthzWhenSyncloopIsNotServed) {
  // The secure port is reached over plain HTTP here; what counts is its
  // answer's status.
  FakePort health({});
  FakePort readOnly({{"/healthz", 200}});
  FakePort secure({});
  // All three ports answer syncloop with 404, which leads to a second round with /healthz. There
  // the health port says 404 again and the read-only port's 200 decides.
  EXPECT_TRUE(IsKubeletAlive(*cfg_, {health.url(), readOnly.url(), secure.url()}));
  EXPECT_EQ(health.hits(), (std::vector<std::string>{"/healthz/syncloop", "/healthz"}));

  // The read-only port refusing connections does not stop the fallback.
  FakePort alive({{"/healthz", 302}});
  EXPECT_TRUE(IsKubeletAlive(*cfg_, {alive.url(), closedPort(), secure.url()}));
}

TEST_F(IsKubeletAliveTest, ServerErrorOrRefusedClientEndsWithoutFallback) {
  FakePort broken({{"/healthz/syncloop", 500}});
  const std::string refused = closedPort();
  auto s = IsKubeletAlive(*cfg_, {broken.url(), refused, refused});
  ASSERT_FALSE(s);
  EXPECT_EQ(broken.hits(), std::vector<std::string>{"/healthz/syncloop"});
  ASSERT_TRUE(s.error().IsList());
  // One failure for each port, in the order of the endpoints, so member 0 belongs to the health
  // port.
  ASSERT_EQ(s.error().members().size(), 3u);
  EXPECT_EQ(s.error().members()[0].text(),
            "Error checking kubelet liveness at " + broken.url() +
                "/healthz/syncloop; status 500 Internal Server Error; status code 500");

  FakePort notFound({});
  FakePort unauthorised({{"/healthz/syncloop", 401}});
  // Two ports say 404, but the 401 from the secure port is enough to rule out the second round.
  s = IsKubeletAlive(*cfg_, {notFound.url(), notFound.url(), unauthorised.url()});
  ASSERT_FALSE(s);
  EXPECT_EQ(notFound.hits().size(), 2u);  // syncloop on two ports, no /healthz
  EXPECT_EQ(s.error().members().size(), 3u);
}

TEST_F(IsKubeletAliveTest, SecurePortWithoutKeyPairIsUnreachable) {
  FakePort notFound({});
  // The https scheme is what calls for a key pair. Loading it fails before any connection is
  // tried, so nothing needs to listen on port 1.
  auto s = IsKubeletAlive(*cfg_, {notFound.url(), notFound.url(), "https://127.0.0.1:1"});
  ASSERT_FALSE(s);
  const std::string want =
      Sprintf("Cannot load kubelet cert/key pair from %q and %q",
              tmp_.path() + "/current/kubelet.crt", tmp_.path() + "/current/kubelet.key");
  // Not found on the other two and a missing pair on the secure port: no
  // fallback, three failures.
  ASSERT_EQ(s.error().members().size(), 3u);
  EXPECT_EQ(s.error().members()[2].text(), want);
}

// A self-signed pair made with the openssl tool.
void makePair(const std::string& dir, const std::string& name, const std::string& cn) {
  // The three arguments become shell words as they stand, so they must hold no spaces or shell
  // characters. With -nodes the key is stored without a passphrase, and the file names follow the
  // name.crt and name.key pattern the probe reads.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + cn +
                          " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name +
                          ".crt >/dev/null 2>&1";
  // A fatal failure returns from makePair only; the calling test carries on.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(IsKubeletAliveTest, SecurePortIsReachedWithTheKubeletClientPair) {
  const std::string current = tmp_.path() + "/current";
  std::filesystem::create_directories(current);
  // This pair is the probe's own identity, found by its place and name; the two made after it
  // belong to the server and to a client that is never used.
  makePair(current, "kubelet", "kubelet");
  makePair(tmp_.path(), "server", "127.0.0.1");
  makePair(tmp_.path(), "stranger", "stranger");
  // The secure port accepts only clients whose certificate it trusts.
  auto serve = [&](const std::string& trusted) {
    // The third argument is the file of certificates the server accepts clients by. Each pair is
    // self-signed, so a client's own certificate serves as its authority.
    auto server = std::make_unique<httplib::SSLServer>((tmp_.path() + "/server.crt").c_str(),
                                                       (tmp_.path() + "/server.key").c_str(),
                                                       trusted.c_str());
    server->Get("/healthz/syncloop",
                [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    return server;
  };
  FakePort notFound({});
  // The two rounds differ only in the certificate the server trusts, so a different result can
  // come only from the client certificate the probe presents.
  for (const bool trusted : {true, false}) {
    auto server = serve(trusted ? current + "/kubelet.crt" : tmp_.path() + "/stranger.crt");
    std::future<bool> serving;
    const int port = testutil::ServeOnLoopback(*server, serving);
    auto s = IsKubeletAlive(
        *cfg_, {notFound.url(), notFound.url(), "https://127.0.0.1:" + std::to_string(port)});
    // The server is stopped and its thread waited for before the end of the round destroys it.
    server->stop();
    serving.wait();
    EXPECT_EQ(s.has_value(), trusted) << (s ? "" : s.error().text());
  }
  // A key that does not belong to the certificate is no pair.
  std::filesystem::copy_file(tmp_.path() + "/stranger.key", current + "/kubelet.key",
                             std::filesystem::copy_options::overwrite_existing);
  auto s = IsKubeletAlive(*cfg_, {notFound.url(), notFound.url(), "https://127.0.0.1:1"});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("Cannot load kubelet cert/key pair"), std::string::npos);
}

// A secure kubelet port that trusts only the client certificate in
// trustedCert and answers every GET with status and body.
class FakeSecurePort {
 public:
  // The files server.crt and server.key must already be in dir, so makePair has to run for
  // "server" before this is built.
  FakeSecurePort(const std::string& dir, const std::string& trustedCert, int status,
                 std::string body)
      : server_((dir + "/server.crt").c_str(), (dir + "/server.key").c_str(), trustedCert.c_str()) {
    // Status and body are captured by value because the handler outlives the constructor's
    // arguments.
    server_.Get(".*", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    port_ = testutil::ServeOnLoopback(server_, serving_);
  }
  ~FakeSecurePort() {
    server_.stop();
    serving_.wait();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::SSLServer server_;
  std::future<bool> serving_;
  int port_ = 0;
};

// The name is put into the JSON unescaped, so it must hold no quotes or backslashes. An empty one
// gives a present but empty nodeName.
std::string summary(const std::string& nodeName) {
  return R"({"node":{"nodeName":")" + nodeName + R"(","cpu":{"usageNanoCores":1}},"pods":[]})";
}

TEST_F(IsKubeletAliveTest, NodeNameFromReadOnlyElseSecurePort) {
  const std::string current = tmp_.path() + "/current";
  std::filesystem::create_directories(current);
  makePair(current, "kubelet", "kubelet");
  makePair(tmp_.path(), "server", "127.0.0.1");
  FakeSecurePort secure(tmp_.path(), current + "/kubelet.crt", 200, summary("node-secure"));

  FakePort readOnly({{"/stats/summary", 200}}, {{"/stats/summary", summary("node-ro")}});
  // The health port is closed because the node name is not asked of it.
  auto name = GetKubeletNodeName(*cfg_, {closedPort(), readOnly.url(), secure.url()});
  ASSERT_TRUE(name) << name.error().text();
  // Both ports could have given a name, so this one shows that the read-only port is asked first
  // and its answer taken.
  EXPECT_EQ(*name, "node-ro");
  EXPECT_EQ(readOnly.hits(), std::vector<std::string>{"/stats/summary?only_cpu_and_memory=true"});

  // An empty name, an error status with a well-formed body, or no answer at
  // all on the read-only port: the secure port's name counts.
  FakePort empty({{"/stats/summary", 200}}, {{"/stats/summary", summary("")}});
  FakePort errorStatus({{"/stats/summary", 500}}, {{"/stats/summary", "{}"}});
  // The secure server stays up through all three rounds, so the only thing that changes is how the
  // read-only port falls short.
  for (const std::string& ro : {empty.url(), errorStatus.url(), closedPort()}) {
    name = GetKubeletNodeName(*cfg_, {closedPort(), ro, secure.url()});
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(*name, "node-secure");
  }
}

TEST_F(IsKubeletAliveTest, NodeNameFailuresOfBothPortsAreJoined) {
  FakePort garbage({{"/stats/summary", 200}}, {{"/stats/summary", "<html>"}});
  FakePort wrongType({{"/stats/summary", 200}}, {{"/stats/summary", R"({"node":{"nodeName":7}})"}});
  const std::string refused = closedPort();
  // The third URL is plain HTTP, so the secure attempt needs no key pair here and gets as far as
  // parsing the answer.
  auto name = GetKubeletNodeName(*cfg_, {refused, garbage.url(), wrongType.url()});
  ASSERT_FALSE(name);
  // Two and not three: the refusing health port adds no failure, and the read-only port's comes
  // before the secure port's.
  ASSERT_EQ(name.error().members().size(), 2u);
  const std::string first = name.error().members()[0].text();
  // Only the beginning is compared, as the rest is the JSON parser's own wording.
  EXPECT_TRUE(
      first.starts_with(Sprintf("Error parsing kubelet API response at %q to get nodeName: ",
                                garbage.url() + "/stats/summary?only_cpu_and_memory=true")))
      << first;
  EXPECT_NE(name.error().members()[1].text().find("cannot unmarshal number into field "
                                                  "node.nodeName of type string"),
            std::string::npos)
      << name.error().members()[1].text();

  // No key pair for the secure port: the client cannot be made.
  name = GetKubeletNodeName(*cfg_, {refused, refused, "https://127.0.0.1:1"});
  // The two failures are of different kinds: the refused connection is an access error, while the
  // missing pair stops the secure attempt before there is a client to send with.
  ASSERT_FALSE(name);
  ASSERT_EQ(name.error().members().size(), 2u);
  EXPECT_TRUE(name.error().members()[0].text().starts_with(
      Sprintf("Error accessing kubelet API at %q to get nodeName: ",
              refused + "/stats/summary?only_cpu_and_memory=true")));
  EXPECT_EQ(name.error().members()[1].text(),
            Sprintf("Error creating HTTP client to get nodeName from kubelet API at %q: "
                    "Cannot load kubelet cert/key pair from %q and %q",
                    "https://127.0.0.1:1/stats/summary?only_cpu_and_memory=true",
                    tmp_.path() + "/current/kubelet.crt", tmp_.path() + "/current/kubelet.key"));

  // Both answered, neither with a name: no name and no failure.
  FakePort empty({{"/stats/summary", 200}}, {{"/stats/summary", "{}"}});
  name = GetKubeletNodeName(*cfg_, {refused, empty.url(), empty.url()});
  // A caller must therefore be ready for an empty name in a successful result.
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "");
}

// owners is a raw piece of JSON placed right after the namespace, so it has to begin with a comma;
// empty text leaves ownerReferences out altogether. conditions is a complete JSON array.
std::string pod(const std::string& ns, const std::string& name, const std::string& owners,
                const std::string& conditions) {
  return R"({"metadata":{"name":")" + name + R"(","namespace":")" + ns + R"(")" + owners +
         R"(},"status":{"phase":"Running","conditions":)" + conditions + "}}";
}

TEST_F(IsKubeletAliveTest, StaticKubeSystemPodsMustBeReady) {
  // Initialized comes first with status True, so a check that looked at the first condition
  // without minding its type would miss this pod.
  const std::string notReady = R"([{"type":"Initialized","status":"True"},)"
                               R"({"type":"Ready","status":"False","message":"containers with )"
                               R"(unready status: [etcd]"}])";
  const std::string ready = R"([{"type":"Ready","status":"True"}])";
  // Stands among the passing pods below: a Ready condition of Unknown is not reported, just as an
  // empty list of conditions is not. Only a Ready of False is.
  const std::string unknown = R"([{"type":"Ready","status":"Unknown","message":"lost"}])";
  const std::string daemonSet = R"(,"ownerReferences":[{"kind":"DaemonSet","name":"proxy"}])";
  struct Case {
    std::string name;
    std::vector<std::string> pods;
    // The expected error texts in the order of the pods; an empty list means that the check must
    // succeed.
    std::vector<std::string> failures;
  };
  const std::vector<Case> cases = {
      {"all ready",
       {pod("kube-system", "apiserver", "", ready), pod("kube-system", "etcd", "", unknown),
        pod("kube-system", "scheduler", "", "[]"),
        pod("kube-system", "dns", R"(,"ownerReferences":[])", ready)},
       {}},
      {"owned or elsewhere is not checked",
       {pod("kube-system", "proxy-x", daemonSet, notReady), pod("default", "app", "", notReady)},
       {}},
      {"static pods not ready are each reported",
       {pod("kube-system", "etcd", "", notReady), pod("kube-system", "apiserver", "", ready),
        pod("kube-system", "scheduler", "", R"([{"type":"Ready","status":"False"}])")},
       {"pod etcd is not ready: containers with unready status: [etcd]",
        "pod scheduler is not ready: "}},
  };
  for (const Case& c : cases) {
    std::string list = R"({"kind":"PodList","apiVersion":"v1","metadata":{},"items":[)";
    // Commas go between the pods only, as JSON allows none after the last.
    for (size_t i = 0; i < c.pods.size(); ++i) list += (i ? "," : "") + c.pods[i];
    list += "]}";
    FakePort readOnly({{"/pods", 200}}, {{"/pods", list}});
    auto s = IsKubeSystemPodsAlive(*cfg_, {closedPort(), readOnly.url(), closedPort()});
    std::vector<std::string> got;
    if (!s) {
      // Several pods that are not ready come as a list of errors, a single one as a plain error,
      // so both forms are brought to a list of texts before comparing.
      if (s.error().IsList()) {
        for (const Error& e : s.error().members()) got.push_back(e.text());
      } else {
        got.push_back(s.error().text());
      }
    }
    EXPECT_EQ(got, c.failures) << c.name;
  }
}

TEST_F(IsKubeletAliveTest, PodsFromTheSecurePortWhenTheReadOnlyPortFails) {
  const std::string current = tmp_.path() + "/current";
  std::filesystem::create_directories(current);
  makePair(current, "kubelet", "kubelet");
  makePair(tmp_.path(), "server", "127.0.0.1");
  makePair(tmp_.path(), "stranger", "stranger");
  // Only items is given here: the list is read without its kind and apiVersion.
  const std::string list = R"({"items":[)" +
                           pod("kube-system", "etcd", "",
                               R"([{"type":"Ready","status":"False",)"
                               R"("message":"down"}])") +
                           "]}";
  // A 200 whose body is not JSON counts as a failure of the read-only port and sends the probe on
  // to the secure one.
  FakePort garbage({{"/pods", 200}}, {{"/pods", "not json"}});
  {
    FakeSecurePort secure(tmp_.path(), current + "/kubelet.crt", 200, list);
    auto s = IsKubeSystemPodsAlive(*cfg_, {closedPort(), garbage.url(), secure.url()});
    ASSERT_FALSE(s);
    // The complaint about the read-only port's body is gone once the secure port has answered;
    // what is left is the verdict on the pods.
    EXPECT_EQ(s.error().text(), "pod etcd is not ready: down");
  }
  // The secure port refuses the kubelet's client: the second attempt's
  // failure is the one reported.
  FakeSecurePort stranger(tmp_.path(), tmp_.path() + "/stranger.crt", 200, list);
  auto s = IsKubeSystemPodsAlive(*cfg_, {closedPort(), garbage.url(), stranger.url()});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with(Sprintf(
      "Error getting pods from kubelet API: Error accessing kubelet API at %q to get pods: ",
      stranger.url() + "/pods")))
      << s.error().text();
}

TEST_F(IsKubeletAliveTest, AHungKubeletEndsEachProbeAtItsLimit) {
  // Accepts connections (the kernel's backlog) and never answers.
  testutil::LoopbackListener hung;
  const std::string url = "http://" + hung.HostPort();
  // The last value limits each request by itself, so a probe that tries three ports one after the
  // other can take three times as long.
  const Endpoints ep{url, url, url, Duration{200 * Duration::kMillisecond}};
  auto alive = IsKubeletAlive(*cfg_, ep);
  ASSERT_FALSE(alive);
  // One failure for each port: a request that times out is no 404, so there is no second round
  // with /healthz.
  EXPECT_EQ(alive.error().members().size(), 3u);
  auto name = GetKubeletNodeName(*cfg_, ep);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().members().size(), 2u);
  auto pods = IsKubeSystemPodsAlive(*cfg_, ep);
  ASSERT_FALSE(pods);
  EXPECT_TRUE(pods.error().text().starts_with("Error getting pods from kubelet API: "));
}

// Pending connections on a listening socket that never accepts, taken off
// its backlog.
int takeConnections(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The kernel completes connections without an accept, so the number waiting here is the number
  // of connections the probes opened.
  int n = 0;
  for (;;) {
    // The socket no longer blocks, so an empty backlog makes this call fail and ends the loop;
    // otherwise it would wait forever for the next connection.
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return n;
    ::close(c);
    ++n;
  }
}

// All probes of one monitoring cycle share one budget: against a kubelet
// that accepts and never answers, the first request takes what is left of
// it and every later probe of the cycle fails at once without a request,
// instead of each waiting its own limit. The next cycle has the whole
// budget again.
TEST_F(IsKubeletAliveTest, AHungKubeletHoldsACycleNoLongerThanItsBudget) {
  testutil::LoopbackListener hung;
  const std::string url = "http://" + hung.HostPort();
  ProbeBudget budget(Duration{300 * Duration::kMillisecond});
  Endpoints ep{url, url, url};
  // The endpoints hold only a pointer, so the budget must outlive the probes that use them.
  // Sharing one object is what makes the probes draw on the same 300ms.
  ep.Budget = &budget;
  const std::string spent =
      "the time budget of 300ms for probing the kubelet in this cycle is spent";
  // The second round shows that Reset gives back the whole budget: without it the first request of
  // that round would fail as spent.
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    budget.Reset();
    auto name = GetKubeletNodeName(*cfg_, ep);
    ASSERT_FALSE(name);
    ASSERT_EQ(name.error().members().size(), 2u);
    // The first attempt was really sent and ran into its time limit, so its error is its own. It
    // used up all 300ms, so the second attempt fails at once with the budget's message.
    EXPECT_EQ(name.error().members()[0].text().find(spent), std::string::npos);
    EXPECT_NE(name.error().members()[1].text().find(spent), std::string::npos);
    auto alive = IsKubeletAlive(*cfg_, ep);
    ASSERT_FALSE(alive);
    ASSERT_EQ(alive.error().members().size(), 3u);
    // Nothing is left of the budget, so the failures for all three ports carry the same message.
    for (const Error& e : alive.error().members()) {
      EXPECT_NE(e.text().find(spent), std::string::npos) << e.text();
    }
    auto pods = IsKubeSystemPodsAlive(*cfg_, ep);
    ASSERT_FALSE(pods);
    EXPECT_NE(pods.error().text().find(spent), std::string::npos) << pods.error().text();
    // Of the attempts made in this cycle only the very first opened a connection. Taking it off
    // the backlog also lets the next cycle count from zero.
    EXPECT_EQ(takeConnections(hung.fd()), 1);
  }
}

// The service operations over a given context.
class ServiceController : public Controller {
 public:
  // The given context reaches only the service operations through serviceController; the base
  // class gets a default one of its own.
  explicit ServiceController(exe::Context services)
      : Controller(exe::Context()), services_(std::move(services)) {}

 protected:
  system::Controller serviceController() const override { return system::Controller(services_); }

 private:
  exe::Context services_;
};

TEST(KubeletController, RunningFollowsTheServiceStatusAndStopNeverFails) {
  exe::Context running;
  // The function stands in for running the process, so no real service manager is asked and the
  // result is fixed: success here, an error in the other context.
  running.WithRunFunc([](exe::Process&) -> Status { return {}; });
  exe::Context stopped;
  stopped.WithRunFunc([](exe::Process&) -> Status { return std::unexpected(Error("exit 3")); });
  EXPECT_TRUE(ServiceController(running).IsKubeletRunning());
  EXPECT_FALSE(ServiceController(stopped).IsKubeletRunning());
  // The command fails in this context too, yet stopping reports success, so a caller cannot tell
  // from the result that the service was stopped.
  EXPECT_TRUE(ServiceController(stopped).StopKubelet());
}

// The kubelet's answers with fields of another type: an error naming the
// field.
TEST(KubeletAnswers, WronglyTypedFieldsAreErrorsNamingThem) {
  struct Case {
    std::string name, text, want;
    // Picks the reader for the text: true for the pod list, false for the summary.
    bool pods;
  };
  // The field names give the path from the top of the answer and no list index: a wrong type
  // inside the first pod is reported as items.metadata.ownerReferences. When the answer itself has
  // the wrong type there is no path, and the message names the type instead.
  const std::vector<Case> cases = {
      {"summary as list", "[]", "json: cannot unmarshal array into a value of type Summary", false},
      {"node as text", R"({"node":"n1"})",
       "json: cannot unmarshal string into field node of type object", false},
      {"items as object", R"({"items":{}})",
       "json: cannot unmarshal object into field items of type list", true},
      {"owners as text", R"({"items":[{"metadata":{"ownerReferences":"rs"}}]})",
       "json: cannot unmarshal string into field items.metadata.ownerReferences of type list",
       true},
      {"condition status as bool",
       R"({"items":[{"metadata":{"namespace":"kube-system"},"status":{"conditions":[{"status":true}]}}]})",
       "json: cannot unmarshal bool into field items.status.conditions.status of type string",
       true},
  };
  for (const Case& c : cases) {
    // StatusOf drops the node name from the summary reader's result, which gives both readers the
    // same type for the shared checks below.
    const Status got =
        c.pods ? readStaticPodsReadiness(c.text) : testutil::StatusOf(readSummaryNodeName(c.text));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  // The fallback "?" turns a failure into a failed comparison instead of an access to a missing
  // value.
  EXPECT_EQ(readSummaryNodeName(R"({"node":{"nodeName":"n1"}})").value_or("?"), "n1");
}

}  // namespace
}  // namespace nuvra::kubelet
