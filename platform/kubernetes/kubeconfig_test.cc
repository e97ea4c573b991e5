/*
 * Checks the kubeconfig reader on real files in a temporary directory and on text passed in
 * directly. The fixture writes the files, and the tests compare the resulting RestConfig or look
 * for a part of the error text. Between them they cover inline data, files found relative to the
 * kubeconfig, token and password credentials, refused configurations and a missing file.
 */
#include "platform/kubernetes/kubeconfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/testutil/temp_dir.h"

namespace nuvra::kubernetes {
namespace {

// Gives each test its own temporary directory, with its path kept in dir_ as the base for file
// names and for relative lookups.
class KubeconfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // Parent directories are made first, so a test can write "pki/ca.pem" directly. The stream
    // below is a temporary that closes at the end of its statement, which puts the text in the
    // file before the path is returned.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  testutil::TempDir tmp_{"kubeconfig-test"};
  std::string dir_;
};

// "ca" "cert" "key" in base64.
constexpr char kDataConfig[] = R"(apiVersion: v1
kind: Config
current-context: node
contexts:
- name: other
  context: {cluster: other, user: other}
- name: node
  context: {cluster: local, user: kubelet}
clusters:
- name: other
  cluster: {server: "https://other.example:6443"}
- name: local
  cluster:
    server: https://127.0.0.1:1443
    certificate-authority-data: Y2E=
users:
- name: kubelet
  user:
    client-certificate-data: Y2VydA==
    client-key-data: a2V5
)";

// The current context is the second in its list, and so is its cluster, so taking the first entry
// would give the wrong Host. The unused context "other" names a user that the file does not
// define, which must not matter.
TEST_F(KubeconfigTest, InlineDataOfTheCurrentContext) {
  auto cfg = BuildConfigFromKubeconfig(Write("kubeconfig", kDataConfig));
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Host, "https://127.0.0.1:1443");
  EXPECT_EQ(cfg->CAData, "ca");
  EXPECT_EQ(cfg->CertData, "cert");
  EXPECT_EQ(cfg->KeyData, "key");
  EXPECT_EQ(cfg->BearerToken, "");
  EXPECT_EQ(cfg->Timeout.ns, 30 * Duration::kSecond);
  EXPECT_EQ(cfg->ConnectTimeout.ns, 30 * Duration::kSecond);
}

TEST_F(KubeconfigTest, FilesRelativeToTheKubeconfigAndTokenFile) {
  Write("pki/ca.pem", "CA PEM");
  Write("pki/client.pem", "CERT PEM");
  // The leading slash only doubles the separator after dir_. The kubeconfig names this key by its
  // absolute path, which must be used without joining it to the base directory.
  Write("/abs-key.pem", "KEY PEM");
  Write("token", "s3cret\n");
  // The directory cut from this path is dir_ + "/sub/..", which is not normalised, so "sub" has to
  // exist for the relative files to open; Write creates it.
  std::string path = Write("sub/../kubeconfig", R"(current-context: c
contexts: [{name: c, context: {cluster: k, user: u}}]
clusters: [{name: k, cluster: {server: "https://api.example:6443", certificate-authority: pki/ca.pem}}]
users:
- name: u
  user:
    client-certificate: pki/client.pem
    client-key: )" + dir_ + R"(/abs-key.pem
    tokenFile: token
)");
  auto cfg = BuildConfigFromKubeconfig(path);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->CAData, "CA PEM");
  EXPECT_EQ(cfg->CertData, "CERT PEM");
  EXPECT_EQ(cfg->KeyData, "KEY PEM");
  EXPECT_EQ(cfg->BearerToken, "s3cret");
}

// The password is quoted because ": " in plain YAML text would start a mapping. With no
// certificate-authority key at all, CAData stays empty and no error arises.
TEST_F(KubeconfigTest, TokenAndBasicCredentials) {
  auto cfg = ConfigFromKubeconfigText(R"(current-context: c
contexts: [{name: c, context: {cluster: k, user: u}}]
clusters: [{name: k, cluster: {server: "https://h"}}]
users: [{name: u, user: {token: abc, username: admin, password: "pw: x"}}]
)",
                                      dir_);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->BearerToken, "abc");
  EXPECT_EQ(cfg->Username, "admin");
  EXPECT_EQ(cfg->Password, "pw: x");
  EXPECT_EQ(cfg->CAData, "");
}

// Each text is built to pass the checks that come before the one it aims at. The case without a
// server still defines user "u", for example, because the user is looked up before the server is
// read.
TEST_F(KubeconfigTest, Refusals) {
  const std::string head =
      "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n";
  struct Case {
    std::string name;
    std::string text;
    std::string error_part;
  };
  std::vector<Case> cases = {
      {"empty", "", "no configuration has been provided"},
      {"no current context", "clusters: []\n", "no configuration has been provided"},
      {"unknown context", "current-context: x\n", "context was not found for specified context: x"},
      {"unknown cluster", head + "clusters: []\nusers: [{name: u, user: {}}]\n",
       "cluster \"k\" was not found"},
      {"no server", head + "clusters: [{name: k, cluster: {}}]\nusers: [{name: u, user: {}}]\n",
       "no server found for cluster \"k\""},
      {"unknown user", head + "clusters: [{name: k, cluster: {server: https://h}}]\n",
       "user \"u\" was not found"},
      {"not a URL",
       head + "clusters: [{name: k, cluster: {server: h:6443}}]\nusers: [{name: u, user: {}}]\n",
       "is not an http or https URL"},
      {"unchecked server",
       head +
           "clusters: [{name: k, cluster: {server: https://h, insecure-skip-tls-verify: true}}]\n"
           "users: [{name: u, user: {}}]\n",
       "switches the server certificate check off"},
      {"credential plug-in",
       head + "clusters: [{name: k, cluster: {server: https://h}}]\n"
              "users: [{name: u, user: {exec: {command: /bin/sh}}}]\n",
       "credential plug-in"},
      {"bad base64",
       head +
           "clusters: [{name: k, cluster: {server: https://h, certificate-authority-data: '*'}}]\n"
           "users: [{name: u, user: {}}]\n",
       "illegal base64 data"},
      {"certificate without key",
       head + "clusters: [{name: k, cluster: {server: https://h}}]\n"
              "users: [{name: u, user: {client-certificate-data: Y2VydA==}}]\n",
       "needs both a client certificate and a client key"},
      {"missing CA file",
       head +
           "clusters: [{name: k, cluster: {server: https://h, certificate-authority: nope.pem}}]\n"
           "users: [{name: u, user: {}}]\n",
       "no such file or directory"},
  };
  // Messages are matched by a part, since loading errors arrive wrapped: the base64 error, for
  // instance, gains the key's name and "unable to read certificate authority" on its way out. The
  // case name tells which row failed.
  for (const auto& c : cases) {
    auto cfg = ConfigFromKubeconfigText(c.text, dir_);
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_NE(cfg.error().text().find(c.error_part), std::string::npos)
        << c.name << ": " << cfg.error().text();
  }
}

// Neither the directory nor the file exists. The kind must survive up to the caller, so that a
// kubeconfig that is not there can be told from one that is invalid.
TEST_F(KubeconfigTest, MissingFileIsNotExist) {
  auto cfg = BuildConfigFromKubeconfig(dir_ + "/kubelet/kubeconfig");
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Is(ErrorKind::kNotExist)) << cfg.error().text();
}

}  // namespace
}  // namespace nuvra::kubernetes
