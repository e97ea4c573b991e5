// The binaries copied out of a hyperkube image by Debian's dockerd, started
// on a temporary root with a local image that holds stand-in binaries.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/kubelet/manifest_test_util.h"
#include "agent/pkg/dist/kubelet/test_util.h"
#include "agent/pkg/exe/process.h"
#include "testing/sandbox/sandbox.h"
#include "testing/testutil/busybox_image.h"
#include "testing/testutil/daemon.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::kubelet {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFile;

constexpr const char* kImage = "nuvra.test/hyperkube:v1";

class HyperkubeImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dockerd keeps state below /run and /var whatever it is told.
    ASSERT_TRUE(testutil::Sandboxed()) << "needs root and the private sandbox";
    dir_.Write("image/usr/local/bin/kubelet", "#!/bin/sh\necho kubelet v1\n");
    dir_.Write("image/usr/local/bin/kubectl", "#!/bin/sh\necho kubectl v1\n");
    dir_.Write("image/opt/cni/bin/bridge", "#!/bin/sh\necho bridge v1\n");
    for (const char* f : {"usr/local/bin/kubelet", "usr/local/bin/kubectl", "opt/cni/bin/bridge"}) {
      // The mode matters beyond running the scripts: the test expects kubectl to arrive on the
      // host with 0755 as well.
      std::filesystem::permissions(dir_ / ("image/" + std::string(f)),
                                   std::filesystem::perms(0755));
    }
    image_ = std::make_unique<testutil::BusyboxImage>(kImage, dir_ / "image");
    ASSERT_TRUE(image_->ok()) << "needs /bin/busybox (busybox-static)";

    dir_.Write("containerd.toml", "version = 2\nroot = \"" + (dir_ / "ctr-root") +
                                      "\"\nstate = \"" + (dir_ / "ctr-state") +
                                      "\"\ndisabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
                                      "[grpc]\naddress = \"" +
                                      (dir_ / "containerd.sock") + "\"\n[ttrpc]\naddress = \"" +
                                      (dir_ / "containerd.sock.ttrpc") + "\"\n");
    ASSERT_TRUE(containerd_.Start({"containerd", "--config", dir_ / "containerd.toml"},
                                  dir_ / "containerd.log"));
    // The wait also ends when the process has exited, so a daemon that dies at start does not use
    // up the 60 seconds.
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return !containerd_.Running() || std::filesystem::exists(dir_ / "containerd.sock"); },
        60s));
    ASSERT_TRUE(dockerd_.Start(
        {"dockerd", "-H", "unix://" + (dir_ / "docker.sock"),
         "--containerd=" + (dir_ / "containerd.sock"), "--exec-root=" + (dir_ / "exec"),
         "--data-root=" + (dir_ / "data"), "--pidfile=" + (dir_ / "docker.pid"), "--iptables=false",
         "--ip-masq=false", "--ip-forward=false", "--bridge=none"},
        dir_ / "docker.log"));
    // A socket file alone does not prove that the API answers; "docker version" fails until it can
    // reach the server.
    ASSERT_TRUE(
        testutil::WaitFor([&] { return !dockerd_.Running() || !docker({"version"}).Err; }, 60s))
        << ReadFile(dir_ / "docker.log");
    for (const testutil::BusyboxImage* image : {image_.get(), &bare_}) {
      ASSERT_TRUE(image->ok()) << "needs /bin/busybox (busybox-static)";
      exe::Output loaded = docker({"load", "-i", image->Archive()});
      ASSERT_FALSE(loaded.Err) << loaded.Stderr;
    }
  }

  // Every docker command of the test and of the controller goes to the
  // test's dockerd.
  exe::Context context() const {
    exe::Context ctx;
    ctx.WithRunFunc([this](exe::Process& p) -> Status {
      if (!p.Args.empty() && p.Args[0] == "docker") {
        // This machine cannot hand a container every capability; the
        // copy needs none of them.
        if (auto it = std::find(p.Args.begin(), p.Args.end(), "--privileged"); it != p.Args.end()) {
          // Counted before the flag is dropped, so the test can still check that the controller
          // asked for a privileged run.
          privilegedRuns_++;
          p.Args.erase(it);
        }
        p.Args.insert(p.Args.begin(),
                      {"/usr/bin/env", "DOCKER_HOST=unix://" + (dir_ / "docker.sock")});
      }
      return exe::RunProcess(p);
    });
    return ctx;
  }
  exe::Output docker(std::vector<std::string> args) const {
    exe::Cmd cmd;
    cmd.Args = std::move(args);
    cmd.Args.insert(cmd.Args.begin(), "docker");
    return context().ExecuteWithTimeout(cmd, Duration{60 * Duration::kSecond});
  }

  // Declared first and so destroyed last, after both daemon members whose sockets, logs and data
  // lie in it.
  testutil::TempDir dir_{"nuvra-hyperkube"};
  std::unique_ptr<testutil::BusyboxImage> image_;
  testutil::BusyboxImage bare_{"nuvra.test/hyperkube:bare"};
  // Mutable because context() is const and its run function counts through the captured this; for
  // the same reason a context must not outlive the fixture.
  mutable int privilegedRuns_ = 0;
  testutil::Daemon containerd_;
  testutil::Daemon dockerd_;
};

TEST_F(HyperkubeImageTest, TheContainerCopiesTheImagesBinariesOntoTheHost) {
  auto cfg = test::LoadConfig("nuvra:\n  fixed:\n    nuvra_dir: \"" + (dir_ / "nuvra") +
                              "\"\n  docker_image:\n"
                              "    hyperkube: \"" +
                              kImage +
                              "\"\n  binary:\n    kubelet:\n      source:\n        url: \"\"\n"
                              "    cni:\n      source:\n        url: \"\"\n");
  // A link where the kubelet goes is replaced by the image's file.
  std::filesystem::create_directories(dir_ / "nuvra/bin");
  // A copy that wrote through the link would change /bin/true and leave the link in place, which
  // the is_symlink check below would catch.
  std::filesystem::create_symlink("/bin/true", dir_ / "nuvra/bin/kubelet");
  test::TestController c("debian", dir_ / "host", context());
  auto s = c.extractKubeletAndCNI(*cfg, dir_ / "client");
  ASSERT_TRUE(s) << s.error().text() << "\n" << ReadFile(dir_ / "docker.log");
  EXPECT_EQ(ReadFile(dir_ / "nuvra/bin/kubelet"), "#!/bin/sh\necho kubelet v1\n");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "nuvra/bin/kubelet"));
  EXPECT_EQ(ReadFile(dir_ / "nuvra/bin/kubectl"), "#!/bin/sh\necho kubectl v1\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "nuvra/bin/kubectl").c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100755 becomes 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadFile(dir_ / "host/opt/cni/bin/bridge"), "#!/bin/sh\necho bridge v1\n");
  // One container run delivers the kubelet, kubectl and the CNI plugins together. The counter is
  // never reset, so it is read before the second extraction.
  EXPECT_EQ(privilegedRuns_, 1);

  // An image without the kubelet: its part of the script fails the run.
  auto broken = test::LoadConfig(
      "nuvra:\n  fixed:\n    nuvra_dir: \"" + (dir_ / "nuvra2") +
      "\"\n  docker_image:\n"
      "    hyperkube: \"nuvra.test/hyperkube:bare\"\n  binary:\n    kubelet:\n      source:\n"
      "        url: \"\"\n    cni:\n      source:\n        url: \"\"\n");
  // The separate nuvra2 directory keeps the first run's kubelet from standing in for the one this
  // image lacks.
  s = c.extractKubeletAndCNI(*broken, dir_ / "client");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find(
                "could not extract kubelet from docker image nuvra.test/hyperkube:bare: "),
            std::string::npos)
      << s.error().text();
}

}  // namespace
}  // namespace nuvra::kubelet
