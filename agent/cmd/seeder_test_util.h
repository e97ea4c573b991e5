#pragma once

// Shared pieces of the seeder's and the self-update's tests: a temporary
// root, a service manager that only records, a loopback HTTP server and
// file helpers.

#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/pkg/exe/process.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::cmd::testing {

namespace stdfs = std::filesystem;

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

inline unsigned permissions(const std::string& path) {
  return static_cast<unsigned>(stdfs::status(path).permissions()) & 0777;
}

// Stands in for the host's service manager: records "stop nuvra",
// "status nuvra", "disable nuvra" ... and answers the status query from its
// own table of running services.
class FakeServices {
 public:
  exe::RunFunc runFunc() {
    return [this](exe::Process& p) -> Status { return handle(p); };
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  void setRunning(const std::string& name, bool running) {
    std::lock_guard lock(mu_);
    if (running) {
      running_.insert(name);
    } else {
      running_.erase(name);
    }
  }
  bool running(const std::string& name) const {
    std::lock_guard lock(mu_);
    return running_.count(name) != 0;
  }
  // Makes every start fail.
  void failStarts(bool fail) {
    std::lock_guard lock(mu_);
    failStarts_ = fail;
  }

 private:
  static std::string quoted(const std::string& script, const std::string& var) {
    size_t at = script.find(var + "='");
    if (at == std::string::npos) return {};
    at += var.size() + 2;
    return script.substr(at, script.find('\'', at) - at);
  }

  Status handle(exe::Process& p) {
    const std::string script = p.Args.empty() ? std::string() : p.Args.back();
    std::string call;
    if (size_t at = script.find("systemctl disable "); at != std::string::npos) {
      std::string name = script.substr(at + 18);
      call = "disable " + name.substr(0, name.find(';'));
    } else if (script.find("status \"${SRV}\"") != std::string::npos &&
               quoted(script, "CMD").empty()) {
      call = "status " + quoted(script, "SRV");
    } else {
      call = quoted(script, "CMD") + " " + quoted(script, "SRV");
    }
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    const std::string name = call.substr(call.find(' ') + 1);
    if (call.starts_with("status ")) {
      if (running_.count(name) == 0) return std::unexpected(Error("exit status 3"));
    } else if (call.starts_with("stop ")) {
      running_.erase(name);
    } else if (call.starts_with("start ")) {
      if (failStarts_) return std::unexpected(Error("exit status 1"));
      running_.insert(name);
    }
    return {};
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  std::set<std::string> running_;   // guarded by mu_
  bool failStarts_ = false;         // guarded by mu_
};

// An HTTP server on 127.0.0.1 serving fixed bodies by path and counting
// requests.
class FileServer {
 public:
  FileServer() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      lastAuth_ = req.get_header_value("Authorization");
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("404 page not found", "text/plain");
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = testutil::ServeOnLoopback(server_, serving_);
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;
  ~FileServer() {
    server_.stop();
    serving_.wait();
  }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string lastAuth() const {
    std::lock_guard lock(mu_);
    return lastAuth_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::future<bool> serving_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;  // guarded by mu_
  int requests_ = 0;                          // guarded by mu_
  std::string lastAuth_;                      // guarded by mu_
};

// Accepts connections on 127.0.0.1 and never answers: they wait in the
// backlog, accepted by the kernel.
class SilentServer {
 public:
  std::string url(const std::string& path) const {
    return "http://" + listener_.HostPort() + path;
  }

 private:
  testutil::LoopbackListener listener_;
};

// A gzip-compressed tar made by the tar tool from the files of dir, members
// in the order given.
inline std::string makeTarGz(const std::string& dir, const std::vector<std::string>& members) {
  std::string out = dir + ".tgz";
  std::string command = "tar -C '" + dir + "' --no-recursion -czf '" + out + "'";
  for (const auto& m : members) command += " '" + m + "'";
  if (std::system(command.c_str()) != 0) return {};
  return ReadFile(out);
}

}  // namespace nuvra::cmd::testing
