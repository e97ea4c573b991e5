/*
 * Carries out HTTP requests through libcurl. Do builds a fresh easy handle for each request, while
 * open connections and resolved names sit in a share handle owned by the client and so outlast the
 * request. During curl_easy_perform curl calls back on the same thread: OnHeader collects the
 * status and headers, OnBody first completes the head and then passes the bytes on, both writing
 * to a Transfer on Do's stack. When TLS options call for it, OnSslCtx adjusts each new TLS
 * context, and a refusal by VerifyPeer travels back to Do in a thread-local.
 */
#include "platform/http/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/url/url.h"

namespace nuvra::http {

// The lengths are compared first because strncasecmp looks at no more than the given count, so
// "X-In" would otherwise match the start of "X-Input". With repeated headers the earliest one
// wins.
std::optional<std::string> Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() &&
        ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return h.value;
    }
  }
  return std::nullopt;
}

namespace {

// Supplies the reason when the status line brought none. An unlisted code gives an empty text, and
// FinishHead then leaves the number alone, without a trailing space.
std::string StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// Rounds down to whole milliseconds, so 0.4 ms becomes 0. curl reads a zero timeout as "not set",
// which is why Do raises its overall limit to at least 1.
long Millis(Duration d) { return static_cast<long>(d.ns / Duration::kMillisecond); }

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ShareFree {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

// Runs curl's process-wide setup once, even when several threads create their first clients
// together.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one request, reachable from curl's callbacks.
struct Transfer {
  // Borrowed pointers: the request belongs to Do's caller, the options to the client and the
  // handle to Do. They have to stay valid until curl_easy_perform returns.
  const Request* request = nullptr;
  const ClientOptions* options = nullptr;
  CURL* easy = nullptr;
  Response response;
  // Set by the first FinishHead, which keeps on_head to one call per request.
  bool head_done = false;
  std::optional<Error> callback_error;  // the first failure of a callback

  // Runs at the first body bytes, or after the transfer if no body came. The code comes from curl,
  // not from the stored status line; an error from on_head is returned for the caller to end the
  // request with.
  Status FinishHead() {
    head_done = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.status_code = static_cast<int>(code);
    // A status without a space has no reason: "HTTP/1.1 404" leaves "404", which becomes "404 Not
    // Found" here, while an unlisted 299 stays "299".
    if (response.status.empty() || response.status.find(' ') == std::string::npos) {
      const std::string text = StatusText(response.status_code);
      response.status = std::to_string(code) + (text.empty() ? "" : " " + text);
    }
    if (request->on_head) return request->on_head(response);
    return {};
  }
};

// curl hands over one header line at a time, not NUL-terminated. Returning any count other than
// size * n would make curl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim answer or a redirect) starts afresh.
    t->response.headers.clear();
    // Keeps what follows the protocol version: "HTTP/1.1 404 Not Found" is stored as "404 Not
    // Found".
    const size_t sp = line.find(' ');
    t->response.status =
        sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    return size * n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * n;
}

// Completing the head before touching the bytes lets on_head refuse an answer before the sink sees
// any of it. curl would report a failed callback only as a write error, so the real error is kept
// in callback_error for Do.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->head_done) {
    if (auto s = t->FinishHead(); !s) {
      t->callback_error = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  std::string_view chunk(data, size * n);
  if (t->request->body_sink) {
    if (auto s = t->request->body_sink(chunk); !s) {
      t->callback_error = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(chunk);
  }
  return size * n;
}

// Why the peer check refused the last handshake on this thread; curl runs
// the check on the thread that performs the transfer.
thread_local std::optional<Error> tls_refusal;

// The transfer running on this thread; the peer check asks it for the host
// of the URL being fetched (after redirects, the current one).
thread_local CURL* current_transfer = nullptr;

// Gives an empty host when no transfer runs on this thread or the URL cannot be taken apart. The
// URL text belongs to the curl handle and is not freed here; the host is a copy that curl
// allocated, hence curl_free.
std::string DialledHost() {
  char* url = nullptr;
  if (current_transfer == nullptr ||
      curl_easy_getinfo(current_transfer, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK ||
      url == nullptr) {
    return {};
  }
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
  std::string out = host;
  curl_free(host);
  // curl keeps the brackets of an IPv6 literal, so "[::1]" is cut to "::1".
  if (out.size() > 2 && out.front() == '[' && out.back() == ']')
    out = out.substr(1, out.size() - 2);
  return out;
}

// The check lives as long as the client, because a kept connection holds
// on to it.
int VerifyPeer(X509_STORE_CTX* store, void* arg) {
  // Stands in for OpenSSL's whole chain check: 1 lets the handshake go on, 0 ends it. The argument
  // is the client's own options, shared by its transfers and only read here.
  const auto* options = static_cast<const ClientOptions*>(arg);
  std::vector<std::string> der;
  auto add = [&der](X509* cert) {
    unsigned char* buf = nullptr;
    // Given a null buffer, i2d_X509 allocates one itself, which has to be released with
    // OPENSSL_free after the copy.
    const int len = i2d_X509(cert, &buf);
    if (len <= 0) return;
    der.emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
  };
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr) add(leaf);
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      // The list of presented certificates can contain the leaf too. Skipping that same pointer
      // keeps the leaf first and stops it from appearing twice.
      if (c != leaf) add(c);
    }
  }
  auto ok = options->tls.verify_peer(der, DialledHost());
  if (!ok) {
    // Saved because curl would describe the failure only as a failed handshake; Do puts this text
    // into its error instead.
    tls_refusal = ok.error();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// curl calls this after its own TLS setup and before the handshake, so what is set here prevails.
// verify_peer takes precedence: when both are given, root_store is not called.
CURLcode OnSslCtx(CURL*, void* sslCtx, void* arg) {
  const auto* options = static_cast<const ClientOptions*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  const TLSOptions& tls = options->tls;
  if (tls.insecure_skip_verify) return CURLE_OK;
  if (tls.verify_peer) {
    // Do has switched curl's verification off, which leaves the context at SSL_VERIFY_NONE. In
    // that mode a client handshake continues despite a failed check, so peer verification must be
    // turned on again for VerifyPeer's 0 to count.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, VerifyPeer, const_cast<ClientOptions*>(options));
  } else if (tls.root_store) {
    // The context takes over the store and frees it later, so root_store must hand out a reference
    // of its own on every call.
    SSL_CTX_set_cert_store(ctx, tls.root_store());
  }
  return CURLE_OK;
}

class CurlClient final : public Client {
 public:
  // The lock functions receive this object's address, so the client has to stay where it was
  // built. They are set before any data is shared, because curl needs them as soon as two
  // transfers use the share.
  explicit CurlClient(ClientOptions options) : options_(std::move(options)) {
    GlobalInit();
    share_.reset(curl_share_init());
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CurlClient::Lock);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CurlClient::Unlock);
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  Result<Response> Do(const Request& request) override {
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return std::unexpected(Error("cannot create an HTTP transfer"));
    Transfer t;
    t.request = &request;
    t.options = &options_;
    t.easy = easy.get();
    CURL* e = easy.get();
    // Starts empty so that a failure can tell whether curl wrote a specific message or only the
    // general text for the code is left.
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for timeouts, which would not suit a process with many
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (options_.follow_redirects) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      // One redirect beyond the tenth fails the request. When following is off, the 3xx answer
      // itself is returned.
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    // Go's transport connects and then shakes hands, each with its own
    // limit; curl knows one limit for both.
    if (options_.connect_timeout.ns > 0 || options_.tls_handshake_timeout.ns > 0) {
      // With the defaults this is 30 s + 10 s, set as 40000 ms.
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       Millis(options_.connect_timeout) + Millis(options_.tls_handshake_timeout));
    }
    const Duration limit = request.timeout.ns > 0 ? request.timeout : options_.request_timeout;
    if (limit.ns > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, Millis(limit)));
    if (options_.stall_timeout.ns > 0) {
      // Less than one byte per second over the whole period counts as a stall, which curl reports
      // as a timeout. The period is in whole seconds, at least one: 1.5 s becomes 1, and so does
      // 0.5 s.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(
          e, CURLOPT_LOW_SPEED_TIME,
          std::max(1L, static_cast<long>(options_.stall_timeout.ns / Duration::kSecond)));
    }
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (options_.keep_alive.ns > 0) {
      const long secs = std::max(1L, static_cast<long>(options_.keep_alive.ns / Duration::kSecond));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
    }
    if (options_.max_idle_conns > 0) {
      curl_easy_setopt(e, CURLOPT_MAXCONNECTS, static_cast<long>(options_.max_idle_conns));
    }
    if (options_.idle_conn_timeout.ns > 0) {
      curl_easy_setopt(
          e, CURLOPT_MAXAGE_CONN,
          std::max(1L, static_cast<long>(options_.idle_conn_timeout.ns / Duration::kSecond)));
    }
    if (options_.expect_continue_timeout.ns > 0) {
      curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(options_.expect_continue_timeout));
    }
    // An empty proxy text switches off the proxy variables of the environment.
    if (!options_.proxy_from_environment) curl_easy_setopt(e, CURLOPT_PROXY, "");

    const TLSOptions& tls = options_.tls;
    if (tls.insecure_skip_verify || tls.verify_peer) {
      // With verify_peer, OnSslCtx brings verification back with that check, which then also
      // answers for the host name. With only root_store, curl's chain and name checks stay on and
      // just the anchors change.
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!tls.insecure_skip_verify && (tls.verify_peer || tls.root_store)) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &options_);
    }
    if (!tls.client_cert_file.empty()) {
      curl_easy_setopt(e, CURLOPT_SSLCERT, tls.client_cert_file.c_str());
      curl_easy_setopt(e, CURLOPT_SSLKEY, tls.client_key_file.c_str());
    }

    if (request.basic_auth) {
      curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(e, CURLOPT_USERNAME, request.basic_auth->first.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
    }
    std::unique_ptr<curl_slist, SlistFree> headers;
    bool typed = false;
    for (const auto& h : request.headers) {
      // curl sends a header with an empty value only when written "Name;", since "Name:" means
      // removing that header.
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      // Appending returns the head of the same list, so the owner lets go first; otherwise reset
      // would free the list it is about to keep.
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
      typed = typed || strcasecmp(h.name.c_str(), "Content-Type") == 0;
    }
    // A body goes out with the type its caller gave, or none: curl would
    // call it a form, which servers may cap at a few kilobytes.
    const bool sendsBody =
        !request.body.empty() || request.method == "POST" || request.method == "PUT";
    if (sendsBody && !typed) {
      headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
    }
    // curl keeps a pointer to this list without copying it, so it must live until the transfer is
    // over.
    if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      // As a mere custom method word, HEAD would leave curl waiting for a body that never comes.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (sendsBody) {
      // The explicit size lets a body contain zero bytes. curl does not copy the data, so the
      // caller's request must stay unchanged until Do returns.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }

    // Clears what an earlier request on this thread may have left, so that an old refusal is not
    // blamed for a new failure.
    tls_refusal.reset();
    current_transfer = e;
    const CURLcode rc = curl_easy_perform(e);
    current_transfer = nullptr;
    // An answer without a body, such as a 204 or the answer to HEAD, never reaches OnBody, so its
    // head is completed here.
    if (rc == CURLE_OK && !t.head_done) {
      if (auto s = t.FinishHead(); !s) return std::unexpected(s.error());
    }
    if (rc != CURLE_OK) {
      // A callback's own error goes back unchanged, without method or URL. Otherwise the cause is
      // the peer check's refusal if there is one, then curl's detailed message, then its general
      // text.
      if (t.callback_error) return std::unexpected(*t.callback_error);
      std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      if (tls_refusal) why = tls_refusal->text();
      const std::string text =
          Sprintf("%s %q: %s", MethodWord(request.method), RedactedURL(request.url), why);
      // curl uses this one code for the connect limit, the overall limit and the stall guard, so
      // all three come out as kTimeout.
      const bool timeout = rc == CURLE_OPERATION_TIMEDOUT;
      return std::unexpected(Error(text, timeout ? ErrorKind::kTimeout : ErrorKind::kOther));
    }
    return std::move(t.response);
  }

 private:
  // The access kind, shared or single, is ignored: every access locks exclusively. Unlock must
  // pick its mutex by the same formula.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlClient*>(user)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlClient*>(user)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  // Constant after construction, so concurrent requests read it without a lock.
  const ClientOptions options_;
  // One lock per kind of shared data; curl takes them around every access
  // to the shared connection and name caches.
  std::array<std::mutex, kLocks> locks_;
  // Declared last and therefore destroyed first: cleaning up the share still calls the lock
  // functions, and connections closed then may refer to the options.
  std::unique_ptr<CURLSH, ShareFree> share_;
};

}  // namespace

// "DELETE" becomes "Delete". The first character stays as given, and only ASCII capitals are
// lowered.
std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

std::shared_ptr<Client> NewClient(ClientOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

// Refuses with kInvalid when the scheme is http and the host is not loopback. Do does not call
// this, so code that sends credentials has to ask first.
Status CheckCredentialsTransport(const std::string& address) {
  auto u = url::Parse(address);
  if (u && u->scheme == "http" && !url::IsLoopbackHost(u->Hostname())) {
    return std::unexpected(
        Error(Sprintf("refusing to send credentials in clear text to %q", RedactedURL(address)),
              ErrorKind::kInvalid));
  }
  return OkStatus();
}

std::string RedactedURL(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority(url.data() + start, end - start);
  // Taking the last "@" hides a password that contains one: "u:a@b@host" becomes "u:***@host".
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return url;
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return url;
  return url.substr(0, start + colon + 1) + "***" + url.substr(start + at);
}

}  // namespace nuvra::http
