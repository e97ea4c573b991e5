#include "common/pkg/gencert/cluster_certificates.h"

#include <openssl/decoder.h>
#include <openssl/err.h>

#include <functional>

#include "base/format.h"
#include "common/pkg/gencert/cert_factory.h"
#include "common/pkg/gencert/print.h"
#include "common/pkg/util/tls.h"
#include "platform/fs/path.h"

namespace nuvra::gencert {

namespace {

void printUpdated(std::string_view id, const Error& reason) {
  printOut(Sprintf("%s certificate has been updated. reason: %v\n", id, reason));
}

// Trust in exactly one CA, for either client or server use, now.
VerifyOptions optionsFor(const KeyPair& ca, const Clock& clock) {
  VerifyOptions options;
  options.CurrentTime = clock.Now();
  options.Roots.emplace();
  if (auto cert = getX509Certificate(&ca)) options.Roots->Add(cert->get());
  options.KeyUsages = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth};
  options.NotBeforeLeeway = kClockSkewLeeway;
  return options;
}

// A factory over the cluster's CA once it has passed every check.
Result<CertFactory> validCAFactory(const KeyPair* ca, const Clock& clock) {
  if (ca == nullptr) return std::unexpected(Error("CA certificate isn't defined"));
  auto f = LoadCertFactory(*ca, clock);
  if (!f) return std::unexpected(f.error());
  if (auto st = ValidateCA(ca, optionsFor(*ca, clock), {}); !st) {
    return std::unexpected(Error(Sprintf("CA certificate is invalid: '%+v'", st.error())));
  }
  return f;
}

// A PKCS #1 RSA private key, and nothing else. The library's decoders take
// any form they know, so a PKCS #8 key is turned away first.
Result<util::EvpPkeyPtr> parsePKCS1PrivateKey(std::string_view der) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  if (util::SslPtr<PKCS8_PRIV_KEY_INFO>(
          d2i_PKCS8_PRIV_KEY_INFO(nullptr, &start, static_cast<long>(der.size())))) {
    return std::unexpected(
        Error("x509: failed to parse private key (a PKCS #8 key where a PKCS #1 key is needed)"));
  }
  ERR_clear_error();
  EVP_PKEY* raw = nullptr;
  util::SslPtr<OSSL_DECODER_CTX> ctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  if (!ctx || OSSL_DECODER_from_data(ctx.get(), &p, &len) != 1 || raw == nullptr) {
    ERR_clear_error();
    return std::unexpected(Error("x509: failed to parse private key (not a PKCS #1 RSA key)"));
  }
  return util::EvpPkeyPtr(raw);
}

using Check = std::function<Status(const KeyPair*)>;
using Repair = std::function<Result<KeyPair>(CertFactory&)>;

}  // namespace

Status ValidateCAPair(const KeyPair* ca, const Clock& clock) {
  auto f = validCAFactory(ca, clock);
  if (!f) return std::unexpected(f.error());
  return {};
}

const KeyPair* ClusterCertificates::Find(std::string_view id) const {
  auto it = Pairs.find(std::string(id));
  return it == Pairs.end() ? nullptr : &it->second;
}

Status ClusterCertificates::Generate(std::string_view clusterName,
                                     const std::vector<std::string>& apiserverSANs,
                                     const std::vector<std::string>& etcdSANs) {
  auto f = NewCertFactory(kCAID, clusterName, *TimeSource);
  if (!f) return std::unexpected(f.error());
  Pairs[std::string(kCAID)] = f->GetCA();
  const std::vector<std::pair<std::string_view, Repair>> steps = {
      {"kube-apiserver", [&](CertFactory& c) { return c.CreateKubeApiserver(apiserverSANs); }},
      {"kube-apiserver-kubelet-client",
       [](CertFactory& c) { return c.CreateKubeApiserverKubeletClient(); }},
      {"addon-manager", [](CertFactory& c) { return c.CreateAddonManager(); }},
      {"kubelet", [](CertFactory& c) { return c.CreateKubelet(); }},
      {"kubecfg", [](CertFactory& c) { return c.CreateKubecfg(); }},
      {"kube-controller-manager", [](CertFactory& c) { return c.CreateKubeControllerManager(); }},
      {"cloud-controller-manager", [](CertFactory& c) { return c.CreateCloudControllerManager(); }},
      {"kube-proxy", [](CertFactory& c) { return c.CreateKubeProxy(); }},
      {"kube-scheduler", [](CertFactory& c) { return c.CreateKubeScheduler(); }},
      {"etcdclient", [](CertFactory& c) { return c.CreateEtcdClient(); }},
      {"etcdserver", [&](CertFactory& c) { return c.CreateEtcdServer(etcdSANs); }},
      {"etcdpeer", [&](CertFactory& c) { return c.CreateEtcdPeer(etcdSANs); }},
  };
  for (const auto& [id, make] : steps) {
    auto kp = make(*f);
    if (!kp) return std::unexpected(kp.error());
    Pairs[std::string(id)] = std::move(*kp);
  }
  return {};
}

Status ClusterCertificates::GenerateAggLayerCertificates(std::string_view clusterName) {
  auto f = NewCertFactory(kFrontProxyCAID, clusterName, *TimeSource);
  if (!f) return std::unexpected(f.error());
  Pairs[std::string(kFrontProxyCAID)] = f->GetCA();
  auto client = f->CreateFrontProxyClient();
  if (!client) return std::unexpected(client.error());
  Pairs[std::string(kFrontProxyClientID)] = std::move(*client);
  return {};
}

Updated ClusterCertificates::validateAndUpdateSAKeys() {
  const KeyPair* apiserver = Find("kube-apiserver");
  if (Find(kServiceAccountID) == nullptr && apiserver != nullptr && !apiserver->Priv.empty()) {
    // The service-account key of a set made before it had its own is the
    // API server's key: tokens already signed stay valid.
    constexpr const char* kContext = "unable to parse private rsa key for ServiceAccount";
    const auto blocks = util::DecodePEM(apiserver->Priv);
    if (blocks.empty()) {
      return {false, Error::Wrap(Error("failed to parse PEM block containing the key"), kContext)};
    }
    auto key = parsePKCS1PrivateKey(blocks.front().Bytes);
    if (!key) {
      return {false,
              Error::Wrap(Error::Wrap(key.error(), "failed to parse DER form containing the key"),
                          kContext)};
    }
    const std::string pub = EncodePublicKeyPEM(key->get());
    if (pub.empty()) {
      return {false, Error::Wrap(Error(util::OpenSSLErrorText()),
                                 "unable to marshal public key for ServiceAccount")};
    }
    Pairs[std::string(kServiceAccountID)] =
        KeyPair{std::string(kServiceAccountID), apiserver->Priv, pub};
    return {true};
  }
  if (Find(kServiceAccountID) != nullptr) return {false};
  util::EvpPkeyPtr key(EVP_RSA_gen(kRSAKeyBits));
  if (!key) return {false, Error("cannot generate RSA key: " + util::OpenSSLErrorText())};
  KeyPair sa{std::string(kServiceAccountID), EncodeRSAPrivateKeyPEM(key.get()),
             EncodePublicKeyPEM(key.get())};
  if (sa.Priv.empty() || sa.Cert.empty()) {
    return {false, Error::Wrap(Error(util::OpenSSLErrorText()),
                               "unable to marshal public key for ServiceAccount")};
  }
  Pairs[std::string(kServiceAccountID)] = std::move(sa);
  return {true};
}

Updated ClusterCertificates::ValidateAndUpdate(std::string_view clusterName,
                                               const std::vector<std::string>& apiserverSANs,
                                               const std::vector<std::string>& etcdSANs) {
  auto sa = validateAndUpdateSAKeys();
  if (sa.Err) return {false, sa.Err};
  bool changed = sa.Changed;

  // Only a CA that cannot serve makes its part of the set new; the callers
  // that can look elsewhere for the cluster's CA have done so and said why.
  if (!ValidateCAPair(Find(kCAID), *TimeSource)) {
    if (auto st = Generate(clusterName, apiserverSANs, etcdSANs); !st) return {false, st.error()};
    changed = true;
  } else {
    auto certs = ValidateAndUpdateCerts(clusterName, apiserverSANs, etcdSANs);
    if (certs.Err) return {false, certs.Err};
    changed = changed || certs.Changed;
  }

  if (auto agg = ValidateAndUpdateAggLayerCerts(clusterName); agg.Err) {
    if (auto st = GenerateAggLayerCertificates(clusterName); !st) return {false, st.error()};
    changed = true;
  } else {
    changed = changed || agg.Changed;
  }
  return {changed};
}

Updated ClusterCertificates::ValidateAndUpdateCerts(std::string_view,
                                                    const std::vector<std::string>& apiserverSANs,
                                                    const std::vector<std::string>& etcdSANs) {
  const KeyPair* ca = Find(kCAID);
  auto f = validCAFactory(ca, *TimeSource);
  if (!f) return {false, f.error()};
  const VerifyOptions options = optionsFor(*ca, *TimeSource);

  auto client = [&](Status (*validate)(const KeyPair*, const VerifyOptions&)) -> Check {
    return [&options, validate](const KeyPair* kp) { return validate(kp, options); };
  };
  const std::vector<std::tuple<std::string_view, Check, Repair>> members = {
      {"kube-apiserver",
       [&](const KeyPair* kp) { return ValidateKubeApiserver(kp, options, apiserverSANs); },
       [&](CertFactory& c) { return c.CreateKubeApiserver(apiserverSANs); }},
      {"kube-apiserver-kubelet-client", client(ValidateKubeApiserverKubeletClient),
       [](CertFactory& c) { return c.CreateKubeApiserverKubeletClient(); }},
      {"addon-manager", client(ValidateAddonManager),
       [](CertFactory& c) { return c.CreateAddonManager(); }},
      {"kubelet", client(ValidateKubelet), [](CertFactory& c) { return c.CreateKubelet(); }},
      {"kubecfg", client(ValidateKubecfg), [](CertFactory& c) { return c.CreateKubecfg(); }},
      {"kube-controller-manager", client(ValidateKubeControllerManager),
       [](CertFactory& c) { return c.CreateKubeControllerManager(); }},
      {"cloud-controller-manager", client(ValidateCloudControllerManager),
       [](CertFactory& c) { return c.CreateCloudControllerManager(); }},
      {"kube-proxy", client(ValidateKubeProxy), [](CertFactory& c) { return c.CreateKubeProxy(); }},
      {"kube-scheduler", client(ValidateKubeScheduler),
       [](CertFactory& c) { return c.CreateKubeScheduler(); }},
      {"etcdclient", client(ValidateEtcdClient),
       [](CertFactory& c) { return c.CreateEtcdClient(); }},
      {"etcdserver", [&](const KeyPair* kp) { return ValidateEtcdServer(kp, options, etcdSANs); },
       [&](CertFactory& c) { return c.CreateEtcdServer(etcdSANs); }},
      // The peer certificate is checked for its key and chain only.
      {"etcdpeer", [&](const KeyPair* kp) { return Verify(kp, options); },
       [&](CertFactory& c) { return c.CreateEtcdPeer(etcdSANs); }},
  };

  bool changed = false;
  for (const auto& [id, check, repair] : members) {
    auto st = check(Find(id));
    if (st) continue;
    auto kp = repair(*f);
    if (!kp) return {changed, kp.error()};
    Pairs[std::string(id)] = std::move(*kp);
    printUpdated(id, st.error());
    changed = true;
  }
  return {changed};
}

Updated ClusterCertificates::ValidateAndUpdateAggLayerCerts(std::string_view) {
  const KeyPair* ca = Find(kFrontProxyCAID);
  if (ca == nullptr) return {false, Error("There is no Front Proxy CA certificate")};
  auto f = LoadCertFactory(*ca, *TimeSource);
  if (!f) return {false, f.error()};
  const VerifyOptions options = optionsFor(*ca, *TimeSource);
  if (auto st = ValidateCA(ca, options, {}); !st) {
    printOut(Sprintf("Front proxy CA certificate is invalid: '%+v'", st.error()));
    return {false, Error(Sprintf("CA certificate is invalid: '%+v'", st.error()))};
  }
  auto st = ValidateFrontProxyClient(Find(kFrontProxyClientID), options);
  if (st) return {false};
  auto client = f->CreateFrontProxyClient();
  if (!client) return {false, client.error()};
  Pairs[std::string(kFrontProxyClientID)] = std::move(*client);
  printUpdated(kFrontProxyClientID, st.error());
  return {true};
}

Status ClusterCertificates::SaveToDir(std::string_view dir, fs::Fs* fsys) const {
  for (const auto& [id, kp] : Pairs) {
    if (!fs::IsPlainFileName(kp.Name)) {
      return std::unexpected(Error("invalid key pair name " + kp.Name, ErrorKind::kInvalid));
    }
  }
  fs::Fs& f = fsys == nullptr ? fs::Os() : *fsys;
  const std::string d = fs::Clean(dir) + "/";
  if (auto st = f.MkdirAll(d, 0750); !st) return st;
  for (const auto& [id, kp] : Pairs) {
    if (auto st = kp.SaveToFiles(d + kp.Name + ".key", d + kp.Name + ".crt", &f); !st) return st;
  }
  return {};
}

Result<ClusterCertificates> GetClusterCertificates(std::string_view clusterName,
                                                   const std::vector<std::string>& apiserverSANs,
                                                   const std::vector<std::string>& etcdSANs,
                                                   const Clock& clock) {
  ClusterCertificates set;
  set.TimeSource = &clock;
  if (auto sa = set.validateAndUpdateSAKeys(); sa.Err) return std::unexpected(*sa.Err);
  if (auto st = set.Generate(clusterName, apiserverSANs, etcdSANs); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = set.GenerateAggLayerCertificates(clusterName); !st) {
    return std::unexpected(st.error());
  }
  return set;
}

}  // namespace nuvra::gencert
