#include "agent/pkg/dist/kubelet/kubelet.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/system/service.h"
#include "base/unicode.h"
#include "common/pkg/util/errors.h"
#include "platform/http/client.h"

namespace nuvra::kubelet {
namespace {

// One probe's outcome.
enum class Outcome { kAlive, kNotFound, kUnauthorised, kOtherStatus, kUnreachable };

struct ProbeResult {
  Outcome kind = Outcome::kUnreachable;
  std::optional<Error> err;
};

struct FileDeleter {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The client pair must load and match before a request presents it; a
// broken pair is the kubelet's secrets not being in place yet.
Status checkKeyPair(const std::string& cert, const std::string& key) {
  const Error fail(Sprintf("Cannot load kubelet cert/key pair from %q and %q", cert, key));
  std::unique_ptr<FILE, FileDeleter> cf(std::fopen(cert.c_str(), "rb"));
  std::unique_ptr<FILE, FileDeleter> kf(std::fopen(key.c_str(), "rb"));
  if (!cf || !kf) return std::unexpected(fail);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr),
                                                X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!x || !k || X509_check_private_key(x.get(), k.get()) != 1) return std::unexpected(fail);
  return {};
}

ProbeResult probe(const std::string& url, const std::string& safeDir, Duration timeout) {
  http::ClientOptions options;
  options.request_timeout = timeout;
  options.proxy_from_environment = false;
  if (url.starts_with("https:")) {
    const std::string cert = safeDir + "/current/kubelet.crt";
    const std::string key = safeDir + "/current/kubelet.key";
    if (auto s = checkKeyPair(cert, key); !s) return {Outcome::kUnreachable, s.error()};
    options.tls.client_cert_file = cert;
    options.tls.client_key_file = key;
    // The kubelet serves on loopback with a certificate of its own making,
    // which no configured authority signs.
    options.tls.insecure_skip_verify = true;
  }
  http::Request request;
  request.url = url;
  // Only the status counts; the body is read and dropped.
  request.body_sink = [](std::string_view) -> Status { return {}; };
  auto response = http::NewClient(options)->Do(request);
  if (!response) return {Outcome::kUnreachable, response.error()};
  const int code = response->status_code;
  if (code >= 200 && code <= 399) return {Outcome::kAlive, std::nullopt};
  Error err = Errorf("Error checking kubelet liveness at %v; status %v; status code %v", url,
                     response->status, static_cast<int64_t>(code));
  if (code == 404) return {Outcome::kNotFound, err};
  if (code == 401 || code == 403) return {Outcome::kUnauthorised, err};
  return {Outcome::kOtherStatus, err};
}

}  // namespace

bool Controller::IsKubeletRunning() const {
  return system::Controller(ctx_).ServiceStatus(kKubeletService).has_value();
}

Status Controller::RestartKubelet() const { return std::unexpected(Error(kRestartNotAvailable)); }

Status IsKubeletAlive(const config::Config& cfg, const Endpoints& endpoints) {
  const std::string safeDir = cfg.SafeConfigDir();
  const std::vector<std::string> bases = {endpoints.Health, endpoints.ReadOnly, endpoints.Secure};
  std::vector<Error> failures;
  std::vector<Outcome> kinds;
  for (const std::string& base : bases) {
    ProbeResult r = probe(base + "/healthz/syncloop", safeDir, endpoints.Timeout);
    if (r.kind == Outcome::kAlive) return {};
    failures.push_back(*r.err);
    kinds.push_back(r.kind);
  }
  const bool plainHealth = kinds[0] == Outcome::kNotFound && kinds[2] == Outcome::kNotFound &&
                           (kinds[1] == Outcome::kNotFound || kinds[1] == Outcome::kUnreachable);
  if (plainHealth) {
    for (const std::string& base : bases) {
      ProbeResult r = probe(base + "/healthz", safeDir, endpoints.Timeout);
      if (r.kind == Outcome::kAlive) return {};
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
