#include "testing/npm/npm_peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

namespace nuvra::testutil {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The port at the end of the first line of log that begins with marker.
int PortAfter(const std::string& log, const std::string& marker) {
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    if (at != 0 && log[at - 1] != '\n') continue;
    const size_t eol = log.find('\n', at);
    if (eol == std::string::npos) return 0;  // the line is not complete yet
    std::string_view line(log.data() + at, eol - at);
    const size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) return 0;
    int port = 0;
    for (char c : line.substr(colon + 1)) {
      if (c < '0' || c > '9') return 0;
      port = port * 10 + (c - '0');
    }
    return port;
  }
  return 0;
}

}  // namespace

bool HaveNode() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

std::string NpmModulesDir() { return NUVRA_NPM_MODULES; }

std::string NpmPeer::Log() const { return ReadFile(dir_ / "server.log"); }

Result<void> NpmPeer::start(const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const std::string& marker) {
  if (!Exists(args.front())) {
    return std::unexpected(Error(args.front() +
                                 " is missing: the tests' npm packages are not installed "
                                 "(run scripts/install-deps.sh as root)"));
  }
  // Run from the private directory, so that nothing lands anywhere else.
  std::vector<std::string> argv = {"env", "-C", dir_.path()};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back("node");
  // s3rver makes its continuation tokens with DES, which OpenSSL 3 keeps
  // in its legacy provider.
  argv.push_back("--openssl-legacy-provider");
  argv.insert(argv.end(), args.begin(), args.end());
  if (!daemon_.Start(argv, dir_ / "server.log")) return std::unexpected(Error("cannot fork"));
  const bool up = WaitFor(
      [&] {
        port_ = PortAfter(Log(), marker);
        return port_ > 0 || !daemon_.Running();
      },
      std::chrono::seconds(60));
  if (!up || port_ == 0) {
    daemon_.Stop();
    return std::unexpected(Error("node " + args.front() + " did not start: " + Log()));
  }
  return {};
}

// s3rver answers a PUT once it has read the body, while the body may still
// be on its way into the object's file: a read right after the answer can
// find the file empty or short (seen as a replaced object read back as "").
// Preloaded, this has the answer wait until the file holds the whole body,
// as S3 itself reads what it acknowledged. The file itself may not be open
// yet when the body has been read, so a missing file is waited for too.
constexpr char kS3rverSettledPut[] = R"(
const store = require(process.env.NUVRA_S3RVER + '/lib/stores/filesystem');
const fs = require('fs');
const putObject = store.prototype.putObject;
store.prototype.putObject = async function (object) {
  const result = await putObject.call(this, object);
  const file = this.getResourcePath(object.bucket, object.key, 'object');
  for (let waited = 0; waited < 5000; waited += 2) {
    const st = await fs.promises.stat(file).catch(() => null);
    if (st && st.size >= result.size) break;
    await new Promise((done) => setTimeout(done, 2));
  }
  return result;
};
)";

Result<std::unique_ptr<NpmPeer>> NpmPeer::StartS3rver(const std::vector<std::string>& buckets) {
  std::unique_ptr<NpmPeer> p(new NpmPeer);
  const std::string preload = p->dir_.path() + "/settled-put.js";
  WriteFile(preload, kS3rverSettledPut);
  std::vector<std::string> args = {NpmModulesDir() + "/s3rver/bin/s3rver.js",
                                   "--address",
                                   "127.0.0.1",
                                   "--port",
                                   "0",
                                   "--directory",
                                   p->dir_ / "data",
                                   "--no-vhost-buckets"};
  for (const std::string& b : buckets) {
    args.push_back("--configure-bucket");
    args.push_back(b);
  }
  const std::vector<std::string> env = {"NUVRA_S3RVER=" + NpmModulesDir() + "/s3rver",
                                        "NODE_OPTIONS=--require=" + preload};
  if (auto st = p->start(args, env, "S3rver listening on "); !st) {
    return std::unexpected(st.error());
  }
  return p;
}

Result<std::unique_ptr<NpmPeer>> NpmPeer::StartAzurite(const std::vector<std::string>& accounts) {
  std::unique_ptr<NpmPeer> p(new NpmPeer);
  std::vector<std::string> env;
  if (!accounts.empty()) {
    std::string list;
    for (const std::string& a : accounts) list += (list.empty() ? "" : ";") + a;
    env.push_back("AZURITE_ACCOUNTS=" + list);
  }
  const std::vector<std::string> args = {NpmModulesDir() + "/azurite/dist/src/blob/main.js",
                                         "--blobHost",
                                         "127.0.0.1",
                                         "--blobPort",
                                         "0",
                                         "--inMemoryPersistence",
                                         "--disableProductStyleUrl",
                                         "--disableTelemetry",
                                         "--skipApiVersionCheck",
                                         "--silent"};
  if (auto st = p->start(args, env, "Azurite Blob service successfully listens on "); !st) {
    return std::unexpected(st.error());
  }
  return p;
}

}  // namespace nuvra::testutil
