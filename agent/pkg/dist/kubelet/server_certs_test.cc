/*
 * Runs the controller's certificate step on a temporary safe config directory and checks what ends
 * up in instance/. The fixture puts a CA and a cluster set into current/ whose pairs do not name
 * this master, so a plain run has to issue all three. The tests then change the configuration, the
 * files or the moment at which a write is killed, run the step again and compare content, inode
 * and mode. The openssl program serves as an independent reader of names, usages and chain. A
 * separate test takes compareSanList alone through a table of name lists.
 */
#include "agent/pkg/dist/kubelet/server_certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/kubelet/test_util.h"
#include "common/pkg/gencert/cert_factory.h"
#include "common/pkg/gencert/test_support.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/replace_files.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/killing_fs.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::kubelet {
namespace {

using gencert::testsupport::Openssl;
using ::testing::HasSubstr;
using ::testing::Not;

// What tells a kept file from a rewritten one.
struct Stamp {
  // The inode is what gives away a file that was replaced by another with the same bytes, which
  // content and mode alone would not show.
  std::string content;
  ino_t inode = 0;
  mode_t mode = 0;
  static Stamp Of(const std::string& path) {
    // A file that cannot be examined gives the default stamp, with empty content and inode 0.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    return {testutil::ReadFile(path), st.st_ino, st.st_mode & 07777};
  }
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

const std::vector<std::string> kPairs = {"kube-apiserver", "etcdpeer", "etcdserver"};

// The addresses of master 1 of a three-master cluster.
constexpr const char* kMaster = R"(
is_master: true
master_number: 3
node_ordinal: 1
node_address: "master-1.cluster.example"
node_address_ip: "10.0.0.2"
cluster: {name: c1}
master_addresses_all: ["api.cluster.example", "10.0.0.100"]
etcd_addresses_all: ["etcd.cluster.example"]
node_addresses:
  nuvra_aws_cloud_provider_private_ip: ["10.0.0.2", ""]
  nuvra_aws_cloud_provider_public_ip: ["203.0.113.10"]
)";

class ServerCertificates : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = load("");
    auto factory = gencert::NewCertFactory("ca", "c1");
    ASSERT_TRUE(factory) << factory.error().text();
    ca_ = factory->GetCA();
    // The step loads this CA to sign with and to check against, and expectVerifies reads its
    // ca.crt, so it has to be in current/ before either runs.
    ASSERT_TRUE(ca_.SaveToDir(current()));
    // The cluster set's pairs name the cluster, not this master.
    for (const std::string& name : kPairs) {
      auto kp = name == "etcdserver" ? factory->CreateEtcdServer({"etcd.cluster.example"})
                : name == "etcdpeer" ? factory->CreateEtcdPeer({"etcd.cluster.example"})
                                     : factory->CreateServerAuthCertificate(
                                           name, {"kubernetes", "api.cluster.example"});
      ASSERT_TRUE(kp);
      ASSERT_TRUE(kp->SaveToDir(current()));
    }
    // Kept so that the tests can issue further pairs from the same CA. The move has to come after
    // the loop, which still uses the local factory.
    factory_.emplace(std::move(*factory));
  }

  std::shared_ptr<config::Config> load(const std::string& extra) {
    auto cfg = test::LoadConfig(
        {kMaster, "nuvra: {fixed: {safe_config_dir: \"" + root_.path() + "\"}}\n", extra});
    // Nothing may land outside the temporary directory.
    EXPECT_EQ(cfg->SafeConfigDir(), root_.path());
    return cfg;
  }
  std::string current() const { return root_ / "current"; }
  // Without a file name this is the directory itself; with one it is the path of that file inside
  // it.
  std::string instance(const std::string& file = "") const {
    return root_ / ("instance" + (file.empty() ? "" : "/" + file));
  }
  Status prepare() const {
    // The EXPECT_EQ in load records a failure but lets the test go on, so this check is what stops
    // the step from writing into another directory.
    if (cfg_->SafeConfigDir() != root_.path())
      return std::unexpected(Error("not in the test root"));
    return Controller(exe::Context()).prepareServerCertificatesOnMaster(*cfg_);
  }

  // openssl's view of an instance certificate.
  std::string text(const std::string& name) const {
    // openssl prints names as "DNS:..." and "IP Address:...", the forms the tests search for.
    return Openssl({"x509", "-noout", "-ext", "subjectAltName,extendedKeyUsage", "-in",
                    instance(name + ".crt")})
        .output;
  }
  void expectVerifies(const std::string& name) const {
    auto r = Openssl({"verify", "-CAfile", current() + "/ca.crt", instance(name + ".crt")});
    EXPECT_EQ(r.status, 0) << name << ": " << r.output;
  }
  // Six entries, three names with two extensions each. A missing file is present with the default
  // stamp.
  std::map<std::string, Stamp> stamps() const {
    std::map<std::string, Stamp> out;
    for (const std::string& name : kPairs) {
      for (const char* ext : {".crt", ".key"}) out[name + ext] = Stamp::Of(instance(name + ext));
    }
    return out;
  }

  testutil::TempDir root_;
  std::shared_ptr<config::Config> cfg_;
  gencert::KeyPair ca_;
  std::optional<gencert::CertFactory> factory_;
};

TEST_F(ServerCertificates, IssuedForThisMasterKeptWhileTheyFitReissuedWhenAnAddressChanges) {
  ASSERT_TRUE(prepare());
  for (const std::string& name : kPairs) expectVerifies(name);
  const std::string api = text("kube-apiserver");
  for (const char* san :
       {"DNS:api.cluster.example", "DNS:kubernetes.default.svc.cluster.local",
        "DNS:master-1.cluster.example", "IP Address:10.0.0.2", "IP Address:10.0.0.100",
        "IP Address:100.64.0.1", "IP Address:203.0.113.10", "IP Address:127.0.0.1"}) {
    EXPECT_THAT(api, HasSubstr(san));
  }
  const std::string etcd = text("etcdserver");
  for (const char* san :
       {"DNS:etcd.cluster.example", "DNS:etcd1.nuvra.internal", "DNS:master-1.cluster.example",
        "IP Address:10.0.0.2", "IP Address:203.0.113.10", "TLS Web Client Authentication",
        "TLS Web Server Authentication"}) {
    EXPECT_THAT(etcd, HasSubstr(san));
  }
  // The two name lists differ: the kubernetes names belong to the API server's certificate alone.
  EXPECT_THAT(etcd, Not(HasSubstr("DNS:kubernetes")));
  const auto first = stamps();
  for (const auto& [file, stamp] : first) {
    EXPECT_EQ(stamp.mode, file.ends_with(".key") ? 0600u : 0644u) << file;
  }

  // Nothing changed: every file stays as it is, byte for byte.
  ASSERT_TRUE(prepare());
  // The stamps hold the inode, so writing the same bytes into a new file would fail here too.
  EXPECT_EQ(stamps(), first);

  // A new address of the node: all three are issued again, each file
  // replaced as a whole.
  cfg_->SetMerge("node_addresses^nuvra_aws_cloud_provider_public_eip",
                 Value(std::vector<std::string>{"198.51.100.7"}));
  ASSERT_TRUE(prepare());
  const auto third = stamps();
  for (const auto& [file, stamp] : third) {
    // This covers the .key files as well: issuing again makes a new key and does not just sign the
    // old one with more names.
    EXPECT_NE(stamp.content, first.at(file).content) << file;
    EXPECT_NE(stamp.inode, first.at(file).inode) << file;
  }
  for (const std::string& name : kPairs) {
    expectVerifies(name);
    EXPECT_THAT(text(name), HasSubstr("IP Address:198.51.100.7"));
  }
  // No file whose name starts with a dot may be left in the directory once the replacements are
  // done.
  for (const auto& entry : std::filesystem::directory_iterator(instance())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST_F(ServerCertificates, ACurrentPairThatAlreadyFitsIsCopied) {
  // The same names in another order, with repeats, an empty entry and an
  // address in its IPv4-mapped form.
  auto kp = factory_->CreateServerAuthCertificate(
      "kube-apiserver",
      {"203.0.113.10", "127.0.0.1", "kubernetes.default.svc.cluster.local", "kubernetes",
       "kubernetes.default", "kubernetes.default.svc", "api.cluster.example", "10.0.0.100",
       "100.64.0.1", "master-1.cluster.example", "::ffff:10.0.0.2", "kubernetes"});
  // The twelve entries are eleven different names, the full list this master expects. One missing
  // or extra name would make the step issue a pair of its own, and the comparison with kp below
  // would fail. The empty entry is on the configuration's side, in node_addresses.
  ASSERT_TRUE(kp);
  ASSERT_TRUE(kp->SaveToDir(current()));
  ASSERT_TRUE(prepare());
  EXPECT_EQ(testutil::ReadFile(instance("kube-apiserver.crt")), kp->Cert);
  EXPECT_EQ(testutil::ReadFile(instance("kube-apiserver.key")), kp->Priv);
}

// Each of the three pairs is spoiled in another way, by usage, by expiry and by a foreign key, so
// one run has to replace all of them for different reasons.
TEST_F(ServerCertificates, PairsThatNoLongerServeAreReplaced) {
  ASSERT_TRUE(prepare());
  auto etcdSans = [&] {
    std::vector<std::string> s = {"etcd.cluster.example",     "127.0.0.1",
                                  "master-1.cluster.example", "10.0.0.2",
                                  "etcd1.nuvra.internal",     "203.0.113.10"};
    return s;
  }();
  // An etcd server pair with the right names but for servers only.
  auto serverOnly = factory_->CreateServerAuthCertificate("etcdserver", etcdSans);
  // Saved into instance/, since the cluster's own pair in current/ does not name this master and
  // the lookup goes on to the kept one.
  ASSERT_TRUE(serverOnly && serverOnly->SaveToDir(instance()));
  // An expired etcd peer pair.
  auto peer = gencert::LoadKeyPair(instance(), "etcdpeer");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(gencert::testsupport::Expired(peer->Pair, ca_).SaveToDir(instance()));
  // An API server key that was replaced without its certificate.
  std::filesystem::copy_file(instance("etcdpeer.key"), instance("kube-apiserver.key"),
                             std::filesystem::copy_options::overwrite_existing);
  testutil::LogCapture logs;
  ASSERT_TRUE(prepare());
  // Only a pair whose halves do not load together is reported with this warning. The other two
  // load well, fail the fitting check and are replaced without it.
  EXPECT_THAT(logs.Text(), HasSubstr("The kube-apiserver pair in"));
  for (const std::string& name : kPairs) {
    expectVerifies(name);
    EXPECT_TRUE(gencert::LoadKeyPair(instance(), name)) << name;
  }
  EXPECT_NE(testutil::ReadFile(instance("etcdserver.crt")), serverOnly->Cert);
  EXPECT_THAT(text("etcdserver"), HasSubstr("TLS Web Client Authentication"));
}

// A kill at any change of a pair's write leaves, once the start-up has
// finished what it finds, the old pair or the new one: a key always with
// its own certificate.
TEST_F(ServerCertificates, AKilledWriteLeavesTheOldPairOrTheNewOne) {
  ASSERT_TRUE(prepare());
  const Stamp oldKey = Stamp::Of(instance("kube-apiserver.key"));
  const Stamp oldCert = Stamp::Of(instance("kube-apiserver.crt"));
  // The names need not fit this master, because saveKeyPairAtomically writes what it is given
  // without checking the names.
  auto next = factory_->CreateServerAuthCertificate("kube-apiserver", {"10.9.9.9"});
  ASSERT_TRUE(next);
  bool sawNew = false;
  int n = 1;
  // Round n kills the write at its n-th change of the file system. Each round first puts the old
  // pair back, and the loop ends with the first n that lies beyond the last change, when the write
  // runs to its end.
  for (;; ++n) {
    ASSERT_TRUE(fs::WriteFileAtomic(instance("kube-apiserver.key"), oldKey.content));
    ASSERT_TRUE(fs::WriteFileAtomic(instance("kube-apiserver.crt"), oldCert.content));
    const auto outcome = testutil::RunKilledAt(n, [&](fs::Fs& files) {
      return saveKeyPairAtomically(*next, instance(), files).has_value();
    });
    ASSERT_NE(outcome, testutil::CrashOutcome::kFailed);
    if (outcome == testutil::CrashOutcome::kFinished) break;
    // This stands for the start-up after the crash. The state before it is not judged, since a
    // half-done replacement is allowed until it has been finished.
    ASSERT_TRUE(fs::FinishReplaceFiles(fs::Os(), instance()));
    const std::string key = testutil::ReadFile(instance("kube-apiserver.key"));
    const std::string cert = testutil::ReadFile(instance("kube-apiserver.crt"));
    const bool isNew = key == next->Priv && cert == next->Cert;
    EXPECT_TRUE(isNew || (key == oldKey.content && cert == oldCert.content)) << "change " << n;
    EXPECT_TRUE(gencert::LoadKeyPair(instance(), "kube-apiserver")) << "change " << n;
    sawNew = sawNew || isNew;
  }
  // The finished round leaves the loop before this flag is set, so a new pair must have been seen
  // after a kill. Without the check, a replacement that always fell back to the old pair would
  // pass.
  EXPECT_TRUE(sawNew);
  EXPECT_EQ(Stamp::Of(instance("kube-apiserver.key")).mode, 0600u);
  EXPECT_EQ(Stamp::Of(instance("kube-apiserver.crt")).mode, 0644u);
  // The other pairs stay.
  for (const char* other : {"etcdpeer", "etcdserver"}) expectVerifies(other);
}

TEST_F(ServerCertificates, ExplicitPairAndServerNamePairsAreCopiedAsConfigured) {
  cfg_ = load(R"(extras:
  kubernetes:
    api_server:
      cert: "EXPLICIT CERT"
      key: "EXPLICIT KEY"
      sni_certs:
        b: {cert: "B CERT", key: "B KEY", domain_patterns: ["b.example"]}
        a: {cert: "A CERT", key: "", domain_patterns: []}
)");
  ASSERT_TRUE(prepare());
  // The entries are numbered by name, not by place in the document: a gets 0 although b is written
  // first. The empty key of a still gives a file, which keeps b at 1.
  const std::map<std::string, std::pair<std::string, mode_t>> want = {
      {"kube-apiserver.crt", {"EXPLICIT CERT", 0644}},
      {"kube-apiserver.key", {"EXPLICIT KEY", 0600}},
      {"kubernetes-master-sni-0.crt", {"A CERT", 0644}},
      {"kubernetes-master-sni-0.key", {"", 0600}},
      {"kubernetes-master-sni-1.crt", {"B CERT", 0644}},
      {"kubernetes-master-sni-1.key", {"B KEY", 0600}},
  };
  for (const auto& [file, content] : want) {
    const Stamp s = Stamp::Of(instance(file));
    EXPECT_EQ(s.content, content.first) << file;
    EXPECT_EQ(s.mode, content.second) << file;
  }
  // An explicit API server pair does not touch the etcd pairs, which are still issued by the
  // cluster CA.
  expectVerifies("etcdpeer");
  expectVerifies("etcdserver");
}

TEST_F(ServerCertificates, OneExplicitHalfAloneLeavesTheIssuedPairInPlace) {
  for (const char* half : {"cert", "key"}) {
    SCOPED_TRACE(half);
    cfg_ = load(std::string("extras: {kubernetes: {api_server: {") + half + ": \"ONLY HALF\"}}}\n");
    testutil::LogCapture logs;
    ASSERT_TRUE(prepare());
    // The second run meets the pair the first one issued and must leave a matching pair as well.
    ASSERT_TRUE(prepare());
    EXPECT_THAT(logs.Text(), HasSubstr("the issued pair is kept"));
    auto pair = gencert::LoadKeyPair(instance(), "kube-apiserver");
    ASSERT_TRUE(pair) << pair.error().text();
    expectVerifies("kube-apiserver");
  }
}

TEST_F(ServerCertificates, AMissingClusterPairStopsBeforeTheEtcdPairs) {
  // The lookup loads the cluster's pair first and fails on this missing file. The API server pair,
  // handled earlier, is already in place by then, while both etcd pairs come later and are not
  // written.
  std::filesystem::remove(current() + "/etcdpeer.crt");
  auto st = prepare();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotExist)) << st.error().text();
  expectVerifies("kube-apiserver");
  EXPECT_FALSE(std::filesystem::exists(instance("etcdpeer.crt")));
  EXPECT_FALSE(std::filesystem::exists(instance("etcdserver.crt")));
}

TEST(CompareSanList, NamesAsSets) {
  auto factory = gencert::NewCertFactory("ca", "c1");
  ASSERT_TRUE(factory);
  auto kp = factory->CreateServerAuthCertificate(
      "x", {"b.example", "a.example", "10.0.0.1", "fd00::1", "admin@example.com"});
  ASSERT_TRUE(kp);
  auto cert = gencert::testsupport::ParseFirst(kp->Cert);
  // The first three lists match: other order, repeats, an empty entry and other spellings of an
  // address make no difference. The e-mail name given to the factory is in none of them and does
  // not matter either. Then one name is missing, one is too many, and one carries a port.
  struct Case {
    std::vector<std::string> expected;
    bool match;
  } cases[] = {
      {{"a.example", "b.example", "10.0.0.1", "fd00::1"}, true},
      {{"fd00:0::1", "10.0.0.1", "", "b.example", "a.example", "a.example"}, true},
      {{"::ffff:10.0.0.1", "a.example", "b.example", "FD00::1"}, true},
      {{"a.example", "b.example", "10.0.0.1"}, false},
      {{"a.example", "b.example", "10.0.0.1", "fd00::1", "c.example"}, false},
      {{"a.example", "b.example:443", "10.0.0.1", "fd00::1"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareSanList(cert.get(), c.expected), c.match)
        << ::testing::PrintToString(c.expected);
  }
}

}  // namespace
}  // namespace nuvra::kubelet
