#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "agent/pkg/utils/registry_login.h"
#include "ormel/decode.h"

// Records that Config fills from whole sections of the configuration, and
// the decoding names they are read with. The getters themselves are members
// of Config (config.h).
namespace nuvra::config {

// The port of the masters' secret store when the configuration gives 0.
inline constexpr int64_t kDefaultSecretStorePort = 11251;

// One network endpoint of the masters' secret store.
struct NuvraAgentSecretStoreEndpointConfig {
  int64_t Ordinal = 0;        // the master ordinal owning it; -1 for none
  std::string StaticAddress;  // IP address or DNS name
  int64_t Port = 0;           // below 1: the store's common port
  std::string Priority;       // the priority group; "default" when not given
};

// One access key a master's store server accepts.
struct NuvraAgentSecretStoreAccessKeyConfig {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Role;  // "master", "node" or "client"
};

// The settings of the store the masters' agents serve ("secret_provider^nuvraagent").
struct NuvraAgentSecretStoreConfig {
  std::map<std::string, NuvraAgentSecretStoreEndpointConfig> Endpoints;
  std::string BindAddress;  // "" listens on all addresses
  int64_t Port = 0;         // 0 in the file reads as 11251; a negative one lets the OS choose
  std::string TLSCerts;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string LocalStoragePath;
  std::string TLSKey;
  std::map<std::string, NuvraAgentSecretStoreAccessKeyConfig> AccessKeys;
};

// Credentials for downloads whose URL starts with URLPrefix.
struct NuvraAgentRepositoryLoginParams {
  std::string URLPrefix;
  std::string UserName;
  std::string Password;
};

// TLS settings for downloads from one repository host.
struct NuvraAgentRepositoryTLSParams {
  std::string Hostname;  // DNS name, wildcards allowed
  bool Insecure = false;
  std::string Certificate;  // PEM text
};

// An extra serving certificate of the Kubernetes API server, chosen by the
// server name the client asks for.
struct SNICertPair {
  std::string Cert;
  std::string Key;
  std::vector<std::string> Domains;
};

// What CollectExtrasKubernetesAPIServerServingCerts finds.
struct APIServerServingCerts {
  std::string Cert;  // the explicit serving certificate, trimmed
  std::string Key;
  std::vector<SNICertPair> SNIPairs;  // in name order, also those without a certificate
  std::vector<std::string> AllCerts;  // Cert when set, then every non-empty SNI certificate
};

}  // namespace nuvra::config

namespace nuvra::ormel {

template <>
struct RecordFields<config::NuvraAgentSecretStoreEndpointConfig> {
  using R = config::NuvraAgentSecretStoreEndpointConfig;
  static auto Fields() {
    return std::tuple{Field{"ordinal", &R::Ordinal}, Field{"static_address", &R::StaticAddress},
                      Field{"port", &R::Port}, Field{"priority", &R::Priority}};
  }
};

template <>
struct RecordFields<config::NuvraAgentSecretStoreAccessKeyConfig> {
  using R = config::NuvraAgentSecretStoreAccessKeyConfig;
  static auto Fields() {
    return std::tuple{Field{"access_key_id", &R::AccessKeyID},
                      Field{"secret_access_key", &R::SecretAccessKey}, Field{"role", &R::Role}};
  }
};

template <>
struct RecordFields<config::NuvraAgentSecretStoreConfig> {
  using R = config::NuvraAgentSecretStoreConfig;
  static auto Fields() {
    return std::tuple{Field{"endpoints", &R::Endpoints},
                      Field{"bind_address", &R::BindAddress},
                      Field{"port", &R::Port},
                      Field{"tls_certs", &R::TLSCerts},
                      Field{"access_key_id", &R::AccessKeyID},
                      Field{"secret_access_key", &R::SecretAccessKey},
                      Field{"local_storage_path", &R::LocalStoragePath},
                      Field{"tls_key", &R::TLSKey},
                      Field{"access_keys", &R::AccessKeys}};
  }
};

template <>
struct RecordFields<config::NuvraAgentRepositoryLoginParams> {
  using R = config::NuvraAgentRepositoryLoginParams;
  static auto Fields() {
    return std::tuple{Field{"url_prefix", &R::URLPrefix}, Field{"username", &R::UserName},
                      Field{"password", &R::Password}};
  }
};

template <>
struct RecordFields<config::NuvraAgentRepositoryTLSParams> {
  using R = config::NuvraAgentRepositoryTLSParams;
  static auto Fields() {
    return std::tuple{Field{"hostname", &R::Hostname}, Field{"insecure", &R::Insecure},
                      Field{"certificate", &R::Certificate}};
  }
};

template <>
struct RecordFields<utils::RegistryAuth> {
  using R = utils::RegistryAuth;
  static auto Fields() {
    return std::tuple{Field{"registry", &R::Registry},
                      Field{"username", &R::Username},
                      Field{"password", &R::Password},
                      Field{"repositoryType", &R::RepositoryType},
                      Field{"awsEcrAccessKey", &R::AwsEcrAccessKey},
                      Field{"awsEcrSecretKey", &R::AwsEcrSecretKey}};
  }
};

}  // namespace nuvra::ormel
