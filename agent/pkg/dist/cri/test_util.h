#pragma once

// Helpers shared by this package's tests only.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cri/docker_config_files.h"
#include "agent/pkg/exe/cmd.h"
#include "agent/pkg/exe/context.h"
#include "agent/pkg/utils/systemd.h"
#include "platform/fs/fs.h"
#include "testing/log-capture/log_capture.h"
#include "testing/sandbox/sandbox.h"
#include "testing/testutil/containerd.h"
#include "testing/testutil/daemon.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::cri::test {

using testutil::Daemon;
using testutil::LogCapture;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WaitFor;
using testutil::WriteFile;

// The tests write the runtimes' real paths (/etc/containerd, /etc/docker,
// /etc/default, ...): only inside the throw-away overlays of the test
// process's private mount namespace.
#define REQUIRE_SANDBOX()                                                             \
  do {                                                                                \
    if (!::nuvra::testutil::Sandboxed()) GTEST_SKIP() << "needs the private sandbox"; \
  } while (0)

// A configuration loaded as the agent loads one: the built-in defaults and
// template set with userYaml as the configuration file.
inline std::shared_ptr<config::Config> LoadConfig(std::string_view userYaml) {
  auto mem = fs::NewMemFs();
  EXPECT_TRUE(mem->MkdirAll("/etc/nuvra", 0755));
  EXPECT_TRUE(mem->WriteFile("/etc/nuvra/daemon.yaml", userYaml, 0644));
  std::shared_ptr<config::Config> c = config::New();
  c->SetFs(mem);
  auto st = c->LoadConfig("daemon", false, std::nullopt, {}, false);
  EXPECT_TRUE(st) << st.error().text();
  return c;
}

// What tells a rewrite from no write at all.
struct FileStamp {
  std::string content;
  struct timespec mtime {};
  ino_t inode = 0;
  mode_t mode = 0;

  static FileStamp Of(const std::string& path) {
    FileStamp s;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return s;
    s.content = ReadFile(path);
    s.mtime = st.st_mtim;
    s.inode = st.st_ino;
    s.mode = st.st_mode & 07777;
    return s;
  }
  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.content == b.content && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.inode == b.inode && a.mode == b.mode;
  }
};

inline exe::Output RunCommand(std::vector<std::string> args) {
  exe::Cmd cmd;
  cmd.Args = std::move(args);
  return exe::Context().ExecuteWithTimeout(cmd, Duration{60 * Duration::kSecond});
}

using testutil::ContainerdMainFile;
using testutil::StartContainerd;

// dockerd's command line as the service manager builds it from the
// drop-in's ExecStart and the environment files; empty when the drop-in
// has no ExecStart.
inline std::vector<std::string> DockerdCommandLine() {
  std::string execStart;
  std::istringstream dropIn(ReadFile(kDockerDropInPath));
  for (std::string line; std::getline(dropIn, line);) {
    if (line.starts_with("ExecStart=") && line.size() > 10) execStart = line.substr(10);
  }
  if (execStart.empty()) return {};
  utils::EnvMap env;
  for (const char* file : {"/etc/default/docker", kNuvraDockerEnvFile}) {
    if (!std::filesystem::exists(file)) continue;
    auto vars = utils::LoadEnvVarsFromShellFile(exe::Context(), file);
    EXPECT_TRUE(vars) << vars.error().text();
    if (vars) env.insert(vars->begin(), vars->end());
  }
  return utils::InterpretSystemDExecSlice(utils::ParseSystemDExecString(execStart), env);
}

}  // namespace nuvra::cri::test
