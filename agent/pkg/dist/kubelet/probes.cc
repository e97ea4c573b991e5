// The kubelet as its own local endpoints show it: liveness, the node name it
// registered under and the readiness of the static kube-system pods.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "common/pkg/util/errors.h"
#include "platform/http/client.h"
#include "platform/json/fields.h"
#include "platform/json/json.h"

namespace nuvra::kubelet {
namespace {

// A kubelet's answers are small (the pods list of a full node is a few
// MiB); anything far larger is not a kubelet and must not fill memory.
constexpr size_t kMaxBody = 64u << 20;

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

// A client for one request to url: on https it presents the kubelet's
// client pair, read anew for every request since the secrets cycle may
// have replaced it.
Result<std::shared_ptr<http::Client>> getKubeletHTTPClient(const std::string& safeDir,
                                                           const std::string& url,
                                                           Duration timeout) {
  http::ClientOptions options;
  options.request_timeout = timeout;
  options.connect_timeout = timeout;
  options.proxy_from_environment = false;
  if (url.starts_with("https:")) {
    const std::string cert = safeDir + "/current/kubelet.crt";
    const std::string key = safeDir + "/current/kubelet.key";
    if (auto s = checkKeyPair(cert, key); !s) return std::unexpected(s.error());
    options.tls.client_cert_file = cert;
    options.tls.client_key_file = key;
    // The kubelet serves on loopback with a certificate of its own making,
    // which no configured authority signs.
    options.tls.insecure_skip_verify = true;
  }
  return http::NewClient(options);
}

// A plain GET whose body is kept up to kMaxBody.
Result<http::Response> get(http::Client& client, const std::string& url) {
  http::Request request;
  request.url = url;
  std::string body;
  request.body_sink = [&body](std::string_view chunk) -> Status {
    if (body.size() + chunk.size() > kMaxBody) {
      return std::unexpected(Errorf("response body larger than %d bytes", int64_t{kMaxBody}));
    }
    body.append(chunk);
    return {};
  };
  auto response = client.Do(request);
  if (!response) return response;
  response->body = std::move(body);
  return response;
}

constexpr Duration kShortestProbe{10 * Duration::kMillisecond};

// The limit of the next request: Timeout, or what is left of the cycle's
// budget when that is less; a spent budget is a failure.
Result<Duration> requestLimit(const Endpoints& endpoints) {
  if (endpoints.Budget == nullptr) return endpoints.Timeout;
  const Duration left = endpoints.Budget->Remaining();
  // A request with a few milliseconds left could not be answered anyway.
  if (left.ns < kShortestProbe.ns) {
    return std::unexpected(
        Errorf("the time budget of %v for probing the kubelet in this cycle is spent",
               endpoints.Budget->Total()));
  }
  return left.ns < endpoints.Timeout.ns ? left : endpoints.Timeout;
}

// Charges the time from its making to its end to the budget, if any.
class BudgetCharge {
 public:
  explicit BudgetCharge(ProbeBudget* budget)
      : budget_(budget), start_(budget ? budget->clock().MonotonicNow() : Clock::MonotonicTime()) {}
  ~BudgetCharge() {
    if (budget_ != nullptr) budget_->Spend(start_);
  }
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;

 private:
  ProbeBudget* budget_;
  Clock::MonotonicTime start_;
};

ProbeResult probe(const std::string& url, const std::string& safeDir, const Endpoints& endpoints) {
  auto timeout = requestLimit(endpoints);
  if (!timeout) return {Outcome::kUnreachable, timeout.error()};
  BudgetCharge charge(endpoints.Budget);
  auto client = getKubeletHTTPClient(safeDir, url, *timeout);
  if (!client) return {Outcome::kUnreachable, client.error()};
  http::Request request;
  request.url = url;
  // Only the status counts; the body is read and dropped.
  request.body_sink = [](std::string_view) -> Status { return {}; };
  auto response = (*client)->Do(request);
  if (!response) return {Outcome::kUnreachable, response.error()};
  const int code = response->status_code;
  if (code >= 200 && code <= 399) return {Outcome::kAlive, std::nullopt};
  Error err = Errorf("Error checking kubelet liveness at %v; status %v; status code %v", url,
                     response->status, static_cast<int64_t>(code));
  if (code == 404) return {Outcome::kNotFound, err};
  if (code == 401 || code == 403) return {Outcome::kUnauthorised, err};
  return {Outcome::kOtherStatus, err};
}

// A kubelet answer as a JSON document; text that is not JSON fails with
// the parser's message.
Result<nlohmann::json> parseAnswer(const std::string& text) { return json::Parse(text); }

Result<std::string> decodeSummaryNodeName(const std::string& text) {
  auto doc = parseAnswer(text);
  if (!doc) return std::unexpected(doc.error());
  const json::Fields f(*doc, "Summary");
  return f.Finish(f.Object("node").Text("nodeName"));
}

// The fields of a pod that the readiness check reads.
struct PodCondition {
  std::string Type;
  std::string Status;
  std::string Message;
};
struct Pod {
  std::string Name;
  std::string Namespace;
  bool HasOwners = false;
  std::vector<PodCondition> Conditions;
};

Pod decodePod(const json::Fields& item) {
  Pod pod;
  const json::Fields meta = item.Object("metadata");
  pod.Name = meta.Text("name");
  pod.Namespace = meta.Text("namespace");
  pod.HasOwners = !meta.Objects("ownerReferences").empty();
  for (const json::Fields& c : item.Object("status").Objects("conditions")) {
    pod.Conditions.push_back({c.Text("type"), c.Text("status"), c.Text("message")});
  }
  return pod;
}

Result<std::vector<Pod>> decodePodList(const std::string& text) {
  auto doc = parseAnswer(text);
  if (!doc) return std::unexpected(doc.error());
  const json::Fields f(*doc, "PodList");
  std::vector<Pod> pods;
  for (const json::Fields& item : f.Objects("items")) pods.push_back(decodePod(item));
  return f.Finish(std::move(pods));
}

// One GET of url decoded by decode, whatever the answer's status; what
// names the request in the failures ("nodeName", "pods").
template <class Decode>
auto fetch(const config::Config& cfg, const std::string& url, const Endpoints& endpoints,
           const char* what, Decode decode) -> decltype(decode(std::string())) {
  auto timeout = requestLimit(endpoints);
  if (!timeout) {
    return std::unexpected(
        Errorf("Error accessing kubelet API at %q to get %s: %v", url, what, timeout.error()));
  }
  BudgetCharge charge(endpoints.Budget);
  auto client = getKubeletHTTPClient(cfg.SafeConfigDir(), url, *timeout);
  if (!client) {
    return std::unexpected(Errorf("Error creating HTTP client to get %s from kubelet API at %q: %v",
                                  what, url, client.error()));
  }
  auto response = get(**client, url);
  if (!response) {
    return std::unexpected(
        Errorf("Error accessing kubelet API at %q to get %s: %v", url, what, response.error()));
  }
  auto decoded = decode(response->body);
  if (!decoded) {
    return std::unexpected(Errorf("Error parsing kubelet API response at %q to get %s: %v", url,
                                  what, decoded.error()));
  }
  return decoded;
}

Status podIsReady(const Pod& pod) {
  for (const auto& c : pod.Conditions) {
    if (c.Type == "Ready" && c.Status == "False") {
      return std::unexpected(Errorf("pod %s is not ready: %s", pod.Name, c.Message));
    }
  }
  return {};
}

// The kube-system pods without an owner (the static pods) that are not
// ready, joined.
Status staticPodsReady(const std::vector<Pod>& pods) {
  std::vector<Error> failures;
  for (const Pod& pod : pods) {
    if (pod.Namespace != "kube-system" || pod.HasOwners) continue;
    if (auto s = podIsReady(pod); !s) failures.push_back(s.error());
  }
  return util::ToStatus(util::AppendErrors(failures));
}

}  // namespace

Status IsKubeletAlive(const config::Config& cfg, const Endpoints& endpoints) {
  const std::string safeDir = cfg.SafeConfigDir();
  const std::vector<std::string> bases = {endpoints.Health, endpoints.ReadOnly, endpoints.Secure};
  std::vector<Error> failures;
  std::vector<Outcome> kinds;
  for (const std::string& base : bases) {
    ProbeResult r = probe(base + "/healthz/syncloop", safeDir, endpoints);
    if (r.kind == Outcome::kAlive) return {};
    failures.push_back(*r.err);
    kinds.push_back(r.kind);
  }
  const bool plainHealth = kinds[0] == Outcome::kNotFound && kinds[2] == Outcome::kNotFound &&
                           (kinds[1] == Outcome::kNotFound || kinds[1] == Outcome::kUnreachable);
  if (plainHealth) {
    for (const std::string& base : bases) {
      ProbeResult r = probe(base + "/healthz", safeDir, endpoints);
      if (r.kind == Outcome::kAlive) return {};
      failures.push_back(*r.err);
    }
  }
  return util::ToStatus(util::AppendErrors(failures));
}

Result<std::string> GetKubeletNodeName(const config::Config& cfg, const Endpoints& endpoints) {
  std::vector<Error> failures;
  for (const std::string& base : {endpoints.ReadOnly, endpoints.Secure}) {
    auto name = fetch(cfg, base + "/stats/summary?only_cpu_and_memory=true", endpoints, "nodeName",
                      decodeSummaryNodeName);
    if (name && !name->empty()) return name;
    if (!name) failures.push_back(name.error());
  }
  if (auto joined = util::AppendErrors(failures)) return std::unexpected(*joined);
  return std::string();
}

Status IsKubeSystemPodsAlive(const config::Config& cfg, const Endpoints& endpoints) {
  auto pods = fetch(cfg, endpoints.ReadOnly + "/pods", endpoints, "pods", decodePodList);
  if (!pods) {
    pods = fetch(cfg, endpoints.Secure + "/pods", endpoints, "pods", decodePodList);
    if (!pods)
      return std::unexpected(Errorf("Error getting pods from kubelet API: %v", pods.error()));
  }
  return staticPodsReady(*pods);
}

Result<std::string> readSummaryNodeName(const std::string& summary) {
  return decodeSummaryNodeName(summary);
}

Status readStaticPodsReadiness(const std::string& podList) {
  auto pods = decodePodList(podList);
  if (!pods) return std::unexpected(pods.error());
  return staticPodsReady(*pods);
}

}  // namespace nuvra::kubelet
