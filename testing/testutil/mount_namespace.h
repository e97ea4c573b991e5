#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace nuvra::testutil {

// Runs fn in a child process with a private mount namespace whose mounts do
// not propagate back to the host. fn's return is the child's exit status;
// 77 means mount namespaces are not available here. Only for processes
// that run no other threads: a forked child may find a lock (say, the
// allocator's) held for ever.
inline int InMountNamespace(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Runs fn on a thread of its own with a private mount namespace; fn's
// return is the result, 77 when mount namespaces are not available. Unlike
// a forked child this is safe in a process that runs other threads (the
// loopback fakes): programs started from that thread see its mounts, and
// its mounts go with it.
inline int InMountNamespaceThread(const std::function<int()>& fn) {
  int rc = 99;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      rc = 77;
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      rc = 77;
      return;
    }
    rc = fn();
  });
  t.join();
  return rc;
}

}  // namespace nuvra::testutil
