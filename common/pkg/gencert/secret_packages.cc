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

MasterSecrets MasterSecretsFromFiles(const std::map<std::string, std::string>& files) {
  MasterSecrets out;
  for (const auto& [name, content] : files) classify(name, content, out);
  return out;
}

Result<std::string> RepairedMasterSecretsTgzArchive(MasterSecrets secrets,
                                                    const MasterSecretParams& params,
                                                    const Clock& clock) {
  secrets.Certs.TimeSource = &clock;
  if (auto changed = repair(secrets, params); !changed) return std::unexpected(changed.error());
  return MakeMasterSecretsTgzArchive(secrets.Certs, secrets.Auth);
}

Result<std::optional<std::string>> ValidateMasterSecretsTgzArchive(
    std::string_view name, std::string_view current, const MasterSecretParams& params,
    const PackageFallbacks& fallbacks, const Clock& clock) {
  // Each older package is read at most once: the search for a readable
  // package and then for a valid CA go on from where the last one stopped.
  size_t next = 0;
  auto readOlder = [&]() -> Result<std::string> {
    if (!fallbacks.ReadOlder) return std::unexpected(Error("no way to read older packages"));
    return fallbacks.ReadOlder(fallbacks.Older[next]);
  };
  const size_t older = fallbacks.ReadOlder ? fallbacks.Older.size() : 0;
  // Read once, when first needed.
  std::optional<std::map<std::string, std::string>> held;
  auto heldFiles = [&]() -> Result<const std::map<std::string, std::string>*> {
    if (!held) {
      held.emplace();
      if (fallbacks.Held) {
        auto files = fallbacks.Held();
        if (!files) return std::unexpected(files.error());
        *held = std::move(*files);
      }
    }
    return &*held;
  };

  std::string source(name);
  std::optional<std::string> adopted;  // the bytes of an older package taken whole
  bool fromHeld = false;
  auto secrets = ExtractMasterSecretsTgzArchive(current);
  if (!secrets) {
    logger.LogErrorf("The master package %v cannot be read: %v", name, secrets.error());
    for (; next < older && !secrets; ++next) {
      auto bytes = readOlder();
      if (!bytes) return std::unexpected(bytes.error());
      secrets = ExtractMasterSecretsTgzArchive(*bytes);
      if (secrets) {
        source = fallbacks.Older[next];
        adopted = std::move(*bytes);
        logger.Infof("Master secrets are taken from the older master package %v", source);
      } else {
        logger.LogErrorf("The older master package %v cannot be read either: %v",
                         fallbacks.Older[next], secrets.error());
      }
    }
  }
  if (!secrets) {
    auto files = heldFiles();
    if (!files) return std::unexpected(files.error());
    if ((*files)->empty()) {
      logger.Warn(
          "No master package can be read and this node holds no master secrets; making a "
          "brand-new package, which replaces every credential of the cluster");
      auto fresh = GetMasterSecretsTgzArchive(params, clock);
      if (!fresh) return std::unexpected(fresh.error());
      return std::optional<std::string>(std::move(*fresh));
    }
    secrets = MasterSecretsFromFiles(**files);
    source = "the secrets this node holds";
    fromHeld = true;
    logger.Info("Master secrets are taken from the ones this node holds");
  }
  secrets->Certs.TimeSource = &clock;

  bool caReplaced = false;
  if (auto invalid = ValidateCAPair(secrets->Certs.Find(kCAID), clock); !invalid) {
    logger.LogErrorf("The cluster CA in %v is not valid: %v",
                     fromHeld ? source : "the master package " + source, invalid.error());
    std::vector<std::string> reasons = {source + ": " + invalid.error().text()};
    std::optional<KeyPair> found;
    for (; next < older && !found; ++next) {
      const std::string& olderName = fallbacks.Older[next];
      auto bytes = readOlder();
      if (!bytes) return std::unexpected(bytes.error());
      auto candidate = ExtractMasterSecretsTgzArchive(*bytes);
      if (!candidate) {
        reasons.push_back(olderName + ": " + candidate.error().text());
        continue;
      }
      const KeyPair* ca = candidate->Certs.Find(kCAID);
      if (auto st = ValidateCAPair(ca, clock); !st) {
        reasons.push_back(olderName + ": " + st.error().text());
        continue;
      }
      found = *ca;
      logger.Infof("The cluster CA is taken from the older master package %v", olderName);
    }
    if (!found && !fromHeld) {
      auto files = heldFiles();
      if (!files) return std::unexpected(files.error());
      if ((*files)->empty()) {
        reasons.emplace_back("this node holds no master secrets");
      } else {
        const MasterSecrets own = MasterSecretsFromFiles(**files);
        const KeyPair* ca = own.Certs.Find(kCAID);
        if (auto st = ValidateCAPair(ca, clock); st) {
          found = *ca;
          logger.Info("The cluster CA is taken from the secrets this node holds");
        } else {
          reasons.push_back("the secrets this node holds: " + st.error().text());
        }
      }
    }
    if (found) {
      found->Name = std::string(kCAID);
      secrets->Certs.Pairs[std::string(kCAID)] = std::move(*found);
      caReplaced = true;
    } else {
      std::string why;
      for (const std::string& r : reasons) why += (why.empty() ? "" : "; ") + r;
      logger.Warnf(
          "Neither a master package nor the secrets this node holds have a valid cluster CA "
          "(%v); making a new CA, which every node of the cluster must be given anew",
          why);
    }
  }

  auto changed = repair(*secrets, params);
  if (!changed) return std::unexpected(changed.error());
  if (*changed || caReplaced || fromHeld) {
    auto bytes = MakeMasterSecretsTgzArchive(secrets->Certs, secrets->Auth);
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
  }
  // A sound older package becomes current again as it is.
  if (adopted) return std::optional<std::string>(std::move(*adopted));
  return std::optional<std::string>();
}

}  // namespace nuvra::gencert
