/*
 * Exercises the client against a fake that serves the metadata, compute and token endpoints. The
 * fixture points the process-wide options at that fake and replaces sleeping with a recorded step
 * of a fake clock, so a thirty-minute wait passes without real delay. Tests usually script the
 * fake first, then build a client and check the resulting values or error text together with the
 * number of requests and sleeps. Since the options are global, each test installs its own and
 * teardown puts the defaults back.
 */
#include "agent/pkg/utils/google-cloud/client.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake-gce/fake_gce.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::google_cloud {
namespace {

using fake_gce::FakeGCE;

class GoogleClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_gce::Instance in;
    // One disk is present from the start, so a newly attached one is expected at index 1.
    in.Disks = {{"persistent-disk-0", "web-1", "READ_WRITE", true}};
    fake_.SetInstance(in);
    // The empty list means that no instance uses the disk; DiskInUseByAnotherInstance fills it.
    fake_.AddDisk({"web-1-data-disk", {}});
    time_.Source = &clock_;
    // Advancing the clock is what lets the polling deadline arrive. If the sleep were only
    // recorded, an operation that never ends would be polled until the fake ran out of unfinished
    // reads.
    time_.Sleep = [this](Duration d) {
      sleeps_.push_back(d);
      clock_.Advance(d.chrono());
    };
    Options o;
    o.MetadataURL = fake_.MetadataURL();
    o.ComputeURL = fake_.ComputeURL();
    o.Time = time_;
    // No key file, whatever the environment of the test run holds.
    o.Getenv = [this](const std::string& name) -> std::optional<std::string> {
      // Looks in env_ at the time of the call, so a test can change the variables after SetUp and
      // the next NewClient sees them.
      auto it = env_.find(name);
      return it == env_.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    SetOptions(o);
  }
  // The installed options hold callbacks that capture this fixture and a pointer to its clock, so
  // they must be replaced before it is destroyed.
  void TearDown() override { SetOptions({}); }

  // Records a failure and returns null when the build fails, so callers assert the pointer before
  // using it. Tests that expect a failed build call NewClient directly.
  std::unique_ptr<Client> NewOne() {
    auto client = NewClient();
    EXPECT_TRUE(client) << client.error().text();
    return client ? std::move(*client) : nullptr;
  }

  // Runs the lookup and the attachment as a caller would. A lookup error comes back without the
  // "cannot attach disk" prefix, which AttachDisk adds.
  Status Attach(Client& client) {
    auto disk = client.GetDisk("web-1-data-disk");
    if (!disk) return std::unexpected(disk.error());
    return client.AttachDisk(*disk);
  }

  FakeGCE fake_;
  std::map<std::string, std::string> env_;
  testutil::FakeClock clock_;
  Timing time_;
  std::vector<Duration> sleeps_;
};

TEST_F(GoogleClient, NewClientReadsTheInstanceOnce) {
  // Capturing must begin before the client is built, because the lines checked below are logged
  // during the build.
  testutil::LogCapture capture(log::kDebug);
  auto client = NewOne();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->projectID(), "nuvra-project");
  EXPECT_EQ(client->GetInstanceName(), "web-1");
  EXPECT_EQ(client->instanceZone(), "europe-west1-b");
  EXPECT_EQ(client->GetInstanceInternalIP().value_or("?"), "10.132.0.5");
  for (const char* line : {"NewClient", "projectID: nuvra-project", "instanceName: web-1",
                           "instanceZone: europe-west1-b"}) {
    EXPECT_NE(capture.Text().find(line), std::string::npos) << line;
  }
  // No token is asked for before a compute call needs one.
  EXPECT_EQ(fake_.Count("metadata", "", "token"), 0);
}

// The compute client takes its tokens from the application default
// credentials, as the Cloud Storage store does: a key file first, the
// instance's service account only without one.
TEST_F(GoogleClient, TokensComeFromTheDefaultCredentials) {
  testutil::TempDir dir("gcp-credentials");
  env_["GOOGLE_APPLICATION_CREDENTIALS"] =
      dir.Write("key.json", nlohmann::json{{"type", "authorized_user"},
                                           {"client_id", "client"},
                                           {"client_secret", "secret"},
                                           {"refresh_token", FakeGCE::kRefreshToken},
                                           {"token_uri", fake_.TokenURL()}}
                                .dump());
  auto client = NewOne();
  ASSERT_TRUE(client);
  auto instance = client->GetInstance();
  ASSERT_TRUE(instance) << instance.error().text();
  // The GetInstance call caused one exchange at the key file's token_uri, and the metadata server
  // was not asked for a token.
  EXPECT_EQ(fake_.Count("token", "POST", "/token"), 1);
  EXPECT_EQ(fake_.Count("metadata", "", "token"), 0);

  // A key file that cannot serve: the client is not made.
  dir.Write("key.json", R"({"type":"authorized_user","client_id":7})");
  // The environment still names key.json, which now has a number as client_id. The lookup inside
  // NewClient rejects it, before any compute call.
  auto broken = NewClient();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(),
            "cannot create OAuth token source: google: error getting credentials using "
            "GOOGLE_APPLICATION_CREDENTIALS environment variable: json: cannot unmarshal number "
            "into field client_id of type string");

  // Without a key file the metadata server's tokens serve.
  env_.clear();
  client = NewOne();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->GetInstance());
  // This is the first metadata token of the whole test, as the count was still zero after the key
  // file had served.
  EXPECT_EQ(fake_.Count("metadata", "", "token"), 1);
}

// Removes one value at a time. NewClient stops at the first failed read, so each error text shows
// which read failed.
TEST_F(GoogleClient, MissingMetadataValues) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"project/project-id",
       "cannot get project-id from metadata: metadata: GCE metadata "
       "\"project/project-id\" not defined"},
      {"instance/name",
       "cannot get instance name from metadata: metadata: GCE metadata "
       "\"instance/name\" not defined"},
      {"instance/zone",
       "cannot get instance zone from metadata: metadata: GCE metadata "
       "\"instance/zone\" not defined"},
  };
  for (const Case& c : cases) {
    fake_.SetMetadataValue(c.path, std::nullopt);
    auto client = NewClient();
    ASSERT_FALSE(client) << c.path;
    EXPECT_EQ(client.error().text(), c.want);
    // Puts a usable value back so that the next case gets as far as its own read. The zone needs
    // the resource path form in which the metadata server gives it.
    fake_.SetMetadataValue(c.path, c.path == "instance/zone" ? "projects/1/zones/z" : "x");
  }
  // The address is not part of the build, so the client is still made and the error appears only
  // when the address is requested.
  fake_.SetMetadataValue("instance/network-interfaces/0/ip", std::nullopt);
  auto client = NewOne();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->GetInstanceInternalIP().error().text().starts_with(
      "cannot get instance internal IP from metadata: "));
}

TEST_F(GoogleClient, AttachWaitsForTheZoneOperation) {
  // Two reads find the operation unfinished and the third finds it done, which gives three reads
  // with two sleeps between them.
  fake_.SetOperations(2);
  auto client = NewOne();
  ASSERT_TRUE(client);
  // Starting after the build still covers the token, since it is first fetched by the compute
  // calls inside Attach.
  testutil::LogCapture capture(log::kDebug);
  ASSERT_TRUE(Attach(*client));
  // Read three times, ten seconds apart.
  EXPECT_EQ(fake_.Count("compute", "GET", "/operations/"), 3);
  EXPECT_EQ(sleeps_, std::vector<Duration>(2, Duration{10 * Duration::kSecond}));
  const auto disks = fake_.GetInstance().Disks;
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[1].DeviceName, "web-1-data-disk");
  EXPECT_NE(capture.Text().find("AttachDisk: project=nuvra-project, zone=europe-west1-b, "
                                "instanceName=web-1, diskName=web-1-data-disk"),
            std::string::npos);
  EXPECT_NE(capture.Text().find("status=DONE, progress=100"), std::string::npos);
  // The bearer token is never logged.
  for (const std::string& token : fake_.IssuedTokens()) {
    EXPECT_EQ(capture.Text().find(token), std::string::npos);
  }
  EXPECT_EQ(capture.Text().find("Authorization"), std::string::npos);
}

TEST_F(GoogleClient, OperationEndingInErrors) {
  // With no unfinished reads, the first read already returns "DONE" together with both errors and
  // the status 403.
  fake_.SetOperations(0, {{"QUOTA_EXCEEDED", "first failure"}, {"OTHER", "second failure"}}, 403);
  auto client = NewOne();
  ASSERT_TRUE(client);
  auto st = Attach(*client);
  ASSERT_FALSE(st);
  // The text combines the operation's HTTP status with the first message; the second error and the
  // error codes do not appear.
  EXPECT_EQ(st.error().text(),
            "cannot attach disk web-1-data-disk to instance web-1: googleapi: Error 403: first "
            "failure");
}

TEST_F(GoogleClient, DiskInUseByAnotherInstance) {
  fake_.AddDisk({"web-1-data-disk", {"web-2"}});
  fake_.SetOperations(1);
  auto client = NewOne();
  ASSERT_TRUE(client);
  auto st = Attach(*client);
  ASSERT_FALSE(st);
  // Only the start is compared, as the rest of the message is worded by the fake.
  EXPECT_TRUE(st.error().text().starts_with(
      "cannot attach disk web-1-data-disk to instance web-1: googleapi: Error 400: The disk "
      "resource"))
      << st.error().text();
}

TEST_F(GoogleClient, FailedOperationReadEndsTheWait) {
  fake_.SetOperations(5);
  fake_.FailOperationReads(403);
  auto client = NewOne();
  ASSERT_TRUE(client);
  auto st = Attach(*client);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "cannot attach disk web-1-data-disk to instance web-1: cannot get operation: "
      "operation-"))
      << st.error().text();
  // A single read and no sleep: the wait ends on the failed read, although five unfinished reads
  // were scripted.
  EXPECT_EQ(fake_.Count("compute", "GET", "/operations/"), 1);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(GoogleClient, OperationThatNeverEndsHitsTheBound) {
  // Far more unfinished reads than the time limit allows, so only the deadline can end the loop.
  fake_.SetOperations(1000000);
  auto client = NewOne();
  ASSERT_TRUE(client);
  auto st = Attach(*client);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("did not finish within 30m0s (last status RUNNING)"),
            std::string::npos)
      << st.error().text();
  EXPECT_EQ(fake_.Count("compute", "GET", "/operations/"), 181);  // 0 s to 30 min
  // One fewer than the reads, because the last read is followed by the timeout error instead of a
  // sleep.
  EXPECT_EQ(sleeps_.size(), 180u);
}

// The request itself is refused, so no operation exists to wait for and the API error directly
// follows the attach prefix, with no "cannot get operation" between them.
TEST_F(GoogleClient, AttachRequestRefused) {
  fake_.FailNext("POST", "attachDisk", 1, 403, "forbidden",
                 "Required 'compute.instances.attachDisk' permission");
  auto client = NewOne();
  ASSERT_TRUE(client);
  auto st = Attach(*client);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "cannot attach disk web-1-data-disk to instance web-1: googleapi: Error 403: Required "
            "'compute.instances.attachDisk' permission, forbidden");
}

}  // namespace
}  // namespace nuvra::google_cloud
