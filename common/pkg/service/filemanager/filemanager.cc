#include "common/pkg/service/filemanager/filemanager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/unicode.h"
#include "common/pkg/util/uid/uid.h"
#include "common/pkg/util/util.h"
#include "platform/digest/digest.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/path.h"

namespace nuvra::filemanager {

std::optional<std::string> GetUsernameSafe(const Credentials* creds) {
  if (creds == nullptr || creds->User.empty()) return std::nullopt;
  return creds->User;
}

std::optional<std::string> GetPasswordSafe(const Credentials* creds) {
  if (creds == nullptr || creds->Password.empty()) return std::nullopt;
  return creds->Password;
}

namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The package's own plain log: "filemanager ", the date and time, the text.
template <class... A>
void Logf(std::string_view format, const A&... args) {
  static std::mutex mu;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = "filemanager " + std::string(stamp) + " " + Sprintf(format, args...);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// One download in progress. closed turns true exactly once, after err is
// final; waiters then read err.
struct DownloadState {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;       // guarded by mu
  std::optional<Error> err;  // guarded by mu

  std::optional<Error> Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return closed; });
    return err;
  }
  void Close(std::optional<Error> e) {
    {
      std::lock_guard lock(mu);
      err = std::move(e);
      closed = true;
    }
    cv.notify_all();
  }
};

// The downloads in progress of the whole process, by target path.
class DownloadingCache {
 public:
  std::shared_ptr<DownloadState> getState(const std::string& path) {
    std::shared_lock lock(mu_);
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : it->second;
  }
  std::shared_ptr<DownloadState> addDownloadingFile(const std::string& path,
                                                    std::shared_ptr<DownloadState> entry) {
    std::unique_lock lock(mu_);
    auto [it, inserted] = files_.emplace(path, std::move(entry));
    return inserted ? nullptr : it->second;
  }
  void removeDownloadingFile(const std::string& path) {
    std::unique_lock lock(mu_);
    files_.erase(path);
  }

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<DownloadState>> files_;  // guarded by mu_
};

DownloadingCache& TheDownloads() {
  static DownloadingCache cache;
  return cache;
}

// Whether path lies strictly below dir (both clean).
bool Under(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

std::string ReplaceAll(std::string s, std::string_view what) {
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
    s.erase(pos, what.size());
  }
  return s;
}

Result<std::string> calcSha256sum(const std::string& path) {
  auto sum = digest::Sha256HexOfFile(path);
  if (!sum) {
    return std::unexpected(
        Errorf("unable to calculate sha256 file checksum '%s'. err: %v", path, sum.error()));
  }
  return sum;
}

class ServiceImpl final : public FileManager {
 public:
  ServiceImpl(std::string storage, std::shared_ptr<http::Client> client)
      : storage_(std::move(storage)), httpClient_(std::move(client)) {}

  Result<std::string> FetchFile(const std::string& url, const Credentials* creds) override {
    std::string name = ReplaceAll(ReplaceAll(url, "http://"), "https://");
    if (const size_t p = name.find("://"); p != std::string::npos && p >= 1) {
      return std::unexpected(Errorf("Unsupported protocol %s", name.substr(0, p + 3)));
    }
    // Plain-HTTP downloads live apart from HTTPS ones: an answer that anyone
    // on the path could have changed must never be served for an HTTPS URL.
    const bool plain = url.starts_with("http://");
    if (!plain && !url.starts_with("https://")) {
      return std::unexpected(Errorf("Get %q: unsupported protocol scheme", url));
    }
    const std::string https_root = fs::Clean(storage_);
    const std::string http_root = fs::Join(storage_, kPlainHttpDir);
    const std::string root = plain ? http_root : https_root;
    const std::string target = fs::Join(root, name);
    if (!Under(target, root) || (!plain && (target == http_root || Under(target, http_root)))) {
      return std::unexpected(Errorf("refusing to cache %q outside the cache directory", url));
    }
    // The file layer ends a path at a NUL byte, which would answer (or
    // overwrite) the cached file of the name's prefix.
    if (target.find('\0') != std::string::npos) {
      return std::unexpected(Error::Errno(EINVAL, "stat", target));
    }
    auto exists = util::FileExists(target);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return target;
    if (auto err = downloadCacheCheckedFile(url, target, creds)) return std::unexpected(*err);
    return target;
  }

 private:
  // Plain-HTTP files sit below this directory of the cache; a host name
  // cannot end in ":", so no HTTPS cache name can lead there.
  static constexpr std::string_view kPlainHttpDir = "http:";

  std::optional<Error> downloadCacheCheckedFile(const std::string& url, const std::string& target,
                                                const Credentials* creds) {
    DownloadingCache& table = TheDownloads();
    if (auto running = table.getState(target)) return running->Wait();
    auto mine = std::make_shared<DownloadState>();
    if (auto running = table.addDownloadingFile(target, mine)) return running->Wait();

    std::optional<Error> err;
    // A download that ended between our look at the cache and our entry
    // has already put the file in place.
    auto exists = util::FileExists(target);
    if (!exists) {
      err = exists.error();
    } else if (!*exists) {
      err = downloadAndCheckSha256sum(url, target, creds);
    }
    table.removeDownloadingFile(target);
    mine->Close(err);
    return err;
  }

  std::optional<Error> downloadAndCheckSha256sum(const std::string& url, const std::string& target,
                                                 const Credentials* creds) {
    // Both files are written beside their cache names and renamed there only
    // once checked; whatever fails, the temporary files go with the objects.
    const std::string suffix = uid::RandomString(kLetters, 10);
    std::optional<fs::AtomicFile> file;
    std::optional<fs::AtomicFile> sumFile;
    if (auto err = downloadFile(url, target, suffix, creds, file)) return err;
    const std::string sum_url = url + ".sha256";
    if (auto err = downloadFile(sum_url, target + ".sha256", suffix, creds, sumFile)) {
      // Repositories publish companions only for some files, and object
      // stores answer 403 for a missing one: whatever kept the companion
      // away, the file goes on unchecked. Where a digest is required, the
      // caller checks its own configured one.
      Logf("can't download file with a checksum sha256 %s. err: %v", sum_url, *err);
      sumFile.reset();
    }
    if (sumFile) {
      auto content = fs::Os().ReadFile(sumFile->TempPath());
      if (!content) return content.error();
      const auto fields = Fields(*content);
      if (fields.empty()) return Errorf("checksum file %s is empty", sum_url);
      auto sum = calcSha256sum(file->TempPath());
      if (!sum) return sum.error();
      if (*sum != fields[0]) {
        return Errorf(
            "sha256 checksum of the downloaded file does not match. calculated: '%s' expected: %s",
            *sum, fields[0]);
      }
      if (auto st = sumFile->Commit(); !st) return st.error();
    }
    if (auto st = file->Commit(); !st) return st.error();
    return std::nullopt;
  }

  // Fetches url into a new temporary file beside target (named with
  // suffix), left in out, flushed and closed, for the caller to commit.
  std::optional<Error> downloadFile(const std::string& url, const std::string& target,
                                    const std::string& suffix, const Credentials* creds,
                                    std::optional<fs::AtomicFile>& out) {
    const std::string dest = target + "." + suffix;
    Logf("Downloading %s to file %s", url, dest);
    int64_t written = 0;
    http::Request req;
    req.url = url;
    if (auto user = GetUsernameSafe(creds)) req.basic_auth = {{*user, creds->Password}};
    req.on_head = [&](const http::Response& head) -> Status {
      if (head.status_code != 200) {
        const ErrorKind kind = head.status_code == 404 ? ErrorKind::kNotExist : ErrorKind::kOther;
        return std::unexpected(
            Error(Sprintf("unable to download: %s because %s", url, head.status), kind));
      }
      std::error_code ec;
      const std::string dir = fs::Dir(dest);
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        return std::unexpected(
            Error::Wrap(Error::Errno(ec.value(), "mkdir", dir),
                        Sprintf("unable to create directories for filePath: %s", dest)));
      }
      fs::AtomicWriteOptions options;
      // Cached files are shared with other programs of the host; the umask
      // decides how widely.
      options.perm = 0666;
      options.applyUmask = true;
      options.reportDirSyncError = false;
      options.tempName = [&suffix](std::string_view base) {
        return std::string(base) + "." + suffix;
      };
      auto created = fs::AtomicFile::Create(target, std::move(options));
      if (!created) {
        return std::unexpected(
            Error::Wrap(created.error(), Sprintf("unable to create file: %s", dest)));
      }
      out.emplace(std::move(*created));
      return {};
    };
    req.body_sink = [&](std::string_view chunk) -> Status {
      if (auto st = out->Write(chunk); !st) {
        return std::unexpected(
            Error::Wrap(st.error(), Sprintf("unable to save file locally %s", url)));
      }
      written += static_cast<int64_t>(chunk.size());
      return {};
    };
    auto res = httpClient_->Do(req);
    if (!res) {
      // A transfer that broke off after the file was created failed while saving it.
      if (out && !res.error().text().starts_with("unable to save file locally")) {
        return Error::Wrap(res.error(), Sprintf("unable to save file locally %s", url));
      }
      return res.error();
    }
    if (!out) return Error::Errno(ENOENT, "open", dest);
    // On disk before it can be renamed to its cache name: a cached file is
    // trusted for good, so a crash must not leave an empty or partial one.
    if (auto st = out->Sync(); !st) {
      return Error::Wrap(st.error(), Sprintf("unable to save file locally %s", url));
    }
    if (auto st = out->Close(); !st) {
      return Error::Wrap(st.error(), Sprintf("unable to save file locally %s", url));
    }
    Logf("Saved %q to %q, size: %v", url, dest, written);
    return std::nullopt;
  }

  const std::string storage_;
  const std::shared_ptr<http::Client> httpClient_;
};

}  // namespace

http::ClientOptions ClientOptionsFor(const Options& o) {
  http::ClientOptions c;
  // Every download gets a connect limit, even when none was asked for.
  c.connect_timeout = o.DialTimeout.ns > 0 ? o.DialTimeout : Duration{30 * Duration::kSecond};
  c.tls_handshake_timeout = o.TLSHandshakeTimeout;
  c.request_timeout = o.RequestTimeout;
  c.keep_alive = o.KeepAlive;
  c.max_idle_conns = o.MaxIdleConns;
  c.idle_conn_timeout = o.IdleConnTimeout;
  c.expect_continue_timeout = Duration{0};
  c.stall_timeout = Duration{60 * Duration::kSecond};
  c.proxy_from_environment = false;
  c.tls.insecure_skip_verify = o.InsecureSkipVerify;
  if (o.RootCAs) {
    auto roots = o.RootCAs;
    c.tls.root_store = [roots] { return roots->NewStore(); };
  }
  return c;
}

Result<std::shared_ptr<FileManager>> NewFileManager(const Options& options) {
  std::string storage = options.StoragePath;
  if (storage.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "XXXXXXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return std::unexpected(Error::Errno(errno, "mkdirtemp", tmpl));
    }
    storage = tmpl;
  }
  return NewFileManagerWithClient(std::move(storage), http::NewClient(ClientOptionsFor(options)));
}

std::shared_ptr<FileManager> NewFileManagerWithClient(std::string storage,
                                                      std::shared_ptr<http::Client> client) {
  return std::make_shared<ServiceImpl>(std::move(storage), std::move(client));
}

}  // namespace nuvra::filemanager
