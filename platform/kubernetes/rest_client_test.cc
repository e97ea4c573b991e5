/*
 * Exercises the REST client and its transport end to end against a fake API server on the loopback
 * address, using TLS material made once for the suite. A typical test starts its own server,
 * derives a RestConfig from that server's kubeconfig, changes single fields and then checks the
 * result, the error kind or the requests the server recorded. Two tests need no such server: one
 * only constructs transports, the other connects to a listener that never answers.
 */
#include "platform/kubernetes/rest_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/fake-apiserver/fake_apiserver.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::kubernetes {
namespace {

using fake_apiserver::FakeAPIServer;
using fake_apiserver::PKI;
using nlohmann::json;

class RESTClientTest : public ::testing::Test {
 protected:
  // The directory and both key sets are shared by the tests of the suite, so a test should copy
  // what it wants to alter. The function returns void, as ASSERT_TRUE requires.
  static void SetUpTestSuite() {
    tmp_ = new testutil::TempDir("kube-client-test");
    dir_ = new std::string(tmp_->path());
    std::filesystem::create_directories(*dir_ + "/good");
    std::filesystem::create_directories(*dir_ + "/misnamed");
    auto good = fake_apiserver::MakePKI(*dir_ + "/good");
    ASSERT_TRUE(good) << good.error().text();
    good_ = new PKI(*good);
    // This set's server certificate is issued for another host name than the loopback address the
    // tests connect to; ServerChecks relies on that mismatch.
    auto misnamed = fake_apiserver::MakePKI(*dir_ + "/misnamed", "DNS:elsewhere.example");
    ASSERT_TRUE(misnamed) << misnamed.error().text();
    misnamed_ = new PKI(*misnamed);
  }
  // Deleting a null pointer does nothing, so this also copes with a set-up that stopped at one of
  // its assertions.
  static void TearDownTestSuite() {
    delete dir_;
    delete tmp_;
    delete good_;
    delete misnamed_;
  }

  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // and a default configuration is returned.
  RestConfig ConfigFor(const FakeAPIServer& server) {
    auto cfg = ConfigFromKubeconfigText(server.Kubeconfig(), *dir_);
    EXPECT_TRUE(cfg) << cfg.error().text();
    return cfg.value_or(RestConfig{});
  }
  // Every call builds a new transport, which keeps its own copy of the configuration. Changes to
  // cfg therefore take effect only in clientsets made afterwards.
  Clientset ClientsetFor(const RestConfig& cfg) {
    auto cs = NewClientsetForConfig(cfg);
    EXPECT_TRUE(cs) << cs.error().text();
    return std::move(*cs);
  }

  static testutil::TempDir* tmp_;
  static std::string* dir_;
  static PKI* good_;
  static PKI* misnamed_;
};
testutil::TempDir* RESTClientTest::tmp_ = nullptr;
std::string* RESTClientTest::dir_;
PKI* RESTClientTest::good_;
PKI* RESTClientTest::misnamed_;

// The two conditions and the hostname label are the starting state that the tests below count,
// patch and compare.
json NodeObject(const std::string& name) {
  return {{"metadata", {{"name", name}, {"labels", {{"kubernetes.io/hostname", name}}}}},
          {"status",
           {{"conditions",
             {{{"type", "Ready"}, {"status", "True"}},
              {{"type", "NuvraAgentKubeletReady"}, {"status", "False"}}}}}}};
}

TEST_F(RESTClientTest, GetNodeWithClientCertificateInlineAndFromFiles) {
  FakeAPIServer server(*good_);
  ASSERT_TRUE(server.Running());
  server.PutNode(NodeObject("node-1"));
  // The two rounds cover credentials embedded in the kubeconfig and credentials it refers to as
  // files.
  for (bool inlineData : {true, false}) {
    auto cfg = ConfigFromKubeconfigText(server.Kubeconfig(inlineData), *dir_);
    ASSERT_TRUE(cfg) << cfg.error().text();
    auto node = ClientsetFor(*cfg).GetNode("node-1");
    ASSERT_TRUE(node) << node.error().text();
    EXPECT_EQ(node->Metadata.Name, "node-1");
    EXPECT_EQ(node->Conditions.size(), 2u);
    // NodeObject sets no UID, so a value here was supplied by the server.
    EXPECT_FALSE(node->Metadata.UID.empty());
  }
  auto requests = server.Requests();
  // One request per round: the client makes no extra calls, for instance for discovery, before the
  // GET.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Path, "/api/v1/nodes/node-1");
}

TEST_F(RESTClientTest, AnswerCodesAndStatusMessages) {
  FakeAPIServer server(*good_);
  auto cfg = ConfigFor(server);

  auto missing = ClientsetFor(cfg).GetNode("absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  // The exact text shows that the message of the Status body was used, not the fallback that names
  // the status code.
  EXPECT_EQ(missing.error().text(), "nodes \"absent\" not found");

  auto crds = UnversionedRESTClientFor(cfg, {"apiextensions.k8s.io", "v1"});
  ASSERT_TRUE(crds);
  ResourceRequest post;
  post.Verb = "POST";
  post.Resource = "customresourcedefinitions";
  post.Body = json{{"apiVersion", "apiextensions.k8s.io/v1"},
                   {"kind", "CustomResourceDefinition"},
                   {"metadata", {{"name", "nuvranodes.core.nuvra.example"}}},
                   {"spec",
                    {{"group", "core.nuvra.example"},
                     {"names", {{"plural", "nuvranodes"}, {"kind", "NuvraNode"}}}}}}
                  .dump();
  // DoRaw is used because Do returns just the body and would hide the 201.
  auto created = (*crds)->DoRaw(post);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->StatusCode, 201);
  // The same object is posted a second time, so its name is already taken and the server answers
  // 409.
  auto again = (*crds)->Do(post);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyExists(again.error()));
  // For DoRaw a 409 is still a successful result, which is why the code can be read from it
  // directly.
  EXPECT_EQ((*crds)->DoRaw(post)->StatusCode, 409);

  // The definition posted above declares this group and the plural "nuvranodes", so the order of
  // the two steps matters.
  auto objects = UnversionedRESTClientFor(cfg, {"core.nuvra.example", "v1"});
  ASSERT_TRUE(objects);
  ResourceRequest bad;
  bad.Verb = "POST";
  bad.Resource = "nuvranodes";
  // Kubernetes object names allow neither capitals nor underscores, so this one is rejected with
  // 422 rather than as malformed JSON.
  bad.Body = R"({"apiVersion":"core.nuvra.example/v1","kind":"NuvraNode",)"
             R"("metadata":{"name":"Not_A_Name"},"components":{}})";
  auto invalid = (*objects)->Do(bad);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(IsInvalid(invalid.error()));
  EXPECT_NE(invalid.error().text().find("is invalid"), std::string::npos);
  EXPECT_EQ((*objects)->DoRaw(bad)->StatusCode, 422);

  // A name never reaches the path unescaped.
  ResourceRequest odd;
  // Nothing is sent here; only the path is built. Unescaped, "a/b?c" would read as name "a",
  // subresource "b" and a query "c".
  odd.Verb = "GET";
  odd.Resource = "nuvranodes";
  odd.Name = "a/b?c";
  EXPECT_EQ((*objects)->Path(odd), "/apis/core.nuvra.example/v1/nuvranodes/a%2Fb%3Fc");
}

TEST_F(RESTClientTest, StrategicMergeOfNodeStatus) {
  FakeAPIServer server(*good_);
  server.PutNode(NodeObject("node-1"));
  auto cs = ClientsetFor(ConfigFor(server));
  // A strategic merge matches conditions by their type: one entry is updated, one is added and
  // "Ready" is removed by the delete directive. Sent as a plain merge patch, the list would be
  // replaced as a whole.
  auto patched = cs.PatchNode("node-1", kStrategicMergePatchType,
                              R"({"metadata":{"labels":{"a":"b"}},"status":{"conditions":[)"
                              R"({"type":"NuvraAgentKubeletReady","status":"True"},)"
                              R"({"type":"NuvraAgentNew","status":"Unknown"},)"
                              R"({"$patch":"delete","type":"Ready"}]}})",
                              "status");
  ASSERT_TRUE(patched) << patched.error().text();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : patched->Conditions) got.emplace_back(c.Type, c.Status);
  // The comparison includes the order: the updated condition comes first, then the added one.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"NuvraAgentKubeletReady", "True"}, {"NuvraAgentNew", "Unknown"}}));
  EXPECT_EQ(patched->Metadata.Labels.at("a"), "b");
  // Labels merge key by key, so the label that the patch does not mention survives.
  EXPECT_EQ(patched->Metadata.Labels.at("kubernetes.io/hostname"), "node-1");

  // A label value must begin with a letter or digit, so "-x" is refused with 422.
  auto bad_label = cs.PatchNode("node-1", kStrategicMergePatchType,
                                R"({"metadata":{"labels":{"a":"-x"}}})", "status");
  ASSERT_FALSE(bad_label);
  EXPECT_TRUE(IsInvalid(bad_label.error()));
}

TEST_F(RESTClientTest, ServerChecks) {
  FakeAPIServer server(*good_);
  FakeAPIServer misnamed(*misnamed_);
  server.PutNode(NodeObject("node-1"));

  // A certificate for another name, although from the trusted authority.
  auto cfg = ConfigFor(misnamed);
  auto node = ClientsetFor(cfg).GetNode("node-1");
  ASSERT_FALSE(node);
  // The text starts with the method word and the quoted URL that the transport puts before each
  // failure.
  EXPECT_NE(node.error().text().find("Get \"https://127.0.0.1:"), std::string::npos)
      << node.error().text();
  // These words come from the TLS check in curl and show that the name was the reason, not the
  // authority.
  EXPECT_NE(node.error().text().find("target host name"), std::string::npos) << node.error().text();

  // Another authority than the server's.
  cfg = ConfigFor(server);
  // The server's certificate is intact; only the authority the client trusts is exchanged, so the
  // chain cannot be verified.
  cfg.CAData = misnamed_->CAPEM;
  EXPECT_FALSE(ClientsetFor(cfg).GetNode("node-1"));

  // No client certificate where the server asks for one.
  cfg = ConfigFor(server);
  // Certificate and key are cleared together, as the transport presents them as a pair.
  cfg.CertData.clear();
  cfg.KeyData.clear();
  EXPECT_FALSE(ClientsetFor(cfg).GetNode("node-1"));
  // The first attempt went to the other server. The two made here failed before this server
  // recorded any request.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(RESTClientTest, BearerToken) {
  FakeAPIServer server(*good_, {.RequireClientCert = false, .BearerToken = "t0ken"});
  server.PutNode(NodeObject("node-1"));
  auto cfg = ConfigFor(server);
  // Without the certificate, the token is the only thing that identifies the client, so the two
  // outcomes depend on it alone.
  cfg.CertData.clear();
  cfg.KeyData.clear();
  EXPECT_TRUE(ClientsetFor(cfg).GetNode("node-1"));
  cfg.BearerToken = "wrong";
  auto denied = ClientsetFor(cfg).GetNode("node-1");
  ASSERT_FALSE(denied);
  // StatusError maps both 401 and 403 to this kind, so the test does not tell them apart.
  EXPECT_TRUE(denied.error().Is(ErrorKind::kPermission));
}

TEST_F(RESTClientTest, ProxySettingsOfTheEnvironmentAreNotUsed) {
  FakeAPIServer server(*good_);
  server.PutNode(NodeObject("node-1"));
  auto cfg = ConfigFor(server);
  // Each variable points to a local port where no proxy is expected, so a client that obeyed any
  // of them would fail to connect.
  for (const char* var : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(var, "http://127.0.0.1:9", 1);
  }
  auto node = ClientsetFor(cfg).GetNode("node-1");
  // The environment belongs to the whole process, so it is cleared before the result is judged and
  // before other tests run.
  for (const char* var : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(var);
  }
  EXPECT_TRUE(node) << node.error().text();
}

TEST_F(RESTClientTest, CredentialsInClearTextOnlyToLoopback) {
  // NewTransport checks the configuration without connecting, so no server has to listen at these
  // addresses.
  RestConfig cfg;
  cfg.BearerToken = "t";
  cfg.Host = "http://10.1.2.3:8080";
  EXPECT_FALSE(NewTransport(cfg));
  cfg.Host = "http://127.0.0.1:8080";
  EXPECT_TRUE(NewTransport(cfg));
  // The brackets must be stripped before the host is compared: "[::1]:8080" has to be recognised
  // as "::1".
  cfg.Host = "http://[::1]:8080";
  EXPECT_TRUE(NewTransport(cfg));
  // With neither a token nor a user name there is no secret to expose, and the address refused
  // above is accepted.
  cfg.BearerToken.clear();
  cfg.Host = "http://10.1.2.3:8080";
  EXPECT_TRUE(NewTransport(cfg));
}

TEST_F(RESTClientTest, AStalledServerCostsAtMostTheLimit) {
  FakeAPIServer server(*good_);
  server.PutNode(NodeObject("node-1"));
  auto cfg = ConfigFor(server);
  // The server accepts the request but holds back the answer, so this limit of half a second has
  // to end the call.
  cfg.Timeout = Duration{500 * Duration::kMillisecond};
  server.SetStalled(true);
  auto node = ClientsetFor(cfg).GetNode("node-1");
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().Is(ErrorKind::kTimeout)) << node.error().text();

  // Once a group's deadline has passed, nothing more is sent.
  server.ClearRequests();
  // The transport reads the clock later and compares with >=, so a deadline of "now" has passed
  // even if both readings are equal.
  cfg.Deadline = std::chrono::steady_clock::now();
  auto late = ClientsetFor(cfg).GetNode("node-1");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::kTimeout));
  EXPECT_TRUE(server.Requests().empty());
  server.SetStalled(false);
}

TEST_F(RESTClientTest, AServerThatNeverCompletesTheHandshake) {
  // Connections wait in the backlog, accepted by the kernel, unanswered.
  testutil::LoopbackListener silent;
  // The limit has to cover the TLS handshake as well as the wait for an answer, since here the
  // connection opens but the handshake never proceeds.
  RestConfig cfg;
  cfg.Host = "https://" + silent.HostPort();
  cfg.CAData = good_->CAPEM;
  cfg.Timeout = Duration{300 * Duration::kMillisecond};
  auto node = ClientsetFor(cfg).GetNode("node-1");
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().Is(ErrorKind::kTimeout)) << node.error().text();
}

}  // namespace
}  // namespace nuvra::kubernetes
