/*
 * Runs the Azure clients against servers on the local machine: metadata, login, Resource Manager
 * and blob listings. The AzureClients fixture joins a FakeAzure, which records calls and can be
 * told to fail, to a fake clock whose sleeps return at once and are noted down. Tests set up the
 * fake, build a client through the fixture's helpers and compare answers, recorded requests and
 * waits. The last test uses a CannedServer instead, to send bodies whose fields have the wrong
 * type. Error texts are mostly compared word for word, so a changed message in a client needs its
 * change here too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/azureapi/auth.h"
#include "platform/azureapi/blob.h"
#include "platform/azureapi/compute.h"
#include "platform/azureapi/metadata.h"
#include "platform/azureapi/resource_manager.h"
#include "platform/azureapi/storage_accounts.h"
#include "testing/fake-azure/fake_azure.h"
#include "testing/testutil/canned_server.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/scoped_env.h"
#include "testing/testutil/status.h"

namespace nuvra::azureapi {
namespace {

using fake_azure::FakeAzure;
using testutil::ScopedEnv;

// Shared ground for the client tests: one fake Azure and one clock per test. Clients are built
// anew by each helper call, so they share the fake's state but no tokens.
class AzureClients : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.AddVirtualMachine({.Name = "master-0", .MetadataTags = "NuvraExampleNodeGroup:masters"});
    time_.Source = &clock_;
    // Sleeping moves the clock by the same span, so waits with a time limit come to their end
    // without real time passing. The list lets a test check how often and how long a client
    // waited.
    time_.Sleep = [this](Duration d) {
      sleeps_.push_back(d);
      clock_.Advance(d.chrono());
    };
  }

  MetadataClient Metadata() {
    MetadataOptions o;
    o.BaseURL = fake_.MetadataURL();
    o.Retry.Time = time_;
    return MetadataClient(o);
  }

  // The credentials are a parameter and not read from the fake, so that a test can send ones the
  // fake will refuse.
  std::shared_ptr<oauth2::TokenSource> Tokens(const fake_azure::Credentials& c) {
    auto config = NewOAuthConfig(fake_.LoginURL(), c.TenantID);
    EXPECT_TRUE(config);
    ServicePrincipalOptions o;
    o.Time = time_;
    o.Retry.Time = time_;
    auto source =
        NewServicePrincipalToken(*config, c.ClientID, c.ClientSecret, kResourceManagerEndpoint, o);
    EXPECT_TRUE(source);
    return *source;
  }

  ComputeClient Compute() {
    ResourceManagerOptions o;
    o.Endpoint = fake_.ResourceManagerURL();
    o.Token = Tokens(fake_.GetCredentials());
    // The clock goes in twice: Retry.Time serves the waits between attempts, Time the client
    // itself.
    o.Retry.Time = time_;
    o.Time = time_;
    auto rm = ResourceManagerClient::New(o);
    EXPECT_TRUE(rm);
    return ComputeClient(*rm, fake_.SubscriptionID());
  }

  nlohmann::json AttachBody(const std::string& vm, const std::string& disk, int lun) {
    nlohmann::json body = {{"location", "westeurope"}};
    // Starts from the disks the machine already has. The list in an update stands for the full
    // set, so sending the new disk alone would ask for the others to be detached.
    nlohmann::json list = fake_.Document(vm)["properties"]["storageProfile"]["dataDisks"];
    list.push_back(
        {{"lun", lun},
         {"name", disk},
         {"caching", "ReadWrite"},
         {"createOption", "Attach"},
         {"managedDisk",
          {{"id", "/subscriptions/" + fake_.SubscriptionID() + "/resourceGroups/" +
                      fake_.ResourceGroup() + "/providers/Microsoft.Compute/disks/" + disk}}}});
    body["properties"]["storageProfile"]["dataDisks"] = list;
    return body;
  }

  FakeAzure fake_;
  testutil::FakeClock clock_;
  // Copied into the options of each client. Its Source points at clock_ and its Sleep at this
  // fixture, so clients must not outlive the test.
  Timing time_;
  std::vector<Duration> sleeps_;
};

TEST_F(AzureClients, MetadataQueryFormAndAnswers) {
  auto compute = Metadata().Query("instance/compute", "json");
  ASSERT_TRUE(compute) << compute.error().text();
  EXPECT_NE(compute->find("\"name\":\"master-0\""), std::string::npos);
  const auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The whole target is compared, which pins the order of the parameters as well as the API
  // version.
  EXPECT_EQ(calls[0].Target, "/metadata/instance/compute?api-version=2018-02-01&format=json");
  // The service refuses requests without this header; the fake stores header names in lower case.
  EXPECT_EQ(calls[0].Headers.at("metadata"), "True");

  // An error document is an error, never data.
  auto missing = Metadata().Query("instance/nothing", "json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "instance metadata service answered 404 Not Found: Not found");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
  auto text = Metadata().Query("instance/compute", "text");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().text().starts_with("instance metadata service answered 400"))
      << text.error().text();
}

TEST_F(AzureClients, ThrottledMetadataIsAskedAgainThenFails) {
  // Two failures and then an answer make three requests, with one sleep between each pair, hence
  // two.
  fake_.FailMetadata(2, 429);
  auto ok = Metadata().Query("instance/compute", "json");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(fake_.Count("metadata", "GET", "instance/compute"), 3);
  EXPECT_EQ(sleeps_.size(), 2u);

  // Without this the count below would include the three requests from above.
  fake_.ClearCalls();
  // More failures than the client has attempts, so it gives up after the fourth and reports the
  // last answer.
  fake_.FailMetadata(10, 429);
  auto throttled = Metadata().Query("instance/compute", "json");
  ASSERT_FALSE(throttled);
  EXPECT_EQ(throttled.error().text(),
            "instance metadata service answered 429 Too Many Requests: Too many requests");
  EXPECT_EQ(fake_.Count("metadata", "GET", "instance/compute"), 4);

  // 410 counts as passing too: the query can succeed only if it is sent again after the first
  // answer.
  fake_.FailMetadata(1, 410);
  EXPECT_TRUE(Metadata().Query("instance/compute", "json"));
}

TEST_F(AzureClients, MetadataNeverGoesThroughAProxy) {
  // A listener that refuses connections makes the proof simple: a request sent through the proxy
  // would fail.
  testutil::LoopbackListener proxy(false);  // connections refused
  const std::string proxyURL = "http://" + proxy.HostPort();
  ScopedEnv http("http_proxy", proxyURL.c_str());
  ScopedEnv all("ALL_PROXY", proxyURL.c_str());
  // An exemption inherited from the environment could keep the request off the proxy and let the
  // test pass for the wrong reason.
  ScopedEnv none("no_proxy", nullptr);
  ScopedEnv none2("NO_PROXY", nullptr);
  auto compute = Metadata().Query("instance/compute", "json");
  EXPECT_TRUE(compute) << compute.error().text();
}

TEST_F(AzureClients, OAuthConfiguration) {
  // Covers two rules at once: the missing slash after the host is added, and the slashes in the
  // tenant become "%2F", so ".." cannot climb out of its segment.
  auto config = NewOAuthConfig("https://login.microsoftonline.com", "tenant/../x");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->TokenEndpoint,
            "https://login.microsoftonline.com/tenant%2F..%2Fx/oauth2/token?api-version=1.0");
  EXPECT_EQ(NewOAuthConfig(kActiveDirectoryEndpoint, "").error().text(),
            "parameter 'tenantID' cannot be empty");
  // Without a scheme the endpoint has no origin and is refused.
  EXPECT_FALSE(NewOAuthConfig("login.microsoftonline.com", "t"));

  // Written out by hand, so these checks do not depend on NewOAuthConfig.
  const OAuthConfig good{"https://login.microsoftonline.com/t/oauth2/token?api-version=1.0"};
  EXPECT_EQ(NewServicePrincipalToken(good, "", "s", kResourceManagerEndpoint).error().text(),
            "parameter 'clientID' cannot be empty");
  EXPECT_EQ(NewServicePrincipalToken(good, "c", "", kResourceManagerEndpoint).error().text(),
            "parameter 'secret' cannot be empty");
}

TEST(Origin, WhereATokenMayGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://management.azure.com/subscriptions/x?api-version=1",
       "https://management.azure.com"},
      {"HTTPS://Management.Azure.com:443/x", "https://management.azure.com:443"},
      {"http://127.0.0.1:8080?x=1", "http://127.0.0.1:8080"},
      // The user part does not make another host ours.
      {"https://management.azure.com@evil.example/x", "https://evil.example"},
      {"ftp://management.azure.com/x", ""},
      {"management.azure.com/x", ""},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(Origin(url), want) << url;
}

TEST_F(AzureClients, ServicePrincipalTokenIsFetchedOnceAndRenewed) {
  fake_azure::Credentials c = fake_.GetCredentials();
  // Full of characters with a meaning in a form: unescaped, "&t=" would begin a new field and "+"
  // would be read as a space. The fake gets the same secret, so the login succeeds only if it
  // arrives unchanged.
  c.ClientSecret = "s3cr&t=+/ value";
  fake_.SetCredentials(c);
  auto tokens = Tokens(c);
  EXPECT_EQ(fake_.Count("login", "", ""), 0);  // nothing asked before it is needed
  auto t1 = tokens->GetToken();
  ASSERT_TRUE(t1) << t1.error().text();
  // The same token a second time, and the count of one below shows that it came from the cache.
  EXPECT_EQ(tokens->GetToken()->AccessToken, t1->AccessToken);
  ASSERT_EQ(fake_.Count("login", "POST", "/oauth2/token"), 1);
  const auto call = fake_.Calls()[0];
  EXPECT_EQ(call.Target, "/" + c.TenantID + "/oauth2/token?api-version=1.0");
  EXPECT_EQ(call.Headers.at("content-type"), "application/x-www-form-urlencoded");

  // Renewed five minutes before the hour is up.
  clock_.Advance(std::chrono::seconds(3599 - 300));
  // The clock now stands at 3299 seconds. Of a life of 3599 that leaves exactly 300, the default
  // RenewBefore, so reaching the limit is already enough for a renewal.
  auto t2 = tokens->GetToken();
  ASSERT_TRUE(t2);
  EXPECT_NE(t2->AccessToken, t1->AccessToken);
}

TEST_F(AzureClients, RefusedCredentialsNeverShowTheSecretOrTheClient) {
  const fake_azure::Credentials good = fake_.GetCredentials();
  // Pairs the credentials sent with the beginning of the expected error text.
  struct Case {
    fake_azure::Credentials sent;
    std::string wantStart;
  };
  // The first case has the wrong secret, the second an unknown client whose id Azure AD repeats in
  // its description and which has to come out as "*****".
  const std::vector<Case> cases = {
      {{good.TenantID, good.ClientID, "wrong-secret-value"},
       "cannot get a service principal token: Azure AD answered 401 Unauthorized: invalid_client: "
       "AADSTS7000215: Invalid client secret provided."},
      {{good.TenantID, "other-client-id-77", good.ClientSecret},
       "cannot get a service principal token: Azure AD answered 400 Bad Request: "
       "unauthorized_client: "
       "AADSTS700016: Application with identifier '*****' was not found"},
  };
  for (const Case& c : cases) {
    auto t = Tokens(c.sent)->GetToken();
    ASSERT_FALSE(t);
    const std::string text = t.error().text();
    EXPECT_TRUE(text.starts_with(c.wantStart)) << text;
    EXPECT_EQ(text.find(c.sent.ClientSecret), std::string::npos) << text;
    EXPECT_EQ(text.find(c.sent.ClientID), std::string::npos) << text;
    // The trace id stands on a later line of the description, so its absence shows that the text
    // was cut at the first break.
    EXPECT_EQ(text.find("Trace ID"), std::string::npos) << text;
  }
}

TEST_F(AzureClients, ResourceManagerCallsCarryTheBearerToken) {
  fake_.AddDisk({.Name = "c1-master0-dataDisk"});
  auto disk = Compute().GetDisk(fake_.ResourceGroup(), "c1-master0-dataDisk");
  ASSERT_TRUE(disk) << disk.error().text();
  EXPECT_EQ((*disk)["sku"]["name"], "Premium_LRS");
  const auto calls = fake_.Calls();
  // Refers into the local copy of the calls, so later requests do not disturb it. The ARM call is
  // the last one because the login has to come before it.
  const fake_azure::Call& get = calls.back();
  EXPECT_EQ(get.Target,
            "/subscriptions/" + fake_.SubscriptionID() +
                "/resourceGroups/nuvra-rg/"
                "providers/Microsoft.Compute/disks/c1-master0-dataDisk?api-version=2018-06-01");
  // Index 0 is the token of the first Compute(); the next Compute() below has a token source of
  // its own.
  EXPECT_EQ(get.Headers.at("authorization"), "Bearer " + fake_.IssuedTokens().at(0));

  auto vm = Compute().GetVirtualMachine(fake_.ResourceGroup(), "master-0", "instanceView");
  ASSERT_TRUE(vm);
  EXPECT_TRUE((*vm)["properties"].contains("instanceView"));
  // The "$" of the parameter name is escaped as "%24" on the wire.
  EXPECT_NE(fake_.Calls().back().Target.find("&%24expand=instanceView"), std::string::npos);

  // Names are one path segment each.
  auto odd = Compute().GetDisk(fake_.ResourceGroup(), "a/../b");
  ASSERT_FALSE(odd);
  // The request fails because there is no such disk, but its target shows that the slashes were
  // escaped and did not form a path of their own.
  EXPECT_NE(fake_.Calls().back().Target.find("/disks/a%2F..%2Fb?"), std::string::npos);

  auto none = Compute().GetDisk(fake_.ResourceGroup(), "nope");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::kNotExist));
  // The code and message come from the JSON error body, the status from the HTTP answer.
  EXPECT_EQ(none.error().text(),
            "Resource Manager answered 404 Not Found: Code=\"ResourceNotFound\" Message=\"The "
            "Resource 'Microsoft.Compute/disks/nope' under resource group 'nuvra-rg' was not "
            "found.\"");
}

TEST_F(AzureClients, ThrottledResourceManagerCallsAreTriedAgain) {
  // The fake refuses the first two matching GETs and answers the third.
  fake_.FailArm("GET", "virtualMachines/master-0", 2, 429, "TooManyRequests", "slow down");
  auto vm = Compute().GetVirtualMachine(fake_.ResourceGroup(), "master-0");
  ASSERT_TRUE(vm) << vm.error().text();
  // Both waits are two seconds long: the pause does not grow from one attempt to the next here.
  EXPECT_EQ(sleeps_, (std::vector<Duration>{Duration{2 * Duration::kSecond},
                                            Duration{2 * Duration::kSecond}}));
}

TEST_F(AzureClients, LongRunningUpdatesAreFollowedToTheirEnd) {
  fake_.AddDisk({.Name = "etcd"});
  // One way for the service to report an update. The fake says "still running" for the given
  // number of polls and then ends in the state named by final.
  struct Case {
    std::string name;
    fake_azure::Updates mode;
    int polls;
    std::string final;
    std::string wantError;  // empty: success
    size_t wantSleeps;
  };
  // A wait comes before each look at the operation, the last one included: 2 polls make 3 sleeps,
  // 1 makes 2 and 0 makes 1. An update answered at once needs no look and so no sleep.
  const std::vector<Case> cases = {
      {"answered at once", fake_azure::Updates::kSync, 0, "Succeeded", "", 0},
      {"Azure-AsyncOperation", fake_azure::Updates::kAsyncOperation, 2, "Succeeded", "", 3},
      {"Location", fake_azure::Updates::kLocation, 1, "Succeeded", "", 2},
      {"failed operation", fake_azure::Updates::kAsyncOperation, 0, "Failed",
       "long-running operation ended in state \"Failed\": Code=\"AttachDiskWhileBeingDetached\" "
       "Message=\"Cannot attach data disk to the VM: the operation Failed\"",
       1},
      {"failed behind Location", fake_azure::Updates::kLocation, 0, "Canceled",
       "cannot read the state of a long-running operation: Resource Manager answered 409 "
       "Conflict: Code=\"AttachDiskWhileBeingDetached\" Message=\"Cannot attach data disk to "
       "the VM: the operation Canceled\"",
       1},
  };
  for (const Case& c : cases) {
    // The index is worked out from the element's address, which holds because c is a reference
    // into the vector; with a copy the subtraction would be meaningless.
    fake_.AddVirtualMachine({.Name = "vm-" + std::to_string(&c - cases.data())});
    const std::string vm = "vm-" + std::to_string(&c - cases.data());
    fake_.SetUpdates(c.mode, c.polls, c.final);
    // Drops the waits of the previous case, as the count below is for this one alone.
    sleeps_.clear();
    auto compute = Compute();
    auto op =
        compute.CreateOrUpdateVirtualMachine(fake_.ResourceGroup(), vm, AttachBody(vm, "etcd", 1));
    // Even the cases that fail begin well: the service accepts the update, and the failure shows
    // up in the wait.
    ASSERT_TRUE(op) << c.name << ": " << op.error().text();
    auto done = compute.WaitForCompletion(*op);
    if (c.wantError.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().text();
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error().text(), c.wantError) << c.name;
    }
    EXPECT_EQ(sleeps_.size(), c.wantSleeps) << c.name;
    // One minute is the pause used when polling, whichever way the service reports the operation.
    for (const Duration& d : sleeps_) EXPECT_EQ(d, Duration{60 * Duration::kSecond}) << c.name;
    // Free the disk for the next case.
    fake_.AddVirtualMachine({.Name = vm});
  }
}

TEST_F(AzureClients, OperationThatNeverEndsHitsTheBound) {
  fake_.AddDisk({.Name = "etcd"});
  // A thousand polls at a minute apiece lie far beyond the client's limit, so the limit is what
  // ends the wait.
  fake_.SetUpdates(fake_azure::Updates::kAsyncOperation, 1000);
  auto compute = Compute();
  auto op = compute.CreateOrUpdateVirtualMachine(fake_.ResourceGroup(), "master-0",
                                                 AttachBody("master-0", "etcd", 1));
  ASSERT_TRUE(op);
  auto done = compute.WaitForCompletion(*op);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "long-running operation did not finish within 15m0s");
  // Fifteen sleeps of 60 seconds add up to the 15m0s in the message.
  EXPECT_EQ(sleeps_.size(), 15u);
}

TEST_F(AzureClients, PollAddressOnAnotherHostGetsNoToken) {
  fake_.AddDisk({.Name = "etcd"});
  fake_.SetUpdates(fake_azure::Updates::kAsyncOperation, 1);
  // The update's answer now names a poll address on another host, while the update itself still
  // goes to the fake.
  fake_.SetPollOrigin("http://127.0.0.2:9");
  auto compute = Compute();
  auto op = compute.CreateOrUpdateVirtualMachine(fake_.ResourceGroup(), "master-0",
                                                 AttachBody("master-0", "etcd", 1));
  // Accepting the address is no error yet; it is checked when the client is about to poll.
  ASSERT_TRUE(op);
  auto done = compute.WaitForCompletion(*op);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text().find("which is not on the Resource Manager endpoint"),
            std::string::npos)
      << done.error().text();
  // The refusal comes before a request is made, so the bearer token did not leave for that
  // address.
  EXPECT_EQ(fake_.Count("arm", "GET", "/operations/"), 0);
}

TEST_F(AzureClients, ForeignTokensAreRefused) {
  ResourceManagerOptions o;
  o.Endpoint = fake_.ResourceManagerURL();
  // Hands out a token that the fake did not issue. It has no expiry, so the zero RenewBefore plays
  // no part.
  o.Token = std::make_shared<oauth2::ReuseTokenSource>(
      []() -> Result<oauth2::Token> {
        return oauth2::Token{"forged", "Bearer", std::nullopt};
      },
      Duration{});
  auto rm = ResourceManagerClient::New(o);
  ASSERT_TRUE(rm);
  auto vm = ComputeClient(*rm, fake_.SubscriptionID())
                .GetVirtualMachine(fake_.ResourceGroup(), "master-0");
  ASSERT_FALSE(vm);
  EXPECT_EQ(vm.error().text(),
            "Resource Manager answered 401 Unauthorized: Code=\"InvalidAuthenticationToken\" "
            "Message=\"The access token is invalid.\"");
  // From here the client is refused when it is built: first for an endpoint without a scheme.
  o.Endpoint = "management.azure.com";
  EXPECT_FALSE(ResourceManagerClient::New(o));
  // A good endpoint again, so that the missing token source is the one reason left for the
  // refusal.
  o.Endpoint = kResourceManagerEndpoint;
  o.Token = nullptr;
  EXPECT_FALSE(ResourceManagerClient::New(o));
}

}  // namespace
}  // namespace nuvra::azureapi

namespace nuvra::azureapi {
namespace {

// Answers with a fixed token and no request, so that the canned answers all go to the call under
// test.
class AnyToken : public oauth2::TokenSource {
 public:
  Result<oauth2::Token> GetToken() override { return oauth2::Token{"t", "Bearer", {}}; }
};

// Resource Manager, storage account keys, blob listings and the token
// endpoint with fields of another type: an error naming the field.
TEST(AzureAnswers, WronglyTypedFieldsAreErrorsNamingThem) {
  testutil::CannedServer server;
  testutil::FakeClock clock;
  Timing time;
  time.Source = &clock;
  // As in the fixture, waiting for an operation moves the clock instead of the test.
  time.Sleep = [&clock](Duration d) { clock.Advance(d.chrono()); };
  ResourceManagerOptions ro;
  ro.Endpoint = server.URL();
  ro.Token = std::make_shared<AnyToken>();
  // One attempt, so a case uses up its canned answers in order and a failure is not asked for
  // again.
  ro.Retry.MaxAttempts = 1;
  ro.Time = time;
  auto rm = ResourceManagerClient::New(ro);
  ASSERT_TRUE(rm);
  ComputeClient compute(*rm, "sub");
  BlobOptions bo;
  bo.AccountName = "account";
  bo.AccountKey = "c2VjcmV0";
  // Puts the account into the path, the form a local service uses.
  bo.Endpoint = server.URL() + "/account";
  bo.Time = time;
  auto blobs = BlobClient::New(bo);
  ASSERT_TRUE(blobs);

  using testutil::StatusOf;
  // Joins the start of an update and the wait for its end into one Status, as the wrong field may
  // sit in the first answer or in a polled one.
  auto update = [&]() -> Status {
    auto op = compute.CreateOrUpdateVirtualMachine("rg", "vm", {{"location", "x"}});
    if (!op) return std::unexpected(op.error());
    return compute.WaitForCompletion(*op);
  };
  // On the same server as the client's endpoint; an address elsewhere would be refused before the
  // wrong field was read.
  const std::string async = server.URL() + "/operations/1";
  // Each case holds a name, the answers in the order they are served, the call to make and the
  // expected error. Fields inside lists are named without an index, as in "keys.value".
  const std::vector<testutil::FailingCall> cases = {
      {"provisioning state as number",
       {{200, R"({"properties":{"provisioningState":5}})"}},
       update,
       "json: cannot unmarshal number into field properties.provisioningState of type string"},
      {"properties as text",
       {{200, R"({"properties":"yes"})"}},
       update,
       "json: cannot unmarshal string into field properties of type object"},
      {"operation status as list",
       {{201, "{}", {{"Azure-AsyncOperation", async}}}, {200, R"({"status":["Succeeded"]})"}},
       update,
       "json: cannot unmarshal array into field status of type string"},
      {"keys as object",
       {{200, R"({"keys":{"keyName":"key1"}})"}},
       [&] { return StatusOf(ListStorageAccountKeys(**rm, "sub", "rg", "account")); },
       "json: cannot unmarshal object into field keys of type list"},
      {"key value as number",
       {{200, R"({"keys":[{"keyName":"key1","value":1}]})"}},
       [&] { return StatusOf(ListStorageAccountKeys(**rm, "sub", "rg", "account")); },
       "json: cannot unmarshal number into field keys.value of type string"},
      {"blob length as words",
       {{200,
         "<EnumerationResults><Blobs><Blob><Name>b</Name><Properties>"
         "<Content-Length>many</Content-Length></Properties></Blob></Blobs></EnumerationResults>",
         {},
         "application/xml"}},
       [&] { return StatusOf((*blobs)->ListBlobs("c", "", "")); },
       R"(xml: cannot unmarshal "many" into field Content-Length of type int64)"},
  };
  testutil::ExpectEachFails(server, cases);

  // The token endpoint's answer: a wrong field is named, the token never
  // shown.
  auto token = oauth2::ParseTokenResponse(R"({"access_token":"s3cr3t","expires_in":true})",
                                          Clock::WallTime());
  // Stops here if the parse succeeds, since error() below may be called just on a failed result.
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(),
            "malformed token answer: json: cannot unmarshal bool into field expires_in of type "
            "float64");
}

}  // namespace
}  // namespace nuvra::azureapi
