#include "common/pkg/gencert/key_pair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "common/pkg/gencert/cert_factory.h"
#include "common/pkg/gencert/test_support.h"
#include "platform/json/json.h"
#include "platform/yaml/yaml.h"

namespace nuvra::gencert {
namespace {

using testsupport::Openssl;

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class KeyPairFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = NewCertFactory("ca", "files");
    ASSERT_TRUE(f);
    auto kp = f->CreateKubelet();
    ASSERT_TRUE(kp);
    ca_ = f->GetCA();
    kubelet_ = *kp;
  }
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  static KeyPair ca_, kubelet_;
  testutil::TempDir dir_{"nuvra-gencert"};
  mode_t old_umask_ = 0;
};
KeyPair KeyPairFiles::ca_;
KeyPair KeyPairFiles::kubelet_;

TEST_F(KeyPairFiles, SaveWritesExactTextWithModes) {
  const std::string dir = dir_ / "a/b/../b/secrets/";
  ASSERT_TRUE(kubelet_.SaveToDir(dir));
  EXPECT_EQ(ModeOf(dir_ / "a/b/secrets"), 0750u);
  EXPECT_EQ(ModeOf(dir_ / "a"), 0750u);
  EXPECT_EQ(dir_.Read("a/b/secrets/kubelet.key"), kubelet_.Priv);
  EXPECT_EQ(dir_.Read("a/b/secrets/kubelet.crt"), kubelet_.Cert);
  EXPECT_EQ(ModeOf(dir_ / "a/b/secrets/kubelet.key"), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "a/b/secrets/kubelet.crt"), 0644u);
}

TEST_F(KeyPairFiles, ExistingFiles) {
  // A key file that exists with a wider mode ends with 0600; an existing
  // certificate keeps the mode it had; longer old content is cut.
  const std::string key = dir_.Write("kubelet.key", std::string(10000, 'x'));
  const std::string crt = dir_.Write("kubelet.crt", std::string(10000, 'y'));
  ASSERT_EQ(::chmod(key.c_str(), 0664), 0);
  ASSERT_EQ(::chmod(crt.c_str(), 0600), 0);
  ASSERT_TRUE(kubelet_.SaveToDir(dir_.path()));
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(crt), 0600u);
  EXPECT_EQ(dir_.Read("kubelet.key"), kubelet_.Priv);
  EXPECT_EQ(dir_.Read("kubelet.crt"), kubelet_.Cert);

  // Also under a umask that would leave the key narrower.
  ::umask(0377);
  ASSERT_TRUE(kubelet_.SaveToFiles(dir_ / "other.key", dir_ / "other.crt"));
  ::umask(022);
  EXPECT_EQ(ModeOf(dir_ / "other.key"), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "other.crt"), 0400u);
}

TEST_F(KeyPairFiles, SaveFailuresAndUnsafeNames) {
  // The key file is written first: a certificate path that cannot be
  // written leaves the key written and reports the error.
  ASSERT_EQ(::mkdir((dir_ / "kubelet.crt").c_str(), 0755), 0);
  auto st = kubelet_.SaveToDir(dir_.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(dir_.Read("kubelet.key"), kubelet_.Priv);
  EXPECT_EQ(ModeOf(dir_ / "kubelet.crt"), 0755u);

  for (const char* name : {"", ".", "..", "../escape", "a/b"}) {
    KeyPair kp = kubelet_;
    kp.Name = name;
    auto bad = kp.SaveToDir(dir_ / "sub");
    ASSERT_FALSE(bad) << name;
    EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalid));
  }
  EXPECT_EQ(ModeOf(dir_ / "sub"), 0u);
  EXPECT_EQ(ModeOf(dir_ / "escape.key"), 0u);
}

TEST_F(KeyPairFiles, LoadKeyPair) {
  ASSERT_TRUE(kubelet_.SaveToDir(dir_.path()));
  auto loaded = LoadKeyPair(dir_.path(), "kubelet");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->Pair, kubelet_);
  EXPECT_EQ(commonName(loaded->Cert.get()), "kubelet");
  EXPECT_EQ(EVP_PKEY_get_base_id(loaded->Key.get()), EVP_PKEY_RSA);

  // A missing file is the file system's not-exist error, unchanged.
  auto missing = LoadKeyPair(dir_.path(), "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
  EXPECT_EQ(missing.error().text(),
            "open " + (dir_ / "nothing.crt") + ": no such file or directory");

  // A chain file loads as its first certificate; a PKCS #8 key comes back
  // as PKCS #1.
  dir_.Write("chain.crt", kubelet_.Cert + ca_.Cert);
  auto pkcs8 = Openssl(
      {"pkcs8", "-topk8", "-nocrypt", "-in", dir_ / "kubelet.key", "-out", dir_ / "chain.key"});
  ASSERT_EQ(pkcs8.status, 0) << pkcs8.output;
  ASSERT_TRUE(dir_.Read("chain.key").starts_with("-----BEGIN PRIVATE KEY-----"));
  auto chain = LoadKeyPair(dir_.path(), "chain");
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_EQ(chain->Pair.Name, "chain");
  EXPECT_EQ(chain->Pair.Cert, kubelet_.Cert);
  EXPECT_EQ(chain->Pair.Priv, kubelet_.Priv);

  // Keys of other kinds, and pairs that do not match.
  auto ec = Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", dir_ / "ec.key", "-out", dir_ / "ec.crt", "-subj",
                     "/CN=ec", "-days", "2"});
  ASSERT_EQ(ec.status, 0) << ec.output;
  auto not_rsa = LoadKeyPair(dir_.path(), "ec");
  ASSERT_FALSE(not_rsa);
  EXPECT_EQ(not_rsa.error().text(), "private key type is not RSA");
  dir_.Write("mixed.crt", kubelet_.Cert);
  dir_.Write("mixed.key", ca_.Priv);
  auto mixed = LoadKeyPair(dir_.path(), "mixed");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(), "tls: private key does not match public key");
}

TEST(KeyPairDocument, JSONAndYAMLKeys) {
  const KeyPair kp{"ca", "-----BEGIN RSA PRIVATE KEY-----\n", "-----BEGIN CERTIFICATE-----\n"};
  auto json = json::Write(kp.ToValue());
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      R"({"cert":"-----BEGIN CERTIFICATE-----\n","name":"ca","priv":"-----BEGIN RSA PRIVATE KEY-----\n"})");
  auto back = KeyPair::FromValue(kp.ToValue());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kp);
  auto from_yaml = yaml::ReadAny(yaml::Write(kp.ToValue()));
  ASSERT_TRUE(from_yaml);
  EXPECT_EQ(*KeyPair::FromValue(*from_yaml), kp);
  EXPECT_EQ(*KeyPair::FromValue(Value::MakeMap()), KeyPair{});
  Value bad = kp.ToValue();
  bad["priv"] = 5;
  EXPECT_FALSE(KeyPair::FromValue(bad));
  EXPECT_FALSE(KeyPair::FromValue(Value("text")));
}

}  // namespace
}  // namespace nuvra::gencert
