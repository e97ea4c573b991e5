/*
 * Builds HTTPS clients in two steps: one function fills in the options, the other passes them to
 * http::NewClient. Keeping the steps apart lets a caller change a setting, such as the stall
 * limit, before it makes a client of its own.
 */
#include "agent/pkg/utils/http_client.h"

namespace nuvra::utils {

http::ClientOptions HTTPClientOptionsWithRootCAs(std::shared_ptr<const util::CertPool> roots) {
  http::ClientOptions o;
  o.connect_timeout = Duration{30 * Duration::kSecond};
  o.keep_alive = Duration{30 * Duration::kSecond};
  o.max_idle_conns = 10;
  o.idle_conn_timeout = Duration{90 * Duration::kSecond};
  o.tls_handshake_timeout = Duration{10 * Duration::kSecond};
  o.expect_continue_timeout = Duration{1 * Duration::kSecond};
  // Zero means no limit, so a long download is not cut off while its data keeps coming.
  o.request_timeout = Duration{0};
  // No overall limit, but a peer that stops sending mid-answer must not
  // hold the caller for ever.
  o.stall_timeout = Duration{60 * Duration::kSecond};
  o.proxy_from_environment = true;
  auto check = util::VerifyPeerCertificateSkipCommonNameVerificationFunc(roots.get());
  o.tls.verify_peer = [check](const std::vector<std::string>& der, std::string_view host) {
    return check(der, host);
  };
  return o;
}

std::shared_ptr<http::Client> HTTPClientWithRootCAs(std::shared_ptr<const util::CertPool> roots) {
  return http::NewClient(HTTPClientOptionsWithRootCAs(std::move(roots)));
}

}  // namespace nuvra::utils
