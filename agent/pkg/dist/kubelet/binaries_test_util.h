#pragma once

// Archives and a loopback server handing them out, for the tests of the
// binaries and of the restart that installs them.

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/exe/context.h"
#include "agent/pkg/exe/process.h"
#include "testing/testutil/loopback.h"

namespace nuvra::kubelet::test {

// One member of a test archive.
struct Member {
  std::string name;
  char type = '0';  // '0' file, '5' directory, '2' symbolic link
  int mode = 0755;
  std::string content;
};

// A gzip tar of members in the given order, names exactly as given (tar
// itself would clean the hostile ones).
inline std::string MakeTgz(const std::vector<Member>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(m.mode));
    archive_entry_set_mtime(e, 1600000000, 0);
    if (m.type == '5') {
      archive_entry_set_filetype(e, AE_IFDIR);
    } else if (m.type == '2') {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, m.content.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    }
    archive_write_header(a, e);
    if (m.type == '0') archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Serves archives by path; counts the downloads and may demand a login.
class ArchiveServer {
 public:
  // Plain HTTP, or HTTPS with the given serving pair.
  ArchiveServer(const std::string& certFile = "", const std::string& keyFile = "")
      : tls_(!certFile.empty()),
        server_(tls_ ? std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())
                     : std::make_unique<httplib::Server>()) {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      if (!basicAuth_.empty() && req.get_header_value("Authorization") != basicAuth_) {
        res.status = 401;
        return;
      }
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/gzip");
    });
    port_ = testutil::ServeOnLoopback(*server_, serving_);
  }
  ~ArchiveServer() {
    server_->stop();
    serving_.wait();
  }
  // Set before requests are made.
  void Put(const std::string& path, std::string bytes) { files_[path] = std::move(bytes); }
  void RequireLogin(const std::string& header) { basicAuth_ = header; }
  std::string URL(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }
  int hits() const { return hits_; }

 private:
  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::map<std::string, std::string> files_;
  std::string basicAuth_;
  std::atomic<int> hits_{0};
  std::future<bool> serving_;
  int port_ = 0;
};

// Records the container clients' commands (docker, ctr) and answers them
// with runResult; every other command runs for real.
struct ContainerRuns {
  std::vector<std::vector<std::string>> runs;
  Status runResult;

  exe::Context Context() {
    exe::Context ctx;
    ctx.WithRunFunc([this](exe::Process& p) -> Status {
      if (!p.Args.empty() && (p.Args[0] == "docker" || p.Args[0] == "ctr")) {
        runs.push_back(p.Args);
        if (!runResult) p.Stderr = "no such image";
        return runResult;
      }
      return exe::RunProcess(p);
    });
    return ctx;
  }
};

}  // namespace nuvra::kubelet::test
