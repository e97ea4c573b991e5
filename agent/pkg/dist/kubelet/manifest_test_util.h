#pragma once

// A temporary node for the renderer's tests: the cluster configuration
// directory is <root>/etc, var_lib_dir <root>/var, safe_config_dir
// <root>/srv, the etcd storage <root>/data and "/" <root>/root.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/kubelet/test_util.h"
#include "platform/yaml/yaml.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::kubelet::test {

// The controller with the host's distribution family and "/" chosen.
class TestController : public Controller {
 public:
  TestController(std::string family, std::string rootDir, exe::Context ctx = exe::Context())
      : Controller(std::move(ctx)), family_(std::move(family)) {
    rootDir_ = std::move(rootDir);
  }

 protected:
  std::string hostDistroFamily() const override { return family_; }

 private:
  std::string family_;
};

class RenderRoot : public ::testing::Test {
 protected:
  // The configuration of a node living under root_, with the documents
  // merged in order over it.
  std::shared_ptr<config::Config> loadConfig(std::initializer_list<std::string> docs) {
    const std::string dirs = "nuvra: {fixed: {cluster_config_dir: \"" + (root_ / "etc") +
                             "\", var_lib_dir: \"" + (root_ / "var") + "\", safe_config_dir: \"" +
                             (root_ / "srv") + "\", log_dir: \"" + (root_ / "log") + "\"}}\n" +
                             "etcd_storage: {path: \"" + (root_ / "data") + "\"}\n";
    std::vector<std::string_view> all = {dirs};
    for (const std::string& d : docs) all.push_back(d);
    std::shared_ptr<config::Config> cfg = LoadConfigList(all);
    // Nothing may land outside the temporary directory.
    EXPECT_EQ(cfg->VarLibDir(), root_ / "var");
    EXPECT_EQ(cfg->SafeConfigDir(), root_ / "srv");
    if (cfg->VarLibDir() != root_ / "var" || cfg->SafeConfigDir() != root_ / "srv") {
      std::abort();
    }
    return cfg;
  }

  // The inline extensions that add or replace these template files.
  static std::string extensions(const std::map<std::string, std::string>& files) {
    Value::Map ext;
    int i = 0;
    for (const auto& [path, content] : files) {
      Value::Map entry;
      entry["path"] = Value(path);
      entry["content"] = Value(content);
      ext["file_" + std::to_string(i++)] = Value(std::move(entry));
    }
    return yaml::Write(Value(Value::Map{{"extensions", Value(std::move(ext))}}));
  }

  static std::shared_ptr<config::Config> LoadConfigList(const std::vector<std::string_view>& docs) {
    Value::Map merged;
    for (std::string_view doc : docs) {
      auto m = yaml::ReadMap(doc);
      EXPECT_TRUE(m) << m.error().text() << "\n" << doc;
      if (m) MergeInto(merged, *m);
    }
    return LoadConfig(yaml::Write(Value(merged)));
  }

  bool exists(const std::string& rel) const {
    struct stat st;
    return ::lstat((root_ / rel).c_str(), &st) == 0;
  }
  unsigned modeOf(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::stat((root_ / rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  // The entries of a directory, sorted; none when it does not exist.
  std::vector<std::string> list(const std::string& rel) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_ / rel, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Every file below the root with what tells a rewrite: inode and
  // modification time.
  std::map<std::string, std::tuple<ino_t, int64_t, int64_t>> snapshot() const {
    std::map<std::string, std::tuple<ino_t, int64_t, int64_t>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      out[e.path().string()] = {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    return out;
  }

  testutil::TempDir root_{"nuvra-render"};
};

}  // namespace nuvra::kubelet::test
