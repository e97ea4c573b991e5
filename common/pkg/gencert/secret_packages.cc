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

namespace {

// Walks a master's fallbacks in order, each older package read at most
// once: the search for a package that unpacks, and then for a valid CA, go
// on from where the last one stopped; the node's own files are read once,
// when first needed.
class FallbackWalk {
 public:
  explicit FallbackWalk(const PackageFallbacks& f)
      : f_(f), older_(f.ReadOlder ? f.Older.size() : 0) {}

  // The next older package that unpacks, with its name; nothing when none
  // is left. Each one that does not is reported at ERROR.
  Result<std::optional<std::pair<std::string, std::string>>> nextReadable(MasterSecrets& out) {
    for (; next_ < older_; ++next_) {
      const std::string& name = f_.Older[next_];
      auto bytes = f_.ReadOlder(name);
      if (!bytes) return std::unexpected(bytes.error());
      auto secrets = ExtractMasterSecretsTgzArchive(*bytes);
      if (!secrets) {
        logger.LogErrorf("The older master package %v cannot be read either: %v", name,
                         secrets.error());
        continue;
      }
      out = std::move(*secrets);
      ++next_;
      return std::optional<std::pair<std::string, std::string>>(std::pair(name, std::move(*bytes)));
    }
    return std::optional<std::pair<std::string, std::string>>();
  }

  // The first valid CA pair among the older packages left and then, unless
  // skipHeld, the node's own files; why each one fails goes to reasons.
  Result<std::optional<KeyPair>> validCA(const Clock& clock, bool skipHeld,
                                         std::vector<std::string>& reasons) {
    for (; next_ < older_; ++next_) {
      const std::string& name = f_.Older[next_];
      auto bytes = f_.ReadOlder(name);
      if (!bytes) return std::unexpected(bytes.error());
      auto candidate = ExtractMasterSecretsTgzArchive(*bytes);
      if (!candidate) {
        reasons.push_back(name + ": " + candidate.error().text());
        continue;
      }
      const KeyPair* ca = candidate->Certs.Find(kCAID);
      if (auto st = ValidateCAPair(ca, clock); !st) {
        reasons.push_back(name + ": " + st.error().text());
        continue;
      }
      logger.Infof("The cluster CA is taken from the older master package %v", name);
      ++next_;
      return std::optional<KeyPair>(*ca);
    }
    if (skipHeld) return std::optional<KeyPair>();
    auto files = held();
    if (!files) return std::unexpected(files.error());
    if ((*files)->empty()) {
      reasons.emplace_back("this node holds no master secrets");
      return std::optional<KeyPair>();
    }
    const MasterSecrets own = MasterSecretsFromFiles(**files);
    const KeyPair* ca = own.Certs.Find(kCAID);
    if (auto st = ValidateCAPair(ca, clock); !st) {
      reasons.push_back("the secrets this node holds: " + st.error().text());
      return std::optional<KeyPair>();
    }
    logger.Info("The cluster CA is taken from the secrets this node holds");
    return std::optional<KeyPair>(*ca);
  }

  // The node's own files (empty when it holds none).
  Result<const std::map<std::string, std::string>*> held() {
    if (!held_) {
      held_.emplace();
      if (f_.Held) {
        auto files = f_.Held();
        if (!files) return std::unexpected(files.error());
        *held_ = std::move(*files);
      }
    }
    return &*held_;
  }

 private:
  const PackageFallbacks& f_;
  const size_t older_;
  size_t next_ = 0;
  std::optional<std::map<std::string, std::string>> held_;
};

}  // namespace

Result<std::optional<std::string>> ValidateMasterSecretsTgzArchive(
    std::string_view name, std::string_view current, const MasterSecretParams& params,
    const PackageFallbacks& fallbacks, const Clock& clock) {
  FallbackWalk walk(fallbacks);
  std::string sourceName(name);        // of the package whose secrets are checked
  std::optional<std::string> adopted;  // the bytes of an older package taken whole
  bool fromHeld = false;
  MasterSecrets secrets;
  if (auto extracted = ExtractMasterSecretsTgzArchive(current); extracted) {
    secrets = std::move(*extracted);
  } else {
    logger.LogErrorf("The master package %v cannot be read: %v", name, extracted.error());
    auto readable = walk.nextReadable(secrets);
    if (!readable) return std::unexpected(readable.error());
    if (*readable) {
      sourceName = (*readable)->first;
      adopted = std::move((*readable)->second);
      logger.Infof("Master secrets are taken from the older master package %v", (*readable)->first);
    } else {
      auto files = walk.held();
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
      sourceName = "the secrets this node holds";
      fromHeld = true;
      logger.Info("Master secrets are taken from the ones this node holds");
    }
  }
  secrets.Certs.TimeSource = &clock;

  bool caReplaced = false;
  if (auto invalid = ValidateCAPair(secrets.Certs.Find(kCAID), clock); !invalid) {
    logger.LogErrorf("The cluster CA in %v is not valid: %v",
                     fromHeld ? sourceName : "the master package " + sourceName, invalid.error());
    std::vector<std::string> reasons = {sourceName + ": " + invalid.error().text()};
    auto found = walk.validCA(clock, fromHeld, reasons);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      (*found)->Name = std::string(kCAID);
      secrets.Certs.Pairs[std::string(kCAID)] = std::move(**found);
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

  auto changed = repair(secrets, params);
  if (!changed) return std::unexpected(changed.error());
  if (*changed || caReplaced || fromHeld) {
    auto bytes = MakeMasterSecretsTgzArchive(secrets.Certs, secrets.Auth);
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
  }
  // A sound older package becomes current again as it is.
  if (adopted) return std::optional<std::string>(std::move(*adopted));
  return std::optional<std::string>();
}

}  // namespace nuvra::gencert
