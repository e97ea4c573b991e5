// A real etcd serves with a generated set: client TLS towards etcdctl and
// peer TLS between two members.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/pkg/gencert/cert_factory.h"
#include "common/pkg/gencert/cluster_certificates.h"
#include "testing/fake-apiserver/pki.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::gencert {
namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The members of a local etcd cluster, stopped by their process ids when it
// goes. etcd takes no inherited sockets, so its ports are chosen at random
// and the whole cluster is started again on other ports when one of them is
// taken.
class EtcdCluster {
 public:
  EtcdCluster(std::string root, std::string pki) : root_(std::move(root)), pki_(std::move(pki)) {}
  ~EtcdCluster() { Stop(); }

  // Starts members and waits until every one answers a health check.
  Status Start(int members) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      PickPorts(members);
      auto st = StartOnce(members, attempt);
      if (st) return st;
      Stop();
      if (!addressInUse_) return st;
    }
    return std::unexpected(Error("etcd: no free ports after 8 attempts"));
  }

  // The data is thrown away with the test, so nothing is gained by a
  // graceful stop (which in a cluster waits seconds for a new leader).
  void Stop() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pids_.clear();
  }

  std::string ClientURL(int i) const { return "https://127.0.0.1:" + std::to_string(client_[i]); }

  // etcdctl against member i with the given client pair and trusted CA.
  Result<int> Ctl(int i, const std::string& ca, const std::string& cert, const std::string& key,
                  std::vector<std::string> args, std::string* out) const {
    std::vector<std::string> argv = {
        "etcdctl",      "--endpoints=" + ClientURL(i), "--cacert=" + ca,      "--cert=" + cert,
        "--key=" + key, "--dial-timeout=1s",           "--command-timeout=2s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return fake_apiserver::RunProgram(argv, out);
  }

 private:
  void PickPorts(int members) {
    std::random_device rd;
    std::uniform_int_distribution<int> port(20000, 32000);
    client_.assign(members, 0);
    peer_.assign(members, 0);
    for (int i = 0; i < members; ++i) {
      client_[i] = port(rd);
      peer_[i] = port(rd);
    }
  }

  std::string PeerURL(int i) const { return "https://127.0.0.1:" + std::to_string(peer_[i]); }

  Status StartOnce(int members, int attempt) {
    addressInUse_ = false;
    std::string cluster;
    for (int i = 0; i < members; ++i) {
      if (i > 0) cluster += ",";
      cluster += "m" + std::to_string(i) + "=" + PeerURL(i);
    }
    std::vector<std::string> logs;
    for (int i = 0; i < members; ++i) {
      const std::string name = "m" + std::to_string(i);
      const std::string log = root_ + "/" + name + "-" + std::to_string(attempt) + ".log";
      logs.push_back(log);
      std::vector<std::string> argv = {
          "/usr/bin/etcd",
          "--name=" + name,
          "--data-dir=" + root_ + "/" + name + "-" + std::to_string(attempt),
          "--listen-client-urls=" + ClientURL(i),
          "--advertise-client-urls=" + ClientURL(i),
          "--listen-peer-urls=" + PeerURL(i),
          "--initial-advertise-peer-urls=" + PeerURL(i),
          "--initial-cluster=" + cluster,
          "--initial-cluster-state=new",
          "--initial-cluster-token=nuvra-test",
          "--cert-file=" + pki_ + "/etcdserver.crt",
          "--key-file=" + pki_ + "/etcdserver.key",
          "--trusted-ca-file=" + pki_ + "/ca.crt",
          "--client-cert-auth",
          "--peer-cert-file=" + pki_ + "/etcdpeer.crt",
          "--peer-key-file=" + pki_ + "/etcdpeer.key",
          "--peer-trusted-ca-file=" + pki_ + "/ca.crt",
          "--peer-client-cert-auth",
      };
      auto pid = Spawn(argv, log);
      if (!pid) return std::unexpected(pid.error());
      pids_.push_back(*pid);
    }
    const std::string ca = pki_ + "/ca.crt";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int ready = 0; ready < members;) {
      for (size_t i = 0; i < pids_.size(); ++i) {
        int status = 0;
        if (::waitpid(pids_[i], &status, WNOHANG) == pids_[i]) {
          pids_[i] = -1;
          const std::string text = Slurp(logs[i]);
          addressInUse_ = text.find("address already in use") != std::string::npos;
          std::erase(pids_, -1);
          return std::unexpected(Error("etcd member " + std::to_string(i) + " ended:\n" + text));
        }
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return std::unexpected(Error("etcd did not become healthy:\n" + Slurp(logs[0])));
      }
      std::string out;
      auto rc = Ctl(ready, ca, pki_ + "/etcdclient.crt", pki_ + "/etcdclient.key",
                    {"endpoint", "health"}, &out);
      if (rc && *rc == 0) {
        ++ready;
      } else {
        std::this_thread::sleep_for(200ms);
      }
    }
    return {};
  }

  static Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(Error::Errno(errno, "fork"));
    if (pid == 0) {
      // A test that dies takes its etcd with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
        ::_exit(127);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return pid;
  }

  std::string root_, pki_;
  std::vector<int> client_, peer_;
  std::vector<pid_t> pids_;
  bool addressInUse_ = false;
};

TEST(EtcdWithGeneratedCertificates, ServesClientAndPeerTLS) {
  testutil::TempDir dir("nuvra-etcd");
  auto set = GetClusterCertificates("etcd-test", {"127.0.0.1"}, {"127.0.0.1", "localhost"});
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_TRUE(set->SaveToDir(dir / "pki"));
  auto other = NewCertFactory("ca", "intruder");
  ASSERT_TRUE(other) << other.error().text();
  auto intruder = other->CreateEtcdClient();
  ASSERT_TRUE(intruder) << intruder.error().text();
  ASSERT_TRUE(other->GetCA().SaveToDir(dir / "other"));
  ASSERT_TRUE(intruder->SaveToDir(dir / "other"));

  EtcdCluster etcd(dir.path(), dir / "pki");
  // Two members, so that a write through one reaches the other over peer
  // TLS with the generated peer certificate.
  auto started = etcd.Start(2);
  ASSERT_TRUE(started) << started.error().text();

  const std::string ca = dir / "pki/ca.crt";
  const std::string cert = dir / "pki/etcdclient.crt";
  const std::string key = dir / "pki/etcdclient.key";
  std::string out;
  auto rc = etcd.Ctl(0, ca, cert, key, {"put", "/nuvra/key", "value"}, &out);
  ASSERT_TRUE(rc);
  ASSERT_EQ(*rc, 0) << out;
  rc = etcd.Ctl(1, ca, cert, key, {"get", "/nuvra/key"}, &out);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0) << out;
  EXPECT_EQ(out, "/nuvra/key\nvalue\n");

  // A client certificate of another CA is refused, and so is a server
  // whose CA the client does not trust.
  rc = etcd.Ctl(0, ca, dir / "other/etcdclient.crt", dir / "other/etcdclient.key",
                {"get", "/nuvra/key"}, &out);
  ASSERT_TRUE(rc);
  EXPECT_NE(*rc, 0) << out;
  rc = etcd.Ctl(0, dir / "other/ca.crt", cert, key, {"get", "/nuvra/key"}, &out);
  ASSERT_TRUE(rc);
  EXPECT_NE(*rc, 0) << out;
  // A client certificate of the right CA but made for another component
  // still passes: etcd checks the chain, not the name.
  rc = etcd.Ctl(0, ca, dir / "pki/kubelet.crt", dir / "pki/kubelet.key", {"get", "/nuvra/key"},
                &out);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0) << out;
  etcd.Stop();
}

}  // namespace
}  // namespace nuvra::gencert
