#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

// Client configuration for one Kubernetes API server, read from a kubeconfig.
namespace nuvra::kubernetes {

struct RestConfig {
  // The server's base URL, "https://10.0.0.1:6443"; a path after the host is
  // kept as a prefix of every request path.
  std::string Host;
  // Trust anchors (PEM) for the server's certificate; empty: the system's
  // roots. The host name (or address) is always checked against the
  // certificate.
  std::string CAData;
  // Client certificate and key (PEM) for mutual TLS.
  std::string CertData;
  std::string KeyData;
  std::string BearerToken;
  std::string Username;
  std::string Password;
  std::string UserAgent = "nuvra";
  Duration ConnectTimeout{30 * Duration::kSecond};
  // The limit of one request from connecting to the last byte of the answer.
  Duration Timeout{30 * Duration::kSecond};
  // No request starts after this point and none runs past it, so that a
  // group of requests (one reporting cycle) shares one limit; the default
  // never passes.
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
};

// The configuration of the kubeconfig file's current context. Paths inside
// the file (certificate-authority, client-certificate, client-key,
// tokenFile) are relative to the file's directory. Credential plug-ins (exec,
// auth-provider) and switching the server check off are refused: a
// kubeconfig never makes this process run a program or trust an unchecked
// peer.
[[nodiscard]] Result<RestConfig> BuildConfigFromKubeconfig(std::string_view path);

// The same from the file's text; baseDir resolves relative paths.
[[nodiscard]] Result<RestConfig> ConfigFromKubeconfigText(std::string_view text,
                                                          std::string_view baseDir);

}  // namespace nuvra::kubernetes
