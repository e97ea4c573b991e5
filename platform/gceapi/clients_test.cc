/*
 * Drives the metadata, compute and storage clients against local test servers and checks both what
 * they send and what they make of the answers. In the GceClients fixture one FakeGCE serves
 * metadata and compute, and compute tokens come from its metadata side, so the recorded calls can
 * mix the two. Sleeping is replaced by a counter, which turns retries into a number to compare.
 * The last test uses a canned server instead, gives it one body per case and compares the end of
 * the decoding error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/gceapi/compute.h"
#include "platform/gceapi/metadata.h"
#include "platform/gceapi/storage.h"
#include "testing/fake-gce/fake_gce.h"
#include "testing/testutil/canned_server.h"
#include "testing/testutil/status.h"

namespace nuvra::gceapi {
namespace {

using fake_gce::FakeGCE;

// Holds a fake with the instance "web-1", its boot disk, and a data disk that no instance uses
// yet. SetUp fills time_ before a test can call Metadata or Compute, which copy it into the
// options of the clients they build.
class GceClients : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_gce::Instance in;
    in.Labels = {{"nuvra-example-node-group", "masters"}};
    in.Disks = {{"persistent-disk-0", "web-1", "READ_WRITE", true}};
    fake_.SetInstance(in);
    fake_.AddDisk({"web-1-data-disk", {}});
    // Counts a pause and returns at once, so retries cost no time. The function captures the
    // fixture, and the clients get copies of it, so a client must not outlive the test that made
    // it.
    time_.Sleep = [this](Duration) { ++sleeps_; };
  }

  std::shared_ptr<MetadataClient> Metadata() {
    MetadataOptions o;
    o.BaseURL = fake_.MetadataURL();
    o.Retry.Time = time_;
    return std::make_shared<MetadataClient>(o);
  }

  // Each call makes its own metadata client and token source along with the compute client. A test
  // that wants one client for several requests keeps the result, as the attach test does.
  ComputeClient Compute() {
    ComputeOptions o;
    o.Endpoint = fake_.ComputeURL();
    o.Token = NewComputeTokenSource(Metadata(), {kCloudPlatformScope, kComputeScope});
    o.Retry.Time = time_;
    return ComputeClient(o);
  }

  FakeGCE fake_;
  Timing time_;
  int sleeps_ = 0;
};

TEST_F(GceClients, MetadataValues) {
  // The line break at the end has to be gone from what InternalIP returns.
  fake_.SetMetadataValue("instance/network-interfaces/0/ip", "10.132.0.5\n");
  auto m = Metadata();
  EXPECT_EQ(m->ProjectID().value_or("?"), "nuvra-project");
  EXPECT_EQ(m->InstanceName().value_or("?"), "web-1");
  EXPECT_EQ(m->Zone().value_or("?"), "europe-west1-b");
  EXPECT_EQ(m->InternalIP().value_or("?"), "10.132.0.5");
  // The metadata server of Compute Engine refuses requests without this header. A call that lacks
  // it makes at() throw, which fails the test too.
  for (const auto& call : fake_.Calls()) EXPECT_EQ(call.Headers.at("metadata-flavor"), "Google");

  // The same client is asked again and must see the new zone, so a value kept from the first
  // answer would fail here.
  fake_.SetMetadataValue("instance/zone", "us-central1-f");
  EXPECT_EQ(m->Zone().value_or("?"), "us-central1-f");
  // With nullopt the fake no longer defines the value, and the error must be kNotExist and name
  // the key that was asked for.
  fake_.SetMetadataValue("instance/zone", std::nullopt);
  auto missing = m->Zone();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "metadata: GCE metadata \"instance/zone\" not defined");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
  EXPECT_EQ(sleeps_, 0);  // a missing value is no reason to ask again
}

TEST_F(GceClients, TokensForTheScopesAreKept) {
  auto tokens = NewComputeTokenSource(Metadata(), {kCloudPlatformScope, kComputeScope});
  auto t = tokens->GetToken();
  ASSERT_TRUE(t) << t.error().text();
  // The second GetToken has to return the token already held; the count of one below shows that it
  // sent no request.
  EXPECT_EQ(tokens->GetToken()->AccessToken, t->AccessToken);
  // Fatal, since the next check reads the first recorded call and needs one to be there.
  ASSERT_EQ(fake_.Count("metadata", "GET", "service-accounts/default/token"), 1);
  // Each scope is percent-encoded by itself and the comma between them stays bare; encoding the
  // joined list would have turned it into %2C.
  EXPECT_EQ(fake_.Calls()[0].Target,
            "/computeMetadata/v1/instance/service-accounts/default/token?scopes="
            "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcloud-platform,"
            "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcompute");
}

TEST_F(GceClients, InstanceAndDisk) {
  auto in = Compute().GetInstance("nuvra-project", "europe-west1-b", "web-1");
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->Name, "web-1");
  EXPECT_EQ(in->Labels,
            (std::map<std::string, std::string>{{"nuvra-example-node-group", "masters"}}));
  ASSERT_EQ(in->Disks.size(), 1u);
  EXPECT_EQ(in->Disks[0].DeviceName, "persistent-disk-0");
  EXPECT_TRUE(in->Disks[0].Boot);
  // The token is fetched before the request that carries it, so the last recorded call is the one
  // for the instance.
  const auto get = fake_.Calls().back();
  EXPECT_EQ(get.Target,
            "/compute/v1/projects/nuvra-project/zones/europe-west1-b/instances/web-1?alt=json");
  EXPECT_EQ(get.Headers.at("authorization"), "Bearer " + fake_.IssuedTokens().at(0));

  auto disk = Compute().GetDisk("nuvra-project", "europe-west1-b", "web-1-data-disk");
  ASSERT_TRUE(disk);
  // The link has the public host although the request went to the fake, so it cannot have been
  // built from the client's endpoint.
  EXPECT_EQ(disk->SelfLink,
            "https://www.googleapis.com/compute/v1/projects/nuvra-project/zones/europe-west1-b/"
            "disks/web-1-data-disk");

  // The name has to stay one segment of the URL. Sent with bare slashes, "a/../b" could be
  // resolved to "b" and ask for a different disk.
  auto none = Compute().GetDisk("nuvra-project", "europe-west1-b", "a/../b");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::kNotExist));
  EXPECT_NE(fake_.Calls().back().Target.find("/disks/a%2F..%2Fb?"), std::string::npos);
  auto gone = Compute().GetDisk("nuvra-project", "europe-west1-b", "gone");
  EXPECT_EQ(gone.error().text(),
            "googleapi: Error 404: The resource "
            "'projects/nuvra-project/zones/europe-west1-b/disks/gone' was not found, notFound");
}

TEST_F(GceClients, AttachSendsExactlyTheNamedFieldsAndStartsAnOperation) {
  // With 1 the operation is PENDING in the answer to the attach, RUNNING at the first poll and
  // DONE at the second; with 0, further down, the first poll already finds it DONE.
  fake_.SetOperations(1);
  auto compute = Compute();
  AttachedDisk d;
  d.DeviceName = "web-1-data-disk";
  d.Source = compute.GetDisk("nuvra-project", "europe-west1-b", "web-1-data-disk")->SelfLink;
  d.Mode = "READ_WRITE";
  auto op = compute.AttachDisk("nuvra-project", "europe-west1-b", "web-1", d);
  ASSERT_TRUE(op) << op.error().text();
  EXPECT_EQ(op->Status, "PENDING");
  EXPECT_EQ(op->OperationType, "attachDisk");
  const auto post = fake_.Calls().back();
  EXPECT_EQ(post.Method, "POST");
  // Comparing parsed JSON leaves the order of the keys free, but a field sent beyond these three,
  // even with a default value, makes the bodies differ.
  EXPECT_EQ(nlohmann::json::parse(post.Body),
            (nlohmann::json{
                {"deviceName", "web-1-data-disk"}, {"source", d.Source}, {"mode", "READ_WRITE"}}));

  auto running = compute.GetZoneOperation("nuvra-project", "europe-west1-b", op->Name);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->Status, "RUNNING");
  auto done = compute.GetZoneOperation("nuvra-project", "europe-west1-b", op->Name);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Status, "DONE");
  EXPECT_EQ(done->Progress, 100);
  EXPECT_EQ(done->ID, op->ID);
  EXPECT_TRUE(done->Errors.empty());

  // Attached to another instance: the operation ends with the error.
  fake_.AddDisk({"shared", {"web-2"}});
  d.DeviceName = "shared";
  d.Source = compute.GetDisk("nuvra-project", "europe-west1-b", "shared")->SelfLink;
  fake_.SetOperations(0);
  // The request itself succeeds although "web-2" holds the disk. The refusal appears only in the
  // finished operation, so a caller has to poll to the end and read its errors.
  op = compute.AttachDisk("nuvra-project", "europe-west1-b", "web-1", d);
  ASSERT_TRUE(op);
  done = compute.GetZoneOperation("nuvra-project", "europe-west1-b", op->Name);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->HTTPErrorStatusCode, 400);
  ASSERT_EQ(done->Errors.size(), 1u);
  EXPECT_EQ(done->Errors[0].Code, "RESOURCE_IN_USE_BY_ANOTHER_RESOURCE");
}

TEST_F(GceClients, RetriesAndRefusals) {
  // A failed read is asked again; a failed attach request is not.
  fake_.FailNext("GET", "instances/web-1", 1, 503, "backendError", "try again");
  EXPECT_TRUE(Compute().GetInstance("nuvra-project", "europe-west1-b", "web-1"));
  // One failure was queued, so the read took two attempts with one pause between them.
  EXPECT_EQ(sleeps_, 1);
  fake_.FailNext("POST", "attachDisk", 1, 503, "backendError", "try again");
  auto op = Compute().AttachDisk("nuvra-project", "europe-west1-b", "web-1", {});
  ASSERT_FALSE(op);
  // The text is put together from the status code, the message and the reason given to FailNext.
  EXPECT_EQ(op.error().text(), "googleapi: Error 503: try again, backendError");
  EXPECT_EQ(fake_.Count("compute", "POST", "attachDisk"), 1);

  ComputeOptions o;
  o.Endpoint = fake_.ComputeURL();
  // This source hands out a token that the fake did not issue, without asking the metadata server,
  // so the request arrives well formed and is turned down with 401.
  o.Token = std::make_shared<oauth2::ReuseTokenSource>(
      []() -> Result<oauth2::Token> {
        return oauth2::Token{"forged", "Bearer", std::nullopt};
      },
      Duration{});
  auto forged = ComputeClient(o).GetInstance("nuvra-project", "europe-west1-b", "web-1");
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().text(),
            "googleapi: Error 401: Request had invalid authentication credentials., authError");
}

}  // namespace
}  // namespace nuvra::gceapi

namespace nuvra::gceapi {
namespace {

// A token that never expires, for a server that does not look at it.
class FixedToken : public oauth2::TokenSource {
 public:
  Result<oauth2::Token> GetToken() override { return oauth2::Token{"t", "Bearer", {}}; }
};

// Compute Engine and Cloud Storage answers with fields of another type:
// every call fails with an error that names the field (a "boot" that is no
// truth value once ended the process).
TEST(GceAnswers, WronglyTypedFieldsAreErrorsNamingThem) {
  testutil::CannedServer server;
  ComputeOptions co;
  co.Endpoint = server.URL() + "/compute/v1/";
  co.Token = std::make_shared<FixedToken>();
  // One attempt only, so that the error comes from the single answer set for the case.
  co.Retry.MaxAttempts = 1;
  const ComputeClient compute(co);
  StorageOptions so;
  so.Endpoint = server.URL() + "/";
  so.Retry.MaxAttempts = 1;
  auto storage = StorageClient::New(so);
  ASSERT_TRUE(storage);

  // Pairs a body with the call that has to decode it. StatusOf drops the value of a result, which
  // lets calls with different result types share one function type.
  struct Case {
    std::string name;
    std::string body;
    std::function<Status()> call;
    std::string want;  // what the error ends with
  };
  using testutil::StatusOf;
  auto instance = [&] { return StatusOf(compute.GetInstance("p", "z", "web-1")); };
  auto disk = [&] { return StatusOf(compute.GetDisk("p", "z", "d")); };
  auto operation = [&] { return StatusOf(compute.GetZoneOperation("p", "z", "op")); };
  auto attach = [&] {
    return StatusOf(compute.AttachDisk("p", "z", "web-1", {"d", "l", "READ_WRITE"}));
  };
  auto attrs = [&] { return StatusOf((*storage)->GetObjectAttrs("b", "o")); };
  auto list = [&] { return StatusOf((*storage)->ListObjects("b", "", "")); };
  // The field in a message is the path of JSON keys without list positions: a bad "boot" in the
  // first disk is "disks.boot". The id and size fields are int64 values written as JSON strings,
  // so "abc" is the right type with a bad value, and the message quotes it; progress is a bare
  // number, so "50" in quotes is already the wrong type. 4294967296 is 2^32 and does not fit
  // int32.
  const std::vector<Case> cases = {
      {"boot as text", R"({"name":"web-1","disks":[{"deviceName":"d","boot":"yes"}]})", instance,
       "json: cannot unmarshal string into field disks.boot of type bool"},
      {"boot as number", R"({"disks":[{"boot":1}]})", instance,
       "json: cannot unmarshal number into field disks.boot of type bool"},
      {"disks as object", R"({"disks":{"boot":true}})", instance,
       "json: cannot unmarshal object into field disks of type list"},
      {"disk as text", R"({"disks":["d"]})", instance,
       "json: cannot unmarshal string into field disks of type object"},
      {"label value as number", R"({"labels":{"nuvra-example-node-ordinal":2}})", instance,
       "json: cannot unmarshal number into field labels.nuvra-example-node-ordinal of type "
       "string"},
      {"name as list", R"({"name":["web-1"]})", instance,
       "json: cannot unmarshal array into field name of type string"},
      {"self link as bool", R"({"selfLink":true})", disk,
       "json: cannot unmarshal bool into field selfLink of type string"},
      {"users of numbers", R"({"users":[1]})", disk,
       "json: cannot unmarshal number into field users of type string"},
      {"progress as text", R"({"status":null,"progress":"50"})", operation,
       "json: cannot unmarshal string into field progress of type int32"},
      {"progress past int32", R"({"progress":4294967296})", operation,
       "json: cannot unmarshal number 4294967296 into field progress of type int32"},
      {"id not a number", R"({"id":"abc"})", operation,
       R"(json: cannot unmarshal string "abc" into field id of type int64)"},
      {"error list as text", R"({"status":"DONE","error":{"errors":"quota"}})", attach,
       "json: cannot unmarshal string into field error.errors of type list"},
      {"error message as number", R"({"status":"DONE","error":{"errors":[{"message":5}]}})",
       operation, "json: cannot unmarshal number into field error.errors.message of type string"},
      {"object size as words", R"({"name":"o","size":"ten"})", attrs,
       R"(json: cannot unmarshal string "ten" into field size of type int64)"},
      {"object size past int64", R"({"size":"99999999999999999999"})", attrs,
       R"(json: cannot unmarshal string "99999999999999999999" into field size of type int64)"},
      {"listing items as object", R"({"items":{}})", list,
       "json: cannot unmarshal object into field items of type list"},
      {"page token as number", R"({"items":[],"nextPageToken":7})", list,
       "json: cannot unmarshal number into field nextPageToken of type string"},
  };
  for (const Case& c : cases) {
    // The status is 200 in each case, so the failure has to come from decoding the body and not
    // from an HTTP error.
    server.Set({{200, c.body}});
    const Status got = c.call();
    ASSERT_FALSE(got) << c.name;
    // Only the end is compared, which leaves a client free to put its own words before the
    // decoding error.
    EXPECT_TRUE(got.error().text().ends_with(c.want)) << c.name << ": " << got.error().text();
  }
}

}  // namespace
}  // namespace nuvra::gceapi
