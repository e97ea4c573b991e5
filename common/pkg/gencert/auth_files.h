#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/pkg/gencert/cluster_certificates.h"

namespace nuvra::gencert {

// The four credential files of the control plane: the static password file
// basic_auth.csv, the static token file known_tokens.csv, the authorisation
// policy abac-authz-policy.jsonl and the administrator's kubeconfig config.
//
// Each field holds either the file's plain text or the standard Base64 of it:
// creation and repair store Base64, a set read from a package holds plain
// text. The getters give plain text either way (the plain forms always hold
// characters outside the Base64 alphabet).
struct AuthFiles {
  std::string BasicAuth;
  std::string KnownTokens;
  std::string AbacAuthzPolicy;
  std::string AdminClientSecret;

  std::string GetBasicAuth() const;
  std::string GetKnownTokens() const;
  std::string GetAbacAuthzPolicy() const;
  std::string GetAdminClientSecret() const;

  // Checks each file against the cluster's current names and certificates
  // and renders again, with fresh secrets where needed, every file that
  // fails; the others are kept. Each repair prints one line on standard
  // output. A new password or admin token also renews the kubeconfig, which
  // repeats them. Only template failures are errors.
  //
  // caCrt, kubecfgCrt and kubecfgKey are the PEM texts of the cluster CA and
  // of the "kubecfg" client pair; masterAddressesAll are the API servers as
  // "host:port", the first one being the kubeconfig's server; extraCAs are
  // further PEM certificates trusted for the servers.
  Updated ValidateAndUpdate(std::string_view clusterName, std::string_view k8sVersion,
                            std::string_view caCrt, std::string_view kubecfgCrt,
                            std::string_view kubecfgKey,
                            const std::vector<std::string>& masterAddressesAll,
                            const std::vector<std::string>& extraCAs);

  friend bool operator==(const AuthFiles&, const AuthFiles&) = default;
};

// A new set with a fresh admin password and nine fresh tokens; the
// arguments as for ValidateAndUpdate.
[[nodiscard]] Result<AuthFiles> CreateAuthFiles(std::string_view clusterName,
                                                std::string_view k8sVersion, std::string_view caCrt,
                                                std::string_view kubecfgCrt,
                                                std::string_view kubecfgKey,
                                                const std::vector<std::string>& masterAddressesAll,
                                                const std::vector<std::string>& extraCAs);

// The CA bundle of the kubeconfig: the CA first, then each extra
// certificate not yet in it, every one trimmed and joined by line feeds.
std::string joinCAs(std::string_view caCrt, const std::vector<std::string>& extraCAs);

// A fresh password or token: the first 32 characters of the standard
// Base64 of 32 random bytes from the cryptographic source.
[[nodiscard]] Result<std::string> newToken();

}  // namespace nuvra::gencert
