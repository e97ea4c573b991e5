#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/testutil/daemon.h"
#include "testing/testutil/temp_dir.h"

// Servers from the tests' npm packages (testing/npm), run by node on
// 127.0.0.1 with a port of their own choosing and a private data
// directory, and stopped by their process id.
namespace nuvra::testutil {

// Whether a node executable is on PATH; the only reason a test of an npm
// peer may skip.
bool HaveNode();

// The directory the npm packages of the tests are installed in.
std::string NpmModulesDir();

class NpmPeer {
 public:
  // The port the server reported once it listened.
  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What the server wrote so far, for failure messages.
  std::string Log() const;

  // An S3 service (s3rver) with the given buckets already made.
  [[nodiscard]] static Result<std::unique_ptr<NpmPeer>> StartS3rver(
      const std::vector<std::string>& buckets);

  // An Azure Blob service (azurite) that knows the storage accounts given
  // as "name:base64 key" (empty: only its well-known development account),
  // addressed by path: <URL>/<account>/<container>/<blob>.
  [[nodiscard]] static Result<std::unique_ptr<NpmPeer>> StartAzurite(
      const std::vector<std::string>& accounts);

 private:
  // Starts args with env added and waits for a line that begins with
  // marker and ends with the port.
  [[nodiscard]] Result<void> start(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env, const std::string& marker);

  TempDir dir_{"nuvra-npm-peer"};
  Daemon daemon_;
  int port_ = 0;
};

}  // namespace nuvra::testutil
