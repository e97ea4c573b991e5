#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fs/fs.h"

// A crash at an exact file operation: a file system that forwards to
// another and kills its own process with SIGKILL just before its Nth change
// (a write, a directory made, a removal, a mode change, a rename or a
// directory flush), and a runner that does that in a child process, so the
// test goes on with the files as the crash left them.
namespace nuvra::testutil {

class KillingFs : public fs::Fs {
 public:
  // killAt 0 never kills.
  KillingFs(fs::Fs& inner, int killAt) : inner_(inner), killAt_(killAt) {}

  // The changes made so far.
  int changes() const { return changes_; }

  using fs::Fs::WriteFile;
  Status WriteFile(std::string_view path, std::string_view data, fs::FileMode perm,
                   const fs::WriteOptions& options) override {
    change();
    return inner_.WriteFile(path, data, perm, options);
  }
  Status Mkdir(std::string_view path, fs::FileMode perm) override {
    change();
    return inner_.Mkdir(path, perm);
  }
  Status RemoveAll(std::string_view path) override {
    change();
    return inner_.RemoveAll(path);
  }
  Status Chmod(std::string_view path, fs::FileMode mode) override {
    change();
    return inner_.Chmod(path, mode);
  }
  Status Rename(std::string_view from, std::string_view to) override {
    change();
    return inner_.Rename(from, to);
  }
  Status SyncDir(std::string_view dir) override {
    change();
    return inner_.SyncDir(dir);
  }
  Result<fs::FileInfo> Stat(std::string_view path) override { return inner_.Stat(path); }
  Result<fs::FileInfo> Lstat(std::string_view path) override { return inner_.Lstat(path); }
  Result<std::string> ReadFile(std::string_view path) override { return inner_.ReadFile(path); }
  Result<std::vector<fs::FileInfo>> ReadDir(std::string_view path) override {
    return inner_.ReadDir(path);
  }

 private:
  void change() {
    if (++changes_ == killAt_) ::kill(::getpid(), SIGKILL);
  }

  fs::Fs& inner_;
  const int killAt_;
  int changes_ = 0;
};

enum class CrashOutcome {
  kKilled,    // the child died before its Nth change
  kFinished,  // fn returned true with fewer changes
  kFailed,    // fn returned false, or the child ended otherwise
};

// Runs fn in a forked child over a KillingFs on the operating system's
// file system that kills the child before its nth change. The child ends
// with _exit, so nothing of the parent's (buffers, handlers, the test
// framework) runs twice.
inline CrashOutcome RunKilledAt(int n, const std::function<bool(fs::Fs&)>& fn) {
  const pid_t pid = ::fork();
  if (pid < 0) return CrashOutcome::kFailed;
  if (pid == 0) {
    KillingFs files(fs::Os(), n);
    ::_exit(fn(files) ? 0 : 1);
  }
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != pid) return CrashOutcome::kFailed;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return CrashOutcome::kKilled;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return CrashOutcome::kFinished;
  return CrashOutcome::kFailed;
}

}  // namespace nuvra::testutil
