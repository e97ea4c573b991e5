/*
 * Sends single HTTP requests to the API server with libcurl. NewTransport checks the configuration
 * and wraps a copy of it; RoundTrip then sets up a fresh curl handle per call, collects the answer
 * through Write into a Sink and returns it whatever its status code. An error therefore means that
 * no complete answer arrived, and it is up to the caller to interpret the code.
 */
#include "platform/kubernetes/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "base/clock.h"
#include "base/format.h"
#include "platform/http/client.h"
#include "platform/url/url.h"

namespace nuvra::kubernetes {
namespace {

// Answers of the API server are small objects; a longer one is a broken or
// hostile peer.
constexpr size_t kMaxBody = 64u << 20;

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl's global set-up must happen once and before the first handle is made; call_once also makes
// concurrent first requests wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  bool too_long = false;
};

// curl may call this many times for one answer. Returning fewer bytes than were offered makes it
// abort the transfer, and too_long lets RoundTrip name the reason. A body of exactly 64 MiB still
// passes.
size_t Write(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body.size() + len > kMaxBody) {
    sink->too_long = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

// The host part of "scheme://[user@]host[:port][/path]", without brackets.
std::string HostOf(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return "";
  url.remove_prefix(start + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with("[")) {
    auto end = url.find(']');
    return std::string(url.substr(1, end == std::string_view::npos ? url.size() - 1 : end - 1));
  }
  return std::string(url.substr(0, url.find(':')));
}

// Rounds down but never below 1, because curl takes 0 as "no value set": 300 microseconds become 1
// ms, not an unlimited wait.
long Millis(Duration d) { return static_cast<long>(std::max<int64_t>(d.ns / 1'000'000, 1)); }

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(RestConfig config) : config_(std::move(config)) {
    while (config_.Host.ends_with("/")) config_.Host.pop_back();
  }

  Result<HTTPResponse> RoundTrip(const HTTPRequest& request) override {
    std::string url = config_.Host + request.Path;
    auto fail = [&](std::string why, ErrorKind kind) {
      return std::unexpected(Error(Sprintf("%s %q: %s", http::MethodWord(request.Verb), url, why), kind));
    };
    auto now = SystemClock().MonotonicNow();
    if (now >= config_.Deadline)
      return fail("time limit of the request group exceeded", ErrorKind::kTimeout);
    // The tighter of the two limits wins: a timeout of 30 s with 5 s left until the deadline gives
    // 5 s. A timeout of zero leaves just the deadline, and with neither the total time is
    // unlimited.
    Duration limit = config_.Timeout;
    if (config_.Deadline != std::chrono::steady_clock::time_point::max()) {
      Duration left = Duration::From(config_.Deadline - now);
      if (limit.ns <= 0 || left < limit) limit = left;
    }

    GlobalInit();
    std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
    if (!h) return fail("cannot make a request handle", ErrorKind::kOther);
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Sink sink;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A redirect is returned as an answer, so credentials are not carried on to another address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // The asterisk matches every host, so proxy variables in the environment have no effect.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Verb.c_str());
    // CUSTOMREQUEST changes only the method word; without NOBODY curl would wait for a body that a
    // HEAD answer does not have.
    if (request.Verb == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (!request.ContentType.empty()) {
      // curl keeps this pointer without copying, so request.Body must stay unchanged until the
      // transfer ends. The explicit size allows zero bytes in the body.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.Body.size()));
    }
    if (config_.ConnectTimeout.ns > 0) {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, Millis(config_.ConnectTimeout));
    }
    if (limit.ns > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(limit));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes curl compare the certificate's name with the host, in addition to the
    // check of its issuer above.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_blob ca{const_cast<char*>(config_.CAData.data()), config_.CAData.size(), CURL_BLOB_COPY};
    // Without CA data of its own the connection falls back on curl's default authorities.
    if (!config_.CAData.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    curl_blob cert{const_cast<char*>(config_.CertData.data()), config_.CertData.size(),
                   CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(config_.KeyData.data()), config_.KeyData.size(),
                  CURL_BLOB_COPY};
    if (!config_.CertData.empty()) {
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
    }

    // curl does not copy the header list, so it has to live until the transfer is over.
    std::unique_ptr<curl_slist, SlistFree> headers;
    auto add = [&](const std::string& line) {
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    add("Accept: application/json");
    // A header name with nothing after the colon removes the header. Otherwise curl may announce a
    // larger body with "Expect: 100-continue" and wait for the server's go-ahead.
    add("Expect:");
    if (!request.ContentType.empty()) add("Content-Type: " + request.ContentType);
    if (!config_.UserAgent.empty()) add("User-Agent: " + config_.UserAgent);
    if (!config_.BearerToken.empty()) add("Authorization: Bearer " + config_.BearerToken);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // A bearer token takes precedence; the user name and password are used only without one.
    if (config_.BearerToken.empty() && !config_.Username.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(c, CURLOPT_USERNAME, config_.Username.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, config_.Password.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      // Comes first because curl itself reports only a failed write when Write has stopped the
      // transfer.
      if (sink.too_long) return fail("answer too long", ErrorKind::kOther);
      std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      return fail(why, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kOther);
    }
    HTTPResponse response;
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    response.StatusCode = static_cast<int>(code);
    // The string belongs to the handle, so it is copied into the response before the handle is
    // freed.
    char* type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
      response.ContentType = type;
    }
    response.Body = std::move(sink.body);
    return response;
  }

 private:
  RestConfig config_;
};

}  // namespace

Result<std::shared_ptr<Transport>> NewTransport(const RestConfig& config) {
  if (config.Host.empty()) {
    return std::unexpected(Error("invalid configuration: no server host", ErrorKind::kInvalid));
  }
  bool plain = config.Host.starts_with("http://");
  if (!plain && !config.Host.starts_with("https://")) {
    return std::unexpected(Error(Sprintf("invalid configuration: server %q is not an http or "
                                         "https URL",
                                         config.Host),
                                 ErrorKind::kInvalid));
  }
  // A client certificate does not count here, since its private key is never transmitted.
  bool secrets = !config.BearerToken.empty() || !config.Username.empty();
  if (plain && secrets && !url::IsLoopbackHost(HostOf(config.Host))) {
    return std::unexpected(
        Error(Sprintf("refusing to send credentials in clear text to %q", config.Host),
              ErrorKind::kInvalid));
  }
  return std::shared_ptr<Transport>(std::make_shared<CurlTransport>(config));
}

}  // namespace nuvra::kubernetes
