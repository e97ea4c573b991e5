#include "agent/pkg/dist/kubelet/kubelet.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/system/service.h"
#include "base/unicode.h"
#include "common/pkg/util/errors.h"

namespace nuvra::kubelet {
namespace {

// One probe's outcome.
enum class outcome { alive, notFound, unauthorised, otherStatus, unreachable };

struct probeResult {
  outcome kind = outcome::unreachable;
  std::optional<Error> err;
};

struct curlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct fileDeleter {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The client pair must load and match before a request presents it; a
// broken pair is the kubelet's secrets not being in place yet.
Status checkKeyPair(const std::string& cert, const std::string& key) {
  const Error fail(Sprintf("Cannot load kubelet cert/key pair from %q and %q", cert, key));
  std::unique_ptr<FILE, fileDeleter> cf(std::fopen(cert.c_str(), "rb"));
  std::unique_ptr<FILE, fileDeleter> kf(std::fopen(key.c_str(), "rb"));
  if (!cf || !kf) return std::unexpected(fail);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr),
                                                X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!x || !k || X509_check_private_key(x.get(), k.get()) != 1) return std::unexpected(fail);
  return {};
}

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// Keeps the status line of the last answer ("404 Not Found").
size_t keepStatusLine(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    line.remove_prefix(std::min(line.find(' '), line.size()));
    *static_cast<std::string*>(user) = std::string(TrimSpace(line));
  }
  return size * n;
}

probeResult probe(const std::string& url, const std::string& safeDir, Duration timeout) {
  const bool https = url.starts_with("https:");
  const std::string cert = safeDir + "/current/kubelet.crt";
  const std::string key = safeDir + "/current/kubelet.key";
  if (https) {
    if (auto s = checkKeyPair(cert, key); !s) return {outcome::unreachable, s.error()};
  }
  std::unique_ptr<CURL, curlDeleter> c(curl_easy_init());
  if (!c) return {outcome::unreachable, Error("cannot create an HTTP client")};
  std::string statusLine;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.ns / 1000000));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, keepStatusLine);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &statusLine);
  if (https) {
    curl_easy_setopt(c.get(), CURLOPT_SSLCERT, cert.c_str());
    curl_easy_setopt(c.get(), CURLOPT_SSLKEY, key.c_str());
    // The kubelet serves on loopback with a certificate of its own making,
    // which no configured authority signs.
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (CURLcode rc = curl_easy_perform(c.get()); rc != CURLE_OK) {
    return {outcome::unreachable, Errorf("Get %q: %s", url, curl_easy_strerror(rc))};
  }
  long code = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code >= 200 && code <= 399) return {outcome::alive, std::nullopt};
  Error err = Errorf("Error checking kubelet liveness at %v; status %v; status code %v", url,
                     statusLine, static_cast<int64_t>(code));
  if (code == 404) return {outcome::notFound, err};
  if (code == 401 || code == 403) return {outcome::unauthorised, err};
  return {outcome::otherStatus, err};
}

}  // namespace

bool Controller::IsKubeletRunning() const {
  return system::Controller(ctx_).ServiceStatus(kKubeletService).has_value();
}

Status Controller::RestartKubelet() const { return std::unexpected(Error(kRestartNotAvailable)); }

Status IsKubeletAlive(const config::Config& cfg, const Endpoints& endpoints) {
  const std::string safeDir = cfg.GetString("nuvra^fixed^safe_config_dir");
  const std::vector<std::string> bases = {endpoints.Health, endpoints.ReadOnly, endpoints.Secure};
  std::vector<Error> failures;
  std::vector<outcome> kinds;
  for (const std::string& base : bases) {
    probeResult r = probe(base + "/healthz/syncloop", safeDir, endpoints.Timeout);
    if (r.kind == outcome::alive) return {};
    failures.push_back(*r.err);
    kinds.push_back(r.kind);
  }
  const bool plainHealth = kinds[0] == outcome::notFound && kinds[2] == outcome::notFound &&
                           (kinds[1] == outcome::notFound || kinds[1] == outcome::unreachable);
  if (plainHealth) {
    for (const std::string& base : bases) {
      probeResult r = probe(base + "/healthz", safeDir, endpoints.Timeout);
      if (r.kind == outcome::alive) return {};
      failures.push_back(*r.err);
    }
  }
  return util::ToStatus(util::AppendErrors(failures));
}

Result<std::string> GetKubeletNodeName(const config::Config&) {
  return std::unexpected(Error(kNodeNameNotAvailable));
}

Status IsKubeSystemPodsAlive(const config::Config&) {
  return std::unexpected(Error(kPodsNotAvailable));
}

}  // namespace nuvra::kubelet
