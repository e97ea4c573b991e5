/*
 * Turns raw configuration lookups into the forms callers work with: single values, records decoded
 * from whole sections, cleaned lists of master addresses and certificates, and a node identifier
 * kept in a local file. Keys are paths joined by '^', and nothing but the logger is kept here
 * between calls. Credential lists that fail to decode end in MustFail, while the secret store
 * settings and the identifier file hand their errors back. Enforcing the identifier reads the file
 * first and writes only when it does not already match.
 */
#include <algorithm>
#include <set>
#include <span>

#include "agent/pkg/config/config.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/strings.h"
#include "base/format.h"
#include "base/must.h"
#include "base/random.h"
#include "base/unicode.h"
#include "common/pkg/util/errors.h"
#include "platform/fs/path.h"

namespace nuvra::config {
namespace {

const log::Logger& Logger() {
  // Being local to the function, the logger is made once, at first use, and so does not depend on
  // the order in which globals are initialised.
  static const log::Logger logger = log::New("config");
  return logger;
}

constexpr std::string_view kServingCertsKey = "extras^kubernetes^api_server";

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Credentials are decoded without weak typing, so a password written as a
// bare number is rejected rather than silently reformatted. A list that does
// not decode is a broken installation: the process stops, naming the key and
// the offending entry (the decoder never prints values, so no secret reaches
// the output).
template <class T>
std::vector<T> mustDecodeList(const Config& c, std::string_view key) {
  std::vector<T> out;
  auto decoded = ormel::Decode(c.Get(key), out, ormel::DecoderConfig{});
  if (!decoded) {
    std::string dotted(key);
    // The message shows "nuvra^docker_registry^auth" as "nuvra.docker_registry.auth".
    std::replace(dotted.begin(), dotted.end(), '^', '.');
    MustFail("Cannot unmarshal configuration: " + dotted + ": '" + decoded.error().text() + "'");
  }
  return out;
}

// Only under an absolute directory: a relative or still-templated value
// (a template that failed stays literal) would put the file wherever the
// process happens to run.
Result<std::string> localNodeIdentifierPath(const Config& c) {
  const std::string dir = c.VarLibDir();
  // An empty directory fails this test too. With "/var/lib" the result is
  // /var/lib/nuvra/nuvra-node-identifier.
  if (!dir.starts_with("/")) {
    return std::unexpected(
        Errorf("Path defined by the configuration key %q is not absolute: %q", kVarLibDirKey, dir));
  }
  return fs::Join(fs::Join(dir, "nuvra"), "nuvra-node-identifier");
}

}  // namespace

std::string Config::VarLibDir() const { return GetString(kVarLibDirKey); }
std::string Config::SafeConfigDir() const { return GetString(kSafeConfigDirKey); }
std::string Config::NuvraDir() const { return GetString(kNuvraDirKey); }
std::string Config::NuvraConfigDir() const { return GetString(kNuvraConfigDirKey); }
std::string Config::LogDir() const { return GetString(kLogDirKey); }
std::string Config::ClusterName() const { return GetString(kClusterNameKey); }
std::string Config::Location() const { return GetString(kLocationKey); }
std::string Config::NodeGroup() const { return GetString(kNodeGroupKey); }
int64_t Config::NodeOrdinal() const { return GetInt(kNodeOrdinalKey); }
std::string Config::NodeIdentifier() const { return GetString(kNodeIdentifierKey); }
int64_t Config::MasterNumber() const { return GetInt(kMasterNumberKey); }
std::string Config::SecretProviderType() const { return GetString(kSecretProviderTypeKey); }
std::string Config::EtcdStoragePath() const { return GetString(kEtcdStoragePathKey); }

bool Config::IsMaster() const { return GetBool("is_master"); }

bool Config::MasterAutodiscoveryEnabled() const {
  // Only the exact text "false" switches this off; an empty value or "False" leaves it on.
  return GetString("nuvra^features^master_autodiscovery") != "false";
}

std::pair<bool, int64_t> Config::HTTPServerConfig() const {
  return {GetBool("http_server^enable"), GetInt("http_server^read_only_port")};
}

std::string Config::ContainerRuntimeName() const {
  const std::string order = GetString("nuvra^setup^runtime_fallback_order");
  // The first entry wins: "containerd, docker" gives "containerd". Without a comma find returns
  // npos and substr takes the whole text. The view points into order, so Trimmed has to copy
  // before order goes away.
  return Trimmed(std::string_view(order).substr(0, order.find(',')));
}

Result<NuvraAgentSecretStoreConfig> Config::GetSecretStoreNuvraAgent() const {
  constexpr std::string_view key = "secret_provider^nuvraagent";
  NuvraAgentSecretStoreConfig store;
  if (auto decoded = UnmarshalKey(key, store); !decoded) return std::unexpected(decoded.error());
  // The order of these two lines matters. 0 becomes 11251 first, and only then does a negative
  // port become 0; swapped, -1 would turn into 0 and then into 11251.
  if (store.Port == 0) store.Port = kDefaultSecretStorePort;
  if (store.Port < 0) store.Port = 0;
  for (auto& [name, endpoint] : store.Endpoints) {
    // Decoding cannot tell an absent ordinal from ordinal 0; the raw text can.
    if (GetString(std::string(key) + "^endpoints^" + name + "^ordinal").empty()) {
      endpoint.Ordinal = -1;
    }
    if (endpoint.Priority.empty()) endpoint.Priority = "default";
  }
  return store;
}

utils::DockerLoginParams Config::GetDockerLoginParams() const {
  return utils::DockerLoginParams{
      .ClientConfigPath = fs::Join(VarLibDir(), "kubelet"),
      .Auths = mustDecodeList<utils::RegistryAuth>(*this, "nuvra^docker_registry^auth"),
  };
}

std::vector<NuvraAgentRepositoryLoginParams> Config::GetRepositoryLoginParams() const {
  return mustDecodeList<NuvraAgentRepositoryLoginParams>(*this, "nuvra^binary_repo^auth");
}

std::vector<NuvraAgentRepositoryTLSParams> Config::GetRepositoryTLSParams() const {
  return mustDecodeList<NuvraAgentRepositoryTLSParams>(*this, "nuvra^binary_repo^certificates");
}

// Yields the groups in name order, dropping empty ones and repeats of an earlier group. Given
// a=[y,x], b=[x,y], c=[x,z], the result is [x,y],[x,z]. With uniqueAcrossGroups, b loses both
// addresses and vanishes, and c shrinks to [z].
std::vector<std::vector<std::string>> Config::CollectOrderedMasterGroupAddresses(
    bool shuffle, bool uniqueAcrossGroups) const {
  // std::map already orders the group names bytewise.
  const auto groups = GetStringMapStringSlice("master_addresses");
  std::vector<std::vector<std::string>> result;
  std::vector<std::vector<std::string>> yieldedGroups;  // sorted, before any shuffle
  std::set<std::string> yieldedAddresses;
  for (const auto& [name, addresses] : groups) {
    Logger().Debugf("Scannig master priority group %q", name);
    std::vector<std::string> group = addresses;
    utils::RemoveDuplicatesAndEmptySlice(group);
    // Sorting makes two groups with the same addresses compare equal however they were written.
    std::sort(group.begin(), group.end());
    if (uniqueAcrossGroups) {
      // An address stays with the first group that names it. The survivors are recorded only after
      // the filter, or the group would erase its own entries.
      std::erase_if(group, [&](const std::string& a) { return yieldedAddresses.contains(a); });
      yieldedAddresses.insert(group.begin(), group.end());
    }
    if (group.empty()) {
      Logger().Debugf(
          "Master priority group %q is empty (possibly after cleaning and uniqueness check)", name);
      continue;
    }
    if (std::find(yieldedGroups.begin(), yieldedGroups.end(), group) != yieldedGroups.end()) {
      continue;
    }
    // The sorted copy is stored before the shuffle, since later groups are compared in sorted
    // order and would miss a shuffled twin.
    yieldedGroups.push_back(group);
    if (shuffle) rnd::Shuffle(std::span<std::string>(group));
    result.push_back(std::move(group));
  }
  return result;
}

APIServerServingCerts Config::CollectExtrasKubernetesAPIServerServingCerts() const {
  const std::string base(kServingCertsKey);
  APIServerServingCerts out;
  out.Cert = Trimmed(GetString(base + "^cert"));
  out.Key = Trimmed(GetString(base + "^key"));
  if (!out.Cert.empty()) out.AllCerts.push_back(out.Cert);
  // Walking the names in sorted order keeps AllCerts and SNIPairs in the same order from call to
  // call.
  for (const auto& name : getSortedKeys(base + "^sni_certs")) {
    const std::string prefix = base + "^sni_certs^" + name;
    SNICertPair pair{.Cert = Trimmed(GetString(prefix + "^cert")),
                     .Key = Trimmed(GetString(prefix + "^key")),
                     .Domains = GetStringSlice(prefix + "^domain_patterns")};
    // Trimming comes before the clean-up, so that patterns differing only in surrounding blanks
    // count as duplicates and blank ones as empty.
    for (auto& d : pair.Domains) d = Trimmed(d);
    utils::RemoveDuplicatesAndEmptySlice(pair.Domains);
    // The certificate is copied here because the next line moves the pair away.
    if (!pair.Cert.empty()) out.AllCerts.push_back(pair.Cert);
    out.SNIPairs.push_back(std::move(pair));
  }
  return out;
}

Result<std::string> Config::ReadLocalNodeIdentifier() const {
  const auto where = localNodeIdentifierPath(*this);
  if (!where) return std::unexpected(where.error());
  const std::string& path = *where;
  auto content = FileSystem()->ReadFile(path);
  if (!content) {
    // A missing file means no identifier has been stored yet and reads as "", not as an error.
    // Other read failures are reported with the path.
    if (content.error().Is(ErrorKind::kNotExist)) return std::string();
    return std::unexpected(
        Errorf("Cannot read nuvra node identifier from a file %q: %v", path, content.error()));
  }
  return Trimmed(*content);
}

Status Config::WriteLocalNodeIdentifier(std::string_view identifier) const {
  const auto path = localNodeIdentifierPath(*this);
  if (!path) return std::unexpected(path.error());
  // The directory is created first, since writing a file does not create its parents.
  if (auto made = FileSystem()->MkdirAll(fs::Dir(*path), 0755); !made) return made;
  return FileSystem()->WriteFile(*path, identifier, 0644);
}

Status Config::EnforceLocalNodeIdentifier() const {
  const std::string wanted = NodeIdentifier();
  // This must precede the comparison below: a missing file reads as "", so an empty identifier
  // would pass as already stored.
  if (wanted.empty()) {
    return std::unexpected(Error("Node identifier is not intialized in the seeder"));
  }
  auto found = ReadLocalNodeIdentifier();
  if (found && *found == wanted) return OkStatus();
  std::optional<Error> readErr;
  if (!found) readErr = found.error();
  // A failed read does not prevent the write. Its error is joined with the outcome of the write
  // instead of being dropped.
  return util::ToStatus(util::AppendErrors(readErr, WriteLocalNodeIdentifier(wanted)));
}

}  // namespace nuvra::config
