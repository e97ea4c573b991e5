#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

#include "base/fd.h"

namespace nuvra::testutil {

// Moves the calling thread (and the threads it starts later) into a network
// namespace of its own with only the loopback interface, up. For programs
// under test that listen on a fixed port: there the port is free for sure,
// whatever else runs on the machine. Needs root; false when it failed.
inline bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!sock.valid() || ::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) == 0;
}

// A private network namespace (see EnterPrivateNetwork) that lives as long
// as the object, for child processes to join (nsenter --net=NetPath()) and
// for the test to reach them there (Run). The test's own threads stay in
// the machine's namespace.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    std::thread([this] {
      if (EnterPrivateNetwork()) ns_.Reset(::open("/proc/thread-self/ns/net", O_RDONLY));
    }).join();
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool ok() const { return ns_.valid(); }
  // A path naming the namespace while this process lives.
  std::string NetPath() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(ns_.get());
  }
  // Calls fn in a thread that has joined the namespace, so that what fn
  // connects to is there; returns what fn returns.
  template <class F>
  auto Run(F&& fn) const {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      std::thread([&] {
        if (::setns(ns_.get(), CLONE_NEWNET) == 0) fn();
      }).join();
    } else {
      R result{};
      std::thread([&] {
        if (::setns(ns_.get(), CLONE_NEWNET) == 0) result = fn();
      }).join();
      return result;
    }
  }

 private:
  UniqueFd ns_;
};

}  // namespace nuvra::testutil
