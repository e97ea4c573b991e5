/*
 * Checks which directories nodeFileDirs derives from a configuration and which files
 * finishInterruptedWrites deletes. The first test compares computed paths; the second lays out
 * real files under a temporary root, runs the sweep, and looks at what is left and what was
 * logged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/cmd/agent.h"
#include "agent/pkg/config/config.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::cmd {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(InterruptedWrites, TheNodesFileDirectories) {
  auto cfg = config::New();
  cfg->Set("nuvra^fixed^safe_config_dir", Value("/srv/kubernetes"));
  cfg->Set("nuvra^fixed^cluster_config_dir", Value("/etc/kubernetes"));
  cfg->Set("nuvra^fixed^var_lib_dir", Value("/var/lib"));
  // The list below expects /var/lib/kube-scheduler, and it does so for a node configured as a
  // master.
  cfg->Set("is_master", Value(true));
  const std::vector<NodeFileDir> dirs = nodeFileDirs(*cfg);
  for (const NodeFileDir& want : std::vector<NodeFileDir>{
           {"/srv/kubernetes", true},
           {"/etc/kubernetes", true},
           {"/var/lib/nuvra", true},
           {"/etc/containerd", true},
           {"/etc/docker", true},
           {"/etc/systemd/system/docker.service.d", false},
           {"/etc/default", false},
           {"/etc/sysconfig", false},
           {"/var/lib/kubelet", false},
           {"/var/lib/kube-proxy", false},
           {"/var/lib/kube-scheduler", false},
       }) {
    // Contains lets the list hold further directories, but Recursive has to match as well as the
    // path.
    EXPECT_THAT(dirs, Contains(want)) << want.Path;
  }
  // Each directory once.
  for (const NodeFileDir& d : dirs) {
    EXPECT_EQ(std::count_if(dirs.begin(), dirs.end(),
                            [&](const NodeFileDir& o) { return o.Path == d.Path; }),
              1)
        << d.Path;
  }
}

TEST(InterruptedWrites, OnlyTheTemporaryFilesOfAtomicWritesAreRemoved) {
  testutil::TempDir root;
  auto cfg = config::New();
  // This makes safe/instance a target of the replacement step too, so its ca.crt has to survive
  // both steps.
  cfg->Set("nuvra^fixed^safe_config_dir", Value(root / "safe"));
  const std::string gone[] = {
      root.Write("safe/instance/.ca.crt.nuvra-tmp-0123456789abcdef", "half"),
      root.Write("etc/manifests/.etcd.manifest.nuvra-tmp-00000000000000ff", "half"),
      root.Write("kubelet/.config.json.nuvra-tmp-0000000000000001", "half"),
  };
  // Near misses: finished files, a name with another infix, and a matching name deep below
  // kubelet, which stays because that directory is passed with Recursive false.
  const std::string kept[] = {
      root.Write("safe/instance/ca.crt", "ca"),
      root.Write("etc/manifests/etcd.manifest", "m"),
      root.Write("etc/manifests/.etcd.manifest.tmp-00000000000000ff", "someone else's"),
      root.Write("kubelet/pods/p/volumes/.x.nuvra-tmp-0000000000000002", "a pod's"),
  };
  testutil::LogCapture logs;
  // The directory "none" is never created. Together with the last expectation, this requires that
  // a missing directory is no error.
  finishInterruptedWrites(
      *cfg, fs::Os(),
      {{root / "safe", true}, {root / "etc", true}, {root / "kubelet", false}, {root / "none"}});
  for (const std::string& path : gone) {
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
    EXPECT_THAT(logs.Text(),
                HasSubstr("Removed " + path + ", left behind by an interrupted write"));
  }
  for (const std::string& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_THAT(logs.Text(), Not(HasSubstr("ERROR")));
}

}  // namespace
}  // namespace nuvra::cmd
