#pragma once

// Rendered nodes for tests beyond the renderer's own: every file of a node
// under a temporary root, and etcd started from the rendered member's
// manifest.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/current_master.h"
#include "agent/pkg/dist/kubelet/flags.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/kubelet/manifest_test_util.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "base/base64.h"
#include "common/pkg/gencert/cluster_certificates.h"
#include "testing/fake-apiserver/fake_apiserver.h"
#include "testing/kube-schema/kube_schema.h"
#include "testing/netns/netns.h"
#include "testing/testutil/daemon.h"

namespace nuvra::kubelet::test {

using Strings = std::vector<std::string>;

// One cluster set for the whole binary: issuing it takes a while.
inline const gencert::ClusterCertificates& ClusterSet() {
  static const gencert::ClusterCertificates set = [] {
    auto s = gencert::GetClusterCertificates("nuvra-test", {"127.0.0.1"}, {"127.0.0.1"});
    if (!s) std::abort();
    return *s;
  }();
  return set;
}

inline Result<int> run(const Strings& argv, std::string* out = nullptr) {
  return fake_apiserver::RunProgram(argv, out);
}

inline std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The only master of its cluster, at 127.0.0.1.
inline constexpr const char* kOneMaster = R"(is_master: true
master_number: 1
node_ordinal: 0
node_address: 127.0.0.1
node_address_ip: 127.0.0.1
etcd_peer_addresses: [127.0.0.1]
nuvra: {features: {cgroup_driver_override: systemd, nvidia_devices: {enable: "false"}}}
)";

class RenderedNode : public RenderRoot {
 protected:
  void SetUp() override {
    system::ForceContainerRuntime(&system::ContainerdRuntime());
    ASSERT_TRUE(ClusterSet().SaveToDir(root_ / "srv/current"));
  }
  void TearDown() override { system::ForceContainerRuntime(nullptr); }

  // Renders every file for a node configured with docs; endpoint replaces
  // the API server URL the current-master choice made.
  std::shared_ptr<config::Config> render(std::initializer_list<std::string> docs,
                                         const std::string& endpoint = "", bool nvidia = false) {
    auto cfg = loadConfig(docs);
    EXPECT_TRUE(setCurrentMasterAddresses(*cfg)) << "current master";
    if (!endpoint.empty()) cfg->SetMerge("current_master_endpoint_url", Value(endpoint));
    HostCommands host;
    TestController c("debian", root_ / "root", host.Context());
    if (cfg->IsMaster()) {
      auto st = c.prepareServerCertificatesOnMaster(*cfg);
      EXPECT_TRUE(st) << st.error().text();
    }
    // The flags as the restart builds them, the serving certificates' ones
    // included.
    auto flagMaps = cfg->GetFlagMaps();
    addAPIServerServingCertFlags(*cfg, flagMaps);
    auto f = c.generateFlagsAndConfigs(*cfg, std::move(flagMaps));
    EXPECT_TRUE(f) << f.error().text();
    if (!f) return cfg;
    auto st = c.updateManifestsAddonsConfigs(*cfg, f->Flags, f->Nvidia || nvidia, f->Configs,
                                             Base64Encode(root_.Read("srv/current/ca.crt")));
    EXPECT_TRUE(st) << st.error().text();
    return cfg;
  }

  // The host directory behind each mount of a static pod's first container.
  std::map<std::string, std::string> mounts(const std::string& manifest) {
    auto docs = testutil::ReadYamlDocuments(root_.Read("etc/manifests/" + manifest));
    std::map<std::string, std::string> out;
    if (!docs || docs->size() != 1) return out;
    const Value& pod = docs->front();
    std::map<std::string, std::string> volumes;
    for (const Value& v : pod.Find("spec")->Find("volumes")->AsList()) {
      if (const Value* host = v.Find("hostPath")) {
        volumes[v.Find("name")->AsString()] = host->Find("path")->AsString();
      }
    }
    const Value& c = pod.Find("spec")->Find("containers")->AsList().front();
    for (const Value& m : c.Find("volumeMounts")->AsList()) {
      out[m.Find("mountPath")->AsString()] = volumes[m.Find("name")->AsString()];
    }
    return out;
  }
};

// etcd started from the rendered member's own command line and script,
// with the container's paths moved under the root, in a network namespace
// of its own so that it serves on the very ports the manifest names.
class EtcdMember : public RenderedNode {
 protected:
  void SetUp() override {
    RenderedNode::SetUp();
    ASSERT_TRUE(network_.ok()) << "a private network namespace needs root";
    cfg_ = render({kOneMaster});
    auto docs = testutil::ReadYamlDocuments(root_.Read("etc/manifests/etcd.manifest"));
    ASSERT_TRUE(docs && docs->size() == 1);
    for (const Value& c : docs->front().Find("spec")->Find("containers")->AsList()) {
      if (c.Find("name")->AsString() != "etcd") continue;
      for (const Value& v : c.Find("command")->AsList()) command_.push_back(v.AsString());
      for (const Value& v : c.Find("args")->AsList()) args_.push_back(v.AsString());
      for (const Value& e : c.Find("env")->AsList()) {
        env_[e.Find("name")->AsString()] = e.Find("value")->AsString();
      }
      const Value* probe = c.Find("livenessProbe")->Find("httpGet");
      probeHost_ = probe->Find("host")->AsString();
      probePort_ = static_cast<int>(probe->Find("port")->AsInt());
      probePath_ = probe->Find("path")->AsString();
    }
    ASSERT_EQ(command_.size(), 4u);
    // The paths moved below are the pod's own mounts of these directories.
    const auto hostDirs = mounts("etcd.manifest");
    ASSERT_EQ(hostDirs.at("/srv/kubernetes"), root_ / "srv");
    ASSERT_EQ(hostDirs.at("/var/etcd"), root_ / "data/etcd");
  }

  std::string moved(std::string s) const {
    s = replaceAll(s, "/srv/kubernetes/", root_ / "srv/");
    return replaceAll(s, "/var/etcd/", root_ / "data/etcd/");
  }

  // argv run inside the member's network namespace.
  Strings inNetwork(Strings argv) const {
    argv.insert(argv.begin(), {"nsenter", "--net=" + network_.NetPath()});
    return argv;
  }

  // Starts the container's command ("sh -c script etcd args...") with its
  // environment; false when it ended (log_ tells why).
  bool start() {
    Strings argv = {"env"};
    for (const auto& [k, v] : env_) argv.push_back(k + "=" + moved(v));
    for (const std::string& c : command_) argv.push_back(moved(c));
    for (const std::string& a : args_) argv.push_back(moved(a));
    log_ = root_ / ("etcd-" + std::to_string(starts_++) + ".log");
    if (!etcd_.Start(inNetwork(argv), log_)) return false;
    testutil::WaitFor(
        [&] {
          return !etcd_.Running() || ctl({"endpoint", "health"}).first == 0;
        },
        std::chrono::seconds(60));
    return etcd_.Running();
  }

  // etcdctl with the client pair the manifest names for it, at the
  // address the member advertises.
  std::pair<int, std::string> ctl(Strings args) const {
    Strings argv = {"etcdctl",
                    "--endpoints=https://127.0.0.1:2379",
                    "--cacert=" + moved(env_.at("ETCDCTL_CACERT")),
                    "--cert=" + moved(env_.at("ETCDCTL_CERT")),
                    "--key=" + moved(env_.at("ETCDCTL_KEY")),
                    "--dial-timeout=2s",
                    "--command-timeout=5s"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    auto rc = run(inNetwork(argv), &out);
    return {rc ? *rc : -1, out};
  }

  std::shared_ptr<config::Config> cfg_;
  testutil::PrivateNetwork network_;
  Strings command_, args_;
  std::map<std::string, std::string> env_;
  std::string probeHost_, probePath_;
  int probePort_ = 0;
  int starts_ = 0;
  std::string log_;
  testutil::Daemon etcd_;
};

}  // namespace nuvra::kubelet::test
