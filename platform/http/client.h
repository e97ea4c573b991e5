#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace nuvra::http {

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  int status_code = 0;
  std::string status;  // the code and its reason, "404 Not Found"
  std::vector<Header> headers;
  std::string body;  // empty when the request streamed the body to its sink
  // The value of the first header of that name (case-insensitive).
  std::optional<std::string> Get(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
  // Above zero: the limit of this request from connecting to the last byte
  // of the answer, in place of the client's request_timeout.
  Duration timeout{0};
  // When set, called once with the final answer's status and headers before
  // its body arrives; an error ends the request with that error.
  std::function<Status(const Response& head)> on_head;
  // When set, the body goes here chunk by chunk instead of into Response::body;
  // an error ends the request with that error.
  std::function<Status(std::string_view chunk)> body_sink;
};

// Peer verification that replaces the library's own check: the DER
// certificates the server presented (leaf first) and the host dialled.
using PeerVerifier =
    std::function<Status(const std::vector<std::string>& derChain, std::string_view host)>;

struct TLSOptions {
  bool insecure_skip_verify = false;
  // Trust anchors in place of the system's; called for every new connection,
  // the connection owns the store it returns. Empty: the system's roots.
  std::function<X509_STORE*()> root_store;
  // When set, the library's check (chain and host name) is switched off and
  // this check decides alone.
  PeerVerifier verify_peer;
  // The client's own certificate and key (PEM files), presented when the
  // server asks for one.
  std::string client_cert_file;
  std::string client_key_file;
};

// Zero durations mean no limit, except keep_alive where zero keeps the
// platform's default.
struct ClientOptions {
  Duration connect_timeout{30 * Duration::kSecond};
  Duration tls_handshake_timeout{10 * Duration::kSecond};
  Duration request_timeout{0};
  Duration keep_alive{30 * Duration::kSecond};
  int max_idle_conns = 10;
  Duration idle_conn_timeout{90 * Duration::kSecond};
  Duration expect_continue_timeout{1 * Duration::kSecond};
  // A transfer that receives nothing for this long fails; long transfers
  // that keep moving are not limited.
  Duration stall_timeout{60 * Duration::kSecond};
  bool proxy_from_environment = true;
  bool follow_redirects = true;
  TLSOptions tls;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and reads the whole answer. Any status is an answer;
  // only failures to send or to receive are errors.
  [[nodiscard]] virtual Result<Response> Do(const Request& request) = 0;
};

// A client over libcurl; safe for concurrent use, connections are kept and
// reused between requests of one client.
std::shared_ptr<Client> NewClient(ClientOptions options);

// A URL as failures and logs show it: a password in it is replaced by "***",
// as Go's client does, so that error texts never carry it.
std::string RedactedURL(const std::string& url);

// Credentials (a password, a session token) go over TLS, or in the clear
// only to a loopback host (a local stand-in or proxy); plain http to any
// other host fails with "refusing to send credentials in clear text to
// <url>".
[[nodiscard]] Status CheckCredentialsTransport(const std::string& url);

// Go's spelling of a method in request errors: only the first letter upper
// case ("Get", "Patch").
std::string MethodWord(std::string_view method);

}  // namespace nuvra::http
