#pragma once

// Test helpers of the cloud providers: a temporary host root that the
// configured directories point into, and a command runner that records
// every command and answers from a script of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/exe/context.h"
#include "base/value.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::cloud_provider::testing {

namespace stdfs = std::filesystem;

// Records the scripts of bash commands (and the argument vectors of others,
// joined by blanks) and answers each through answer: the function sets the
// command's standard output and returns its failure. With no answer every
// command succeeds silently.
class RecordingRunner {
 public:
  using Answer = std::function<Status(const std::string& command, std::string& out)>;

  exe::Context Context() {
    exe::Context ctx;
    ctx.WithRunFunc([this](exe::Process& p) -> Status {
      std::string command;
      if (p.Args.size() == 3 && p.Args[0] == "bash" && p.Args[1] == "-c") {
        command = p.Args[2];
      } else {
        for (const std::string& a : p.Args) command += (command.empty() ? "" : " ") + a;
      }
      commands.push_back(command);
      if (!answer) return OkStatus();
      return answer(command, p.Stdout);
    });
    return ctx;
  }

  std::vector<std::string> commands;
  Answer answer;
};

// A temporary directory standing for the host's root, and a configuration
// whose directories point into it.
class HostRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    root_ = tmp_.path();
    cfg_ = config::New();
    cfg_->SetMerge("nuvra^fixed^var_lib_dir", Value(Path("var/lib")));
    cfg_->SetMerge("nuvra^fixed^safe_config_dir", Value(Path("srv/kubernetes")));
    cfg_->SetMerge("nuvra^fixed^log_dir", Value(Path("var/log")));
    cfg_->SetMerge("nuvra^fixed^nuvra_dir", Value(Path("opt/nuvra")));
    cfg_->SetMerge("etcd_storage^path", Value(Path("mnt/master-pd")));
    cfg_->SetMerge("nuvra_cloud_provider^type", Value("bare"));
    cfg_->SetMerge("secret_provider^type", Value("dir"));
    cfg_->SetMerge("is_master", Value(false));
  }

  // The host path p (relative, no leading "/") below the root.
  std::string Path(const std::string& p) const { return (root_ / p).string(); }
  bool Exists(const std::string& p) const { return stdfs::exists(root_ / p); }
  std::string Read(const std::string& p) const {
    std::ifstream in(root_ / p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& p, const std::string& content) const {
    stdfs::create_directories((root_ / p).parent_path());
    std::ofstream(root_ / p, std::ios::binary) << content;
  }
  // The permission bits of p.
  unsigned Mode(const std::string& p) const {
    struct stat st {};
    if (::stat((root_ / p).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  testutil::TempDir tmp_{"nuvra-cloud"};
  stdfs::path root_;
  std::shared_ptr<config::Config> cfg_;
};

}  // namespace nuvra::cloud_provider::testing
