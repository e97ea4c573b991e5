/*
 * Gives tests network namespaces of two sorts: named ones, made and set up through the ip command,
 * and unnamed ones, made with unshare and kept by an open descriptor. Either way, code enters
 * through a short-lived thread that calls setns, so the caller's own thread never changes its
 * network. Both Run methods join that thread before they return, so fn may use the caller's locals
 * by reference.
 */
#include "testing/netns/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "agent/pkg/exe/context.h"
#include "base/fd.h"
#include "base/format.h"

namespace nuvra::testutil {
namespace {

// Tells apart the namespaces of one process; the process id in the name tells apart processes that
// run at the same time.
std::atomic<int> counter{0};

exe::Output run(std::vector<std::string> args) {
  return exe::NewContext().ExecuteWithTimeout(exe::Cmd{.Args = std::move(args)},
                                              Duration{30 * Duration::kSecond});
}

}  // namespace

NetNs::NetNs() : name_(Sprintf("nuvra-test-%d-%d", ::getpid(), counter.fetch_add(1))) {
  exe::Output out = run({"ip", "netns", "add", name_});
  if (out.Err) {
    error_ = Sprintf("ip netns add %s: %v: %s", name_, *out.Err, out.Stderr);
    return;
  }
  // Set once the namespace exists, because the destructor deletes it only when this is true.
  ok_ = true;
  if (auto s = Ip({"link", "set", "lo", "up"}); !s) error_ = s.error().text();
}

NetNs::~NetNs() {
  if (ok_) (void)run({"ip", "netns", "del", name_});
}

Result<std::string> NetNs::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"ip", "-n", name_};
  all.insert(all.end(), args.begin(), args.end());
  exe::Output out = run(all);
  if (out.Err) {
    std::string cmd;
    for (const auto& a : all) cmd += (cmd.empty() ? "" : " ") + a;
    return std::unexpected(Errorf("%s: %v: %s", cmd, *out.Err, out.Stderr));
  }
  return out.Stdout;
}

Status NetNs::IpAll(const std::vector<std::string>& lines) const {
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::vector<std::string> args;
    // Splits at whitespace and knows no quoting, so an argument with a blank in it has to go
    // through Ip.
    for (std::string word; in >> word;) args.push_back(word);
    if (auto s = Ip(args); !s) return std::unexpected(s.error());
  }
  return OkStatus();
}

Status NetNs::Run(const std::function<void()>& fn) const {
  UniqueFd fd(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error::Errno(errno, "open", "/run/netns/" + name_));
  // Written by the thread and read after the join, so it needs no lock. When setns fails, fn is
  // not called at all.
  Status result = OkStatus();
  std::thread t([&] {
    if (::setns(fd.get(), CLONE_NEWNET) != 0) {
      result = std::unexpected(Error::Errno(errno, "setns", name_));
      return;
    }
    fn();
  });
  t.join();
  return result;
}

bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!sock.valid() || ::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  // The flags are read first and IFF_UP added to them, so the others stay as they were. Loopback
  // starts down in a new namespace.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) == 0;
}

PrivateNetwork::PrivateNetwork() {
  // The namespace outlives this thread because the descriptor holds it. The path has to be
  // thread-self: /proc/self would name the main thread's namespace, which has not changed.
  std::thread([this] {
    if (EnterPrivateNetwork()) ns_.Reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  }).join();
}

std::string PrivateNetwork::NetPath() const {
  // Spelled with the process id, since /proc/self would mean another process to a child that opens
  // the path.
  return Sprintf("/proc/%d/fd/%d", ::getpid(), ns_.get());
}

Status PrivateNetwork::Run(const std::function<void()>& fn) const {
  Status result = OkStatus();
  std::thread t([&] {
    if (::setns(ns_.get(), CLONE_NEWNET) != 0) {
      result = std::unexpected(Error::Errno(errno, "setns", NetPath()));
      return;
    }
    fn();
  });
  t.join();
  return result;
}

}  // namespace nuvra::testutil
