/*
 * Exercises certificate checking, key pair loading and PEM coding against real certificates. The
 * fixture runs the openssl tool once for the suite and leaves the files in a temporary directory,
 * from which the tests read them by name. The peer check tests pass DER chains as a TLS client
 * would receive them, while the options test calls VerifyCertificate directly with a table of
 * cases. Most failures are matched by the start of their error text, so a case cannot pass by
 * failing for some other reason with its own message.
 */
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

using testutil::ReadFile;

namespace fs = std::filesystem;

// Reads the first certificate and encodes it again as DER with OpenSSL itself, independently of
// the DecodePEM and ParseCertificate code under test. The input must hold a certificate, as the
// result is not tested for null.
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
  // Runs once for all tests of the fixture, because generating several RSA keys is slow; the tests
  // must therefore leave the files unchanged.
  static void SetUpTestSuite() {
    tmp_ = new testutil::TempDir("nuvra-tls");
    dir_ = tmp_->path();
    // int.pem and intc.pem come from the same request, so they share subject and key and differ in
    // their extensions. That is why int.key can sign leafc.pem, and why leafc.pem needs intc.pem
    // as its intermediate to show the narrowing. With set -e the first failing command ends the
    // script with a nonzero status.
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
[clientca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
extendedKeyUsage=clientAuth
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
# An intermediate restricted to client use, and a server certificate under it.
openssl x509 -req -in int.csr -CA ca1.pem -CAkey ca1.key -CAcreateserial -out intc.pem -days 2 -extfile ext.cnf -extensions clientca 2>/dev/null
openssl x509 -req -in leaf.csr -CA intc.pem -CAkey int.key -CAcreateserial -out leafc.pem -days 2 -extfile ext.cnf -extensions leaf 2>/dev/null
)";
    // The shell that std::system starts sees the script as one single-quoted argument, so the
    // quotes inside it, as in <<'X', have to be escaped.
    ASSERT_EQ(std::system(("bash -c '" + Escape(script) + "'").c_str()), 0);
  }
  static void TearDownTestSuite() { delete tmp_; }

  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\'') {
        // Closes the quoted text, adds an escaped quote and opens it again: it's becomes it'\''s.
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out;
  }
  static std::string Pem(const std::string& name) { return ReadFile(dir_ + "/" + name + ".pem"); }
  // Leaf first, then its issuer. The root is left out, as it has to come from the trusted set.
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

// The chain is complete and in date but ends at ca1, so the only thing wrong with it is the root.
TEST_F(TlsCheck, OtherRootsRefused) {
  auto ca2 = CertPool::FromPEM(Pem("ca2"));
  ASSERT_TRUE(ca2);
  auto check = VerifyPeerCertificateSkipCommonNameVerificationFunc(&*ca2);
  auto st = check(Chain("leaf"), "other.example");
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(st.error().text().rfind("x509: ", 0), 0u) << st.error().text();
}

TEST_F(TlsCheck, SystemRootsCheckTheName) {
  // The system's trusted roots come from SSL_CERT_FILE here, so that the
  // test's own CA plays a publicly trusted one.
  const char* old = std::getenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_FILE", (dir_ + "/ca1.pem").c_str(), 1);
  // The default paths are read whenever the check runs, not here, so SSL_CERT_FILE has to stay set
  // until the last check is done.
  auto check = VerifyPeerCertificateSkipCommonNameVerificationFunc(nullptr);
  EXPECT_TRUE(check(Chain("leaf"), "other.example").has_value());
  EXPECT_TRUE(check(Chain("leaf"), "127.0.0.2").has_value());
  EXPECT_FALSE(check(Chain("leaf"), "wrong.example").has_value());
  EXPECT_FALSE(check(Chain("leaf"), "127.0.0.1").has_value());
  // A name the TLS library cannot take as a host to match must fail the
  // check, never let it pass without any name compared.
  EXPECT_FALSE(check(Chain("leaf"), std::string_view("wrong\0.example", 14)).has_value());
  // The environment is shared by the whole process, so the previous state is put back for the
  // tests that follow.
  if (old) {
    ::setenv("SSL_CERT_FILE", old, 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

// Parsing comes before any look at roots or names, so the garbage case needs no system roots. The
// empty list reaches VerifyPeerChain and is refused there.
TEST_F(TlsCheck, BadInput) {
  auto check = VerifyPeerCertificateSkipCommonNameVerificationFunc(nullptr);
  auto garbage = check({"not a certificate"}, "x");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().text().rfind("nuvra: failed to parse certificate from server: ", 0), 0u);
  EXPECT_FALSE(check({}, "x").has_value());
  EXPECT_FALSE(CertPool::FromPEM("nothing here").has_value());
}

// Returns null both when there is no PEM block and when the first one is not a certificate; the
// caller asserts on that.
X509Ptr ParsePem(const std::string& pem) {
  auto blocks = DecodePEM(pem);
  if (blocks.empty()) return nullptr;
  auto x = ParseCertificate(blocks.front().Bytes);
  return x ? std::move(*x) : nullptr;
}

TEST_F(TlsCheck, VerifyCertificateOptions) {
  auto leaf = ParsePem(Pem("leaf"));
  auto client = ParsePem(Pem("client"));
  auto leafc = ParsePem(Pem("leafc"));
  auto ca1 = CertPool::FromPEM(Pem("ca1"));
  auto inter = CertPool::FromPEM(Pem("int"));
  auto interc = CertPool::FromPEM(Pem("intc"));
  ASSERT_TRUE(leaf && client && leafc && ca1 && inter && interc);
  // The chain is valid until the first of its certificates expires.
  std::optional<std::chrono::system_clock::time_point> notAfter;
  // VerifyCertificate checks the whole chain, so the last good moment is the earliest notAfter of
  // the three, whichever certificate it belongs to.
  for (const char* name : {"leaf", "int", "ca1"}) {
    // The parsed certificate is a temporary that lives until the end of this statement, long
    // enough for its borrowed time field to be converted.
    auto t = ASN1TimeToTimePoint(X509_get0_notAfter(ParsePem(Pem(name)).get()));
    ASSERT_TRUE(t);
    if (!notAfter || *t < *notAfter) notAfter = t;
  }
  using std::chrono::seconds;
  using U = std::vector<ExtKeyUsage>;
  // Also used with leafc, where each certificate lists one of the two but no usage survives both:
  // intc.pem removes server use and leafc.pem then removes client use.
  const U both = {ExtKeyUsage::kClientAuth, ExtKeyUsage::kServerAuth};

  // An unset time means now, and a null intermediates pointer means none are supplied. The
  // certificates last 2 days, so going back 30 days from the expiry is sure to land before their
  // start.
  struct Case {
    std::string name;
    X509* cert;
    const CertPool* intermediates;
    U usages;
    std::string dns;
    std::optional<std::chrono::system_clock::time_point> at;
    std::string want;  // "" passes, else the error text's start
  } cases[] = {
      {"server for either use", leaf.get(), &*inter, both, "", {}, ""},
      {"empty list means server use", leaf.get(), &*inter, {}, "", {}, ""},
      {"server for client use",
       leaf.get(),
       &*inter,
       {ExtKeyUsage::kClientAuth},
       "",
       {},
       "x509: certificate specifies an incompatible key usage"},
      {"client for either use", client.get(), &*inter, both, "", {}, ""},
      {"any usage", client.get(), &*inter, {ExtKeyUsage::kAny}, "", {}, ""},
      {"no intermediate",
       leaf.get(),
       nullptr,
       both,
       "",
       {},
       "x509: unable to get local issuer certificate"},
      // A CA that lists usages narrows what its leaves may do.
      {"under a client-only CA",
       leafc.get(),
       &*interc,
       {ExtKeyUsage::kServerAuth},
       "",
       {},
       "x509: certificate specifies an incompatible key usage"},
      {"under a client-only CA, either use",
       leafc.get(),
       &*interc,
       both,
       "",
       {},
       "x509: certificate specifies an incompatible key usage"},
      {"name", leaf.get(), &*inter, {}, "other.example", {}, ""},
      {"address", leaf.get(), &*inter, {}, "127.0.0.2", {}, ""},
      {"wrong name", leaf.get(), &*inter, {}, "wrong.example", {}, "x509: "},
      {"at the last second", leaf.get(), &*inter, {}, "", *notAfter, ""},
      {"a second later",
       leaf.get(),
       &*inter,
       {},
       "",
       *notAfter + seconds(1),
       "x509: certificate has expired or is not yet valid: current time "},
      {"long before",
       leaf.get(),
       &*inter,
       {},
       "",
       *notAfter - seconds(86400 * 30),
       "x509: certificate has expired or is not yet valid: current time "},
  };
  for (const auto& c : cases) {
    VerifyOptions o;
    o.Roots = *ca1;
    if (c.intermediates) o.Intermediates = *c.intermediates;
    o.KeyUsages = c.usages;
    o.DNSName = c.dns;
    o.CurrentTime = c.at;
    auto st = VerifyCertificate(c.cert, o);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      // Has to be an ASSERT, because the next line reads the error and there is none after a
      // success.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text().rfind(c.want, 0), 0u) << c.name << ": " << st.error().text();
    }
  }
  EXPECT_TRUE(HasExtKeyUsages(leaf.get(), {}));
  EXPECT_TRUE(HasExtKeyUsages(leaf.get(), U{ExtKeyUsage::kServerAuth}));
  // All usages must be listed, and the leaf has only server use; the chain check accepts the same
  // pair because one is enough there.
  EXPECT_FALSE(HasExtKeyUsages(leaf.get(), both));
  // ca1 has no extended key usage extension. That means unrestricted to the chain check, but not
  // listed here.
  EXPECT_FALSE(HasExtKeyUsages(ParsePem(Pem("ca1")).get(), U{ExtKeyUsage::kServerAuth}));
}

TEST_F(TlsCheck, X509KeyPairForms) {
  const std::string leaf = Pem("leaf");
  const std::string key = ReadFile(dir_ + "/leaf.key");  // PKCS #8, as openssl writes it
  // Covers two allowances at once: several certificates in one text, and text ahead of the key
  // block.
  auto pair = X509KeyPair(leaf + Pem("int"), "junk before\n" + key);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(pair->Chain.size(), 2u);
  // The certificate input is examined before the key, so the "empty" and "switched" cases report
  // on the certificate even though "switched" has a wrong key input as well.
  struct Case {
    std::string name, cert, key, want;
  } cases[] = {
      {"empty", "", key, "tls: failed to find any PEM data in certificate input"},
      {"switched", key, leaf,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"certificate as key", leaf, leaf,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"no key", leaf, "", "tls: failed to find any PEM data in key input"},
      {"other key", leaf, ReadFile(dir_ + "/client.key"),
       "tls: private key does not match public key"},
      {"broken key", leaf, EncodePEM("RSA PRIVATE KEY", "\x30\x03\x02\x01\x00"),
       "tls: failed to parse private key"},
  };
  for (const auto& c : cases) {
    auto got = X509KeyPair(c.cert, c.key);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

TEST(PEM, RoundTripAndLineLength) {
  const std::string bytes(100, '\xab');
  const std::string pem = EncodePEM("TEST DATA", bytes);
  EXPECT_TRUE(pem.starts_with("-----BEGIN TEST DATA-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END TEST DATA-----\n"));
  // 100 bytes are 136 Base64 characters: lines of 64, 64 and 8.
  size_t first = pem.find('\n') + 1;
  EXPECT_EQ(pem.find('\n', first) - first, 64u);
  // Text before and between the blocks must be skipped without ending the scan or leaking into the
  // decoded bytes.
  auto blocks = DecodePEM("text\n" + pem + "between\n" + EncodePEM("OTHER", "x"));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Type, "TEST DATA");
  EXPECT_EQ(blocks[0].Bytes, bytes);
  EXPECT_EQ(blocks[1].Type, "OTHER");
  EXPECT_EQ(blocks[1].Bytes, "x");
  EXPECT_TRUE(DecodePEM("no blocks").empty());
}

}  // namespace
}  // namespace nuvra::util
