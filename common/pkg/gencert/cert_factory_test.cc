#include "common/pkg/gencert/cert_factory.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "common/pkg/gencert/san.h"
#include "common/pkg/gencert/test_support.h"
#include "testing/testutil/fake_clock.h"

namespace nuvra::gencert {
namespace {

using namespace std::chrono_literals;
using testsupport::Dump;
using testsupport::Openssl;
using testsupport::OpensslVerify;
using testsupport::ParseFirst;

class CertFactoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = NewCertFactory("ca", "test-cluster");
    ASSERT_TRUE(f) << f.error().text();
    factory_.emplace(std::move(*f));
    auto other = NewCertFactory("ca", "other-cluster");
    ASSERT_TRUE(other) << other.error().text();
    other_.emplace(std::move(*other));
  }
  static void TearDownTestSuite() {
    factory_.reset();
    other_.reset();
  }

  static VerifyOptions OptionsFor(const CertFactory& f) {
    VerifyOptions o;
    o.Roots.emplace();
    o.Roots->Add(ParseFirst(f.GetCA().Cert).get());
    o.KeyUsages = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth};
    return o;
  }

  static std::optional<CertFactory> factory_;
  static std::optional<CertFactory> other_;
  testutil::TempDir dir_{"nuvra-gencert"};
};
std::optional<CertFactory> CertFactoryTest::factory_;
std::optional<CertFactory> CertFactoryTest::other_;

// What openssl reads from each profile: usages, constraints, subject and
// SANs, and that the CA alone verifies the certificate.
TEST_F(CertFactoryTest, ProfilesAsOpensslSeesThem) {
  struct Case {
    std::string name;
    std::function<Result<KeyPair>(CertFactory&)> issue;
    std::string subject;
    std::vector<std::string> present, absent;
  };
  const std::vector<std::string> sans = {"10.0.0.1:443",      "10.0.0.1", "kubernetes", "",
                                         "admin@example.org", "[::1]:443"};
  const std::vector<Case> cases = {
      {"kube-apiserver",
       [&](CertFactory& f) { return f.CreateKubeApiserver(sans); },
       "Subject: CN = kube-apiserver",
       {"Digital Signature, Key Encipherment", "TLS Web Server Authentication",
        "IP Address:10.0.0.1, DNS:kubernetes, email:admin@example.org, "
        "IP Address:0:0:0:0:0:0:0:1"},
       {"TLS Web Client Authentication", "CA:TRUE", "Basic Constraints"}},
      {"etcdserver",
       [&](CertFactory& f) {
         return f.CreateEtcdServer({"127.0.0.1", "etcd"});
       },
       "Subject: CN = etcdserver",
       {"Digital Signature, Key Encipherment",
        "TLS Web Server Authentication, TLS Web Client Authentication",
        "IP Address:127.0.0.1, DNS:etcd"},
       {"Basic Constraints"}},
      {"etcdpeer",
       [&](CertFactory& f) { return f.CreateEtcdPeer({"127.0.0.1"}); },
       "Subject: CN = etcdpeer",
       {"TLS Web Server Authentication, TLS Web Client Authentication", "IP Address:127.0.0.1"},
       {"Basic Constraints"}},
      {"kubecfg",
       [](CertFactory& f) { return f.CreateKubecfg(); },
       "Subject: O = system:masters, CN = kubecfg",
       {"X509v3 Key Usage: critical\n                Digital Signature\n",
        "TLS Web Client Authentication"},
       {"Key Encipherment", "TLS Web Server Authentication", "Subject Alternative Name",
        "Basic Constraints"}},
      {"kubelet",
       [](CertFactory& f) { return f.CreateKubelet(); },
       "Subject: O = system:nodes, CN = kubelet",
       {"TLS Web Client Authentication"},
       {}},
      {"kube-proxy",
       [](CertFactory& f) { return f.CreateKubeProxy(); },
       "Subject: CN = system:kube-proxy",
       {"TLS Web Client Authentication"},
       {"O = "}},
  };
  const std::string ca_dump = Dump(dir_, factory_->GetCA().Cert);
  EXPECT_NE(ca_dump.find("CA:TRUE"), std::string::npos) << ca_dump;
  EXPECT_NE(ca_dump.find("X509v3 Basic Constraints: critical"), std::string::npos);
  EXPECT_EQ(ca_dump.find("pathlen"), std::string::npos);
  EXPECT_NE(ca_dump.find("Certificate Sign, CRL Sign"), std::string::npos);
  EXPECT_EQ(ca_dump.find("Extended Key Usage"), std::string::npos);
  EXPECT_NE(ca_dump.find("Subject: CN = ca.test-cluster@"), std::string::npos);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kp = c.issue(*factory_);
    ASSERT_TRUE(kp) << kp.error().text();
    EXPECT_EQ(kp->Name, c.name);
    const std::string dump = Dump(dir_, kp->Cert);
    for (const auto& want : std::vector<std::string>{
             c.subject, "Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption",
             "Public-Key: (2048 bit)", "Exponent: 65537 (0x10001)",
             "Issuer: CN = " + factory_->ClusterName(), "X509v3 Subject Key Identifier",
             "X509v3 Authority Key Identifier"}) {
      EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
    }
    for (const auto& want : c.present)
      EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
    for (const auto& bad : c.absent)
      EXPECT_EQ(dump.find(bad), std::string::npos) << bad << "\n" << dump;
    auto v = OpensslVerify(dir_, factory_->GetCA().Cert, kp->Cert);
    EXPECT_EQ(v.status, 0) << v.output;
    EXPECT_TRUE(kp->Priv.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << kp->Priv;
    auto check = Openssl({"rsa", "-check", "-noout", "-in", dir_.Write("k.key", kp->Priv)});
    EXPECT_EQ(check.status, 0) << check.output;
    // PKCS #1: the key's own structure, without the algorithm identifier of
    // PKCS #8.
    auto asn1 = Openssl({"asn1parse", "-in", dir_ / "k.key"});
    EXPECT_EQ(asn1.status, 0) << asn1.output;
    EXPECT_EQ(asn1.output.find("rsaEncryption"), std::string::npos) << asn1.output;
    // PEM in lines of 64 characters, each ended by a line feed.
    for (const std::string* pem : {&kp->Cert, &kp->Priv}) {
      ASSERT_TRUE(pem->ends_with("-----\n"));
      std::vector<size_t> lengths;
      for (size_t at = 0, nl; (nl = pem->find('\n', at)) != std::string::npos; at = nl + 1) {
        lengths.push_back(nl - at);
      }
      ASSERT_GE(lengths.size(), 4u);
      for (size_t i = 1; i + 2 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 64u);
      EXPECT_LE(lengths[lengths.size() - 2], 64u);
    }
  }
}

TEST_F(CertFactoryTest, ValidityKeyIdentifiersAndSerials) {
  const auto before = std::chrono::system_clock::now();
  auto kp = factory_->CreateKubelet();
  ASSERT_TRUE(kp);
  auto cert = ParseFirst(kp->Cert);
  auto ca = ParseFirst(factory_->GetCA().Cert);
  const auto nb = util::ASN1TimeToTimePoint(X509_get0_notBefore(cert.get()));
  const auto na = util::ASN1TimeToTimePoint(X509_get0_notAfter(cert.get()));
  ASSERT_TRUE(nb && na);
  // Not backdated, and exactly ten years of 365 days.
  EXPECT_GE(*nb, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(*nb, std::chrono::system_clock::now());
  EXPECT_EQ(*na - *nb, std::chrono::seconds(315360000));

  // The CA's authority key identifier is its own subject key identifier, and
  // every leaf names the CA's.
  auto hex = [](const ASN1_OCTET_STRING* s) {
    return s ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)))
             : std::string();
  };
  ASSERT_EQ(hex(X509_get0_subject_key_id(ca.get())).size(), 20u);
  EXPECT_EQ(hex(X509_get0_authority_key_id(ca.get())), hex(X509_get0_subject_key_id(ca.get())));
  EXPECT_EQ(hex(X509_get0_authority_key_id(cert.get())), hex(X509_get0_subject_key_id(ca.get())));

  // The subject key identifier is the one openssl computes for the same key
  // (SHA-1 of the public key bits).
  const std::string keyPath = dir_.Write("kubelet.key", kp->Priv);
  const std::string ref_path = (dir_ / "ref.crt");
  auto made = Openssl({"req", "-new", "-x509", "-key", keyPath, "-subj", "/CN=ref", "-out",
                       ref_path, "-addext", "subjectKeyIdentifier=hash"});
  ASSERT_EQ(made.status, 0) << made.output;
  auto ref = ParseFirst(dir_.Read("ref.crt"));
  EXPECT_EQ(hex(X509_get0_subject_key_id(cert.get())), hex(X509_get0_subject_key_id(ref.get())));

  // Serials: random 128-bit positive numbers, one per issue.
  std::set<std::string> serials;
  for (int i = 0; i < 2000; ++i) {
    const auto t = prepareCertificate();
    ASSERT_EQ(t.Serial.size(), 16u);
    serials.insert(t.Serial);
  }
  EXPECT_EQ(serials.size(), 2000u);
  auto other = factory_->CreateKubelet();
  ASSERT_TRUE(other);
  const ASN1_INTEGER* s1 = X509_get0_serialNumber(cert.get());
  auto other_cert = ParseFirst(other->Cert);
  const ASN1_INTEGER* s2 = X509_get0_serialNumber(other_cert.get());
  EXPECT_NE(ASN1_INTEGER_cmp(s1, s2), 0);
  util::SslPtr<BIGNUM> bn(ASN1_INTEGER_to_BN(s1, nullptr));
  EXPECT_FALSE(BN_is_negative(bn.get()));
  EXPECT_GT(BN_num_bits(bn.get()), 64);
  EXPECT_LE(BN_num_bits(bn.get()), 128);
}

TEST_F(CertFactoryTest, SubjectAltNamesNormalisedOnBothSides) {
  struct Case {
    std::string name;
    std::vector<std::string> issued;
    std::vector<std::string> in_cert;  // as getSubjectAltNamesFromCert reports them
    std::vector<std::vector<std::string>> valid, invalid;
  };
  const std::vector<Case> cases = {
      {"ports and duplicates",
       {"10.0.0.1:443", "10.0.0.1", "kubernetes", ""},
       {"10.0.0.1", "kubernetes"},
       {{"10.0.0.1:443", "10.0.0.1", "kubernetes", ""}, {"kubernetes", "10.0.0.1"}},
       {{"10.0.0.1"}, {"10.0.0.1", "kubernetes", "extra"}, {"10.0.0.1", "Kubernetes"}}},
      {"e-mail and IPv6",
       {"ops@example.org", "::1", "[::1]:443", "[fe80::2]:6443"},
       {"::1", "fe80::2", "ops@example.org"},
       {{"fe80::2", "::1", "ops@example.org"}},
       {{"::1", "ops@example.org"}}},
      // The configuration may spell an address in any form; it must check
      // against the certificate made from it, or every cycle reissues it.
      {"non-canonical addresses",
       {"FE80::1", "::ffff:10.0.0.1", "0:0:0:0:0:0:0:2"},
       {"fe80::1", "10.0.0.1", "::2"},
       {{"FE80::1", "::ffff:10.0.0.1", "0:0:0:0:0:0:0:2"},
        {"fe80::1", "10.0.0.1", "::2"},
        {"[FE80::1]:443", "::FFFF:10.0.0.1", "::2"}},
       {{"fe80::1", "10.0.0.1"}}},
      {"none", {}, {}, {{}, {"", ":443"}}, {{"kubernetes"}}},
  };
  const VerifyOptions options = OptionsFor(*factory_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kp = factory_->CreateKubeApiserver(c.issued);
    ASSERT_TRUE(kp) << kp.error().text();
    auto cert = ParseFirst(kp->Cert);
    EXPECT_EQ(getSubjectAltNamesFromCert(cert.get()), c.in_cert);
    if (c.in_cert.empty()) {
      EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
    }
    for (const auto& list : c.valid) {
      EXPECT_TRUE(ValidateKubeApiserver(&*kp, options, list)) << ::testing::PrintToString(list);
    }
    for (const auto& list : c.invalid) {
      auto st = ValidateKubeApiserver(&*kp, options, list);
      ASSERT_FALSE(st) << ::testing::PrintToString(list);
      EXPECT_EQ(st.error().text(), "certificate 'kube-apiserver' contains wrong SANs");
    }
  }
  auto bad = factory_->CreateKubeApiserver({"k\xc3\xa4se.example"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("cannot be encoded as an IA5String"), std::string::npos);
}

TEST_F(CertFactoryTest, ValidationFailuresSayWhy) {
  const VerifyOptions options = OptionsFor(*factory_);
  auto kubelet = factory_->CreateKubelet();
  auto apiserver = factory_->CreateKubeApiserver({"10.0.0.1"});
  auto server_only = factory_->CreateServerAuthCertificate("etcdserver", {"127.0.0.1"});
  auto foreign = other_->CreateKubelet();
  ASSERT_TRUE(kubelet && apiserver && server_only && foreign);
  KeyPair mismatched = *kubelet;
  mismatched.Priv = apiserver->Priv;
  KeyPair garbage{"kubelet", "no key", "no cert"};
  // The CA was made first: its validity ends first and bounds the chain's.
  auto leaf = ParseFirst(kubelet->Cert);
  auto ca = ParseFirst(factory_->GetCA().Cert);
  const auto na = util::ASN1TimeToTimePoint(X509_get0_notAfter(ca.get()));
  const auto nb = util::ASN1TimeToTimePoint(X509_get0_notBefore(leaf.get()));
  ASSERT_TRUE(na && nb);
  auto at = [&](std::chrono::system_clock::time_point t) {
    VerifyOptions o = options;
    o.CurrentTime = t;
    return o;
  };

  struct Case {
    std::string name;
    Status got;
    std::string want_prefix;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid client", ValidateKubelet(&*kubelet, options), ""},
      {"absent", ValidateKubelet(nullptr, options),
       "failed to get certificate 'kubelet': 'keyPair is nil'"},
      {"key of another pair", ValidateKubelet(&mismatched, options),
       "failed to get certificate 'kubelet': 'tls: private key does not match public key\n"
       "unable to read Certificate kubelet\n"},
      {"not PEM", ValidateKubelet(&garbage, options),
       "failed to get certificate 'kubelet': 'tls: failed to find any PEM data in certificate "
       "input\nunable to read Certificate kubelet\n"},
      {"wrong CN", ValidateKubecfg(&*kubelet, options),
       "certificate 'kubecfg' has wrong CN 'kubelet'"},
      {"CN with system prefix", ValidateKubeProxy(&*kubelet, options),
       "certificate 'system:kube-proxy' has wrong CN 'kubelet'"},
      {"other CA", ValidateKubelet(&*foreign, options),
       "failed to verify certificate 'kubelet': 'x509: unable to get local issuer certificate'"},
      {"one second past not-after", ValidateKubelet(&*kubelet, at(*na + 1s)),
       "failed to verify certificate 'kubelet': 'x509: certificate has expired or is not yet "
       "valid: current time "},
      {"at not-after", ValidateKubelet(&*kubelet, at(*na)), ""},
      {"before not-before", ValidateKubelet(&*kubelet, at(*nb - 1s)),
       "failed to verify certificate 'kubelet': 'x509: certificate has expired or is not yet "
       "valid"},
      {"server certificate for client use only",
       [&] {
         VerifyOptions o = options;
         o.KeyUsages = {ExtKeyUsage::kClientAuth};
         return ValidateKubeApiserver(&*apiserver, o, {"10.0.0.1"});
       }(),
       "failed to verify certificate 'kube-apiserver': 'x509: certificate specifies an "
       "incompatible key usage'"},
      {"etcd server without client use", ValidateEtcdServer(&*server_only, options, {"127.0.0.1"}),
       "certificate etcdserver must be valid for both client and server auth"},
      {"etcd peer checks only its own CN", ValidateEtcdPeer(&*server_only, options, {"127.0.0.1"}),
       "certificate 'etcdpeer' has wrong CN 'etcdserver'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(c.got) << c.got.error().text();
    } else {
      ASSERT_FALSE(c.got);
      EXPECT_EQ(c.got.error().text().substr(0, c.want_prefix.size()), c.want_prefix)
          << c.got.error().text();
    }
  }
}

TEST_F(CertFactoryTest, CertificatesFromOtherToolsWithAnyOrganisation) {
  // A client certificate made by the openssl tool under the factory's CA,
  // with an organisation the factory never issues: the client checks compare
  // the common name only.
  const std::string ca_crt = dir_.Write("ca.crt", factory_->GetCA().Cert);
  const std::string ca_key = dir_.Write("ca.key", factory_->GetCA().Priv);
  dir_.Write("ext.cnf", "[c]\nextendedKeyUsage=clientAuth\nkeyUsage=critical,digitalSignature\n");
  auto made = Openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ / "c.key",
                       "-subj", "/O=somebody/CN=kubelet", "-out", dir_ / "c.csr"});
  ASSERT_EQ(made.status, 0) << made.output;
  made = Openssl({"x509", "-req", "-in", dir_ / "c.csr", "-CA", ca_crt, "-CAkey", ca_key,
                  "-CAcreateserial", "-days", "2", "-extfile", dir_ / "ext.cnf", "-extensions", "c",
                  "-out", dir_ / "c.crt"});
  ASSERT_EQ(made.status, 0) << made.output;
  // The tool writes a PKCS #8 key: any key form of a matching pair reads.
  KeyPair kp{"kubelet", dir_.Read("c.key"), dir_.Read("c.crt")};
  EXPECT_TRUE(kp.Priv.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(ValidateKubelet(&kp, OptionsFor(*factory_)));
  EXPECT_TRUE(Verify(&kp, OptionsFor(*factory_)));
}

TEST_F(CertFactoryTest, CAChecksAndExpiry) {
  const VerifyOptions own = OptionsFor(*factory_);
  EXPECT_TRUE(ValidateCA(&factory_->GetCA(), own, "ignored"));
  auto st = ValidateCA(&other_->GetCA(), own, "test-cluster");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("failed to verify certificate CA: 'x509: "))
      << st.error().text();
  st = ValidateCA(nullptr, own, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to get certificate CA: 'keyPair is nil'");

  auto kubelet = factory_->CreateKubelet();
  ASSERT_TRUE(kubelet);
  EXPECT_EQ(IsExpired(&*kubelet), false);
  const KeyPair expired = testsupport::Expired(*kubelet, factory_->GetCA());
  EXPECT_EQ(IsExpired(&expired), true);
  // Verify checks key, chain and time, never the name.
  EXPECT_TRUE(Verify(&*kubelet, own));
  EXPECT_FALSE(Verify(&expired, own));
  auto foreign = other_->CreateEtcdPeer({"127.0.0.1"});
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(Verify(&*foreign, own));
  ASSERT_FALSE(IsExpired(nullptr));
  EXPECT_EQ(IsExpired(nullptr).error().text(), "keyPair is nil");
  KeyPair broken = *kubelet;
  broken.Priv = other_->GetCA().Priv;
  ASSERT_FALSE(Verify(&broken, own));
  EXPECT_TRUE(
      Verify(&broken, own).error().text().starts_with("unable to read Certificate kubelet: "));

  // The detailed form of a wrapped error ends with where it was made.
  const std::string verbose = Verify(&broken, own).error().Verbose();
  EXPECT_NE(verbose.find("\nunable to read Certificate kubelet\n"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("validate.cc:"), std::string::npos) << verbose;
}

TEST_F(CertFactoryTest, CompareCertKeyUsage) {
  auto server = factory_->CreateKubeApiserver({});
  auto both = factory_->CreateEtcdServer({});
  ASSERT_TRUE(server && both);
  auto s = ParseFirst(server->Cert);
  auto b = ParseFirst(both->Cert);
  auto ca = ParseFirst(factory_->GetCA().Cert);
  const std::vector<ExtKeyUsage> pair = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth};
  EXPECT_TRUE(CompareCertKeyUsage(s.get(), {}));
  EXPECT_TRUE(CompareCertKeyUsage(s.get(), {ExtKeyUsage::kServerAuth}));
  EXPECT_FALSE(CompareCertKeyUsage(s.get(), pair));
  EXPECT_TRUE(CompareCertKeyUsage(b.get(), pair));
  // A certificate without the extension lists nothing.
  EXPECT_FALSE(CompareCertKeyUsage(ca.get(), {ExtKeyUsage::kServerAuth}));
}

TEST(CertFactoryNames, FactoriesOfOneSecondShareTheNameButNotTheKey) {
  // A fixed clock: key generation under a loaded machine can take longer
  // than the second the two factories must share.
  testutil::FakeClock clock(Clock::WallTime(std::chrono::seconds(1700000000)));
  auto a = NewCertFactory("front-proxy-ca", "c1", clock);
  auto b = NewCertFactory("front-proxy-ca", "c1", clock);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ClusterName(), b->ClusterName());
  EXPECT_EQ(a->ClusterName(), "front-proxy-ca.c1@1700000000");
  EXPECT_EQ(a->GetCA().Name, "front-proxy-ca");
  auto ca = ParseFirst(a->GetCA().Cert);
  auto cb = ParseFirst(b->GetCA().Cert);
  EXPECT_EQ(commonName(ca.get()), commonName(cb.get()));
  EXPECT_EQ(commonName(ca.get()), a->ClusterName());
  EXPECT_NE(a->GetCA().Priv, b->GetCA().Priv);
  EXPECT_NE(
      ASN1_OCTET_STRING_cmp(X509_get0_subject_key_id(ca.get()), X509_get0_subject_key_id(cb.get())),
      0);
}

TEST(CertFactoryClock, ValidityAndExpiryFollowTheClock) {
  testutil::FakeClock clock(Clock::WallTime(std::chrono::seconds(1700000000)));
  auto f = NewCertFactory("ca", "clocked", clock);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ClusterName(), "ca.clocked@1700000000");
  clock.Advance(1500ms);
  auto kp = f->CreateKubelet();
  ASSERT_TRUE(kp);
  auto cert = ParseFirst(kp->Cert);
  EXPECT_EQ(util::ASN1TimeToTimePoint(X509_get0_notBefore(cert.get())),
            Clock::WallTime(std::chrono::seconds(1700000001)));
  const Clock::WallTime notAfter(std::chrono::seconds(1700000001 + 315360000));
  EXPECT_EQ(util::ASN1TimeToTimePoint(X509_get0_notAfter(cert.get())), notAfter);
  // Expired from the first instant after the not-after time on.
  clock.SetNow(notAfter);
  EXPECT_EQ(IsExpired(&*kp, clock), false);
  clock.Advance(1ns);
  EXPECT_EQ(IsExpired(&*kp, clock), true);
  // Valid from the second it was made in, not before.
  VerifyOptions o;
  o.Roots.emplace();
  o.Roots->Add(ParseFirst(f->GetCA().Cert).get());
  o.KeyUsages = {ExtKeyUsage::kClientAuth};
  o.CurrentTime = Clock::WallTime(std::chrono::seconds(1700000001));
  EXPECT_TRUE(ValidateKubelet(&*kp, o));
  o.CurrentTime = Clock::WallTime(std::chrono::seconds(1700000000));
  EXPECT_FALSE(ValidateKubelet(&*kp, o));
}

TEST(CertFactoryLoad, FromKeyPairsAndFiles) {
  testutil::TempDir dir("nuvra-gencert");
  auto made = NewCertFactory("ca", "load");
  ASSERT_TRUE(made);
  // A loaded factory is named after its CA and issues under it.
  auto loaded = LoadCertFactory(made->GetCA());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->ClusterName(), made->ClusterName());
  EXPECT_EQ(loaded->GetCA(), made->GetCA());
  auto kp = loaded->CreateKubelet();
  ASSERT_TRUE(kp);
  EXPECT_EQ(OpensslVerify(dir, made->GetCA().Cert, kp->Cert).status, 0);

  ASSERT_TRUE(made->GetCA().SaveToDir(dir.path()));
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto from_path = NewCertFactoryFromCAPath("load", dir.path());
  ASSERT_TRUE(from_path) << from_path.error().text();
  const std::string name = from_path->ClusterName();
  ASSERT_TRUE(name.starts_with("load@"));
  EXPECT_GE(std::stoll(name.substr(5)), before);
  EXPECT_EQ(from_path->GetCA(), made->GetCA());

  auto missing = NewCertFactoryFromCAPath("load", dir / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));

  auto swapped = LoadCertFactory(KeyPair{"ca", made->GetCA().Cert, made->GetCA().Priv});
  ASSERT_FALSE(swapped);
  EXPECT_NE(swapped.error().text().find("PEM inputs may have been switched"), std::string::npos)
      << swapped.error().text();

  auto ec =
      Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", dir / "ec.key", "-out", dir / "ec.crt", "-subj", "/CN=ec", "-days", "2"});
  ASSERT_EQ(ec.status, 0) << ec.output;
  auto not_rsa = LoadCertFactory(KeyPair{"ca", dir.Read("ec.key"), dir.Read("ec.crt")});
  ASSERT_FALSE(not_rsa);
  EXPECT_EQ(not_rsa.error().text(), "private key type is not RSA");
}

}  // namespace
}  // namespace nuvra::gencert
