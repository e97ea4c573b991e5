/*
 * Runs the metadata, EC2, ECR and S3 clients against fake servers and checks both what callers get
 * back and what went over the wire. The Clients fixture joins a fake AWS, a clock that moves only
 * when a test moves it, and a list of the pauses the clients asked for, so expiry and retries are
 * tested without waiting. Role credentials are themselves read from the fake's metadata service,
 * so a signed EC2 call also leaves metadata requests in the log. The last test feeds hand-written
 * answers from a canned server to check how wrongly typed fields are reported.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <future>

#include "platform/awsapi/credentials.h"
#include "platform/awsapi/ec2.h"
#include "platform/awsapi/ecr.h"
#include "platform/awsapi/metadata.h"
#include "platform/awsapi/s3.h"
#include "testing/fake-aws/fake_aws.h"
#include "testing/testutil/canned_server.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/status.h"

namespace nuvra::awsapi {
namespace {

using std::chrono::system_clock;

const fake_aws::Keys kRole{"ASIAROLEKEY", "role-secret"};
constexpr const char* kRoleToken = "role-session-token";

class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    // The role keys last until 12:00 while the clock starts at 10:00, so they hold for two hours
    // unless a test moves the time.
    fake_.SetRole("node-role", kRole, kRoleToken, "2030-01-01T12:00:00Z");
    // Source points at the one fake clock, so the copies of clock_ given to clients follow every
    // later Advance or SetNow. It has to be set before Metadata or Service copies clock_.
    clock_.Source = &fakeClock_;
    clock_.Sleep = [this](Duration d) { sleeps_.push_back(d); };
  }

  std::shared_ptr<MetadataClient> Metadata() {
    MetadataOptions o;
    o.Endpoint = fake_.MetadataURL();
    o.Time = clock_;
    return std::make_shared<MetadataClient>(o);
  }
  ServiceOptions Service(const std::string& url, std::shared_ptr<CredentialsProvider> c = nullptr) {
    ServiceOptions o;
    o.Endpoint = url;
    o.Region = "us-east-1";
    o.Credentials = c ? c : std::make_shared<InstanceRoleCredentialsProvider>(Metadata(), clock_);
    o.Time = clock_;
    return o;
  }

  fake_aws::FakeAWS fake_;
  testutil::FakeClock fakeClock_{*ParseISO8601("2030-01-01T10:00:00Z")};
  Timing clock_;
  std::vector<Duration> sleeps_;
};

TEST_F(Clients, MetadataReadsWithOneSessionToken) {
  auto md = Metadata();
  EXPECT_EQ(md->GetMetadata("local-ipv4").value(), "10.0.0.10");
  EXPECT_EQ(md->GetMetadata("mac").value(), "0e:00:00:00:00:01");
  auto doc = md->GetInstanceIdentityDocument();
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->InstanceID, "i-0123456789abcdef0");
  EXPECT_EQ(doc->Region, "us-east-1");
  EXPECT_FALSE(md->UsingV1());
  // One token, asked for once with its lifetime, sent with every read.
  ASSERT_EQ(fake_.IssuedTokens().size(), 1u);
  int reads = 0;
  for (const auto& c : fake_.Calls()) {
    if (c.Method == "PUT") {
      // 21600 seconds are six hours; the renewal test below steps past them.
      EXPECT_EQ(c.Headers.at("x-aws-ec2-metadata-token-ttl-seconds"), "21600");
    } else {
      ++reads;
      EXPECT_EQ(c.Headers.at("x-aws-ec2-metadata-token"), fake_.IssuedTokens()[0]);
    }
  }
  EXPECT_EQ(reads, 3);

  auto missing = md->GetMetadata("public-ipv4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
  // The token is a secret, so an error that callers may log must not contain it.
  EXPECT_EQ(missing.error().text().find(fake_.IssuedTokens()[0]), std::string::npos);
}

TEST_F(Clients, MetadataFallsBackToPlainReadsOnlyWhenSessionsAreRefused) {
  struct Case {
    int status;
    bool v1;
  };
  // After a 403, 404 or 405 the client takes the service to be without sessions and reads without
  // a token. A 400 or 500 makes the read fail and does not switch the client over.
  for (const Case c :
       {Case{403, true}, Case{404, true}, Case{405, true}, Case{400, false}, Case{500, false}}) {
    fake_.SetTokenStatus(c.status);
    // The fake is shared by the five cases; without this the token requests counted below would
    // add up, to 2 in the second case.
    fake_.ClearCalls();
    auto md = Metadata();
    auto ip = md->GetMetadata("local-ipv4");
    EXPECT_EQ(bool(ip), c.v1) << c.status;
    EXPECT_EQ(md->UsingV1(), c.v1) << c.status;
    if (c.v1) {
      EXPECT_EQ(*ip, "10.0.0.10");
      // Later reads go straight to the key.
      (void)md->GetMetadata("mac");
      EXPECT_EQ(fake_.Count("metadata", "/latest/api/token"), 1) << c.status;
    }
  }
}

TEST_F(Clients, ExpiredSessionTokenIsRenewed) {
  auto md = Metadata();
  ASSERT_TRUE(md->GetMetadata("mac"));
  // A fake that forgot its tokens answers 401 for the old one.
  fake_.SetTokenStatus(200);
  // From 10:00 to 17:00 is seven hours, one more than the token's 21600 seconds, so the second
  // read has to be preceded by a new token.
  fakeClock_.Advance(std::chrono::hours(7));
  ASSERT_TRUE(md->GetMetadata("mac"));
  EXPECT_EQ(fake_.IssuedTokens().size(), 2u);
}

TEST_F(Clients, RoleKeysAreKeptUntilShortlyBeforeTheyExpire) {
  InstanceRoleCredentialsProvider role(Metadata(), clock_);
  auto fetches = [this] {
    return fake_.Count("metadata", "/latest/meta-data/iam/security-credentials/node-role");
  };
  auto c = role.Retrieve();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->AccessKeyID, kRole.AccessKeyID);
  EXPECT_EQ(c->SessionToken, kRoleToken);
  EXPECT_EQ(c->Expires, ParseISO8601("2030-01-01T12:00:00Z"));
  // Six minutes before the expiry the kept keys still serve.
  fakeClock_.SetNow(*ParseISO8601("2030-01-01T11:54:00Z"));
  ASSERT_TRUE(role.Retrieve());
  EXPECT_EQ(fetches(), 1);
  // Four minutes before it they are fetched again, so the margin lies between four and six
  // minutes. The fake's answer still has the 12:00 expiry, so it is the count that shows the
  // fetch.
  fakeClock_.SetNow(*ParseISO8601("2030-01-01T11:56:00Z"));
  ASSERT_TRUE(role.Retrieve());
  EXPECT_EQ(fetches(), 2);
}

TEST_F(Clients, CredentialChainPrefersTheEnvironment) {
  const std::map<std::string, std::string> env = {{"AWS_ACCESS_KEY_ID", "AKIAENV"},
                                                  {"AWS_SECRET_ACCESS_KEY", "env-secret"}};
  // Passed in place of the process's own environment, so the test neither depends on real
  // variables nor changes them. Like getenv it gives null for an unset name, and its pointers stay
  // valid as long as env lives.
  auto getenv = [&env](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto c = DefaultCredentials(Metadata(), clock_, getenv)->Retrieve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AccessKeyID, "AKIAENV");
  auto none = [](const char*) -> const char* { return nullptr; };
  c = DefaultCredentials(Metadata(), clock_, none)->Retrieve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AccessKeyID, kRole.AccessKeyID);
}

TEST_F(Clients, Ec2CallsAreSignedAndThrottlingIsRetried) {
  Ec2Client ec2(Service(fake_.EC2URL()));
  // Two throttled answers and then a good one: three requests with two pauses between them.
  fake_.FailNext("DescribeInstances", 2, 503, "RequestLimitExceeded", "Request limit exceeded.");
  auto r = ec2.DescribeInstances({"i-0123456789abcdef0"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  ASSERT_EQ((*r)[0].Instances.size(), 1u);
  EXPECT_EQ((*r)[0].Instances[0].AvailabilityZone, "us-east-1a");
  EXPECT_EQ(fake_.Count("ec2", "DescribeInstances"), 3);
  ASSERT_EQ(sleeps_.size(), 2u);
  // Throttling pauses longer than other failures do.
  EXPECT_GE(sleeps_[0].ns, 250 * Duration::kMillisecond);
  EXPECT_GE(sleeps_[1].ns, 500 * Duration::kMillisecond);
  for (const auto& c : fake_.Calls()) {
    // The log also holds the metadata requests that fetched the role's keys, which carry no
    // signature to check.
    if (c.Service != "ec2") continue;
    // Temporary keys are only valid together with their session token, so each signed request has
    // to carry it.
    EXPECT_EQ(c.Headers.at("x-amz-security-token"), kRoleToken);
    // The scope's 20300101 comes from the fake clock, which shows that signing uses the client's
    // Timing and not the system's time. The signed headers and the signature that follow are not
    // compared.
    EXPECT_TRUE(
        c.Headers.at("authorization")
            .starts_with(
                "AWS4-HMAC-SHA256 Credential=ASIAROLEKEY/20300101/us-east-1/ec2/aws4_request"));
  }
}

TEST_F(Clients, Ec2ClientErrorsAreNotRetried) {
  Ec2Client ec2(Service(fake_.EC2URL()));
  auto r = ec2.DescribeInstances({"i-other"});
  ASSERT_FALSE(r);
  // The text is compared whole, since its layout is part of what callers see: code and message
  // first, then status and request ID on a tabbed line.
  EXPECT_EQ(r.error().text(),
            "InvalidInstanceID.NotFound: The instance ID 'i-other' does not exist\n"
            "\tstatus code: 400, request id: ea966190-f9aa-478e-9ede-example");
  EXPECT_EQ(fake_.Count("ec2", "DescribeInstances"), 1);
  EXPECT_TRUE(sleeps_.empty());

  // Server errors that never end: every try is used, the last answer told.
  fake_.FailNext("DescribeVolumes", 100, 500, "InternalError", "An internal error has occurred");
  // The 100 queued failures outlast the client, which gives up after five tries, the first one
  // included.
  auto v = ec2.DescribeVolumes({}, {});
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().text().starts_with("InternalError: An internal error has occurred"));
  EXPECT_EQ(fake_.Count("ec2", "DescribeVolumes"), 5);

  // Keys the service does not know.
  Ec2Client stranger(Service(fake_.EC2URL(), std::make_shared<StaticCredentialsProvider>(
                                                 Credentials{"AKIAOTHER", "x", "", {}})));
  // No instance is named, so the refusal can only come from the keys.
  auto s = stranger.DescribeInstances({});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("AuthFailure: "));
}

TEST_F(Clients, Ec2AnswersAreRead) {
  fake_aws::Instance in;
  in.Tags = {{"Name", "master-0"}, {"nuvra.example/node-group", "masters"}};
  in.BlockDevices = {{"/dev/xvda", "vol-root"}, {"/dev/xvdf", "vol-data"}};
  fake_.SetInstance(in);
  fake_.PutVolume({"vol-data",
                   "us-east-1a",
                   "in-use",
                   {{"i-0123456789abcdef0", "/dev/xvdf", "attached", 0}},
                   {{"KubernetesCluster", "c1"}},
                   1});
  fake_.PutAddress({"203.0.113.7", "eipalloc-1", "eipassoc-9", "i-other"});
  fake_.PutNetworkInterface({"eni-1", "0e:00:00:00:00:01", "10.0.0.10", {"10.0.0.50"}, false});
  Ec2Client ec2(Service(fake_.EC2URL()));

  auto r = ec2.DescribeInstances({"i-0123456789abcdef0"});
  ASSERT_TRUE(r);
  const Instance& i = (*r)[0].Instances[0];
  EXPECT_EQ(i.PrivateDNSName, "ip-10-0-0-10.ec2.internal");
  EXPECT_EQ(i.State, "running");
  ASSERT_EQ(i.Tags.size(), 2u);
  EXPECT_EQ(i.Tags[1].Value, "masters");
  ASSERT_EQ(i.BlockDeviceMappings.size(), 2u);
  EXPECT_EQ(i.BlockDeviceMappings[1].DeviceName, "/dev/xvdf");
  EXPECT_EQ(i.BlockDeviceMappings[1].Ebs->VolumeID, "vol-data");

  auto v = ec2.DescribeVolumes({}, {{"tag:KubernetesCluster", {"c1"}}});
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].State, "in-use");
  ASSERT_EQ((*v)[0].Attachments.size(), 1u);
  EXPECT_EQ((*v)[0].Attachments[0].State, "attached");
  EXPECT_EQ((*v)[0].Attachments[0].Device, "/dev/xvdf");
  // A filter that matches nothing gives an empty list, not an error.
  EXPECT_TRUE(ec2.DescribeVolumes({}, {{"tag:KubernetesCluster", {"c2"}}})->empty());

  auto a = ec2.DescribeAddresses({"203.0.113.7"});
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].AssociationID, "eipassoc-9");
  // The address is freed first, by association ID, then tied to this instance by allocation ID;
  // the fake's own record then shows that the request took effect.
  ASSERT_TRUE(ec2.DisassociateAddress("eipassoc-9"));
  auto id = ec2.AssociateAddress("i-0123456789abcdef0", "eipalloc-1");
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(fake_.GetAddress("203.0.113.7")->InstanceID, "i-0123456789abcdef0");

  auto n = ec2.DescribeNetworkInterfaces({{"mac-address", {"0e:00:00:00:00:01"}}});
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 1u);
  ASSERT_TRUE((*n)[0].PrivateIPAddresses);
  EXPECT_EQ((*n)[0].PrivateIPAddresses->size(), 2u);
  ASSERT_TRUE(ec2.AssignPrivateIPAddresses("eni-1", {"10.0.0.60"}, false));
  EXPECT_EQ(fake_.GetNetworkInterface("eni-1")->SecondaryIPs.back(), "10.0.0.60");
  ASSERT_TRUE(ec2.ModifyInstanceSourceDestCheck("i-0123456789abcdef0", false));
  EXPECT_EQ(fake_.SourceDestCheck(), false);
}

TEST_F(Clients, EcrAuthorizationToken) {
  fake_.AcceptKeys({"AKIASTATIC", "static-secret"});
  fake_.SetEcrToken("QVdTOnBhc3N3b3Jk", 1.7e9);
  EcrClient ecr(Service(fake_.ECRURL(), std::make_shared<StaticCredentialsProvider>(
                                            Credentials{"AKIASTATIC", "static-secret", "", {}})));
  auto t = ecr.GetAuthorizationToken({"123456789012"});
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0].AuthorizationToken, "QVdTOnBhc3N3b3Jk");
  EXPECT_EQ(system_clock::to_time_t((*t)[0].ExpiresAt), 1700000000);
  // Static keys need no metadata requests, so the last logged call is the ECR one.
  EXPECT_EQ(fake_.Calls().back().Body, R"({"registryIds":["123456789012"]})");

  fake_.FailNext("GetAuthorizationToken", 1, 400, "InvalidParameterException", "bad registry");
  // Only one failure is queued, so a retry would have succeeded; the error shows that a 400 is not
  // retried.
  auto e = ecr.GetAuthorizationToken({"123456789012"});
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().text().starts_with("InvalidParameterException: bad registry"));
}

// A bucket on loopback that answers like S3 for one object.
TEST_F(Clients, S3ObjectsAndTheirErrors) {
  httplib::Server server;
  std::vector<std::string> seen;
  std::mutex mu;
  // Runs on the server's threads, hence the lock. It logs the undecoded target, to show how the
  // client escapes, and eight characters of the payload hash.
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.method + " " + req.target + " " +
                   req.get_header_value("X-Amz-Content-Sha256").substr(0, 8));
    if (req.path == "/bucket") {
      res.set_content(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>bucket</Name>"
          "<Contents><Key>data/a b</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
          "<ETag>\"abc\"</ETag><Size>5</Size></Contents><Contents><Key>data/c</Key></Contents>"
          "</ListBucketResult>",
          "application/xml");
    } else if (req.path == "/bucket/data/a b") {
      if (req.get_header_value("If-None-Match") == "\"abc\"") {
        res.status = 304;
        return;
      }
      res.set_header("ETag", "\"abc\"");
      res.set_header("Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT");
      res.set_content("hello", "application/octet-stream");
    } else {
      res.status = 404;
      res.set_content(
          "<Error><Code>NoSuchKey</Code><Message>The specified key does not "
          "exist.</Message></Error>",
          "application/xml");
    }
  });
  std::future<bool> serving;
  const int port = testutil::ServeOnLoopback(server, serving);
  // Declared after serving, so it is destroyed first and tells the server to stop before the
  // future, the log and the mutex go away. It also runs when an ASSERT leaves the test early.
  struct Stop {
    httplib::Server& s;
    ~Stop() { s.stop(); }
  } stop{server};

  S3Client s3(
      {Service("http://127.0.0.1:" + std::to_string(port),
               std::make_shared<StaticCredentialsProvider>(Credentials{"AK", "S", "", {}}))});
  auto list = s3.ListObjectsV2("bucket", "data/");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Key, "data/a b");
  EXPECT_EQ((*list)[0].Size, 5);
  EXPECT_EQ((*list)[0].ETag, "\"abc\"");
  EXPECT_TRUE((*list)[0].LastModified);
  // The second entry has only a key: a missing size is left unset, so it can be told from an
  // object of 0 bytes.
  EXPECT_FALSE((*list)[1].Size);

  auto got = s3.GetObject("bucket", "data/a b");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, "hello");
  EXPECT_EQ(got->LastModified, ParseISO8601("2024-01-02T03:04:05Z"));
  auto same = s3.GetObject("bucket", "data/a b", "\"abc\"");
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().Is(ErrorKind::kNotModified));
  auto missing = s3.GetObject("bucket", "data/x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
  EXPECT_TRUE(missing.error().text().starts_with("NoSuchKey: "));

  // Declared after stop, so the lock is released before the server is stopped and no handler is
  // left waiting for it.
  std::lock_guard lock(mu);
  ASSERT_GE(seen.size(), 2u);
  // A slash is escaped to %2F inside the query value but kept in the object path of the next
  // check, where the space becomes %20. Both requests have no body, so the hash is that of empty
  // text.
  EXPECT_EQ(seen[0], "GET /bucket?list-type=2&prefix=data%2F " + HexSha256("").substr(0, 8));
  EXPECT_EQ(seen[1], "GET /bucket/data/a%20b " + HexSha256("").substr(0, 8));
}

}  // namespace
}  // namespace nuvra::awsapi

namespace nuvra::awsapi {
namespace {

// AWS answers with fields of another type (JSON) or with text that is no
// number or truth value (XML): an error naming the field, never a value
// converted out of its range.
TEST(AwsAnswers, WronglyTypedFieldsAreErrorsNamingThem) {
  testutil::CannedServer server;
  Timing time;
  time.Sleep = [](Duration) {};
  MetadataOptions mo;
  mo.Endpoint = server.URL();
  // One attempt, so a request cannot take a second answer from the canned list.
  mo.MaxAttempts = 1;
  mo.Time = time;
  ServiceOptions so;
  so.Endpoint = server.URL();
  so.Region = "us-east-1";
  so.Credentials =
      std::make_shared<StaticCredentialsProvider>(Credentials{"AKID", "secret", "", std::nullopt});
  so.MaxAttempts = 1;
  so.Time = time;
  Ec2Client ec2(so);
  EcrClient ecr(so);
  S3Client s3({so});

  using testutil::StatusOf;
  // A metadata client first asks for a session token, so its cases begin with this answer; the
  // role credentials then take the role's name and the JSON, three answers in all. Both cases make
  // a new client, so the token is asked for again.
  const testutil::CannedServer::Answer token{200, "session-token", {}, "text/plain"};
  // A case has a name, the answers in the order the client asks for them, the call, and the error
  // text expected. Nested fields are named with dots, as in authorizationData.expiresAt. The size
  // made of nines exceeds int64's largest value, 9223372036854775807, and must fail rather than
  // wrap or be cut to the limit.
  const std::vector<testutil::FailingCall> cases = {
      {"identity document region as number",
       {token, {200, R"({"instanceId":"i-1","region":1})"}},
       [&] { return StatusOf(MetadataClient(mo).GetInstanceIdentityDocument()); },
       "json: cannot unmarshal number into field region of type string"},
      {"role credentials code as bool",
       {token, {200, "role\n", {}, "text/plain"}, {200, R"({"Code":true})"}},
       [&] { return StatusOf(MetadataClient(mo).GetRoleCredentials()); },
       "json: cannot unmarshal bool into field Code of type string"},
      {"authorization data as object",
       {{200, R"({"authorizationData":{}})"}},
       [&] { return StatusOf(ecr.GetAuthorizationToken({})); },
       "json: cannot unmarshal object into field authorizationData of type list"},
      {"expiry as text",
       {{200, R"({"authorizationData":[{"expiresAt":"soon"}]})"}},
       [&] { return StatusOf(ecr.GetAuthorizationToken({})); },
       "json: cannot unmarshal string into field authorizationData.expiresAt of type float64"},
      {"volume size as words",
       {{200,
         "<DescribeVolumesResponse><volumeSet><item><volumeId>vol-1</volumeId>"
         "<size>ten</size></item></volumeSet></DescribeVolumesResponse>",
         {},
         "text/xml"}},
       [&] { return StatusOf(ec2.DescribeVolumes({"vol-1"}, {})); },
       R"(xml: cannot unmarshal "ten" into field size of type int64)"},
      {"volume size past int64",
       {{200,
         "<DescribeVolumesResponse><volumeSet><item><size>99999999999999999999</size>"
         "</item></volumeSet></DescribeVolumesResponse>",
         {},
         "text/xml"}},
       [&] { return StatusOf(ec2.DescribeVolumes({"vol-1"}, {})); },
       R"(xml: cannot unmarshal "99999999999999999999" into field size of type int64)"},
      {"primary address as maybe",
       {{200,
         "<DescribeNetworkInterfacesResponse><networkInterfaceSet><item>"
         "<privateIpAddressesSet><item><privateIpAddress>10.0.0.5</privateIpAddress>"
         "<primary>maybe</primary></item></privateIpAddressesSet></item>"
         "</networkInterfaceSet></DescribeNetworkInterfacesResponse>",
         {},
         "text/xml"}},
       [&] { return StatusOf(ec2.DescribeNetworkInterfaces({})); },
       R"(xml: cannot unmarshal "maybe" into field primary of type bool)"},
      {"object size as words",
       {{200,
         "<ListBucketResult><Contents><Key>k</Key><Size>many</Size></Contents>"
         "</ListBucketResult>",
         {},
         "application/xml"}},
       [&] { return StatusOf(s3.ListObjectsV2("bucket", "")); },
       R"(xml: cannot unmarshal "many" into field Size of type int64)"},
  };
  testutil::ExpectEachFails(server, cases);

  // An expiry no clock can hold is left unset rather than converted.
  server.Set({{200, R"({"authorizationData":[{"authorizationToken":"dA==","expiresAt":1e300}]})"}});
  auto far = ecr.GetAuthorizationToken({});
  ASSERT_TRUE(far) << far.error().text();
  ASSERT_EQ(far->size(), 1u);
  // 1e300 seconds exceed what a system_clock time can hold, so ExpiresAt keeps its default value.
  // The call still succeeds, and the entry is still returned.
  EXPECT_EQ((*far)[0].ExpiresAt, std::chrono::system_clock::time_point{});
}

}  // namespace
}  // namespace nuvra::awsapi
