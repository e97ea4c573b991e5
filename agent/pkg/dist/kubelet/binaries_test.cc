// The kubelet and CNI binaries from archives that a loopback server hands
// out, unpacked under a temporary root with the real shell commands.

#include "agent/pkg/dist/kubelet/binaries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/binaries_test_util.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/kubelet/manifest_test_util.h"
#include "agent/pkg/dist/kubelet/test_util.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "platform/digest/digest.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/temp_dir.h"
#include "testing/testutil/test_pki.h"

namespace nuvra::kubelet {
namespace {

using test::ArchiveServer;
using test::ContainerRuns;
using test::MakeTgz;
using test::Member;

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;
using testutil::ReadFile;

// kubelet and kubectl carry different permission bits, 0755 and 0750, so a test that reads both
// modes shows that each file keeps its own entry's bits. kube-proxy sits in the same folder to
// show that the selection goes by file and does not take the folder whole.
const std::vector<Member> kKubeletArchive = {
    {"kubernetes/", '5', 0755, ""},
    {"kubernetes/node/", '5', 0755, ""},
    {"kubernetes/node/bin/", '5', 0755, ""},
    {"kubernetes/node/bin/kubelet", '0', 0755, "#!/bin/sh\necho kubelet\n"},
    {"kubernetes/node/bin/kubectl", '0', 0750, "#!/bin/sh\necho kubectl\n"},
    {"kubernetes/node/bin/kube-proxy", '0', 0755, "not selected"},
};
// Names start with "./", so the single entry "./" selects the whole tree. The modes 0700 on
// loopback and 0750 on sub differ from the usual 0755, which makes a lost mode visible. For the
// link, the content field is the target it points to.
const std::vector<Member> kCNIArchive = {
    {"./", '5', 0755, ""},
    {"./bridge", '0', 0755, "#!/bin/sh\necho bridge\n"},
    {"./loopback", '0', 0700, "#!/bin/sh\necho loopback\n"},
    {"./sub/", '5', 0750, ""},
    {"./sub/helper", '0', 0644, "helper"},
    {"./link", '2', 0777, "bridge"},
};

// The cast to unsigned char matters because toupper is undefined for negative values, which a
// plain char can hold. Digits pass through unchanged.
std::string ToUpperHex(std::string hex) {
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// Uses lstat so that a symbolic link is reported as itself, even a dangling one, and -1 therefore
// means that nothing at all has that name. The mask 07777 keeps the setuid, setgid and sticky bits
// in the comparison along with the nine permission bits.
int Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Each test gets a fresh fixture, so the download cache starts empty and the server's count at
// zero. Controllers made here run commands through a function that points at runs_, so they must
// not outlive the fixture.
class BinariesTest : public ::testing::Test {
 protected:
  BinariesTest() {
    server_.Put("/kubelet.tar.gz", kubeletTgz_);
    server_.Put("/cni.tgz", MakeTgz(kCNIArchive));
  }

  // The base document configures both archives and an empty hyperkube image, so nothing falls back
  // to a container unless a test asks for it. extra is a second document laid over the first: a
  // test names just the keys it changes, such as one sha256, and the URLs of the base stay in
  // force.
  std::shared_ptr<config::Config> Config(const std::string& extra = "") {
    return test::LoadConfig({"nuvra:\n  fixed:\n    nuvra_dir: \"" + nuvraDir() +
                                 "\"\n  docker_image:\n    hyperkube: \"\"\n  binary:\n"
                                 "    kubelet:\n      source:\n        url: \"" +
                                 server_.URL("/kubelet.tar.gz") +
                                 "\"\n    cni:\n      source:\n        url: \"" +
                                 server_.URL("/cni.tgz") + "\"\n",
                             extra});
  }
  // The two sets land in separate trees: kubelet and kubectl below nuvraDir()/bin, the CNI plugins
  // below hostDir(), which plays the host's root directory.
  std::string nuvraDir() const { return root_ / "opt/nuvra"; }
  std::string hostDir() const { return root_ / "host"; }
  std::string bin(const std::string& name) const { return nuvraDir() + "/bin/" + name; }
  std::string cni(const std::string& name) const { return hostDir() + "/opt/cni/bin/" + name; }
  // A new controller for every call means that what carries over from one run to the next is what
  // lies on disk, as after a restart of the agent.
  test::TestController Controller() {
    return test::TestController("debian", hostDir(), runs_.Context());
  }

  // The archive as served: gzip stamps the time of its making, so another
  // one made a second later has another digest.
  const std::string kubeletTgz_ = MakeTgz(kKubeletArchive);
  testutil::TempDir root_;
  ArchiveServer server_;
  ContainerRuns runs_;
};

TEST_F(BinariesTest, BothSetsFromTheirArchivesAndAgainFromTheCache) {
  auto cfg = Config();
  auto s = Controller().extractKubeletAndCNI(*cfg, root_ / "client");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(ReadFile(bin("kubelet")), "#!/bin/sh\necho kubelet\n");
  EXPECT_EQ(Mode(bin("kubelet")), 0755);
  EXPECT_EQ(Mode(bin("kubectl")), 0750);
  // Its archive entry is a regular file like the other two, so its absence comes from the list of
  // selected names.
  EXPECT_FALSE(std::filesystem::exists(bin("kube-proxy")));
  EXPECT_EQ(ReadFile(cni("bridge")), "#!/bin/sh\necho bridge\n");
  EXPECT_EQ(Mode(cni("loopback")), 0700);
  EXPECT_EQ(ReadFile(cni("sub/helper")), "helper");
  EXPECT_EQ(Mode(cni("sub")), 0750);
  EXPECT_EQ(Mode(hostDir() + "/opt/cni/bin"), 0755) << "not the scratch directory's 0750";
  EXPECT_EQ(Mode(cni("link")), -1);  // links are not unpacked
  EXPECT_TRUE(runs_.runs.empty());
  // Both scratch directories must be gone after a success, or leftovers could mix with the next
  // unpacking.
  EXPECT_FALSE(std::filesystem::exists(nuvraDir() + "/var/tmp/kubelet"));
  EXPECT_FALSE(std::filesystem::exists(nuvraDir() + "/var/tmp/cni"));
  // Taken after the first run, so that the comparison below counts just the requests of the second
  // one.
  const int downloads = server_.hits();

  // The next restart unpacks the cached archives and rewrites the binaries.
  testutil::WriteFile(bin("kubelet"), "changed");
  s = Controller().extractKubeletAndCNI(*cfg, root_ / "client");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(ReadFile(bin("kubelet")), "#!/bin/sh\necho kubelet\n");
  EXPECT_EQ(server_.hits(), downloads);
}

TEST_F(BinariesTest, ConfiguredDigestChecksDownloadAndCache) {
  const std::string good = digest::Sha256Hex(kubeletTgz_);
  // A lambda called on the spot: it builds the configuration with a digest of 64 times "a", which
  // has the right length and form for SHA-256 but does not match the archive. The refusal is
  // therefore about the content, not the syntax.
  const std::string sha = [&](const std::string& kubelet) {
    return "nuvra:\n  binary:\n    kubelet:\n      sha256: \"" + kubelet + "\"\n";
  }(std::string(64, 'a'));
  auto s = Controller().extractKubeletAndCNI(*Config(sha), root_ / "client");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("Cannot extract kubelet from " +
                                          server_.URL("/kubelet.tar.gz") + ": sha256 checksum"));
  EXPECT_FALSE(std::filesystem::exists(bin("kubelet")));
  EXPECT_FALSE(std::filesystem::exists(cni("bridge")));  // the kubelet set comes first

  // The right digest, in capitals: installed. A cached copy that changed
  // since is refused, and the next attempt downloads it afresh.
  auto cfg =
      Config("nuvra:\n  binary:\n    kubelet:\n      sha256: \"" + ToUpperHex(good) + "\"\n");
  s = Controller().extractKubeletAndCNI(*cfg, root_ / "client");
  ASSERT_TRUE(s) << s.error().text();
  const std::string cached =
      nuvraDir() + "/var/lib/http:/" + server_.URL("/kubelet.tar.gz").substr(7);
  ASSERT_TRUE(std::filesystem::exists(cached)) << cached;
  testutil::WriteFile(cached, MakeTgz({{"kubernetes/node/bin/kubelet", '0', 0755, "evil"}}));
  // The binary of the successful run has to go first, or its presence below would say nothing
  // about what the refused copy installed.
  std::filesystem::remove(bin("kubelet"));
  s = Controller().extractKubeletAndCNI(*cfg, root_ / "client");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("sha256 checksum"));
  EXPECT_FALSE(std::filesystem::exists(bin("kubelet")));
  // The configuration is the same as in the failed call, so success here shows that the refused
  // copy no longer stands in the cache.
  s = Controller().extractKubeletAndCNI(*cfg, root_ / "client");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(ReadFile(bin("kubelet")), "#!/bin/sh\necho kubelet\n");
}

TEST_F(BinariesTest, HostileArchivesInstallNothing) {
  // Three ways to leave the destination: a leading "..", a ".." in the middle ("./a/../../escaped"
  // comes down to "../escaped"), and an absolute path. In each archive the good member bridge
  // comes before the bad one, so the walk has already passed it when the refusal comes.
  const std::vector<std::vector<Member>> hostile = {
      {{"./", '5', 0755, ""}, {"./bridge", '0', 0755, "x"}, {"../escaped", '0', 0755, "x"}},
      {{"./", '5', 0755, ""}, {"./bridge", '0', 0755, "x"}, {"./a/../../escaped", '0', 0755, "x"}},
      {{"./", '5', 0755, ""}, {"./bridge", '0', 0755, "x"}, {root_ / "escaped", '0', 0755, "x"}},
  };
  for (size_t i = 0; i < hostile.size(); ++i) {
    // Each archive gets a URL of its own because the cache goes by URL; a shared one could bring
    // back the archive of an earlier round.
    const std::string path = "/hostile" + std::to_string(i) + ".tgz";
    server_.Put(path, MakeTgz(hostile[i]));
    auto cfg = Config("nuvra:\n  binary:\n    cni:\n      source:\n        url: \"" +
                      server_.URL(path) + "\"\n");
    auto s = Controller().extractKubeletAndCNI(*cfg, root_ / "client");
    ASSERT_FALSE(s) << i;
    EXPECT_THAT(s.error().text(), HasSubstr("reaches outside the destination")) << i;
    // bridge may have reached the scratch directory by now, but the copy into place must not have
    // happened.
    EXPECT_FALSE(std::filesystem::exists(cni("bridge"))) << i;
    EXPECT_FALSE(std::filesystem::exists(root_ / "escaped")) << i;
    // Where "../escaped" would land when resolved from the scratch directory var/tmp/cni.
    EXPECT_FALSE(std::filesystem::exists(nuvraDir() + "/var/tmp/escaped")) << i;
  }
}

TEST_F(BinariesTest, FailuresWithoutAnImage) {
  // A member list naming a file the archive lacks: unpacking succeeds, the
  // copy fails with its standard error.
  auto s = Controller().extractKubeletAndCNI(
      *Config("nuvra:\n  binary:\n    kubelet:\n      source:\n        path: "
              "[\"kubernetes/node/bin/kubelet\", \"kubernetes/node/bin/missing\"]\n"),
      root_ / "client");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(),
              HasSubstr("Cannot extract kubelet from " + server_.URL("/kubelet.tar.gz") +
                        ": , command stderr: cp: cannot stat"));
  // The configured list leaves out kubectl too, so the message has to mention it besides the
  // missing member.
  EXPECT_THAT(s.error().text(), HasSubstr("kubectl"));

  // Neither a URL nor an image: said at once, nothing run.
  s = Controller().extractKubeletAndCNI(
      *Config("nuvra:\n  binary:\n    cni:\n      source:\n        url: \"\"\n"), root_ / "client");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "Cannot extract cni: neither nuvra.binary.cni.source.url nor "
            "nuvra.docker_image.hyperkube is configured");
  EXPECT_TRUE(runs_.runs.empty());

  // A download that needs a login the configuration gives by URL prefix.
  server_.RequireLogin("Basic dXNlcjpwYXNz");  // user:pass
  // The kubelet archive is in the cache from the calls above and needs no request. cni.tgz has not
  // been fetched yet, so it is the download that meets the 401.
  s = Controller().extractKubeletAndCNI(*Config(), root_ / "client");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("401"));
  // The entry that does not match stands first, so the login must be picked by comparing prefixes
  // and not by taking the first in the list.
  s = Controller().extractKubeletAndCNI(
      *Config("nuvra:\n  binary_repo:\n    auth:\n    - url_prefix: \"http://elsewhere/\"\n"
              "      username: other\n      password: other\n    - url_prefix: \"" +
              server_.URL("/") + "\"\n      username: user\n      password: pass\n"),
      root_ / "client");
  ASSERT_TRUE(s) << s.error().text();
}

TEST_F(BinariesTest, HTTPSDownloadsTrustTheConfiguredCertificatesOrHosts) {
  testutil::TestPki pki;
  ASSERT_TRUE(pki.ok());
  ArchiveServer tls(pki.Path("ip.pem"), pki.Path("ip.key"));
  tls.Put("/kubelet.tar.gz", MakeTgz(kKubeletArchive));
  const std::string url = tls.URL("/kubelet.tar.gz");
  const std::string host = url.substr(8, url.find('/', 8) - 8);
  // Turns a certificate file into a YAML literal block. Every line needs the same eight spaces,
  // deeper than the "certificate" key, or the block would end early and the document would not
  // parse.
  auto pem = [](const std::string& path) {
    std::string text = ReadFile(path);
    std::string indented;
    for (char c : text) indented += c == '\n' ? std::string("\n        ") : std::string(1, c);
    return "|\n        " + indented + "\n";
  };
  // certificates holds ready YAML list items, and an empty text leaves the whole section out. ok
  // tells whether the kubelet download is expected to succeed.
  struct Case {
    std::string name;
    std::string certificates;
    bool ok;
  };
  // The cases come in pairs that differ in one point: the right or the wrong CA, the host with or
  // without its port, insecure set or not. A host entry has to match the port as well and has to
  // say insecure; naming the host alone changes nothing.
  const std::vector<Case> cases = {
      {"system roots only", "", false},
      {"the server's CA", "    - certificate: " + pem(pki.Path("ca1.pem")), true},
      {"another CA", "    - certificate: " + pem(pki.Path("ca2.pem")), false},
      {"insecure host with its port", "    - hostname: \"" + host + "\"\n      insecure: true\n",
       true},
      {"insecure host without the port", "    - hostname: \"127.0.0.1\"\n      insecure: true\n",
       false},
      {"host named but not insecure", "    - hostname: \"" + host + "\"\n", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A separate nuvra_dir per case, tls0, tls1 and so on, keeps the caches apart. With a shared
    // one, the archive fetched by an accepted case would let a later case pass without any TLS
    // connection.
    std::string doc = "nuvra:\n  fixed:\n    nuvra_dir: \"" +
                      (root_ / ("tls" + std::to_string(i))) +
                      "\"\n  binary:\n    kubelet:\n      source:\n        url: \"" + url +
                      "\"\n    cni:\n      source:\n        url: \"\"\n";
    if (!c.certificates.empty()) doc += "  binary_repo:\n    certificates:\n" + c.certificates;
    auto cfg = Config(doc);
    ContainerRuns none;
    test::TestController ctl("debian", hostDir(), none.Context());
    // The CNI set has neither archive nor image: only the kubelet's
    // outcome tells the cases apart.
    auto s = ctl.extractKubeletAndCNI(*cfg, root_ / "client");
    ASSERT_FALSE(s);
    // Reaching the CNI error means that the kubelet step before it went through; the file itself
    // is checked as well.
    if (c.ok) {
      EXPECT_THAT(s.error().text(), HasSubstr("Cannot extract cni")) << c.name;
      EXPECT_EQ(ReadFile(root_ / ("tls" + std::to_string(i)) + "/bin/kubelet"),
                "#!/bin/sh\necho kubelet\n")
          << c.name;
    } else {
      EXPECT_THAT(s.error().text(), HasSubstr("Cannot extract kubelet from " + url)) << c.name;
    }
  }
}

TEST_F(BinariesTest, TheImageTakesOverWhatTheArchivesCouldNotGive) {
  // The text starts with the quote that closes the URL it is appended to, then adds docker_image
  // as a sibling of binary. It therefore has to follow an open url value directly.
  const std::string image = "\"\n  docker_image:\n    hyperkube: \"registry.test/hyperkube:v1\"\n";
  auto cfg = Config("nuvra:\n  binary:\n    kubelet:\n      source:\n        url: \"" +
                    server_.URL("/missing.tar.gz") + image);
  // Must exist before the run, since the failed download shows up in the log alone: the call
  // itself succeeds.
  testutil::LogCapture logs;
  auto s = Controller().extractKubeletAndCNI(*cfg, root_ / "client");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_THAT(logs.Text(),
              HasSubstr("Cannot extract kubelet from " + server_.URL("/missing.tar.gz")));
  EXPECT_THAT(logs.Text(), HasSubstr("Will try to use hyperkube image"));
  EXPECT_EQ(ReadFile(cni("bridge")), "#!/bin/sh\necho bridge\n");
  // One container run, for the kubelet set; bridge came from its own archive, whose URL still
  // works.
  ASSERT_EQ(runs_.runs.size(), 1u);
  // The script argument begins with a bare newline because the line for the CNI plugins is left
  // empty when the image supplies just the kubelet. When it supplies both, kCNIContainerLine
  // stands before that newline.
  EXPECT_THAT(runs_.runs[0],
              ::testing::ElementsAre("docker", "--config", root_ / "client", "run", "--rm",
                                     "--volume", hostDir() + "/opt:/host/opt:rw", "--volume",
                                     nuvraDir() + ":/host/nuvra_dir:rw", "--privileged",
                                     "--entrypoint", "/bin/sh", "registry.test/hyperkube:v1", "-c",
                                     std::string("\n") + kKubeletContainerScript));

  // Both sets from the image when neither archive is configured; a failed
  // run (also after the login) is the step's failure.
  runs_.runs.clear();
  // With a failing result the recorder also writes "no such image" to the command's standard
  // error, which is the text expected at the end of the message below.
  runs_.runResult = std::unexpected(Error("exit status 125"));
  cfg = Config(
      "nuvra:\n  binary:\n    kubelet:\n      source:\n        url: \"\"\n    cni:\n"
      "      source:\n        url: \"" +
      image);
  s = Controller().extractKubeletAndCNI(*cfg, root_ / "client");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(),
              HasSubstr("could not extract kubelet from docker image registry.test/hyperkube:v1: "
                        "no such image"));
  // The count is left open because a login and a second run may follow; the first run is enough to
  // check the script, its last argument.
  ASSERT_FALSE(runs_.runs.empty());
  EXPECT_EQ(runs_.runs[0].back(), std::string(kCNIContainerLine) + "\n" + kKubeletContainerScript);
}

// A containerd node has no docker: the same container goes through ctr,
// which pulls the image with the configured credentials when the first
// run cannot find it.
TEST_F(BinariesTest, TheImageRunsThroughContainerdOnAContainerdNode) {
  // This override lives outside the fixture. It is cleared right after the call and before the
  // first ASSERT, which could return early and leave containerd forced for the tests that follow.
  system::ForceContainerRuntime(&system::ContainerdRuntime());
  const std::string image = "\"\n  docker_image:\n    hyperkube: \"registry.test/hyperkube:v1\"\n";
  auto cfg = Config(
      "nuvra:\n  binary:\n    kubelet:\n      source:\n        url: \"\"\n    cni:\n"
      "      source:\n        url: \"" +
      image +
      "  docker_registry:\n    auth: [{registry: registry.test, username: u, "
      "password: p}]\n");
  runs_.runResult = std::unexpected(Error("exit status 1"));
  auto s = Controller().extractKubeletAndCNI(*cfg, root_ / "client");
  system::ForceContainerRuntime(nullptr);
  ASSERT_FALSE(s);
  // Run, pull, run again. The recorder fails the pull too, and the second run is made all the
  // same.
  ASSERT_EQ(runs_.runs.size(), 3u);
  Strings first = runs_.runs[0];
  ASSERT_GT(first.size(), 6u);
  // The container's name is not known beforehand, so it is read from the command itself: the last
  // four arguments are name, "/bin/sh", "-c" and the script. The size check above keeps the index
  // in range.
  const std::string name = first[first.size() - 4];
  EXPECT_THAT(first,
              ::testing::ElementsAre(
                  "ctr", "--namespace", "k8s.io", "run", "--rm", "--mount",
                  "type=bind,src=" + hostDir() + "/opt,dst=/host/opt,options=rbind:rw", "--mount",
                  "type=bind,src=" + nuvraDir() + ",dst=/host/nuvra_dir,options=rbind:rw",
                  "--privileged", "registry.test/hyperkube:v1", name, "/bin/sh", "-c",
                  std::string(kCNIContainerLine) + "\n" + kKubeletContainerScript));
  // The password is typed on ctr's terminal, never an argument.
  EXPECT_THAT(runs_.runs[1], ::testing::ElementsAre("ctr", "--namespace", "k8s.io", "image", "pull",
                                                    "--user", "u", "registry.test/hyperkube:v1"));
  EXPECT_EQ(runs_.runs[2], first) << "run again after the pull";
  EXPECT_THAT(s.error().text(),
              HasSubstr("could not extract kubelet from docker image registry.test/hyperkube:v1"));

  runs_.runs.clear();
  // An empty Status is success, so from here the recorder answers every container command as if it
  // had worked.
  runs_.runResult = {};
  system::ForceContainerRuntime(&system::ContainerdRuntime());
  s = Controller().extractKubeletAndCNI(*cfg, root_ / "client");
  system::ForceContainerRuntime(nullptr);
  ASSERT_TRUE(s) << s.error().text();
  // When the first run succeeds there is no pull, although credentials are configured.
  ASSERT_EQ(runs_.runs.size(), 1u);
  EXPECT_EQ(runs_.runs[0][0], "ctr");
}

TEST(ExtractFileOrFolderFromTgz, FoldersAreSelectedByTheirOwnEntry) {
  testutil::TempDir dir;
  const std::string archive = dir / "a.tgz";
  testutil::WriteFile(archive, MakeTgz(kCNIArchive));
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> present;
  };
  // "./" has "." as its last element, so its content lands in the destination itself, while
  // "./sub/" creates sub there. "./sub" without the slash matches no entry, which leaves bridge
  // alone in the last case.
  const std::vector<Case> cases = {
      {{"./"}, {"bridge", "loopback", "sub/helper"}},
      {{"."}, {}},                   // not the entry's name
      {{"./sub/"}, {"sub/helper"}},  // the folder under its own last element
      {{"./bridge", "./sub"}, {"bridge"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string dest = dir / ("out" + std::to_string(i));
    std::filesystem::create_directories(dest);
    // A name that matches nothing is no error: the "." case returns success with an empty
    // destination.
    ASSERT_TRUE(extractFileOrFolderFromTgz(archive, cases[i].names, dest)) << i;
    std::vector<std::string> got;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dest)) {
      // is_regular_file follows links, so an unpacked "link" beside bridge would be listed and
      // fail the comparison. Cutting dest and the slash after it leaves paths such as
      // "sub/helper".
      if (e.is_regular_file()) got.push_back(e.path().string().substr(dest.size() + 1));
    }
    // Directory iteration has no fixed order, while the expected lists are sorted.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, cases[i].present) << i;
  }
  // Without the folder's own entry nothing below it is taken.
  testutil::WriteFile(archive, MakeTgz({{"./bridge", '0', 0755, "x"}}));
  const std::string dest = dir / "none";
  std::filesystem::create_directories(dest);
  // bridge does lie below "./" by its name, but the folder is selected when its own entry is met,
  // and this archive has none.
  ASSERT_TRUE(extractFileOrFolderFromTgz(archive, {"./"}, dest));
  EXPECT_TRUE(std::filesystem::is_empty(dest));

  testutil::WriteFile(archive, "not gzip");
  EXPECT_FALSE(extractFileOrFolderFromTgz(archive, {"./"}, dest));
}

}  // namespace
}  // namespace nuvra::kubelet
