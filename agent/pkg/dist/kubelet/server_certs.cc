/*
 * Gives a master its own serving pairs for the API server and etcd under instance/. The controller
 * method loads the cluster CA from current/, builds the name list a pair must carry and hands it
 * to ensurePair with the needed usages and a lambda that issues a pair. ensurePair asks whether a
 * pair at hand still fits and calls the lambda only if not. Writes go through writePair, which
 * replaces a key and its certificate together. The API server pair comes first, then the pairs
 * chosen by server name, then the two etcd pairs, and the first error ends the run.
 */
#include "agent/pkg/dist/kubelet/server_certs.h"

#include <openssl/x509v3.h>

#include <algorithm>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/kubelet/log.h"
#include "base/format.h"
#include "common/pkg/gencert/cert_factory.h"
#include "common/pkg/util/netaddr.h"
#include "common/pkg/util/openssl.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/fs/replace_files.h"

namespace nuvra::kubelet {
namespace {

// These are file stems as well as names. The lookup searches instance/ for these stems, while
// saveKeyPairAtomically writes under the pair's own Name, so the two must agree for an issued pair
// to be found on the next run.
constexpr const char* kAPIServerPair = "kube-apiserver";
constexpr const char* kEtcdPeerPair = "etcdpeer";
constexpr const char* kEtcdServerPair = "etcdserver";

std::string asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The certificate's DNS names, then its IP addresses in canonical text.
std::vector<std::string> certificateNames(X509* cert) {
  std::vector<std::string> dns, ips;
  // X509_get_ext_d2i returns a new object that the caller must free, hence the owning pointer. It
  // is null when the certificate has no such extension or it cannot be decoded, and the
  // certificate then counts as having no names.
  util::SslPtr<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return {};
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    // Other kinds of entry, such as e-mail names, are skipped, so they have no influence on
    // compareSanList.
    if (gn->type == GEN_DNS) {
      dns.push_back(asn1Text(gn->d.dNSName));
    } else if (gn->type == GEN_IPADD) {
      if (auto ip = util::IPFromBytes(asn1Text(gn->d.iPAddress))) {
        ips.push_back(util::IPString(*ip));
      }
    }
  }
  dns.insert(dns.end(), ips.begin(), ips.end());
  return dns;
}

// Sorted, without empty entries and repeats.
std::vector<std::string> nameSet(std::vector<std::string> names) {
  std::erase(names, std::string());
  std::sort(names.begin(), names.end());
  // unique drops only equal neighbours, so the sort has to come first: {b, a, b} is sorted to {a,
  // b, b} and ends as {a, b}.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Server authentication is asked of every pair through the verification; usages comes on top of it
// and is what demands client authentication for the etcd server pair. An expired certificate fails
// here because validity is judged at now, the caller's time.
bool fits(X509* cert, const util::CertPool& roots, const std::vector<std::string>& sans,
          const std::vector<util::ExtKeyUsage>& usages, std::chrono::system_clock::time_point now) {
  util::VerifyOptions options;
  options.Roots = roots;
  options.CurrentTime = now;
  options.KeyUsages = {util::ExtKeyUsage::kServerAuth};
  return util::VerifyCertificate(cert, options).has_value() && compareSanList(cert, sans) &&
         gencert::CompareCertKeyUsage(cert, usages);
}

// A key (0600) and its certificate (0644) replaced together: a crash at
// any moment leaves the old pair or the new one, never a key with another
// certificate.
Status writePair(fs::Fs& files, const std::string& dir, const std::string& keyName, std::string key,
                 const std::string& certName, std::string cert, fs::FileMode dirMode) {
  // instance/ holds several pairs, each written by its own call, so the files not named in this
  // call have to stay.
  return fs::ReplaceFiles(files, dir,
                          {{keyName, {std::move(key), 0600}}, {certName, {std::move(cert), 0644}}},
                          {.RemoveOthers = false, .DirMode = dirMode});
}

// The list may hold empty strings and repeats, which compareSanList disregards. A name added here
// makes the certificates issued before stop fitting, so each master issues a new pair on its next
// run.
std::vector<std::string> apiServerNames(const config::Config& cfg,
                                        const std::vector<std::string>& nodeAddresses) {
  std::vector<std::string> sans = cfg.GetStringSlice("master_addresses_all");
  const std::string domain = cfg.GetString("cluster^network^dnsdomain");
  for (std::string name :
       {std::string("kubernetes"), std::string("kubernetes.default"),
        std::string("kubernetes.default.svc"), "kubernetes.default.svc." + domain,
        std::string("127.0.0.1"), cfg.GetString("cluster^network^masterip"),
        cfg.GetString("nuvra_cloud_provider^secondary_ip"), cfg.GetString("node_address"),
        cfg.GetString("node_address_ip")}) {
    sans.push_back(std::move(name));
  }
  sans.insert(sans.end(), nodeAddresses.begin(), nodeAddresses.end());
  return sans;
}

// One list for both etcd pairs. The last fixed entry depends on the master: ordinal 1 gives
// etcd1.nuvra.internal.
std::vector<std::string> etcdNames(const config::Config& cfg,
                                   const std::vector<std::string>& nodeAddresses) {
  std::vector<std::string> sans = cfg.GetStringSlice("etcd_addresses_all");
  for (std::string name :
       {std::string("127.0.0.1"), cfg.GetString("nuvra_cloud_provider^secondary_ip"),
        cfg.GetString("node_address"), cfg.GetString("node_address_ip"),
        "etcd" + cfg.GetString(config::kNodeOrdinalKey) + ".nuvra.internal"}) {
    sans.push_back(std::move(name));
  }
  sans.insert(sans.end(), nodeAddresses.begin(), nodeAddresses.end());
  return sans;
}

// Reuses a fitting pair or issues a new one into instance/.
Status ensurePair(const std::string& safeDir, const util::CertPool& roots, std::string_view name,
                  const std::vector<std::string>& sans,
                  const std::vector<util::ExtKeyUsage>& usages,
                  std::chrono::system_clock::time_point now,
                  const std::function<Result<gencert::KeyPair>()>& issue) {
  auto reusable = tryExistingCertificatesOnMaster(safeDir, roots, name, sans, usages, now);
  // A lookup error is passed on and does not lead to a new pair; only a plain false does.
  if (!reusable) return std::unexpected(reusable.error());
  if (*reusable) return {};
  Logger().Infof("Issuing a new %s certificate for this master", name);
  auto pair = issue();
  if (!pair) return std::unexpected(pair.error());
  return saveKeyPairAtomically(*pair, safeDir + "/instance");
}

}  // namespace

std::string sniCertFileName(size_t i) {
  return "kubernetes-master-sni-" + std::to_string(i) + ".crt";
}
std::string sniKeyFileName(size_t i) {
  return "kubernetes-master-sni-" + std::to_string(i) + ".key";
}

bool compareSanList(X509* cert, const std::vector<std::string>& expected) {
  std::vector<std::string> want;
  want.reserve(expected.size());
  // The certificate holds an address in one canonical form, whichever way
  // the configuration wrote it.
  for (const std::string& e : expected) {
    auto ip = util::ParseIP(e);
    want.push_back(ip ? util::IPString(*ip) : e);
  }
  return nameSet(certificateNames(cert)) == nameSet(std::move(want));
}

std::vector<std::string> collectAllNodeAddresses(const config::Config& cfg) {
  std::vector<std::string> out;
  for (const auto& [source, addresses] : cfg.GetStringMapStringSlice("node_addresses")) {
    out.insert(out.end(), addresses.begin(), addresses.end());
  }
  return out;
}

Status saveKeyPairAtomically(const gencert::KeyPair& pair, const std::string& dir, fs::Fs& files) {
  // The name becomes part of two paths, so one that is not a plain file name is refused before
  // anything is written.
  if (!fs::IsPlainFileName(pair.Name)) {
    return std::unexpected(Error("invalid key pair name " + pair.Name, ErrorKind::kInvalid));
  }
  return writePair(files, dir, pair.Name + ".key", pair.Priv, pair.Name + ".crt", pair.Cert, 0750);
}

Result<bool> tryExistingCertificatesOnMaster(const std::string& safeDir,
                                             const util::CertPool& roots, std::string_view name,
                                             const std::vector<std::string>& sans,
                                             const std::vector<util::ExtKeyUsage>& usages,
                                             std::chrono::system_clock::time_point now) {
  auto current = gencert::LoadKeyPair(safeDir + "/current", name);
  if (!current) return std::unexpected(current.error());
  // The cluster's pair is tried first. When it fits, it is saved into instance/ whatever pair is
  // there already.
  if (fits(current->Cert.get(), roots, sans, usages, now)) {
    Logger().Debugf("The cluster's %s certificate fits this master", name);
    if (auto st = saveKeyPairAtomically(current->Pair, safeDir + "/instance"); !st) {
      return std::unexpected(st.error());
    }
    return true;
  }

  const std::string instance = safeDir + "/instance";
  const std::string stem = instance + "/" + std::string(name);
  // These reads only tell a missing file from an unreadable one; their content is not used. A
  // missing half means a new pair, while any other failure is an error, so that a pair is not
  // replaced merely because it could not be read.
  for (const std::string& path : {stem + ".crt", stem + ".key"}) {
    auto read = fs::Os().ReadFile(path);
    if (read) continue;
    if (read.error().Is(ErrorKind::kNotExist)) return false;
    return std::unexpected(read.error());
  }
  // Halves that do not form a pair (a key replaced without its certificate)
  // are issued anew instead of failing every later restart.
  auto kept = gencert::LoadKeyPair(instance, name);
  if (!kept) {
    Logger().Warnf("The %s pair in %s is replaced: %v", name, instance, kept.error());
    return false;
  }
  return fits(kept->Cert.get(), roots, sans, usages, now);
}

Status Controller::prepareServerCertificatesOnMaster(const config::Config& cfg,
                                                     const Clock& clock) const {
  const std::string safeDir = cfg.SafeConfigDir();
  const std::string current = safeDir + "/current";
  const std::string instance = safeDir + "/instance";

  auto factory = gencert::NewCertFactoryFromCAPath(cfg.ClusterName(), current, nullptr, clock);
  if (!factory) return std::unexpected(factory.error());
  auto ca = gencert::LoadKeyPair(current, "ca");
  if (!ca) return std::unexpected(ca.error());
  // The cluster CA is the only root, so a pair signed by another CA does not fit and is issued
  // anew.
  util::CertPool roots;
  roots.Add(ca->Cert.get());
  const auto now = clock.Now();

  const std::vector<std::string> nodeAddresses = collectAllNodeAddresses(cfg);
  const config::APIServerServingCerts explicitCerts =
      cfg.CollectExtrasKubernetesAPIServerServingCerts();
  const bool explicitPair = !explicitCerts.Cert.empty() && !explicitCerts.Key.empty();

  // An explicit pair takes the place of the issued one and is written as configured, without going
  // through the fitting check.
  if (!explicitPair) {
    // The names checked and the names issued come from the same call with the same arguments. If
    // they differed, a fresh certificate would not fit on the next run and would be issued again
    // each time.
    auto st = ensurePair(safeDir, roots, kAPIServerPair, apiServerNames(cfg, nodeAddresses), {},
                         now, [&] {
                           return factory->CreateServerAuthCertificate(
                               kAPIServerPair, apiServerNames(cfg, nodeAddresses));
                         });
    if (!st) return st;
    if (!explicitCerts.Cert.empty() || !explicitCerts.Key.empty()) {
      Logger().Warnf(
          "Only one of the explicit API server certificate and key is configured "
          "(extras^kubernetes^api_server^cert, ^key); the issued pair is kept, since a "
          "certificate with a key that does not belong to it would stop the API server");
    }
  } else if (auto st = writePair(fs::Os(), instance, "kube-apiserver.key", explicitCerts.Key,
                                 "kube-apiserver.crt", explicitCerts.Cert, 0755);
             !st) {
    return st;
  }

  // Entries are written even with an empty half, so the number in the file name stays the entry's
  // position.
  for (size_t i = 0; i < explicitCerts.SNIPairs.size(); ++i) {
    const config::SNICertPair& sni = explicitCerts.SNIPairs[i];
    if (auto st = writePair(fs::Os(), instance, sniKeyFileName(i), sni.Key, sniCertFileName(i),
                            sni.Cert, 0755);
        !st) {
      return st;
    }
  }

  const std::vector<std::string> etcdSans = etcdNames(cfg, nodeAddresses);
  if (auto st = ensurePair(safeDir, roots, kEtcdPeerPair, etcdSans, {}, now,
                           [&] { return factory->CreateEtcdPeer(etcdSans); });
      !st) {
    return st;
  }
  // The server pair must allow both usages; one for servers only is replaced.
  return ensurePair(safeDir, roots, kEtcdServerPair, etcdSans,
                    {util::ExtKeyUsage::kClientAuth, util::ExtKeyUsage::kServerAuth}, now,
                    [&] { return factory->CreateEtcdServer(etcdSans); });
}

}  // namespace nuvra::kubelet
