#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "testing/testutil/daemon.h"
#include "testing/testutil/temp_dir.h"

extern char** environ;

namespace nuvra::testutil {

// Runs args[0] (looked up on PATH) with no input or output and waits for
// it: its exit status, or -1. Spawned without a fork, so it is safe in a
// process that runs other threads.
inline int RunQuietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A containerd main file whose every path lies below dir: its socket is
// dir/containerd.sock.
inline std::string ContainerdMainFile(const TempDir& dir, std::string_view extra) {
  return "version = 2\nroot = \"" + (dir / "root") + "\"\nstate = \"" + (dir / "state") + "\"\n" +
         std::string(extra) + "\n[grpc]\naddress = \"" + (dir / "containerd.sock") +
         "\"\n[ttrpc]\naddress = \"" + (dir / "containerd.sock.ttrpc") +
         "\"\n[plugins.\"io.containerd.internal.v1.opt\"]\npath = \"" + (dir / "opt") + "\"\n";
}

// Starts containerd on the main file and waits until it answers on
// dir/containerd.sock.
inline void StartContainerd(Daemon& daemon, const TempDir& dir, const std::string& mainFile) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(daemon.Start({"containerd", "--config", mainFile}, dir / "containerd.log"));
  const std::string socket = dir / "containerd.sock";
  const bool up = WaitFor(
      [&] {
        return !daemon.Running() || RunQuietly({"ctr", "--address", socket, "version"}) == 0;
      },
      60s);
  ASSERT_TRUE(up && daemon.Running()) << ReadFile(dir / "containerd.log");
}

}  // namespace nuvra::testutil
