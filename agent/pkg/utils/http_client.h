#pragma once

#include <memory>

#include "common/pkg/util/tls.h"
#include "platform/http/client.h"

namespace nuvra::utils {

// The settings of HTTPClientWithRootCAs: the peer check of the shared TLS
// helpers in place of the library's own (with a private root set no host
// name is compared; without one the system's roots apply and the host name
// must match), proxies from the environment, a 30 s connect limit, 30 s
// keep-alive, 10 idle connections for 90 s, a 10 s handshake limit, a 1 s
// wait for "100 Continue", no overall limit per request, and a stall guard.
http::ClientOptions HTTPClientOptionsWithRootCAs(std::shared_ptr<const util::CertPool> roots);

// A client for HTTPS peers whose chain leads to roots (nullptr: the
// system's roots, with the host name checked).
std::shared_ptr<http::Client> HTTPClientWithRootCAs(std::shared_ptr<const util::CertPool> roots);

}  // namespace nuvra::utils
