#include "common/pkg/gencert/secret_packages.h"

#include "agent/pkg/log/log.h"
#include "base/format.h"
#include "common/pkg/util/tgz.h"
#include "platform/fs/path.h"

namespace nuvra::gencert {

namespace {

const log::Logger logger = log::New("secrets-controller");

constexpr std::string_view kAdminClientSecretFile = "config";
constexpr std::string_view kBasicAuthFile = "basic_auth.csv";
constexpr std::string_view kKnownTokensFile = "known_tokens.csv";
constexpr std::string_view kAbacAuthzPolicyFile = "abac-authz-policy.jsonl";
constexpr std::string_view kNodePackageFile = "node.tgz";

// The pairs of the node package.
constexpr std::string_view kNodePairs[] = {"ca", "etcdclient", "kubelet", "kube-proxy"};

// Stores one regular member in the set or the credential files.
void classify(const std::string& name, std::string content, MasterSecrets& out) {
  if (name == kAdminClientSecretFile) {
    out.Auth.AdminClientSecret = std::move(content);
  } else if (name == kBasicAuthFile) {
    out.Auth.BasicAuth = std::move(content);
  } else if (name == kKnownTokensFile) {
    out.Auth.KnownTokens = std::move(content);
  } else if (name == kAbacAuthzPolicyFile) {
    out.Auth.AbacAuthzPolicy = std::move(content);
  } else if (name.ends_with(".key") || name.ends_with(".crt")) {
    const std::string id = name.substr(0, name.size() - 4);
    KeyPair& pair = out.Certs.Pairs[id];
    pair.Name = id;
    (name.ends_with(".key") ? pair.Priv : pair.Cert) = std::move(content);
  }
}

// Checks and repairs one unpacked package; true when anything changed.
Result<bool> repair(MasterSecrets& secrets, const MasterSecretParams& p) {
  Updated certs = secrets.Certs.ValidateAndUpdate(p.ClusterName, p.ApiserverSANs, p.EtcdSANs);
  if (certs.Err) return std::unexpected(*certs.Err);
  const KeyPair* ca = secrets.Certs.Find(kCAID);
  const KeyPair* kubecfg = secrets.Certs.Find("kubecfg");
  if (ca == nullptr || kubecfg == nullptr) {
    return std::unexpected(Error("the repaired certificate set lacks \"ca\" or \"kubecfg\""));
  }
  Updated auth =
      secrets.Auth.ValidateAndUpdate(p.ClusterName, p.K8sVersion, ca->Cert, kubecfg->Cert,
                                     kubecfg->Priv, p.MasterAddresses, p.ExtraCAs);
  if (auth.Err) return std::unexpected(*auth.Err);
  return certs.Changed || auth.Changed;
}

}  // namespace

std::optional<std::string> packageMemberName(std::string_view entryName) {
  std::string_view name = entryName;
  if (name.starts_with("./")) name.remove_prefix(2);
  if (!fs::IsPlainFileName(name)) return std::nullopt;
  return std::string(name);
}

Result<std::string> makeTgzArchive(const std::map<std::string, std::string>& members, uint32_t mode,
                                   const Clock& clock) {
  std::map<std::string, std::string> entries;
  for (const auto& [name, content] : members) entries["./" + name] = content;
  return util::MakeTgz(entries, mode, std::chrono::floor<std::chrono::seconds>(clock.Now()));
}

Result<std::string> MakeNodeSecretsTgzArchive(const ClusterCertificates& certs) {
  std::map<std::string, std::string> members;
  for (std::string_view id : kNodePairs) {
    const KeyPair* pair = certs.Find(id);
    if (pair == nullptr) {
      return std::unexpected(Error(Sprintf("node secrets need the key pair %q", id)));
    }
    members[std::string(id) + ".crt"] = pair->Cert;
    // The CA's key stays on the masters.
    if (id != kCAID) members[std::string(id) + ".key"] = pair->Priv;
  }
  return makeTgzArchive(members, kSecretFileMode, *certs.TimeSource);
}

Result<std::string> MakeMasterSecretsTgzArchive(const ClusterCertificates& certs,
                                                const AuthFiles& auth) {
  auto node = MakeNodeSecretsTgzArchive(certs);
  if (!node) return std::unexpected(node.error());
  std::map<std::string, std::string> members;
  members[std::string(kNodePackageFile)] = std::move(*node);
  members[std::string(kAdminClientSecretFile)] = auth.GetAdminClientSecret();
  members[std::string(kBasicAuthFile)] = auth.GetBasicAuth();
  members[std::string(kKnownTokensFile)] = auth.GetKnownTokens();
  members[std::string(kAbacAuthzPolicyFile)] = auth.GetAbacAuthzPolicy();
  for (const auto& [id, pair] : certs.Pairs) {
    // A member name must stay one plain file when unpacked.
    if (!fs::IsPlainFileName(pair.Name + ".crt")) {
      return std::unexpected(
          Error(Sprintf("key pair name %q is not a plain file name", pair.Name)));
    }
    members[pair.Name + ".crt"] = pair.Cert;
    members[pair.Name + ".key"] = pair.Priv;
  }
  return makeTgzArchive(members, kSecretFileMode, *certs.TimeSource);
}

std::expected<std::map<std::string, std::string>, PackageReadError> readSecretPackage(
    std::string_view bytes) {
  using Kind = PackageReadError::Kind;
  auto fail = [](Kind kind, Error cause, std::string member = {}, int typeFlag = 0) {
    return std::unexpected(PackageReadError{kind, std::move(cause), std::move(member), typeFlag});
  };
  auto reader = util::TgzReader::Open(bytes);
  if (!reader) return fail(Kind::kGzip, reader.error());
  std::map<std::string, std::string> files;
  int64_t total = 0;
  for (;;) {
    auto entry = reader->Next();
    if (!entry) return fail(Kind::kHeader, entry.error());
    if (!*entry) break;
    const util::TarEntry& e = **entry;
    if (e.TypeFlag == '5') continue;
    if (e.TypeFlag != '0') {
      return fail(Kind::kFileType, Error("not a regular file"), e.Name, e.TypeFlag);
    }
    auto name = packageMemberName(e.Name);
    if (!name) return fail(Kind::kFileName, Error("not a plain file name"), e.Name);
    auto content = reader->ReadContent(std::min(kMaxPackageMemberSize, kMaxPackageSize - total));
    if (!content) return fail(Kind::kContent, content.error(), e.Name);
    total += static_cast<int64_t>(content->size());
    files[*name] = std::move(*content);
  }
  if (files.empty()) return fail(Kind::kEmpty, Error("no files"));
  return files;
}

Result<MasterSecrets> ExtractMasterSecretsTgzArchive(std::string_view bytes) {
  using Kind = PackageReadError::Kind;
  auto files = readSecretPackage(bytes);
  if (!files) {
    const PackageReadError& e = files.error();
    switch (e.What) {
      case Kind::kGzip:
        return std::unexpected(e.Cause);
      case Kind::kHeader:
        return std::unexpected(
            Error(Sprintf("Failed to extract header from master secrets archive: '%+v'", e.Cause)));
      case Kind::kFileType:
        return std::unexpected(
            Error(Sprintf("Unexpected file type in master secrets archive: '%d'", e.TypeFlag)));
      case Kind::kFileName:
        return std::unexpected(
            Error(Sprintf("Unexpected file name in master secrets archive: %q", e.Member)));
      case Kind::kContent:
        return std::unexpected(
            Error(Sprintf("Failed to extract master secret archive: '%q: %v'", e.Member, e.Cause)));
      case Kind::kEmpty:
        break;
    }
    return std::unexpected(Error("Master secrets archive holds no files"));
  }
  MasterSecrets out;
  for (auto& [name, content] : *files) classify(name, std::move(content), out);
  return out;
}

Result<std::string> GetMasterSecretsTgzArchive(const MasterSecretParams& p, const Clock& clock) {
  auto certs = GetClusterCertificates(p.ClusterName, p.ApiserverSANs, p.EtcdSANs, clock);
  if (!certs) return std::unexpected(certs.error());
  const KeyPair& ca = certs->Pairs.at(std::string(kCAID));
  const KeyPair& kubecfg = certs->Pairs.at("kubecfg");
  auto auth = CreateAuthFiles(p.ClusterName, p.K8sVersion, ca.Cert, kubecfg.Cert, kubecfg.Priv,
                              p.MasterAddresses, p.ExtraCAs);
  if (!auth) return std::unexpected(auth.error());
  return MakeMasterSecretsTgzArchive(*certs, *auth);
}

Result<std::optional<std::string>> ValidateMasterSecretsTgzArchive(
    std::string_view current, const MasterSecretParams& params,
    const std::vector<std::string_view>& older, const Clock& clock) {
  auto secrets = ExtractMasterSecretsTgzArchive(current);
  std::optional<std::string_view> fromOlder;
  if (!secrets) {
    logger.LogErrorf("The current master secrets package cannot be read: %v", secrets.error());
    for (size_t i = 0; i < older.size() && !secrets; ++i) {
      secrets = ExtractMasterSecretsTgzArchive(older[i]);
      if (secrets) {
        fromOlder = older[i];
      } else {
        logger.LogErrorf("An older master secrets package cannot be read either: %v",
                         secrets.error());
      }
    }
    if (!secrets) {
      logger.LogError("No master secrets package can be read; making a brand-new one");
      auto fresh = GetMasterSecretsTgzArchive(params, clock);
      if (!fresh) return std::unexpected(fresh.error());
      return std::optional<std::string>(std::move(*fresh));
    }
    logger.Infof("Master secrets are taken from an older package");
  }
  secrets->Certs.TimeSource = &clock;
  auto changed = repair(*secrets, params);
  if (!changed) return std::unexpected(changed.error());
  if (*changed) {
    auto bytes = MakeMasterSecretsTgzArchive(secrets->Certs, secrets->Auth);
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
  }
  // A sound older package becomes current again as it is.
  if (fromOlder) return std::optional<std::string>(std::string(*fromOlder));
  return std::optional<std::string>();
}

}  // namespace nuvra::gencert
