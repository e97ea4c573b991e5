/*
 * Runs the controller against a temporary directory, a fake AWS and a clock set by hand, then
 * checks the bytes and modes of the two files, the logged text and the number of token requests. A
 * fixture test calls Configure to publish a registry list, Run for one pass, and the small readers
 * to look at the result. The AWS options and the current configuration are shared by the whole
 * process, so SetUp replaces them and TearDown puts them back. The last two tests use DockerFile
 * and ExpirationsFile directly, without the fixture.
 */
#include "agent/pkg/dist/repository/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/pkg/config/config.h"
#include "agent/pkg/utils/aws/aws.h"
#include "platform/digest/digest.h"
#include "platform/json/json.h"
#include "testing/fake-aws/fake_aws.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::repository {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::LogCapture;
using testutil::ReadFile;
using testutil::TempDir;

// Names of the ECR form, with account and region in them, so that NewEcrDesc can parse them; the
// failure test uses a name without these parts.
constexpr const char* kEcrA = "123456789012.dkr.ecr.us-east-1.amazonaws.com";
constexpr const char* kEcrB = "210987654321.dkr.ecr.eu-west-1.amazonaws.com";
const fake_aws::Keys kKeys{"AKIAREGISTRY", "registry-secret"};
// Differs from kKeys so that the Credential part of a request shows which pair signed it.
const fake_aws::Keys kRole{"ASIAROLE", "role-secret"};

// The ECR token's expiry as the fake hands it out (seconds since the epoch).
constexpr double kExpiresAt = 1700010000;
// The same instant as kExpiresAt in the clock's type, 2023-11-15T01:00:00Z in the files; the two
// constants must change together.
const Clock::WallTime kExpiry{std::chrono::seconds(1700010000)};

// Replaces the file's content and sets its mode.
void spit(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // The mode is set after the write, so the umask has no say in it.
  testutil::WriteFile(path, text);
  ::chmod(path.c_str(), mode);
}

// What a file looks like at one moment. An atomic rewrite with the same bytes still shows in the
// inode or the time, so equal stamps mean that nothing was written.
struct Stamp {
  ino_t inode = 0;
  struct timespec mtime {};
  mode_t mode = 0;
  std::string content;
  static Stamp Of(const std::string& path) {
    Stamp s;
    struct stat st {};
    // A missing file gives the default stamp, and two such stamps are equal; the tests therefore
    // take stamps to compare only after a run has created the file.
    if (::stat(path.c_str(), &st) != 0) return s;
    s.inode = st.st_ino;
    s.mtime = st.st_mtim;
    // The mask drops the file type bits, leaving a value that compares directly with 0600.
    s.mode = st.st_mode & 07777;
    s.content = ReadFile(path);
    return s;
  }
  bool operator==(const Stamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           mode == o.mode && content == o.content;
  }
};

// The directory, the fake and the clock are new for each test, so token counts start at zero.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(dir_ / "kubelet");
    fake_.SetRole("node", kRole, "role-token", "2099-01-01T00:00:00Z");
    fake_.AcceptKeys(kKeys);
    fake_.SetEcrToken("QVdTOmZpcnN0", kExpiresAt);
    aws::Options o;
    o.MetadataURL = fake_.MetadataURL();
    o.ECRURL = fake_.ECRURL();
    // Sleeping returns at once, so waits in the AWS code take no test time.
    o.Time.Sleep = [](Duration) {};
    // Hides the real environment, so AWS variables set on the machine cannot change the outcome.
    o.Getenv = [](const char*) -> const char* { return nullptr; };
    aws::SetOptions(o);
    // Saved before Configure replaces it, for TearDown to restore.
    previous_ = config::Current();
    Configure("[]");
  }
  void TearDown() override {
    // Reset while fake_ still exists, so no later test is left with the URLs of a fake that is
    // gone.
    aws::SetOptions({});
    config::SetCurrent(previous_);
  }

  // The registry list (YAML flow or block text) as the configuration.
  void Configure(const std::string& registries) {
    // A new object is filled and then published, so nothing of an earlier Configure call in the
    // same test carries over.
    auto c = config::New();
    c->SetConfigType("yaml");
    auto st = c->ReadConfig("nuvra:\n  fixed:\n    var_lib_dir: " + dir_.path() +
                            "\n  docker_registry:\n    auth: " + registries + "\n");
    // On failure this leaves only the helper, not the calling test, and the earlier configuration
    // stays current.
    ASSERT_TRUE(st) << st.error().text();
    config::SetCurrent(c);
  }

  // Each run has its own Controller, so two runs share nothing but the files, the configuration
  // and the clock.
  Status Run() { return Controller(clock_).AuthenticateRegistries(); }

  std::string ConfigPath() const { return dir_ / "kubelet/config.json"; }
  std::string ExpirationsPath() const { return dir_ / "kubelet/expirations.json"; }
  // Text that does not parse gives a null Value instead of ending the test here.
  Value ConfigDoc() const { return json::Read(ReadFile(ConfigPath())).value_or(Value()); }
  Value ExpirationsDoc() const { return json::Read(ReadFile(ExpirationsPath())).value_or(Value()); }
  std::string Auth(const std::string& registry) const {
    const Value doc = ConfigDoc();
    const Value* auths = doc.Find("auths");
    const Value* entry = auths ? auths->Find(registry) : nullptr;
    const Value* auth = entry ? entry->Find("auth") : nullptr;
    return auth && auth->IsString() ? auth->AsString() : "<none>";
  }
  int TokenCalls() const { return fake_.Count("ecr", "GetAuthorizationToken"); }

  // One flow mapping for the list given to Configure. The quotes make YAML read the values as
  // text, which decoding by exact types requires.
  static std::string Ecr(const std::string& registry, const fake_aws::Keys& keys) {
    return "{registry: \"" + registry + "\", repositoryType: awsecr, awsEcrAccessKey: \"" +
           keys.AccessKeyID + "\", awsEcrSecretKey: \"" + keys.SecretAccessKey + "\"}";
  }

  TempDir dir_;
  fake_aws::FakeAWS fake_;
  // Starts 10000 s before kExpiry, that is 166 whole minutes, so a first token is not due for
  // renewal until a test moves the clock.
  testutil::FakeClock clock_{Clock::WallTime(std::chrono::seconds(1700000000))};
  std::shared_ptr<config::Config> previous_;
};

TEST_F(RepositoryTest, FirstRunWritesBothFilesOnceWithModeSixHundred) {
  ASSERT_TRUE(Run());
  // No registry is configured; the missing config.json alone marks the record modified, and that
  // writes both files.
  EXPECT_EQ(ReadFile(ConfigPath()), "{\n  \"auths\": {}\n}\n");
  EXPECT_EQ(ReadFile(ExpirationsPath()), "{}\n");
  EXPECT_EQ(Stamp::Of(ConfigPath()).mode, 0600u);
  EXPECT_EQ(Stamp::Of(ExpirationsPath()).mode, 0600u);

  const Stamp config = Stamp::Of(ConfigPath());
  const Stamp expirations = Stamp::Of(ExpirationsPath());
  // Now config.json can be read and matches the empty list, so the modified mark stays clear.
  ASSERT_TRUE(Run());
  EXPECT_TRUE(Stamp::Of(ConfigPath()) == config) << "nothing changed: nothing written";
  EXPECT_TRUE(Stamp::Of(ExpirationsPath()) == expirations);
}

TEST_F(RepositoryTest, PlainPasswordChangeReplacesOnlyThatAuthAndKeepsEverythingElse) {
  // The seed mixes in what the controller does not manage: a header, an email and a number too
  // large for a double to hold exactly.
  spit(ConfigPath(),
       R"({"HttpHeaders": {"User-Agent": "x<y>&z"}, "big": 12345678901234567,
           "auths": {"a.example": {"auth": "b2xkOm9sZA==", "email": "ops@example.com"},
                     "b.example:5000": {"auth": "dTpw"}}})",
       0644);
  // The second entry already holds what u and p encode to, so a.example is the one that differs.
  Configure(
      "[{registry: a.example, username: puller, password: \"n3w\"},"
      " {registry: \"b.example:5000\", username: u, password: p}]");
  ASSERT_TRUE(Run());
  EXPECT_EQ(ReadFile(ConfigPath()),
            "{\n"
            "  \"HttpHeaders\": {\n"
            "    \"User-Agent\": \"x\\u003cy\\u003e\\u0026z\"\n"
            "  },\n"
            "  \"auths\": {\n"
            "    \"a.example\": {\n"
            "      \"auth\": \"cHVsbGVyOm4zdw==\",\n"
            "      \"email\": \"ops@example.com\"\n"
            "    },\n"
            "    \"b.example:5000\": {\n"
            "      \"auth\": \"dTpw\"\n"
            "    }\n"
            "  },\n"
            "  \"big\": 12345678901234567\n"
            "}\n");
  // The rewrite is a new file in place of the old one, readable by root
  // only, whatever mode the old one had.
  EXPECT_EQ(Stamp::Of(ConfigPath()).mode, 0600u);

  // The same passwords again: not a byte written.
  const Stamp before = Stamp::Of(ConfigPath());
  ASSERT_TRUE(Run());
  EXPECT_TRUE(Stamp::Of(ConfigPath()) == before);
}

TEST_F(RepositoryTest, EcrTokenRenewedOnlyWhenItNearsItsExpiry) {
  Configure("[" + Ecr(kEcrA, kKeys) + "]");
  ASSERT_TRUE(Run());
  EXPECT_EQ(TokenCalls(), 1);
  EXPECT_EQ(Auth(kEcrA), "QVdTOmZpcnN0");
  const std::string hash = digest::Sha256Hex(kKeys.AccessKeyID + kKeys.SecretAccessKey);
  EXPECT_EQ(ReadFile(ExpirationsPath()),
            "{\n  \"" + std::string(kEcrA) +
                "\": {\n    \"expiration\": \"2023-11-15T01:00:00Z\",\n"
                "    \"secretsHash\": \"" +
                hash + "\"\n  }\n}\n");
  // The request must carry the registry's own access key, not the one of the node role.
  EXPECT_TRUE(fake_.Calls().back().Headers.at("authorization").find("Credential=AKIAREGISTRY/") !=
              std::string::npos);

  // The second token runs out 12 hours after the first, so a renewal shows in the text and is not
  // due again at once.
  fake_.SetEcrToken("QVdTOnNlY29uZA==", kExpiresAt + 43200);
  struct Step {
    std::chrono::seconds left;
    int calls;  // token requests so far
  };
  // The time left shrinks step by step: 61 min 30 s and 61 min both count as 61 and keep the
  // token, 60 min 59 s counts as 60 and brings the second request. The new token then has 780
  // whole minutes left.
  for (const Step& s : {Step{61min + 30s, 1}, Step{61min, 1}, Step{60min + 59s, 2}}) {
    clock_.SetNow(kExpiry - s.left);
    if (s.calls == 2) {
      // The new token's expiry lies far ahead: the next run keeps it.
      ASSERT_TRUE(Run());
      EXPECT_EQ(TokenCalls(), 2);
      EXPECT_EQ(Auth(kEcrA), "QVdTOnNlY29uZA==");
      ASSERT_TRUE(Run());
      EXPECT_EQ(TokenCalls(), 2);
    } else {
      ASSERT_TRUE(Run());
      EXPECT_EQ(TokenCalls(), s.calls) << s.left.count();
      EXPECT_EQ(Auth(kEcrA), "QVdTOmZpcnN0");
    }
  }
}

TEST_F(RepositoryTest, ExpiryRule) {
  const Clock::WallTime now = kExpiry;
  struct Case {
    // Fine enough to tell 60 min 59.999 s, which is renewed, from 61 min, which is not.
    std::chrono::milliseconds left;
    bool renew;
  };
  // Covers a past expiry, the exact moment of expiry, both sides of the limit and a value far
  // beyond it.
  for (const Case& c : {Case{-1s, true}, Case{-10h, true}, Case{0s, true}, Case{60min, true},
                        Case{60min + 59s + 999ms, true}, Case{61min, false},
                        Case{61min + 30s, false}, Case{24h, false}}) {
    EXPECT_EQ(isExpired(now + c.left, now), c.renew) << c.left.count() << "ms";
  }
}

TEST_F(RepositoryTest, NewSecretKeyForcesANewTokenAtOnce) {
  Configure("[" + Ecr(kEcrA, kKeys) + "]");
  ASSERT_TRUE(Run());
  ASSERT_EQ(TokenCalls(), 1);
  // The key ID stays and the clock does not move, so the secret's share in the digest is the one
  // thing that can cause the second request.
  const fake_aws::Keys rotated{kKeys.AccessKeyID, "rotated-secret"};
  // The fake has to know the new pair before the next run signs with it.
  fake_.AcceptKeys(rotated);
  Configure("[" + Ecr(kEcrA, rotated) + "]");
  ASSERT_TRUE(Run());
  EXPECT_EQ(TokenCalls(), 2);
  EXPECT_EQ(ExpirationsDoc().Find(kEcrA)->Find("secretsHash")->AsString(),
            digest::Sha256Hex(rotated.AccessKeyID + rotated.SecretAccessKey));
}

TEST_F(RepositoryTest, FailedEcrRegistryDoesNotStopTheOthers) {
  // The name that is not an ECR one comes first, so the two good registries are handled after the
  // failure.
  Configure("[" + Ecr("registry.example.com", kKeys) + ", " + Ecr(kEcrB, kKeys) +
            ", {registry: plain.example, username: u, password: p}]");
  LogCapture logs;
  auto s = Run();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("registry.example.com"));
  // The bad name fails while it is parsed, before a request is made; the single call belongs to
  // kEcrB.
  EXPECT_EQ(TokenCalls(), 1);
  EXPECT_EQ(Auth(kEcrB), "QVdTOmZpcnN0");
  EXPECT_EQ(Auth("plain.example"), "dTpw");
  EXPECT_EQ(Auth("registry.example.com"), "<none>");
  // A registry that never got a token leaves no expiry behind either.
  EXPECT_EQ(ExpirationsDoc().Find("registry.example.com"), nullptr);
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("Can't parse aws ecr registry"));
  EXPECT_THAT(text, HasSubstr("Can not generate ecr token"));
  EXPECT_THAT(text, HasSubstr("Can not generate docker config file"));

  // AWS refusing: the old token stays, the error is returned, and the next
  // run asks again.
  Configure("[" + Ecr(kEcrB, kKeys) + "]");
  // Ten minutes are left, well inside the renewal limit, so this run has to ask.
  clock_.SetNow(kExpiry - 10min);
  fake_.FailNext("GetAuthorizationToken", 10, 400, "AccessDeniedException", "not allowed");
  s = Run();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("AccessDeniedException"));
  // The record is still rewritten in this run, because plain.example was dropped, and the old
  // token has to survive that; it is good for ten more minutes.
  EXPECT_EQ(Auth(kEcrB), "QVdTOmZpcnN0");
}

TEST_F(RepositoryTest, RegistryRemovedFromTheConfigurationLeavesBothFiles) {
  Configure("[" + Ecr(kEcrA, kKeys) + ", {registry: plain.example, username: u, password: p}]");
  ASSERT_TRUE(Run());
  ASSERT_EQ(Auth(kEcrA), "QVdTOmZpcnN0");

  // Nothing else changes: the removal alone rewrites both files.
  Configure("[{registry: plain.example, username: u, password: p}]");
  ASSERT_TRUE(Run());
  EXPECT_EQ(Auth(kEcrA), "<none>");
  EXPECT_EQ(Auth("plain.example"), "dTpw");
  EXPECT_EQ(ReadFile(ExpirationsPath()), "{}\n");
  // Removing a registry makes no request, and the count stays at that of the first run.
  EXPECT_EQ(TokenCalls(), 1);
}

TEST_F(RepositoryTest, UnknownKindIsLeftAsItIs) {
  // Both entries are stored but one is configured: gcr.example must stay although its kind is
  // unknown, and gone.example must go.
  spit(ConfigPath(), R"({"auths": {"gcr.example": {"auth": "a2VlcA=="}, "gone.example": {}}})");
  Configure("[{registry: gcr.example, repositoryType: gcr}]");
  LogCapture logs;
  // An unknown kind is a warning, so the run still succeeds.
  ASSERT_TRUE(Run());
  EXPECT_THAT(logs.Text(), HasSubstr("Unknown registry subtype gcr"));
  EXPECT_EQ(Auth("gcr.example"), "a2VlcA==");
  EXPECT_EQ(ConfigDoc().Find("auths")->Find("gone.example"), nullptr);
}

TEST_F(RepositoryTest, DeletedOrBrokenFilesAreRecreated) {
  Configure("[" + Ecr(kEcrA, kKeys) + ", {registry: plain.example, username: u, password: p}]");
  ASSERT_TRUE(Run());
  ASSERT_EQ(TokenCalls(), 1);

  // config.json deleted by hand: recreated, and the ECR registry gets a new
  // token whatever expirations.json says.
  stdfs::remove(ConfigPath());
  {
    LogCapture logs;
    ASSERT_TRUE(Run());
    EXPECT_THAT(logs.Text(), HasSubstr("Can't read docker config file " + ConfigPath()));
  }
  // The digest and expiry still match, but the token itself went with config.json.
  EXPECT_EQ(TokenCalls(), 2);
  EXPECT_EQ(Auth("plain.example"), "dTpw");
  EXPECT_EQ(Auth(kEcrA), "QVdTOmZpcnN0");

  struct Case {
    std::string name;
    std::string config;
    std::string expirations;
    std::string warning;
  };
  // Taken after a full run, so in each case below the file that is not broken agrees with the
  // configuration.
  const std::string goodConfig = ReadFile(ConfigPath());
  const std::string goodExpirations = ReadFile(ExpirationsPath());
  // Each case breaks one file and leaves the other good. One bad time in expirations.json makes
  // the whole record unusable, not just its own entry.
  for (const Case& c : std::vector<Case>{
           {"empty config", "", goodExpirations, "Can't read docker config file"},
           {"config not JSON", "{auths", goodExpirations, "Can't parse docker config file"},
           {"config null", "null", goodExpirations, "Can't parse docker config file"},
           {"config a list", "[]", goodExpirations, "Can't parse docker config file"},
           {"expirations not JSON", goodConfig, "{", "Can't parse expirations config file"},
           {"expiration not a time", goodConfig,
            R"({")" + std::string(kEcrA) + R"(": {"expiration": "soon", "secretsHash": null}})",
            "Can't parse expirations config file"},
           {"expirations empty", goodConfig, "", "Can't read expirations config file"},
       }) {
    spit(ConfigPath(), c.config);
    spit(ExpirationsPath(), c.expirations);
    // The total keeps growing over the cases, so each one is measured from its own start.
    const int before = TokenCalls();
    LogCapture logs;
    ASSERT_TRUE(Run()) << c.name;
    EXPECT_THAT(logs.Text(), HasSubstr(c.warning)) << c.name;
    // Exactly one more request: a broken config.json loses the token, a broken expirations.json
    // loses the digest, and there is one ECR registry.
    EXPECT_EQ(TokenCalls(), before + 1) << c.name;
    EXPECT_EQ(Auth("plain.example"), "dTpw") << c.name;
    EXPECT_NE(ExpirationsDoc().Find(kEcrA), nullptr) << c.name;
  }
}

TEST_F(RepositoryTest, ChangedConfigurationIsLoggedWithoutTheKeyDigest) {
  Configure("[" + Ecr(kEcrA, kKeys) + "]");
  LogCapture logs;
  ASSERT_TRUE(Run());
  const std::string text = logs.Text();
  // The logged form of the record shows the expiration and leaves the digest out.
  EXPECT_THAT(text, HasSubstr("Docker config was modified: map[" + std::string(kEcrA) +
                              ":{Expiration:2023-11-15T01:00:00Z}]"));
  EXPECT_THAT(text, HasSubstr("Key for " + std::string(kEcrA) +
                              " was generated, expiration 2023-11-15T01:00:00Z"));
  // The digest is in expirations.json but must not reach the log, and the same goes for the secret
  // key and the token.
  EXPECT_THAT(text, Not(HasSubstr(digest::Sha256Hex(kKeys.AccessKeyID + kKeys.SecretAccessKey))));
  EXPECT_THAT(text, Not(HasSubstr(kKeys.SecretAccessKey)));
  EXPECT_THAT(text, Not(HasSubstr("QVdTOmZpcnN0")));
}

TEST_F(RepositoryTest, UndecodableListTouchesNothing) {
  // Creates config.json first, so that the stamp describes a real file.
  ASSERT_TRUE(Run());
  const Stamp before = Stamp::Of(ConfigPath());
  // Without quotes 1234 is a YAML number, and decoding refuses it before either file is read.
  Configure("[{registry: a.example, username: u, password: 1234}]");
  auto s = Run();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(),
              HasSubstr("Cannot unmarshal configuration: nuvra.docker_registry.auth: "));
  // The refused value may be a password, so the message must not repeat it.
  EXPECT_THAT(s.error().text(), Not(HasSubstr("1234")));
  EXPECT_TRUE(Stamp::Of(ConfigPath()) == before);
}

TEST_F(RepositoryTest, WriteFailuresNameTheFile) {
  Configure("[{registry: plain.example, username: u, password: p}]");
  // With the directory gone both reads fall back to fresh records, and the first write is what
  // fails.
  stdfs::remove_all(dir_ / "kubelet");
  {
    LogCapture logs;
    auto s = Run();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().text(),
                HasSubstr("Can not write docker config file: " + ConfigPath() + ": "));
    EXPECT_THAT(logs.Text(), HasSubstr("Can not write docker config file"));
  }
  // The failed write must not create the parent directory.
  EXPECT_FALSE(stdfs::exists(dir_ / "kubelet"));

  // expirations.json is a directory: config.json is written, the error names
  // the other file, and no temporary file is left behind.
  stdfs::create_directories(dir_ / "kubelet/expirations.json");
  // Reading a directory gives an empty record, as for any unreadable file, so the run gets as far
  // as the second write.
  auto s = Run();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(),
              HasSubstr("Can not write docker expirations file: " + ExpirationsPath() + ": "));
  EXPECT_EQ(Auth("plain.example"), "dTpw");
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir_ / "kubelet")) {
    names.push_back(e.path().filename());
  }
  // A directory is listed in no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("config.json", "expirations.json"));
}

TEST(DockerFileTest, RecordOperations) {
  // The closing false starts the record unmodified, so the effect of each operation on the mark
  // can be seen.
  DockerFile f(Value::Map{{"auths", Value(Value::Map{
                                        {"odd.example", Value("not an object")},
                                        {"bad.example", Value(Value::Map{{"auth", Value(5)}})}})}},
               false);
  // Malformed entries are listed too, which lets the clean-up loop remove them when they are not
  // configured.
  EXPECT_THAT(f.GetRepositories(), ElementsAre("bad.example", "odd.example"));
  // A value that is not an object, or an "auth" that is not text, holds no
  // credentials.
  EXPECT_EQ(f.GetToken("odd.example"), std::make_pair(std::string(), false));
  EXPECT_EQ(f.GetToken("bad.example"), std::make_pair(std::string(), false));
  // Even empty credentials do not match a malformed entry.
  EXPECT_FALSE(f.HasCreds("odd.example", "", ""));
  EXPECT_FALSE(f.Modified());
  // Replaces the plain text value with a proper entry.
  f.SetCreds("odd.example", "user", "pa:ss");
  EXPECT_TRUE(f.Modified());
  EXPECT_TRUE(f.HasCreds("odd.example", "user", "pa:ss"));
  EXPECT_EQ(f.GetToken("odd.example").first, "dXNlcjpwYTpzcw==");
  f.SetSecret("new.example", "");
  // Found but empty: the case for which needsToken checks the token as well as the flag.
  EXPECT_EQ(f.GetToken("new.example"), std::make_pair(std::string(), true));

  // A list in place of the auths object counts as no entries, and it is written back as an empty
  // object.
  DockerFile g(Value::Map{{"auths", Value(Value::List{})}}, false);
  EXPECT_TRUE(g.GetRepositories().empty());
  g.DeleteRepo("missing.example");
  EXPECT_FALSE(g.Modified()) << "removing nothing changes nothing";
  EXPECT_EQ(g.JSON().value(), "{\n  \"auths\": {}\n}\n");

  // The separating colon is encoded even when both parts are empty, so the result is not empty.
  EXPECT_EQ(basicAuth("", ""), "Og==");
  EXPECT_EQ(basicAuth("ab", "c"), "YWI6Yw==");
}

TEST(ExpirationsFileTest, ReadsAndWritesItsRecords) {
  // Three degrees of completeness: a full record with a time zone offset, one with null fields,
  // and a null in place of the record.
  auto f = ExpirationsFile::Parse(
      R"({"a": {"expiration": "2024-05-01T10:00:00.120+02:00", "secretsHash": "h"},
          "b": {"expiration": null, "secretsHash": null}, "c": null})");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_THAT(f->GetRepositories(), ElementsAre("a", "b", "c"));
  EXPECT_EQ(f->GetCredsHash("a"), std::make_pair(std::optional<std::string>("h"), true));
  // The flag tells whether the registry has a record, the optional whether that record has a
  // digest; b has the first without the second, z has neither.
  EXPECT_EQ(f->GetCredsHash("b"), std::make_pair(std::optional<std::string>(), true));
  EXPECT_EQ(f->GetCredsHash("z"), std::make_pair(std::optional<std::string>(), false));
  EXPECT_EQ(f->GetMetadata("z"), RepoMetadata{});
  // Times are written in UTC without trailing zeros: 10:00:00.120+02:00 becomes 08:00:00.12Z. The
  // null record c comes back as an object with null fields.
  EXPECT_EQ(f->JSON().value(),
            "{\n"
            "  \"a\": {\n"
            "    \"expiration\": \"2024-05-01T08:00:00.12Z\",\n"
            "    \"secretsHash\": \"h\"\n"
            "  },\n"
            "  \"b\": {\n"
            "    \"expiration\": null,\n"
            "    \"secretsHash\": null\n"
            "  },\n"
            "  \"c\": {\n"
            "    \"expiration\": null,\n"
            "    \"secretsHash\": null\n"
            "  }\n"
            "}\n");
  f->DeleteRepo("a");
  EXPECT_EQ(f->String(), "map[b:{Expiration:<nil>} c:{Expiration:<nil>}]");
  // A list at the top, a number as a record, a number as a digest and text that is not JSON: one
  // wrong type is enough to refuse the whole text.
  for (const char* bad : {"[]", "{\"a\": 1}", "{\"a\": {\"secretsHash\": 3}}", "nope"}) {
    EXPECT_FALSE(ExpirationsFile::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace nuvra::repository
