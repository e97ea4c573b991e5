/*
 * Checks the built-in template set against two references: a list of paths written out here, and
 * the templates/ tree on disk, read while the test runs. The list says which files must be there
 * even if the tree loses one; the tree supplies the expected bytes, digests and directory entries.
 * Further tests fix the error texts, the handling of "\" and of unclean names, the file
 * information, and how MustAsset ends the process. The tests share no changing state, so they can
 * run in any order.
 */
#include "agent/gen/templates/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/digest/digest.h"

namespace nuvra::gen_templates {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The environment variable wins over the directory compiled in, so a run can be pointed at another
// source tree without a rebuild.
stdfs::path SourceDir() {
  const char* dir = std::getenv("NUVRA_SOURCE_DIR");
  return dir != nullptr ? stdfs::path(dir) : stdfs::path(NUVRA_TEST_SOURCE_DIR);
}

// Every file of the templates/ tree by its set path, with its content.
std::map<std::string, std::string> SourceTree() {
  std::map<std::string, std::string> files;
  const stdfs::path root = SourceDir();
  for (const auto& e : stdfs::recursive_directory_iterator(root / "templates")) {
    if (!e.is_regular_file()) continue;
    // Binary mode keeps the bytes as they are on disk; they are later compared and hashed exactly.
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // The path is taken relative to the parent of templates/ and written with "/", so the key has
    // the form of a set path, such as "templates/kubelet/kubeconfig".
    files[stdfs::relative(e.path(), root).generic_string()] = content.str();
  }
  return files;
}

// Where a file of the set stands: built in, or still to be written by the
// work named by a pending marker (none is left). That work removes the
// marker from its rows when it adds the files.
enum class Row { kPresent };
constexpr Row kPresent = Row::kPresent;

// Every path of the built-in set, whatever the source tree holds.
const std::vector<std::pair<std::string, Row>>& SetPaths() {
  // Built at the first call and kept, so the references that the tests' loops take into it stay
  // valid.
  static const std::vector<std::pair<std::string, Row>> rows = {
      {"templates/default.yaml", kPresent},
      {"templates/addons/cloud-controller-manager-common-rbac.yaml", kPresent},
      {"templates/addons/cloud-controller-manager-common.yaml", kPresent},
      {"templates/addons/cloud-controller-manager-vsphere-rbac.yaml", kPresent},
      {"templates/addons/cloud-controller-manager-vsphere.yaml", kPresent},
      {"templates/addons/cluster-autoscaler-ctrl.yaml", kPresent},
      {"templates/addons/cluster-autoscaler-rbac.yaml", kPresent},
      {"templates/addons/dashboard.yaml", kPresent},
      {"templates/addons/dns-horizontal-autoscaler-ctrl.yaml", kPresent},
      {"templates/addons/dns-horizontal-autoscaler-rbac.yaml", kPresent},
      {"templates/addons/metrics-server-apiservice.yaml", kPresent},
      {"templates/addons/metrics-server-auth-delegator.yaml", kPresent},
      {"templates/addons/metrics-server-auth-reader.yaml", kPresent},
      {"templates/addons/metrics-server-deployment.yaml", kPresent},
      {"templates/addons/metrics-server-resource-reader.yaml", kPresent},
      {"templates/addons/metrics-server-service.yaml", kPresent},
      {"templates/addons/npd-ctrl.yaml", kPresent},
      {"templates/addons/registry-ctrl.yaml", kPresent},
      {"templates/addons/registry-svc.yaml", kPresent},
      {"templates/addons/tiller-controller.yaml", kPresent},
      {"templates/addons/tiller-rbac.yaml", kPresent},
      {"templates/addons/tiller-service.yaml", kPresent},
      {"templates/addons-fixed/000-crd.yaml", kPresent},
      {"templates/addons-fixed/000-ppc.yaml", kPresent},
      {"templates/addons-fixed/000-psp.yaml", kPresent},
      {"templates/addons-fixed/000-rbac.yaml", kPresent},
      {"templates/addons-fixed/nodelocaldns.yaml", kPresent},
      {"templates/cluster_config_dir/audit-policy.yaml", kPresent},
      {"templates/dns/coredns/addons/coredns.yaml", kPresent},
      {"templates/dns/coredns/default.yaml", kPresent},
      {"templates/dns/kubedns/addons/kubedns-cm.yaml", kPresent},
      {"templates/dns/kubedns/addons/kubedns-ctrl.yaml", kPresent},
      {"templates/dns/kubedns/addons/kubedns-sa.yaml", kPresent},
      {"templates/dns/kubedns/addons/kubedns-svc.yaml", kPresent},
      {"templates/dns/kubedns/default.yaml", kPresent},
      {"templates/kubelet/kubeconfig", kPresent},
      {"templates/manifests/k8s-api-haproxy.manifest", kPresent},
      {"templates/manifests/kube-proxy.manifest", kPresent},
      {"templates/manifests/node-name-reporter.manifest", kPresent},
      {"templates/manifests/nvidia-device-plugin.manifest", kPresent},
      {"templates/manifests-master/cert-updater.manifest", kPresent},
      {"templates/manifests-master/etcd.manifest", kPresent},
      {"templates/manifests-master/kube-addon-manager.manifest", kPresent},
      {"templates/manifests-master/label-master.manifest", kPresent},
      {"templates/manifests-master/master.manifest", kPresent},
      {"templates/network/cni/default.yaml", kPresent},
      {"templates/network/cni-calico/README.md", kPresent},
      {"templates/network/cni-calico/addons/cni-calico.yaml", kPresent},
      {"templates/network/cni-calico/default.yaml", kPresent},
      {"templates/network/cni-canal/README.md", kPresent},
      {"templates/network/cni-canal/addons/cni-canal.yaml", kPresent},
      {"templates/network/cni-canal/default.yaml", kPresent},
      {"templates/network/cni-flannel/README.md", kPresent},
      {"templates/network/cni-flannel/addons/cni-flannel.yaml", kPresent},
      {"templates/network/cni-flannel/default.yaml", kPresent},
      {"templates/network/cni-weave/README.md", kPresent},
      {"templates/network/cni-weave/addons/cni-weave.yaml", kPresent},
      {"templates/network/cni-weave/default.yaml", kPresent},
      {"templates/safe_config_dir/instance/azure.json", kPresent},
      {"templates/safe_config_dir/instance/gce.conf", kPresent},
      {"templates/safe_config_dir/instance/vsphere.conf", kPresent},
      {"templates/setup/etc/NetworkManager/conf.d/70-nuvra.conf", kPresent},
      {"templates/setup/etc/default/nuvra", kPresent},
      {"templates/setup/etc/init/nuvra-kubelet.conf", kPresent},
      {"templates/setup/etc/init/nuvra-seeder.conf", kPresent},
      {"templates/setup/etc/init/nuvra.conf", kPresent},
      {"templates/setup/etc/nuvra/daemon.bootstrap.bare.yaml", kPresent},
      {"templates/setup/etc/nuvra/daemon.sample.yaml", kPresent},
      {"templates/setup/etc/logrotate.d/allvarlogs", kPresent},
      {"templates/setup/etc/network/if-pre-up.d/nuvra", kPresent},
      {"templates/setup/etc/sysctl.d/70-nuvra-settings.conf", kPresent},
      {"templates/setup/etc/systemd/system/docker.service.d/70-nuvra-override.conf", kPresent},
      {"templates/setup/etc/systemd/system/iscsid.service.d/70-nuvra-override.conf", kPresent},
      {"templates/setup/etc/systemd/system/nuvra-kubelet.service", kPresent},
      {"templates/setup/etc/systemd/system/nuvra-seeder.service", kPresent},
      {"templates/setup/etc/systemd/system/nuvra.service", kPresent},
      {"templates/setup/opt/nuvra/bin/safe-format-and-mount.sh", kPresent},
      {"templates/setup/usr/libexec/oci/hooks.d/nvidia", kPresent},
      {"templates/var_lib_dir/kubelet/nuvra-kubelet.yaml", kPresent},
      {"templates/var_lib_dir/nuvra/api-proxy/haproxy.cfg", kPresent},
  };
  return rows;
}

TEST(BuiltinTemplatesTest, SetHoldsEveryListedPathAndNothingElse) {
  // Counts the rows, while the check on listed below counts distinct paths. With one path
  // repeated, 80 rows would leave 79 in listed. A file added to or removed from the set needs its
  // row and both numbers changed.
  ASSERT_EQ(SetPaths().size(), 80u);
  std::set<std::string> listed;
  for (const auto& [path, row] : SetPaths()) {
    listed.insert(path);
    if (row == kPresent) {
      auto got = Asset(path);
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(got) << path << ": " << got.error().text();
      EXPECT_NE(AssetDigest(path), "") << path;
      EXPECT_TRUE(AssetInfo(path)) << path;
    } else {
      EXPECT_FALSE(Asset(path)) << path << " is built in now: remove its pending marker";
    }
  }
  ASSERT_EQ(listed.size(), 80u) << "a path is listed twice";
  // The loop above shows that the listed files are built in; this one shows the reverse, that no
  // built-in file is missing from the list. Both are needed for the two sets to be equal.
  for (const std::string& name : AssetNames()) {
    EXPECT_TRUE(listed.contains(name)) << name << " is not a file of the set";
  }
}

TEST(BuiltinTemplatesTest, DirectoriesFollowTheListedPaths) {
  // With every file written, the top level holds exactly these entries.
  std::set<std::string> top;
  for (const auto& [path, row] : SetPaths()) {
    // 10 is the length of "templates/". For "templates/dns/coredns/default.yaml" the next "/" is
    // at 13, which gives the three characters "dns". For "templates/default.yaml" there is none;
    // npos - 10 is still far larger than the string, so substr stops at its end and gives
    // "default.yaml".
    top.insert(path.substr(10, path.find('/', 10) - 10));
  }
  EXPECT_THAT(top, ElementsAre("addons", "addons-fixed", "cluster_config_dir", "default.yaml",
                               "dns", "kubelet", "manifests", "manifests-master", "network",
                               "safe_config_dir", "setup", "var_lib_dir"));

  // Each directory lists the entries that the present files make.
  std::map<std::string, std::set<std::string>> dirs;
  for (const auto& [path, row] : SetPaths()) {
    if (row != kPresent) continue;
    // Each "/" ends one directory, and the element after it is an entry of that directory.
    // "templates/kubelet/kubeconfig" has them at 9 and 17: the first puts "kubelet" into
    // "templates", the second puts "kubeconfig" into "templates/kubelet". The sets absorb the
    // repeats from files that share a directory.
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const size_t next = path.find('/', slash + 1);
      dirs[path.substr(0, slash)].insert(path.substr(slash + 1, next - slash - 1));
    }
  }
  for (const auto& [dir, entries] : dirs) {
    auto got = AssetDir(dir);
    ASSERT_TRUE(got) << dir << ": " << got.error().text();
    // Compares order as well as content: std::set iterates in the same byte order as the map of
    // children from which AssetDir lists.
    EXPECT_EQ(*got, std::vector<std::string>(entries.begin(), entries.end())) << dir;
  }
  // The loop above would also pass with no directories at all; this makes sure that it had some.
  ASSERT_TRUE(dirs.contains("templates"));
  EXPECT_THAT(AssetDir("").value(), ElementsAre("templates"));
}

TEST(BuiltinTemplatesTest, EmbeddedBytesEqualTheSourceTree) {
  const auto tree = SourceTree();
  // An empty tree would let the loop below pass without a single comparison.
  ASSERT_FALSE(tree.empty());
  std::vector<std::string> want_names;
  for (const auto& [name, content] : tree) {
    want_names.push_back(name);
    auto got = Asset(name);
    ASSERT_TRUE(got) << name << ": " << got.error().text();
    EXPECT_EQ(*got, content) << name;
    EXPECT_EQ(AssetString(name).value(), content) << name;
    // The recorded digest was taken at build time, and this one is computed now from the file on
    // disk. A template edited after the build therefore fails here and in the content checks until
    // the set is built again.
    EXPECT_EQ(AssetDigest(name), digest::Sha256Hex(content)) << name;
  }
  // The map yields its names in byte order, so one comparison finds missing names, extra names and
  // a wrong order in AssetNames.
  EXPECT_EQ(AssetNames(), want_names);
  EXPECT_TRUE(tree.contains("templates/default.yaml"));
}

TEST(BuiltinTemplatesTest, AssetDirAnswersLikeTheSourceTree) {
  const stdfs::path root = SourceDir();
  EXPECT_THAT(AssetDir("").value(), ElementsAre("templates"));
  // Every directory of the tree lists its files and subdirectories, with
  // "/" or "\" as separator.
  for (const auto& e : stdfs::recursive_directory_iterator(root / "templates")) {
    // The set knows directories only through the files below them. A directory on disk without any
    // file below it would be visited here, and AssetDir would not find it.
    if (!e.is_directory()) continue;
    std::set<std::string> want;
    for (const auto& child : stdfs::directory_iterator(e.path())) {
      want.insert(child.path().filename().string());
    }
    const std::string rel = stdfs::relative(e.path(), root).generic_string();
    auto got = AssetDir(rel);
    ASSERT_TRUE(got) << rel << ": " << got.error().text();
    // directory_iterator gives its entries in no particular order, so both sides are compared as
    // sets. The order of AssetDir is checked in DirectoriesFollowTheListedPaths.
    EXPECT_EQ(std::set<std::string>(got->begin(), got->end()), want) << rel;
    std::string backslashed = rel;
    // rel begins with "templates/" for every directory visited, so at least one separator is
    // changed each time and the second lookup really uses another spelling.
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    EXPECT_EQ(AssetDir(backslashed).value(), *got);
  }
  // The recursive iterator visits what lies below templates/ but not that directory itself, so it
  // is looked up separately.
  auto top = AssetDir("templates");
  ASSERT_TRUE(top);
  EXPECT_THAT(*top, ::testing::Contains("default.yaml"));
  EXPECT_THAT(*top, ::testing::Contains("network"));
}

TEST(BuiltinTemplatesTest, ErrorsNameTheNameAsPassed) {
  // These fail for different reasons. A trailing, leading or doubled "/" makes an empty element;
  // "nope" is unknown at the top and one level down; "templates/default.yaml" exists but is a
  // file; and the last one goes on past a file, whose node has no children.
  for (const char* bad :
       {"templates/", "/templates", "templates//network", "templates/nope",
        "templates/default.yaml", "nope", "templates/network/cni/default.yaml/x"}) {
    auto dir = AssetDir(bad);
    ASSERT_FALSE(dir) << bad;
    EXPECT_EQ(dir.error().text(), std::string("Asset ") + bad + " not found");
  }
  auto missing = Asset("/templates/default.yaml");
  ASSERT_FALSE(missing) << "names are looked up as passed, without cleaning";
  EXPECT_EQ(missing.error().text(), "Asset /templates/default.yaml not found");
  // A "." element is not resolved either, although a file system would find the same file.
  EXPECT_EQ(Asset("templates/./default.yaml").error().text(),
            "Asset templates/./default.yaml not found");
  // Only the separator is translated: the literal holds a single backslash, and both spellings
  // must give the same content.
  EXPECT_EQ(Asset("templates\\default.yaml").value(), Asset("templates/default.yaml").value());
  EXPECT_EQ(AssetInfo("x").error().text(), "AssetInfo x not found");
  // AssetDigest has no error to return, so an unknown name shows only as an empty digest.
  EXPECT_EQ(AssetDigest("x"), "");
}

TEST(BuiltinTemplatesTest, AssetInfoRecordsNoSizeModeOrTime) {
  for (const std::string& name : AssetNames()) {
    auto info = AssetInfo(name);
    ASSERT_TRUE(info) << name;
    // Name() is the full set path here, not the base name that file information often carries.
    EXPECT_EQ(info->Name(), name);
    EXPECT_EQ(info->Size(), 0);
    EXPECT_EQ(info->Mode(), 0u);
    EXPECT_EQ(info->ModTime(), fs::Time{});
    EXPECT_FALSE(info->IsDir());
  }
}

// GoogleTest runs suites whose names end in DeathTest before the others, which keeps the child
// process below apart from any threads that other tests start.
TEST(BuiltinTemplatesDeathTest, MustAssetEndsTheProcess) {
  EXPECT_EQ(MustAsset("templates/default.yaml"), Asset("templates/default.yaml").value());
  EXPECT_EQ(MustAssetString("templates/default.yaml"), Asset("templates/default.yaml").value());
  // MustAsset runs in a child process, whose exit status and standard error are checked. HasSubstr
  // compares literally; a plain string would be read as a regular expression, in which the
  // parentheses and dots have a meaning of their own.
  EXPECT_EXIT(
      MustAsset("templates/missing.yaml"), ::testing::ExitedWithCode(2),
      HasSubstr("asset: Asset(templates/missing.yaml): Asset templates/missing.yaml not found"));
}

}  // namespace
}  // namespace nuvra::gen_templates
