#include "common/pkg/gencert/cluster_certificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <set>

#include "common/pkg/gencert/cert_factory.h"
#include "common/pkg/gencert/test_support.h"
#include "testing/testutil/fake_clock.h"

namespace nuvra::gencert {
namespace {

using testsupport::Openssl;
using testsupport::OpensslVerify;
using testsupport::ParseFirst;

const std::vector<std::string> kAPIServerSANs = {"10.0.0.10",
                                                 "kubernetes",
                                                 "kubernetes.default",
                                                 "kubernetes.default.svc",
                                                 "kubernetes.default.svc.cluster.local",
                                                 "127.0.0.1",
                                                 "10.96.0.1"};
const std::vector<std::string> kEtcdSANs = {"10.0.0.10", "127.0.0.1"};

const std::vector<std::string> kSignedByCA = {"kube-apiserver",
                                              "kube-apiserver-kubelet-client",
                                              "addon-manager",
                                              "kubelet",
                                              "kubecfg",
                                              "kube-controller-manager",
                                              "cloud-controller-manager",
                                              "kube-proxy",
                                              "kube-scheduler",
                                              "etcdclient",
                                              "etcdserver",
                                              "etcdpeer"};

std::string CN(const KeyPair& kp) { return commonName(ParseFirst(kp.Cert).get()); }

// Runs fn with standard output captured; returns what it printed.
std::string Printed(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

class ClusterSet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clock_ = std::make_unique<testutil::FakeClock>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    auto set = GetClusterCertificates("prod", kAPIServerSANs, kEtcdSANs, *clock_);
    ASSERT_TRUE(set) << set.error().text();
    base_.emplace(std::move(*set));
    auto other = NewCertFactory("ca", "elsewhere");
    ASSERT_TRUE(other);
    foreign_.emplace(std::move(*other));
  }
  static void TearDownTestSuite() {
    base_.reset();
    foreign_.reset();
    clock_.reset();
  }
  static std::string Seconds() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count());
  }
  static const KeyPair& Base(const std::string& id) { return base_->Pairs.at(id); }

  static std::unique_ptr<testutil::FakeClock> clock_;
  static std::optional<ClusterCertificates> base_;
  static std::optional<CertFactory> foreign_;
  testutil::TempDir dir_{"nuvra-gencert"};
};
std::unique_ptr<testutil::FakeClock> ClusterSet::clock_;
std::optional<ClusterCertificates> ClusterSet::base_;
std::optional<CertFactory> ClusterSet::foreign_;

TEST_F(ClusterSet, CompleteSetVerifiesWithOpenssl) {
  const auto& set = base_->Pairs;
  std::set<std::string> ids;
  for (const auto& [id, kp] : set) {
    ids.insert(id);
    EXPECT_EQ(kp.Name, id);
  }
  std::set<std::string> want(kSignedByCA.begin(), kSignedByCA.end());
  want.insert({"ca", "front-proxy-ca", "front-proxy-client", "kube-sa"});
  EXPECT_EQ(ids, want);

  // Each CA is named after the cluster and the second it was made in.
  EXPECT_EQ(CN(Base("ca")), "ca.prod@" + Seconds());
  EXPECT_EQ(CN(Base("front-proxy-ca")), "front-proxy-ca.prod@" + Seconds());
  for (const auto& id : kSignedByCA) {
    auto v = OpensslVerify(dir_, Base("ca").Cert, Base(id).Cert);
    EXPECT_EQ(v.status, 0) << id << ": " << v.output;
    // Not under the other CA of the set.
    EXPECT_NE(OpensslVerify(dir_, Base("front-proxy-ca").Cert, Base(id).Cert).status, 0) << id;
  }
  auto v = OpensslVerify(dir_, Base("front-proxy-ca").Cert, Base("front-proxy-client").Cert);
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_EQ(CN(Base("kube-controller-manager")), "system:kube-controller-manager");
  EXPECT_EQ(CN(Base("front-proxy-client")), "front-proxy-client");

  // The service-account pair: an RSA key and its public half.
  const KeyPair& sa = Base("kube-sa");
  EXPECT_TRUE(sa.Priv.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(sa.Cert.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  auto pub = Openssl({"pkey", "-in", dir_.Write("sa.key", sa.Priv), "-pubout"});
  ASSERT_EQ(pub.status, 0) << pub.output;
  EXPECT_EQ(pub.output, sa.Cert);
  EXPECT_NE(sa.Priv, Base("kube-apiserver").Priv);
}

TEST_F(ClusterSet, HealthySetIsLeftAlone) {
  ClusterCertificates set = *base_;
  Updated u;
  // Addresses spelt differently from the certificates' canonical forms still
  // match on the first pass.
  std::vector<std::string> sans = kAPIServerSANs;
  sans.push_back("10.0.0.10:6443");
  const std::string out = Printed([&] { u = set.ValidateAndUpdate("prod", sans, kEtcdSANs); });
  EXPECT_FALSE(u.Err) << u.Err->text();
  EXPECT_FALSE(u.Changed);
  EXPECT_EQ(out, "");
  EXPECT_EQ(set.Pairs, base_->Pairs);
}

TEST_F(ClusterSet, NonCanonicalAddressesValidateOnTheFirstPass) {
  const std::vector<std::string> api = {"FE80::1", "::ffff:10.0.0.1", "kubernetes"};
  const std::vector<std::string> etcd = {"::FFFF:127.0.0.1", "0:0:0:0:0:0:0:1"};
  // The set's certificates with SANs are issued from these lists, as a new
  // set would issue them.
  ClusterCertificates set = *base_;
  auto f = LoadCertFactory(Base("ca"), *clock_);
  ASSERT_TRUE(f);
  auto apiserver = f->CreateKubeApiserver(api);
  auto server = f->CreateEtcdServer(etcd);
  ASSERT_TRUE(apiserver && server);
  set.Pairs["kube-apiserver"] = *apiserver;
  set.Pairs["etcdserver"] = *server;
  const auto before = set.Pairs;
  Updated u;
  const std::string out = Printed([&] { u = set.ValidateAndUpdate("prod", api, etcd); });
  EXPECT_FALSE(u.Err);
  EXPECT_FALSE(u.Changed) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(set.Pairs, before);
}

// Each case damages a copy of a healthy set; ValidateAndUpdate must repair
// exactly what the case names, keep everything else byte for byte, print
// what it says, and leave a set that a second pass finds healthy.
TEST_F(ClusterSet, RepairsDamagedSets) {
  struct Case {
    std::string name;
    std::function<void(ClusterCertificates&)> damage;
    std::set<std::string> renewed;
    std::string printed;  // "" for nothing; a prefix otherwise
    std::vector<std::string> api = kAPIServerSANs, etcd = kEtcdSANs;
    bool new_ca = false;
  };
  const auto expired = [](const std::string& id, const std::string& ca) {
    return [id, ca](ClusterCertificates& s) {
      s.Pairs[id] = testsupport::Expired(s.Pairs.at(id), s.Pairs.at(ca));
    };
  };
  std::set<std::string> ca_part(kSignedByCA.begin(), kSignedByCA.end());
  ca_part.insert("ca");
  std::vector<std::string> more_api = kAPIServerSANs;
  more_api.push_back("10.0.0.11");
  std::vector<std::string> more_etcd = kEtcdSANs;
  more_etcd.push_back("10.0.0.11");

  std::vector<Case> cases = {
      {"kubelet missing",
       [](ClusterCertificates& s) { s.Pairs.erase("kubelet"); },
       {"kubelet"},
       "kubelet certificate has been updated. reason: failed to get certificate 'kubelet': "
       "'keyPair is nil'\n"},
      {"addon-manager expired",
       expired("addon-manager", "ca"),
       {"addon-manager"},
       "addon-manager certificate has been updated. reason: failed to verify certificate "
       "'addon-manager': 'x509: certificate has expired or is not yet valid: current time "},
      {"kube-apiserver-kubelet-client with a key that does not match",
       [](ClusterCertificates& s) {
         s.Pairs["kube-apiserver-kubelet-client"].Priv = s.Pairs["kubecfg"].Priv;
       },
       {"kube-apiserver-kubelet-client"},
       "kube-apiserver-kubelet-client certificate has been updated. reason: failed to get "
       "certificate 'kube-apiserver-kubelet-client': 'tls: private key does not match public "
       "key\nunable to read Certificate kube-apiserver-kubelet-client\n"},
      {"kube-proxy from another CA",
       [&](ClusterCertificates& s) { s.Pairs["kube-proxy"] = *foreign_->CreateKubeProxy(); },
       {"kube-proxy"},
       "kube-proxy certificate has been updated. reason: failed to verify certificate "
       "'system:kube-proxy': 'x509: "},
      {"kubecfg holding another certificate",
       [](ClusterCertificates& s) {
         s.Pairs["kubecfg"] = KeyPair{"kubecfg", s.Pairs["kubelet"].Priv, s.Pairs["kubelet"].Cert};
       },
       {"kubecfg"},
       "kubecfg certificate has been updated. reason: certificate 'kubecfg' has wrong CN "
       "'kubelet'\n"},
      {"an address added to the API server list",
       [](ClusterCertificates&) {},
       {"kube-apiserver"},
       "kube-apiserver certificate has been updated. reason: certificate 'kube-apiserver' "
       "contains wrong SANs\n",
       more_api},
      {"an address added to the etcd list: the peer certificate is kept",
       [](ClusterCertificates&) {},
       {"etcdserver"},
       "etcdserver certificate has been updated. reason: certificate 'etcdserver' contains wrong "
       "SANs\n",
       kAPIServerSANs,
       more_etcd},
      {"etcdpeer expired",
       expired("etcdpeer", "ca"),
       {"etcdpeer"},
       "etcdpeer certificate has been updated. reason: x509: certificate has expired"},
      {"kube-sa missing: derived from the API server key",
       [](ClusterCertificates& s) { s.Pairs.erase("kube-sa"); },
       {"kube-sa"},
       ""},
      {"ca missing: its whole part is new, silently",
       [](ClusterCertificates& s) { s.Pairs.erase("ca"); }, ca_part, "", kAPIServerSANs, kEtcdSANs,
       true},
      {"ca expired", expired("ca", "ca"), ca_part, "", kAPIServerSANs, kEtcdSANs, true},
      {"front-proxy-client expired",
       expired("front-proxy-client", "front-proxy-ca"),
       {"front-proxy-client"},
       "front-proxy-client certificate has been updated. reason: failed to verify certificate "
       "'front-proxy-client': 'x509: certificate has expired"},
      {"front-proxy-ca expired",
       expired("front-proxy-ca", "front-proxy-ca"),
       {"front-proxy-ca", "front-proxy-client"},
       "Front proxy CA certificate is invalid: 'failed to verify certificate CA: 'x509: "
       "certificate has expired or is not yet valid: current time "},
      {"front-proxy-ca missing",
       [](ClusterCertificates& s) { s.Pairs.erase("front-proxy-ca"); },
       {"front-proxy-ca", "front-proxy-client"},
       ""},
  };

  // Repairs happen an hour after the set was made.
  clock_->Advance(std::chrono::hours(1));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterCertificates set = *base_;
    c.damage(set);
    Updated u;
    const std::string out = Printed([&] { u = set.ValidateAndUpdate("prod", c.api, c.etcd); });
    ASSERT_FALSE(u.Err) << u.Err->text();
    EXPECT_TRUE(u.Changed);
    if (c.printed.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out.substr(0, c.printed.size()), c.printed) << out;
      // A repaired certificate's line ends with a line feed; the CA's
      // complaint has none.
      EXPECT_EQ(out.ends_with("\n"), !c.printed.starts_with("Front")) << out;
    }
    ASSERT_EQ(set.Pairs.size(), 16u);
    for (const auto& [id, kp] : set.Pairs) {
      EXPECT_EQ(kp.Name, id);
      if (c.renewed.contains(id)) {
        EXPECT_NE(kp.Cert, Base(id).Cert) << id;
      } else {
        EXPECT_EQ(kp, Base(id)) << id;
      }
    }
    // A new CA is named with the seconds of the repair.
    EXPECT_EQ(CN(set.Pairs.at("ca")), c.new_ca ? "ca.prod@" + Seconds() : CN(Base("ca")));
    // A repaired set is healthy: every chain verifies under the set's CAs.
    Updated again;
    const std::string out2 = Printed([&] { again = set.ValidateAndUpdate("prod", c.api, c.etcd); });
    EXPECT_FALSE(again.Err);
    EXPECT_FALSE(again.Changed) << out2;
    EXPECT_EQ(out2, "");
  }
}

TEST_F(ClusterSet, ServiceAccountKeyFromTheAPIServer) {
  ClusterCertificates set = *base_;
  set.Pairs.erase("kube-sa");
  Updated u = set.validateAndUpdateSAKeys();
  EXPECT_TRUE(u.Changed);
  ASSERT_FALSE(u.Err);
  const KeyPair& sa = set.Pairs.at("kube-sa");
  EXPECT_EQ(sa.Priv, Base("kube-apiserver").Priv);
  auto pub = Openssl(
      {"x509", "-noout", "-pubkey", "-in", dir_.Write("api.crt", Base("kube-apiserver").Cert)});
  EXPECT_EQ(pub.output, sa.Cert);
  // An existing one is never checked or replaced.
  set.Pairs["kube-sa"].Cert = "anything";
  u = set.validateAndUpdateSAKeys();
  EXPECT_FALSE(u.Changed);
  EXPECT_EQ(set.Pairs.at("kube-sa").Cert, "anything");

  struct Case {
    std::string name, priv, want;
  };
  auto pkcs8 = Openssl(
      {"pkcs8", "-topk8", "-nocrypt", "-in", dir_.Write("api.key", Base("kube-apiserver").Priv)});
  ASSERT_EQ(pkcs8.status, 0);
  const std::vector<Case> cases = {
      {"no PEM block", "garbage",
       "unable to parse private rsa key for ServiceAccount: failed to parse PEM block containing "
       "the key"},
      {"not PKCS #1", pkcs8.output,
       "unable to parse private rsa key for ServiceAccount: failed to parse DER form containing "
       "the key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterCertificates broken = *base_;
    broken.Pairs.erase("kube-sa");
    broken.Pairs["kube-apiserver"].Priv = c.priv;
    Updated r = broken.ValidateAndUpdate("prod", kAPIServerSANs, kEtcdSANs);
    EXPECT_FALSE(r.Changed);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->text().substr(0, c.want.size()), c.want) << r.Err->text();
  }
  // An API server pair without a key gives a new one.
  ClusterCertificates fresh;
  fresh.Pairs["kube-apiserver"] = KeyPair{"kube-apiserver", "", Base("kube-apiserver").Cert};
  ASSERT_TRUE(fresh.validateAndUpdateSAKeys().Changed);
  EXPECT_TRUE(fresh.Pairs.at("kube-sa").Priv.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
}

TEST_F(ClusterSet, PartsFailWithoutTheirCA) {
  ClusterCertificates set = *base_;
  set.Pairs.erase("ca");
  set.Pairs.erase("front-proxy-ca");
  Updated u = set.ValidateAndUpdateCerts("prod", kAPIServerSANs, kEtcdSANs);
  ASSERT_TRUE(u.Err);
  EXPECT_EQ(u.Err->text(), "CA certificate isn't defined");
  u = set.ValidateAndUpdateAggLayerCerts("prod");
  ASSERT_TRUE(u.Err);
  EXPECT_EQ(u.Err->text(), "There is no Front Proxy CA certificate");

  set = *base_;
  set.Pairs["ca"].Priv = "not a key";
  u = set.ValidateAndUpdateCerts("prod", kAPIServerSANs, kEtcdSANs);
  ASSERT_TRUE(u.Err);
  EXPECT_EQ(u.Err->text(), "tls: failed to find any PEM data in key input");
  set.Pairs["ca"].Priv = Base("kube-sa").Priv;
  u = set.ValidateAndUpdateCerts("prod", kAPIServerSANs, kEtcdSANs);
  ASSERT_TRUE(u.Err);
  EXPECT_EQ(u.Err->text(), "tls: private key does not match public key");

  set = *base_;
  set.Pairs["ca"] = testsupport::Expired(set.Pairs["ca"], set.Pairs["ca"]);
  u = set.ValidateAndUpdateCerts("prod", kAPIServerSANs, kEtcdSANs);
  ASSERT_TRUE(u.Err);
  EXPECT_TRUE(
      u.Err->text().starts_with("CA certificate is invalid: 'failed to verify certificate "
                                "CA: 'x509: certificate has expired"))
      << u.Err->text();
}

// A master whose clock lags the one that made the set by less than the
// skew the masters may have keeps it whole: neither the CA nor a
// certificate is "not yet valid" for it.
TEST_F(ClusterSet, ASetFromAClockAheadByLessThanTheSkewIsKept) {
  const auto t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  testutil::FakeClock now(t0);
  for (const auto& [ahead, valid] :
       std::vector<std::pair<std::chrono::minutes, bool>>{{std::chrono::minutes(10), true},
                                                          {std::chrono::minutes(59), true},
                                                          {std::chrono::minutes(120), false}}) {
    SCOPED_TRACE(ahead.count());
    testutil::FakeClock later(t0 + ahead);
    auto f = NewCertFactory("ca", "prod", later);
    ASSERT_TRUE(f);
    auto st = ValidateCAPair(&f->GetCA(), now);
    EXPECT_EQ(st.has_value(), valid);
    if (!valid) {
      EXPECT_THAT(st.error().text(),
                  ::testing::HasSubstr("CA certificate is invalid: 'failed to verify certificate "
                                       "CA: 'x509: certificate has expired or is not yet valid"));
    }
  }
  testutil::FakeClock later(t0 + std::chrono::minutes(10));
  auto set = GetClusterCertificates("prod", kAPIServerSANs, kEtcdSANs, later);
  ASSERT_TRUE(set) << set.error().text();
  const ClusterCertificates made = *set;
  set->TimeSource = &now;
  Updated u;
  EXPECT_EQ(Printed([&] { u = set->ValidateAndUpdate("prod", kAPIServerSANs, kEtcdSANs); }), "");
  EXPECT_FALSE(u.Err);
  EXPECT_FALSE(u.Changed);
  EXPECT_EQ(set->Pairs, made.Pairs);
  EXPECT_FALSE(ValidateCAPair(nullptr, now));
}

TEST_F(ClusterSet, SaveToDir) {
  ::umask(022);
  ASSERT_TRUE(base_->SaveToDir(dir_ / "pki//"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "pki").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  for (const auto& [id, kp] : base_->Pairs) {
    EXPECT_EQ(dir_.Read("pki/" + id + ".key"), kp.Priv);
    EXPECT_EQ(dir_.Read("pki/" + id + ".crt"), kp.Cert);
    ASSERT_EQ(::stat((dir_ / ("pki/" + id + ".key")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << id;
  }
  ClusterCertificates bad = *base_;
  bad.Pairs["x"] = KeyPair{"../x", "k", "c"};
  ASSERT_FALSE(bad.SaveToDir(dir_ / "other"));
  EXPECT_NE(::stat((dir_ / "other").c_str(), &st), 0);
}

}  // namespace
}  // namespace nuvra::gencert
