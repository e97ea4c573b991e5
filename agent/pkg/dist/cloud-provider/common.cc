/*
 * Holds the steps that providers share: filling identity and address keys, mounting an etcd
 * volume, and writing the completion marker. The configuration steps pass data through the
 * configuration itself: one merges a key and a later one reads it, so their order decides which
 * source wins. A value already present takes precedence over instance tags, and the local
 * identifier file is consulted when neither gives an identifier. The storage steps work through
 * ctx_ for commands and the replaceable os functions for files.
 */
#include "agent/pkg/dist/cloud-provider/common.h"

#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdint>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cloud-provider/node_identifier.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/files.h"
#include "agent/pkg/utils/strings.h"
#include "base/format.h"
#include "base/random.h"
#include "platform/fs/path.h"

namespace nuvra::cloud_provider {
namespace {

const log::Logger logger = log::New("cloud-provider");

// Every value from the configuration or a cloud goes into a command line
// as one quoted shell word, so that no value can change what the command
// does. Ordinary paths read exactly as the single-quoted texts in the logs.
std::string Q(std::string_view value) { return utils::QuoteArgumentForShell(value); }

}  // namespace

void initConfigNodeAddressFromSecondaryIP(config::Config& config) {
  // An address that is already set wins, which also makes a repeated call harmless.
  if (!config.GetString("node_address").empty()) return;
  const std::string secondary = config.GetString("nuvra_cloud_provider^secondary_ip");
  if (secondary.empty()) return;
  logger.Infof("Setting node_address from nuvra_cloud_provider.secondary_ip: %v", secondary);
  config.SetMerge("node_address", Value(secondary));
}

void saveAddressesForAutodiscovery(config::Config& config) {
  // Reads secondary_ip afresh, so it has to run after any step that may fill that key.
  const std::string secondary = config.GetString("nuvra_cloud_provider^secondary_ip");
  if (secondary.empty()) return;
  logger.Debugf("Setting node_addresses.nuvra_secondary_ip: %v", secondary);
  config.SetMerge("node_addresses^nuvra_secondary_ip", Value(Value::List{Value(secondary)}));
}

Status initConfigNodeIdentifierFromFile(config::Config& config) {
  // Returns before any file access, so a configured identifier neither reads nor creates the local
  // file.
  if (!config.NodeIdentifier().empty()) return OkStatus();
  auto identifier = ReadLocalNodeIdentifier(config);
  if (!identifier) {
    return std::unexpected(
        Error::Wrap(identifier.error(), "Error reading node identifier locally"));
  }
  // Covers the first start, when no file exists yet, as well as a file whose content does not fit
  // the pattern; in both cases a new identifier is made.
  if (!nodeIdentifierValid(*identifier)) {
    *identifier = generateNodeIdentifier();
    // Saved before it is merged: an identifier that could not be stored would differ at the next
    // start, so the failure is returned instead.
    if (auto saved = WriteLocalNodeIdentifier(config, *identifier); !saved) {
      return std::unexpected(
          Error::Wrap(saved.error(), "Error saving nuvra node identifier locally"));
    }
  }
  logger.Infof("Setting node_identifier from the node local data: %v", *identifier);
  config.SetMerge(config::kNodeIdentifierKey, Value(*identifier));
  return OkStatus();
}

std::string generateNodeIdentifier() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes returns 1 on success; other results lead to the fallback.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Without the system's random source, the process-wide generator still
    // makes an identifier that is unique in practice.
    for (size_t i = 0; i < b.size(); i += 8) {
      // Two 64-bit draws fill the 16 bytes, lowest byte first.
      uint64_t r = rnd::Uint64();
      for (size_t j = 0; j < 8; j++) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
  }
  // The high half of the byte is replaced and the low half stays random: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10 and the other six stay random: 0xff becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); i++) {
    // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits, 36
    // characters in total.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

bool nodeIdentifierValid(std::string_view identifier) {
  return RE2::FullMatch(identifier, nodeIdentifierRegexp());
}

Result<int64_t> Atoi(const std::string& s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // A lone sign or an empty string leaves no digits and is a syntax error. Checking the characters
  // first means that a later parse failure can be reported as a range error.
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return std::unexpected(Errorf("strconv.Atoi: parsing %q: invalid syntax", s));
  int64_t v = 0;
  // std::from_chars accepts a leading "-" but not "+", so "+5" is parsed from the "5" and "-5"
  // from its sign. Reading s[0] is valid because an empty string has already returned.
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), v);
  // For example, 9223372036854775808 is one above the int64_t maximum and ends here.
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::unexpected(Errorf("strconv.Atoi: parsing %q: value out of range", s));
  }
  return v;
}

Status initConfigFromInstance(config::Config& config, const InstanceIdentitySource& source) {
  if (config.NodeGroup().empty()) {
    auto group = source.tagValue(source.nodeGroupKeys);
    if (!group) {
      logger.LogErrorf("cannot get node_group from instance tags: %v", group.error());
      return std::unexpected(group.error());
    }
    logger.Debugf("node_group=%s", *group);
    config.SetMerge(config::kNodeGroupKey, Value(*group));
  }

  // Zero is a real ordinal; a negative value means unset.
  if (config.NodeOrdinal() < 0) {
    auto ordinal = source.tagValue(source.nodeOrdinalKeys);
    if (!ordinal) {
      return std::unexpected(
          logger.Errorf("cannot get node_ordinal from instance tags: %v", ordinal.error()));
    }
    // An empty tag value leaves the ordinal unset and is not an error, while text such as "a1"
    // fails in Atoi.
    if (!ordinal->empty()) {
      auto n = Atoi(*ordinal);
      if (!n) {
        return std::unexpected(logger.Errorf(
            "cannot convert node_ordinal value provided in an instance tag: %v", n.error()));
      }
      logger.Debugf("node_ordinal=%d", *n);
      config.SetMerge(config::kNodeOrdinalKey, Value(*n));
    }
  }

  if (config.NodeIdentifier().empty()) {
    auto identifier = source.tagValue(source.nodeIdentifierKeys);
    if (!identifier) {
      return std::unexpected(Error::Wrap(identifier.error(), source.nodeIdentifierContext));
    }
    config.SetMerge(config::kNodeIdentifierKey, Value(*identifier));
  }

  // Does nothing when the configuration or the tag gave an identifier; with an empty one it falls
  // back to the local file.
  if (auto st = initConfigNodeIdentifierFromFile(config); !st) {
    return std::unexpected(
        Error::Wrap(st.error(), "Cannot initialize node_identifier based on a local file"));
  }

  // Must come before the node_address step, which takes its value from this key.
  if (config.GetString("nuvra_cloud_provider^secondary_ip").empty()) {
    auto secondary = source.tagValue(source.secondaryIPKeys);
    if (!secondary) {
      return std::unexpected(
          logger.Errorf("cannot get secondary_ip from instance tags: %v", secondary.error()));
    }
    if (!secondary->empty()) {
      logger.Debugf("secondary_ip=%s", *secondary);
      config.SetMerge("nuvra_cloud_provider^secondary_ip", Value(*secondary));
    }
  }

  initConfigNodeAddressFromSecondaryIP(config);

  // The instance's private address is the last resort, asked for when neither node_address nor a
  // secondary address was available.
  if (config.GetString("node_address").empty()) {
    auto address = source.privateIP();
    if (!address) {
      return std::unexpected(logger.Errorf("Error getting instance IP: %v", address.error()));
    }
    if (!address->empty()) {
      logger.Debugf("node_address=%s", *address);
      config.SetMerge("node_address", Value(*address));
    }
  }

  // Comes last so that a secondary address found in the tags is included as well.
  saveAddressesForAutodiscovery(config);
  return OkStatus();
}

CommonNuvraCloudProvider::CommonNuvraCloudProvider(const exe::Context& ctx, config::Config& config)
    : ctx_(ctx), cfg_(config) {}

Status CommonNuvraCloudProvider::SeederInitInstance() { return OkStatus(); }

Status CommonNuvraCloudProvider::mountPrepareEtcdStorage(const std::string& device) {
  const utils::OSAbstraction files = utils::Safe(&os);
  const std::string mountPoint = cfg_.EtcdStoragePath();

  // Just a missing device ends the attempt here; other stat errors are left for the commands below
  // to run into.
  if (auto info = files.OSStat(device); !info && info.error().Is(ErrorKind::kNotExist)) {
    return std::unexpected(
        logger.Errorf("!!! etcd data volume block device is not found at %s", device));
  }

  // A failing runner only leaves the listing empty here.
  const exe::Output where = ctx_.Execute(
      exe::Bash{.Script = "findmnt --list -o TARGET --noheadings " + Q(device) + " || true"});
  // findmnt prints the mount point in its clean form, so a path written
  // with a trailing "/" still counts as the place the device belongs. An
  // empty listing means not mounted, even when the path is empty too.
  if (!where.Stdout.empty()) {
    // Already mounted where it belongs, so a repeated run returns without formatting or mounting
    // again.
    if (where.Stdout == mountPoint || where.Stdout == fs::Clean(mountPoint)) return OkStatus();
    return std::unexpected(
        logger.Errorf("!!! etcd data volume is mounted at the wrong path: %s", where.Stdout));
  }

  // There is no "|| true" this time: findmnt exits with an error when nothing is mounted at the
  // path, so an error is the result that lets the mount go on.
  const exe::Output used =
      ctx_.Execute(exe::Bash{.Script = "findmnt --list -o TARGET --noheadings " + Q(mountPoint)});
  if (!used.Err) {
    return std::unexpected(logger.Errorf(
        "!!! Path %s is already used as a mount point, cannot mount etcd data device %s",
        mountPoint, device));
  }

  (void)files.OSMkdirAll(mountPoint, 0755);

  // "|| true" hides the exit status of umount, because having nothing to unmount is normal. An
  // error below therefore means the script itself could not be run.
  const exe::Output unmount =
      ctx_.Execute(exe::Bash{.Script = "umount -f " + Q(mountPoint) + "  &> /dev/null || true"});
  if (unmount.Err) return std::unexpected(*unmount.Err);

  const std::string logFile = fs::Join(cfg_.LogDir(), "nuvra/master-pd-mount.log");
  (void)files.OSMkdirAll(fs::Dir(logFile), 0755);

  const std::string script = fs::Join(cfg_.NuvraDir(), "bin/safe-format-and-mount.sh");
  // The shell opens the log file before starting the script, so a log path that cannot be opened
  // also ends as a mount failure.
  const exe::Output mount =
      ctx_.Execute(exe::Bash{.Script = Sprintf("%s -m 'mkfs.ext4 -F' %s %s &> %s", Q(script),
                                               Q(device), Q(mountPoint), Q(logFile))});
  if (mount.Err)
    return std::unexpected(logger.Errorf("master-pd mount failed, review %q", logFile));

  (void)files.IoutilWriteFile(fs::Join(mountPoint, "data-store-ready"), "", 0666);
  return OkStatus();
}

Status CommonNuvraCloudProvider::markConfigurationComplete() {
  // The marker is an empty file whose existence alone counts. Callers must reach this after their
  // other steps have succeeded, since its presence ends the one-time preparation.
  return utils::MkdirAllWriteFile(&os, fs::Join(cfg_.SafeConfigDir(), "box.properties"), "", 0644);
}

}  // namespace nuvra::cloud_provider
