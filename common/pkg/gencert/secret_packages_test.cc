#include "common/pkg/gencert/secret_packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "common/pkg/gencert/test_support.h"
#include "common/pkg/util/tgz.h"
#include "common/pkg/util/tgz_testing.h"
#include "testing/fake-apiserver/pki.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::gencert {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace tgztest = util::tgztest;

using Members = std::map<std::string, std::string>;

// Every regular member by its entry name.
Members Unpack(std::string_view bytes) {
  Members out;
  auto r = util::TgzReader::Open(bytes);
  EXPECT_TRUE(r.has_value());
  if (!r) return out;
  while (true) {
    auto e = r->Next();
    EXPECT_TRUE(e.has_value());
    if (!e || !*e) return out;
    auto content = r->ReadContent(1 << 24);
    EXPECT_TRUE(content.has_value());
    out[(*e)->Name] = content ? *content : "";
  }
}

std::string Gzipped(const Members& files) {
  std::string tar;
  for (const auto& [name, content] : files) tar += tgztest::TarFile(name, content);
  return tgztest::Gzip(tar + tgztest::TarEnd());
}

int Exec(const std::vector<std::string>& argv, std::string* out) {
  auto rc = fake_apiserver::RunProgram(argv, out);
  EXPECT_TRUE(rc.has_value()) << rc.error().text();
  return rc ? *rc : -1;
}

// What tar lists of a package: "<mode> <owner> <time> <name>" for each
// member, in the archive's order.
std::vector<std::string> TarListing(const testutil::TempDir& dir, const std::string& bytes) {
  const std::string path = dir.Write("listed.tgz", bytes);
  std::string out;
  EXPECT_EQ(Exec({"env", "TZ=UTC", "tar", "--full-time", "-tvzf", path}, &out), 0) << out;
  std::vector<std::string> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // -rw------- root/root      1234 2023-11-14 22:13:20 ./ca.crt
    std::istringstream in(line);
    std::string mode, owner, size, day, time, name;
    in >> mode >> owner >> size >> day >> time >> name;
    rows.push_back(mode + " " + owner + " " + day + " " + time + " " + name);
  }
  return rows;
}

class SecretPackages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clock_ = std::make_unique<testutil::FakeClock>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    params_ = MasterSecretParams{
        .ClusterName = "prod",
        .K8sVersion = "1.17.17",
        .MasterAddresses = {"10.0.0.10:443"},
        .ApiserverSANs = {"10.0.0.10", "kubernetes", "kubernetes.default", "127.0.0.1",
                          "100.64.0.1"},
        .EtcdSANs = {"10.0.0.10", "127.0.0.1"},
        .ExtraCAs = {},
    };
    auto certs = GetClusterCertificates(params_.ClusterName, params_.ApiserverSANs,
                                        params_.EtcdSANs, *clock_);
    ASSERT_TRUE(certs.has_value()) << certs.error().text();
    certs_ = new ClusterCertificates(std::move(*certs));
    const KeyPair& kubecfg = certs_->Pairs.at("kubecfg");
    auto auth = CreateAuthFiles(params_.ClusterName, params_.K8sVersion, Pair("ca").Cert,
                                kubecfg.Cert, kubecfg.Priv, params_.MasterAddresses, {});
    ASSERT_TRUE(auth.has_value());
    auth_ = new AuthFiles(std::move(*auth));
    auto package = MakeMasterSecretsTgzArchive(*certs_, *auth_);
    ASSERT_TRUE(package.has_value()) << package.error().text();
    package_ = new std::string(std::move(*package));
  }
  static void TearDownTestSuite() {
    delete package_;
    delete auth_;
    delete certs_;
    clock_.reset();
  }

  static const KeyPair& Pair(const std::string& id) { return certs_->Pairs.at(id); }
  static Members Sound() { return Unpack(*package_); }

  // Validation of a package named "current.tgz", quietly (repairs print
  // on standard output); the older packages are "older-0.tgz" (the newest),
  // "older-1.tgz" and so on.
  static Result<std::optional<std::string>> Validate(
      std::string_view bytes, const std::vector<std::string>& older, std::string* printed = nullptr,
      const std::map<std::string, std::string>& held = {}) {
    PackageFallbacks fallbacks;
    fallbacks.Held = [&held]() -> Result<std::map<std::string, std::string>> { return held; };
    for (size_t i = 0; i < older.size(); ++i) {
      fallbacks.Older.push_back("older-" + std::to_string(i) + ".tgz");
    }
    fallbacks.ReadOlder = [&](const std::string& name) -> Result<std::string> {
      return older.at(static_cast<size_t>(name[6] - '0'));
    };
    ::testing::internal::CaptureStdout();
    auto out = ValidateMasterSecretsTgzArchive("current.tgz", bytes, params_, fallbacks, *clock_);
    std::string text = ::testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = std::move(text);
    return out;
  }

  static std::unique_ptr<testutil::FakeClock> clock_;
  static MasterSecretParams params_;
  static ClusterCertificates* certs_;
  static AuthFiles* auth_;
  static std::string* package_;
  testutil::TempDir dir_{"nuvra-packages"};
};
std::unique_ptr<testutil::FakeClock> SecretPackages::clock_;
MasterSecretParams SecretPackages::params_;
ClusterCertificates* SecretPackages::certs_ = nullptr;
AuthFiles* SecretPackages::auth_ = nullptr;
std::string* SecretPackages::package_ = nullptr;

TEST_F(SecretPackages, MasterPackageMembers) {
  const Members m = Sound();
  ASSERT_EQ(certs_->Pairs.size(), 16u);
  EXPECT_EQ(m.size(), 37u);
  EXPECT_EQ(m.at("./config"), auth_->GetAdminClientSecret());
  EXPECT_EQ(m.at("./basic_auth.csv"), auth_->GetBasicAuth());
  EXPECT_EQ(m.at("./known_tokens.csv"), auth_->GetKnownTokens());
  EXPECT_EQ(m.at("./abac-authz-policy.jsonl"), auth_->GetAbacAuthzPolicy());
  for (const auto& [id, pair] : certs_->Pairs) {
    EXPECT_EQ(m.at("./" + id + ".crt"), pair.Cert) << id;
    EXPECT_EQ(m.at("./" + id + ".key"), pair.Priv) << id;
  }
  EXPECT_THAT(m.at("./kube-sa.crt"), StartsWith("-----BEGIN PUBLIC KEY-----"));

  const Members node = Unpack(m.at("./node.tgz"));
  EXPECT_EQ(node, (Members{{"./ca.crt", Pair("ca").Cert},
                           {"./etcdclient.crt", Pair("etcdclient").Cert},
                           {"./etcdclient.key", Pair("etcdclient").Priv},
                           {"./kubelet.crt", Pair("kubelet").Cert},
                           {"./kubelet.key", Pair("kubelet").Priv},
                           {"./kube-proxy.crt", Pair("kube-proxy").Cert},
                           {"./kube-proxy.key", Pair("kube-proxy").Priv}}));
}

TEST_F(SecretPackages, MembersAsTarSeesThem) {
  auto listing = TarListing(dir_, *package_);
  ASSERT_EQ(listing.size(), 37u);
  const std::string stamp = listing.front().substr(0, listing.front().rfind(' '));
  EXPECT_THAT(stamp, StartsWith("-rw------- root/root "));
  for (const std::string& row : listing) {
    EXPECT_EQ(row.substr(0, row.rfind(' ')), stamp) << "one mode, owner and time: " << row;
    EXPECT_THAT(row.substr(row.rfind(' ') + 1), StartsWith("./"));
  }
  auto node = TarListing(dir_, Sound().at("./node.tgz"));
  EXPECT_EQ(node.size(), 7u);

  // Unpacked by tar, every private file ends with mode 0600.
  std::string out;
  ASSERT_EQ(Exec({"tar", "-xpzf", dir_.Write("p.tgz", *package_), "-C", dir_.path()}, &out), 0)
      << out;
  for (const char* name :
       {"ca.key", "kubecfg.key", "basic_auth.csv", "known_tokens.csv", "config"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
  }
  EXPECT_EQ(dir_.Read("ca.crt"), Pair("ca").Cert);
}

TEST_F(SecretPackages, SoundPackageIsLeftAlone) {
  std::string printed;
  auto out = Validate(*package_, {}, &printed);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(printed, "");
}

TEST_F(SecretPackages, ReadsAPackageMadeByTar) {
  const std::string root = dir_ / "files";
  std::filesystem::create_directories(root);
  for (const auto& [name, content] : Sound()) dir_.Write("files/" + name, content);
  std::string out;
  ASSERT_EQ(Exec({"tar", "-czf", dir_ / "dot.tgz", "-C", root, "."}, &out), 0) << out;
  std::vector<std::string> names;
  for (const auto& [name, _] : Sound()) names.push_back(name.substr(2));
  std::vector<std::string> argv = {"tar", "-czf", dir_ / "plain.tgz", "-C", root};
  argv.insert(argv.end(), names.begin(), names.end());
  ASSERT_EQ(Exec(argv, &out), 0) << out;

  for (const char* file : {"dot.tgz", "plain.tgz"}) {
    const std::string bytes = dir_.Read(file);
    auto secrets = ExtractMasterSecretsTgzArchive(bytes);
    ASSERT_TRUE(secrets.has_value()) << file << ": " << secrets.error().text();
    EXPECT_EQ(secrets->Certs.Pairs, certs_->Pairs) << file;
    EXPECT_EQ(secrets->Auth.GetAdminClientSecret(), auth_->GetAdminClientSecret()) << file;
    EXPECT_EQ(secrets->Auth.GetKnownTokens(), auth_->GetKnownTokens()) << file;
    auto checked = Validate(bytes, {});
    ASSERT_TRUE(checked.has_value()) << file;
    EXPECT_FALSE(checked->has_value()) << file;
  }
}

TEST_F(SecretPackages, UnpackingIgnoresOtherFilesAndKeepsExtraPairs) {
  Members m = Sound();
  m["./README"] = "read me";
  m["./node.tgz"] = "not even an archive";
  m["./foo.crt"] = "foo certificate";
  m["./foo.key"] = "foo key";
  auto secrets = ExtractMasterSecretsTgzArchive(Gzipped(m));
  ASSERT_TRUE(secrets.has_value()) << secrets.error().text();
  EXPECT_EQ(secrets->Certs.Pairs.size(), 17u);
  EXPECT_EQ(secrets->Certs.Pairs.at("foo"), (KeyPair{"foo", "foo key", "foo certificate"}));
  auto remade = MakeMasterSecretsTgzArchive(secrets->Certs, secrets->Auth);
  ASSERT_TRUE(remade.has_value());
  const Members again = Unpack(*remade);
  EXPECT_EQ(again.at("./foo.crt"), "foo certificate");
  EXPECT_EQ(again.count("./README"), 0u);
  EXPECT_EQ(again.size(), 39u);
}

// A package with one pair damaged or missing is repaired under the same CA;
// everything else stays, and the node package inside follows the repair.
TEST_F(SecretPackages, RepairKeepsTheCA) {
  struct Case {
    std::string name;
    std::function<void(Members&)> damage;
  };
  const std::vector<Case> cases = {
      {"MissingCertificate", [](Members& m) { m.erase("./kubelet.crt"); }},
      {"MissingKey", [](Members& m) { m.erase("./kubelet.key"); }},
      {"DamagedKey", [](Members& m) { m["./kubelet.key"] = "-----BEGIN RSA PRIVATE KEY-----\n"; }},
      {"ForeignCertificate", [](Members& m) { m["./kubelet.crt"] = m["./kube-proxy.crt"]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Members m = Sound();
    c.damage(m);
    std::string printed;
    auto out = Validate(Gzipped(m), {}, &printed);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    ASSERT_TRUE(out->has_value());
    EXPECT_THAT(printed, HasSubstr("kubelet certificate has been updated"));

    const Members repaired = Unpack(**out);
    EXPECT_EQ(repaired.size(), 37u);
    EXPECT_EQ(repaired.at("./ca.crt"), Pair("ca").Cert);
    EXPECT_EQ(repaired.at("./ca.key"), Pair("ca").Priv);
    EXPECT_EQ(repaired.at("./kube-apiserver.crt"), Pair("kube-apiserver").Cert);
    EXPECT_EQ(repaired.at("./config"), auth_->GetAdminClientSecret());
    EXPECT_EQ(repaired.at("./known_tokens.csv"), auth_->GetKnownTokens());
    EXPECT_NE(repaired.at("./kubelet.crt"), Pair("kubelet").Cert);
    auto verified = testsupport::OpensslVerify(dir_, Pair("ca").Cert, repaired.at("./kubelet.crt"));
    EXPECT_EQ(verified.status, 0) << verified.output;

    const Members node = Unpack(repaired.at("./node.tgz"));
    EXPECT_EQ(node.at("./kubelet.crt"), repaired.at("./kubelet.crt"));
    EXPECT_EQ(node.at("./kubelet.key"), repaired.at("./kubelet.key"));
    EXPECT_EQ(node.at("./ca.crt"), Pair("ca").Cert);

    // The repaired package is sound.
    auto again = Validate(**out, {});
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
}

TEST_F(SecretPackages, MissingServiceAccountKeyComesFromTheAPIServer) {
  Members m = Sound();
  m.erase("./kube-sa.crt");
  m.erase("./kube-sa.key");
  auto out = Validate(Gzipped(m), {});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_TRUE(out->has_value());
  const Members repaired = Unpack(**out);
  EXPECT_EQ(repaired.at("./kube-sa.key"), Pair("kube-apiserver").Priv);
  EXPECT_EQ(repaired.at("./ca.crt"), Pair("ca").Cert);
}

TEST_F(SecretPackages, DamagedCredentialFileIsRenderedAgain) {
  Members m = Sound();
  m["./abac-authz-policy.jsonl"] += " ";
  std::string printed;
  auto out = Validate(Gzipped(m), {}, &printed);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(printed, "wrong abac authz policy: 'wrong abac-authz-policy.jsonl'\n");
  const Members repaired = Unpack(**out);
  EXPECT_EQ(repaired.at("./abac-authz-policy.jsonl"), auth_->GetAbacAuthzPolicy());
  for (const auto& [name, content] : Sound()) {
    if (name != "./node.tgz") {
      EXPECT_EQ(repaired.at(name), content) << name;
    }
  }
}

// Why each hostile package is refused. The whole package is refused, so
// nothing of it is ever applied.
const std::map<std::string, std::string> kRefusals = {
    {"Traversal", "Unexpected file name in master secrets archive: \"../evil.crt\""},
    {"TraversalAfterDot",
     "Unexpected file name in master secrets archive: \"./../../etc/cron.d/evil\""},
    {"Subdirectory", "Unexpected file name in master secrets archive: \"./sub/ca.crt\""},
    {"Absolute", "Unexpected file name in master secrets archive: \"/etc/evil.crt\""},
    {"Dot", "Unexpected file name in master secrets archive: \".\""},
    {"DotDot", "Unexpected file name in master secrets archive: \"..\""},
    {"SlashAsAFile", "Unexpected file type in master secrets archive: '0'"},
    {"SymbolicLink", "Unexpected file type in master secrets archive: '50'"},
    {"HardLink", "Unexpected file type in master secrets archive: '49'"},
    {"Device", "Unexpected file type in master secrets archive: '51'"},
    {"Fifo", "Unexpected file type in master secrets archive: '54'"},
    {"TruncatedGzip", "truncated gzip input"},
    {"HugeMember",
     "Failed to extract master secret archive: '\"./big.crt\": content larger than 16777216 "
     "bytes'"},
    {"EmptyArchive", "Master secrets archive holds no files"},
    {"EmptyStream", "Master secrets archive holds no files"},
    {"OnlyDirectories", "Master secrets archive holds no files"},
    {"NotGzip", "gzip: invalid header"},
    {"NoBytes", "EOF"},
};

TEST_F(SecretPackages, HostilePackagesAreRefusedWhole) {
  // Any reading happens with the working directory inside a target, so a
  // name that escaped would land beside it.
  const std::filesystem::path target = dir_ / "target";
  std::filesystem::create_directories(target);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(target);

  const std::string sound = *package_;
  const auto hostile = tgztest::HostilePackages();
  ASSERT_EQ(hostile.size(), kRefusals.size());
  for (const auto& [name, bytes] : hostile) {
    SCOPED_TRACE(name);
    const std::string& refusal = kRefusals.at(name);
    auto secrets = ExtractMasterSecretsTgzArchive(bytes);
    ASSERT_FALSE(secrets.has_value());
    EXPECT_EQ(secrets.error().text(), refusal);

    // The master cycle then keeps the newest package that can be read, as
    // it is, and says so at ERROR.
    testutil::LogCapture logs;
    auto out = Validate(bytes, {bytes, sound});
    ASSERT_TRUE(out.has_value()) << out.error().text();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(**out, sound);
    EXPECT_THAT(logs.Text(),
                HasSubstr("The master package current.tgz cannot be read: " + refusal));
  }

  std::filesystem::current_path(before);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    left.push_back(e.path().lexically_relative(dir_.path()).string());
  }
  EXPECT_THAT(left, ElementsAre("target"));
}

TEST_F(SecretPackages, OlderPackageIsRepairedWhenItNeedsIt) {
  Members m = Sound();
  m.erase("./kubelet.crt");
  const std::string older = Gzipped(m);
  testutil::LogCapture logs;
  auto out = Validate("garbage", {"also garbage", older});
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value());
  const Members repaired = Unpack(**out);
  EXPECT_EQ(repaired.at("./ca.crt"), Pair("ca").Cert);
  EXPECT_EQ(repaired.at("./basic_auth.csv"), auth_->GetBasicAuth());
  EXPECT_EQ(repaired.count("./kubelet.crt"), 1u);
  EXPECT_THAT(logs.Text(), HasSubstr("The master package current.tgz cannot be read: "));
  EXPECT_THAT(logs.Text(), HasSubstr("The older master package older-0.tgz cannot be read either: "
                                     "gzip: invalid header"));
}

TEST_F(SecretPackages, BrandNewPackageOnlyWhenNothingCanBeRead) {
  testutil::LogCapture logs;
  auto out = Validate(tgztest::Gzip(tgztest::TarEnd()), {"garbage"});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_TRUE(out->has_value());
  EXPECT_THAT(logs.Text(), HasSubstr("WARN"));
  EXPECT_THAT(logs.Text(), HasSubstr("No master package can be read and this node holds no "
                                     "master secrets; making a brand-new package"));
  const Members fresh = Unpack(**out);
  EXPECT_EQ(fresh.size(), 37u);
  EXPECT_NE(fresh.at("./ca.crt"), Pair("ca").Cert);
  EXPECT_NE(fresh.at("./basic_auth.csv"), auth_->GetBasicAuth());
  auto checked = Validate(**out, {});
  ASSERT_TRUE(checked.has_value());
  EXPECT_FALSE(checked->has_value());
}

// The members of a package as the node holds them in current/.
std::map<std::string, std::string> AsHeld(const Members& m) {
  std::map<std::string, std::string> out;
  for (const auto& [name, content] : m) out[name.substr(2)] = content;
  return out;
}

// A current package whose CA cannot serve takes the cluster's CA from the
// newest older package that holds a valid one, or else from the node's own
// secrets; the rest of the package stays, checked against that CA.
TEST_F(SecretPackages, ADamagedCAIsTakenBackFromWhereAValidOneIsLeft) {
  Members damaged = Sound();
  damaged["./ca.key"] = "garbage";
  Members noCA = Sound();
  noCA.erase("./ca.crt");
  struct Case {
    std::string name;
    std::vector<std::string> older;
    std::map<std::string, std::string> held;
    std::string from;
  };
  const std::vector<Case> cases = {
      {"the newest older package with a valid CA",
       {Gzipped(noCA), "not a package", *package_},
       {},
       "The cluster CA is taken from the older master package older-2.tgz"},
      {"the secrets this node holds",
       {Gzipped(noCA)},
       AsHeld(Sound()),
       "The cluster CA is taken from the secrets this node holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture logs;
    std::string printed;
    auto out = Validate(Gzipped(damaged), c.older, &printed, c.held);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    ASSERT_TRUE(out->has_value());
    const Members repaired = Unpack(**out);
    EXPECT_EQ(repaired.at("./ca.crt"), Pair("ca").Cert);
    EXPECT_EQ(repaired.at("./ca.key"), Pair("ca").Priv);
    // Signed by that CA, the certificates stay as they were.
    EXPECT_EQ(repaired.at("./kubelet.crt"), Pair("kubelet").Cert);
    EXPECT_EQ(repaired.at("./known_tokens.csv"), auth_->GetKnownTokens());
    EXPECT_EQ(printed, "");
    EXPECT_THAT(logs.Text(), HasSubstr("ERROR: The cluster CA in the master package current.tgz "
                                       "is not valid: tls: failed to find any PEM data in key "
                                       "input"));
    EXPECT_THAT(logs.Text(), HasSubstr(c.from));
    EXPECT_THAT(logs.Text(), Not(HasSubstr("making a new CA")));
  }
}

TEST_F(SecretPackages, ANewCAOnlyWhenNoPackageAndNotTheNodeHoldAValidOne) {
  Members damaged = Sound();
  damaged["./ca.key"] = Pair("kube-sa").Priv;
  Members expired = Sound();
  expired["./ca.crt"] = testsupport::Expired(Pair("ca"), Pair("ca")).Cert;
  expired["./ca.key"] = testsupport::Expired(Pair("ca"), Pair("ca")).Priv;
  testutil::LogCapture logs;
  auto out = Validate(Gzipped(damaged), {Gzipped(expired)}, nullptr, AsHeld(damaged));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_TRUE(out->has_value());
  const Members renewed = Unpack(**out);
  EXPECT_NE(renewed.at("./ca.crt"), Pair("ca").Cert);
  // Only the CA's part is new; the credentials stay.
  EXPECT_EQ(renewed.at("./basic_auth.csv"), auth_->GetBasicAuth());
  EXPECT_EQ(renewed.at("./front-proxy-ca.crt"), Pair("front-proxy-ca").Cert);
  EXPECT_THAT(logs.Text(),
              AllOf(HasSubstr("ERROR: The cluster CA in the master package current.tgz is not "
                              "valid: tls: private key does not match public key"),
                    HasSubstr("WARN: Neither a master package nor the secrets this node holds "
                              "have a valid cluster CA (current.tgz: tls: private key does not "
                              "match public key; older-0.tgz: CA certificate is invalid: "),
                    HasSubstr("the secrets this node holds: tls: private key does not match"),
                    HasSubstr("making a new CA")));
  auto checked = Validate(**out, {});
  ASSERT_TRUE(checked.has_value());
  EXPECT_FALSE(checked->has_value());
}

TEST_F(SecretPackages, NodePackageNeedsItsPairs) {
  ClusterCertificates partial = *certs_;
  partial.Pairs.erase("kube-proxy");
  auto node = MakeNodeSecretsTgzArchive(partial);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().text(), "node secrets need the key pair \"kube-proxy\"");
  EXPECT_FALSE(MakeMasterSecretsTgzArchive(partial, *auth_).has_value());
}

TEST(PackageMemberName, PlainNamesOnly) {
  EXPECT_EQ(packageMemberName("./ca.crt"), "ca.crt");
  EXPECT_EQ(packageMemberName("ca.crt"), "ca.crt");
  EXPECT_EQ(packageMemberName("..."), "...");
  for (const char* bad :
       {"", ".", "./", "..", "./..", "../x", "/x", "a/b", "././x", ".//x", "x/"}) {
    EXPECT_EQ(packageMemberName(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace nuvra::gencert
