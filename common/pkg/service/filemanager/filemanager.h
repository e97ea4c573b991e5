#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "common/pkg/util/tls.h"
#include "platform/http/client.h"

namespace nuvra::filemanager {

// Basic authentication of a download.
struct Credentials {
  std::string User;
  std::string Password;
};
// The field, or nothing when it is empty or creds is absent.
std::optional<std::string> GetUsernameSafe(const Credentials* creds);
std::optional<std::string> GetPasswordSafe(const Credentials* creds);

// Zero spans mean no limit, except: DialTimeout zero still gets a connect
// limit of 30 s, and KeepAlive zero keeps the platform's default.
struct Options {
  std::string StoragePath;  // empty: a new temporary directory
  Duration RequestTimeout{0};
  Duration DialTimeout{0};
  bool InsecureSkipVerify = false;
  int MaxIdleConns = 0;
  Duration IdleConnTimeout{0};
  Duration TLSHandshakeTimeout{0};
  Duration KeepAlive{0};
  std::shared_ptr<const util::CertPool> RootCAs;  // nullptr: the system's roots
};

// Downloads files by URL into a local cache and hands back the local path.
class FileManager {
 public:
  virtual ~FileManager() = default;
  // The path of the complete, verified file; downloaded once when absent.
  [[nodiscard]] virtual Result<std::string> FetchFile(const std::string& url,
                                                      const Credentials* creds) = 0;
};

[[nodiscard]] Result<std::shared_ptr<FileManager>> NewFileManager(const Options& options);

// The settings of the HTTP client that NewFileManager builds.
http::ClientOptions ClientOptionsFor(const Options& options);

// A file manager over a given storage directory and client (tests).
std::shared_ptr<FileManager> NewFileManagerWithClient(std::string storage,
                                                      std::shared_ptr<http::Client> client);

}  // namespace nuvra::filemanager
