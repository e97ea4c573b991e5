#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace nuvra::testutil {

// A network namespace of its own for one test, made with "ip netns add"
// under a name no other test uses, and deleted with everything in it when
// the object goes. Its interfaces, addresses, routes and rules are set up
// with Ip; code under test runs inside it on a thread of its own (a
// network namespace belongs to a thread), so the test process and the
// machine keep theirs.
class NetNs {
 public:
  NetNs();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  // Whether the namespace could be made; Error() tells why not.
  bool ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  const std::string& Name() const { return name_; }

  // Runs "ip -n <name> <args>" and returns its standard output.
  [[nodiscard]] Result<std::string> Ip(const std::vector<std::string>& args) const;
  // Ip for each line, split at blanks; the first failure is returned.
  [[nodiscard]] Status IpAll(const std::vector<std::string>& lines) const;
  // Runs fn on a thread that has entered the namespace.
  [[nodiscard]] Status Run(const std::function<void()>& fn) const;

 private:
  std::string name_;
  std::string error_;
  bool ok_ = false;
};

// Moves the calling thread (and the threads and processes it starts later)
// into an unnamed network namespace of its own with only the loopback
// interface, up; it goes when the last of them ends. For a child process
// that serves on a fixed port: there the port is free for sure, whatever
// else runs on the machine. Needs root; false when it failed.
bool EnterPrivateNetwork();

// An unnamed network namespace of the same kind, held open by a descriptor
// of this process: it needs no name in /run/netns and goes with the process
// however the process ends. Child processes join it with
// "nsenter --net=<NetPath()>"; Run reaches them there.
class PrivateNetwork {
 public:
  PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool ok() const { return ns_.valid(); }
  // A path naming the namespace while this process lives.
  std::string NetPath() const;
  // Runs fn on a thread that has entered the namespace.
  [[nodiscard]] Status Run(const std::function<void()>& fn) const;

 private:
  UniqueFd ns_;
};

}  // namespace nuvra::testutil
