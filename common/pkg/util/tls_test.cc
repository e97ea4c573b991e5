#include "common/pkg/util/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/testutil/temp_dir.h"

namespace nuvra::util {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string PemToDer(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// Two independent CAs, an intermediate under the first, and a server
// certificate for "other.example" issued by the intermediate, all made with
// the openssl tool.
class TlsCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testutil::TempDir("nuvra-tls");
    dir_ = tmp_->path();
    const std::string script = R"(set -e
cd ")" + dir_ + R"("
cat > ext.cnf <<'X'
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
[leaf]
basicConstraints=CA:FALSE
extendedKeyUsage=serverAuth
subjectAltName=DNS:other.example,IP:127.0.0.2
[client]
basicConstraints=CA:FALSE
extendedKeyUsage=clientAuth
subjectAltName=DNS:other.example
X
for ca in ca1 ca2; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.pem -days 2 -subj /CN=$ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
done
openssl req -newkey rsa:2048 -nodes -keyout int.key -out int.csr -subj /CN=int 2>/dev/null
openssl x509 -req -in int.csr -CA ca1.pem -CAkey ca1.key -CAcreateserial -out int.pem -days 2 -extfile ext.cnf -extensions ca 2>/dev/null
for kind in leaf client; do
  openssl req -newkey rsa:2048 -nodes -keyout $kind.key -out $kind.csr -subj /CN=other.example 2>/dev/null
  openssl x509 -req -in $kind.csr -CA int.pem -CAkey int.key -CAcreateserial -out $kind.pem -days 2 -extfile ext.cnf -extensions $kind 2>/dev/null
done
)";
    ASSERT_EQ(std::system(("bash -c '" + Escape(script) + "'").c_str()), 0);
  }
  static void TearDownTestSuite() { delete tmp_; }

  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out;
  }
  static std::string Pem(const std::string& name) { return ReadFile(dir_ + "/" + name + ".pem"); }
  static std::vector<std::string> Chain(const std::string& leaf) {
    return {PemToDer(Pem(leaf)), PemToDer(Pem("int"))};
  }

  static testutil::TempDir* tmp_;
  static std::string dir_;
};
testutil::TempDir* TlsCheck::tmp_ = nullptr;
std::string TlsCheck::dir_;

TEST_F(TlsCheck, PrivateRootsSkipTheName) {
  auto ca1 = CertPool::FromPEM(Pem("ca1"));
  ASSERT_TRUE(ca1);
  auto check = VerifyPeerCertificateSkipCommonNameVerificationFunc(&*ca1);
  EXPECT_TRUE(check(Chain("leaf"), "10.1.2.3").has_value());
  EXPECT_TRUE(check(Chain("leaf"), "anything.example").has_value());
  // A chain without its intermediate leads to no root.
  EXPECT_FALSE(check({PemToDer(Pem("leaf"))}, "other.example").has_value());
  // A certificate not meant for servers is refused.
  EXPECT_FALSE(check(Chain("client"), "other.example").has_value());
}

TEST_F(TlsCheck, OtherRootsRefused) {
  auto ca2 = CertPool::FromPEM(Pem("ca2"));
  ASSERT_TRUE(ca2);
  auto check = VerifyPeerCertificateSkipCommonNameVerificationFunc(&*ca2);
  auto st = check(Chain("leaf"), "other.example");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text().rfind("x509: ", 0), 0u) << st.error().text();
}

TEST_F(TlsCheck, SystemRootsCheckTheName) {
  // The system's trusted roots come from SSL_CERT_FILE here, so that the
  // test's own CA plays a publicly trusted one.
  const char* old = std::getenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_FILE", (dir_ + "/ca1.pem").c_str(), 1);
  auto check = VerifyPeerCertificateSkipCommonNameVerificationFunc(nullptr);
  EXPECT_TRUE(check(Chain("leaf"), "other.example").has_value());
  EXPECT_TRUE(check(Chain("leaf"), "127.0.0.2").has_value());
  EXPECT_FALSE(check(Chain("leaf"), "wrong.example").has_value());
  EXPECT_FALSE(check(Chain("leaf"), "127.0.0.1").has_value());
  // A name the TLS library cannot take as a host to match must fail the
  // check, never let it pass without any name compared.
  EXPECT_FALSE(check(Chain("leaf"), std::string_view("wrong\0.example", 14)).has_value());
  if (old) {
    ::setenv("SSL_CERT_FILE", old, 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

TEST_F(TlsCheck, BadInput) {
  auto check = VerifyPeerCertificateSkipCommonNameVerificationFunc(nullptr);
  auto garbage = check({"not a certificate"}, "x");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().text().rfind("nuvra: failed to parse certificate from server: ", 0), 0u);
  EXPECT_FALSE(check({}, "x").has_value());
  EXPECT_FALSE(CertPool::FromPEM("nothing here").has_value());
}

}  // namespace
}  // namespace nuvra::util
