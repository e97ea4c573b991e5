/*
 * Turns the bootstrap command-line options into the agent's daemon.yaml. Validation comes first
 * and rewrites the options in place: master lists are split, names are trimmed and a lone master
 * becomes a list of one. The data builder then relies on that form, for instance to find a
 * master's ordinal by its place in the list, and the writer renders the template with this data
 * and replaces the file. The overloads without an options argument work on the shared
 * SetupOptions, so validation has to run before the controller writes the file.
 */
#include "agent/pkg/dist/setup/bootstrap.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/setup/provider.h"
#include "agent/pkg/dist/setup/setup.h"
#include "base/format.h"
#include "base/must.h"
#include "base/unicode.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/texttemplate/template.h"

namespace nuvra::setup {
namespace {

// Searched, not anchored: any value holding an ASCII letter passes.
const RE2& namePattern() {
  static const RE2 re("[a-zA-Z][a-zA-Z0-9]*");
  return re;
}

// The pieces of one --masters value: split at commas and white space.
void splitAddresses(std::string_view value, std::vector<std::string>& out) {
  std::string piece;
  auto flush = [&] {
    std::string_view trimmed = TrimSpace(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    piece.clear();
  };
  // DecodeRune moves pos past one character, so start to pos covers all its bytes and a multi-byte
  // character is copied whole. In "a, b" the comma flushes "a", the blank flushes an empty piece
  // that is dropped, and "b" is left for the flush after the loop.
  for (size_t pos = 0; pos < value.size();) {
    const size_t start = pos;
    const char32_t r = DecodeRune(value, pos);
    if (r == U',' || IsSpace(r)) {
      flush();
    } else {
      piece.append(value.substr(start, pos - start));
    }
  }
  flush();
}

Error notAnAddress(std::string_view flag, std::string_view value) {
  // %q escapes line breaks and quotes, so a malformed value stays on one line of the message.
  return Error(Sprintf("%s value %q must be an IPv4 address or a DNS name", flag, value));
}

}  // namespace

bool isIPv4OrDNSName(std::string_view text) {
  const std::string s(text);
  in_addr addr{};
  if (::inet_pton(AF_INET, s.c_str(), &addr) == 1) return true;
  std::string_view name = text;
  // One closing dot marks a fully qualified name and is allowed. Of "a.." a dot remains, and the
  // empty label behind it is refused.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool lastAllDigits = false;
  // The bound includes name.size() so that an empty label after a final dot is still seen; after
  // the last real label start is size + 1 and the loop ends.
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    // Set anew for each label, so only the last one decides: "1.a" passes and "a.1" does not.
    lastAllDigits = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
      lastAllDigits = lastAllDigits && digit;
    }
    start = end + 1;
  }
  // A name ending in a number would read as a (bad) address.
  return !lastAllDigits;
}

Status validateAndProcessFlags() { return validateAndProcessFlags(SetupOptions()); }

// The order of the checks decides which message a user with several mistakes sees, and the table
// test compares exact texts. It also matters for the rewriting, since later checks read values
// that earlier steps have split, trimmed or filled in.
Status validateAndProcessFlags(Options& o) {
  if (o.Bootstrap.empty()) return OkStatus();
  if (o.Bootstrap != "bare") {
    return std::unexpected(
        Error("--bootstrap supported values are '' (no bootstrap) and 'bare' (e.g. bare metal)"));
  }
  if (!o.Masters.empty()) {
    std::vector<std::string> masters;
    for (const std::string& value : o.Masters) splitAddresses(value, masters);
    // Entries are compared as plain text after splitting. A master's ordinal is its position in
    // this list, so a repeated entry would take up a position that no master has.
    std::set<std::string> seen;
    for (const std::string& m : masters) {
      if (!seen.insert(m).second) {
        return std::unexpected(Error("--masters addresses must be unique"));
      }
    }
    // The addresses are written into the configuration and certificates
    // unquoted by their readers: only plain host names and addresses.
    for (const std::string& m : masters) {
      if (!isIPv4OrDNSName(m)) return std::unexpected(notAnAddress("--masters", m));
    }
    // Can be empty even though the flag was given, as with a lone comma; from here on that counts
    // as no --masters.
    o.Masters = std::move(masters);
  }
  // Taken before Node is trimmed further down: a node of blanks is not empty here and so passes
  // the check for a missing --master and --node.
  const bool nodeEmpty = o.Node.empty();
  o.Master = std::string(TrimSpace(o.Master));
  if (!o.Master.empty() && !isIPv4OrDNSName(o.Master)) {
    return std::unexpected(notAnAddress("--master", o.Master));
  }
  if (!o.APIServerLoadBalancer.empty() && !isIPv4OrDNSName(o.APIServerLoadBalancer)) {
    return std::unexpected(notAnAddress("--apiserver-load-balancer", o.APIServerLoadBalancer));
  }
  // Fills the list from a lone --master, so the membership check below holds and the ordinal
  // becomes 0.
  if (!o.Master.empty() && o.Masters.empty()) o.Masters = {o.Master};
  if (o.Master.empty() && nodeEmpty) {
    return std::unexpected(
        Error("Either --master or --node must be specified if --bootstrap is specified"));
  }
  // "default" stands for a --node that was not given, so another value, even an empty one,
  // conflicts with --master.
  if (!o.Master.empty() && o.Node != "default") {
    return std::unexpected(
        Error(Sprintf("Both --master (%s) and --node (%s) flags must not be specified at the same "
                      "time",
                      o.Master, o.Node)));
  }
  if (!RE2::PartialMatch(o.ClusterName, namePattern())) {
    return std::unexpected(Error("--cluster-name value must match [a-zA-Z][a-zA-Z0-9]*"));
  }
  if (!o.Master.empty() &&
      std::find(o.Masters.begin(), o.Masters.end(), o.Master) == o.Masters.end()) {
    return std::unexpected(
        Error(Sprintf("If both --master (%s) and --masters (%v) flags are specified, then "
                      "--master flag value must be among the --masters flag values",
                      o.Master, o.Masters)));
  }
  o.Node = std::string(TrimSpace(o.Node));
  // A master needs no node name check, since its group name is always "master".
  if (!o.Master.empty()) return OkStatus();
  // A node group of blanks alone still needs masters to join: its file
  // would name no master at all.
  if (o.Node.empty() && !o.Masters.empty()) return OkStatus();
  if (!o.Node.empty() && !RE2::PartialMatch(o.Node, namePattern())) {
    return std::unexpected(Error("--node value must match [a-zA-Z][a-zA-Z0-9]*"));
  }
  if (o.Masters.empty()) {
    return std::unexpected(Error("If --node is provided --masters must also be specified"));
  }
  return OkStatus();
}

// Expects options that have passed validateAndProcessFlags. A master's ordinal is its index in
// Masters, so the third of three gets 2; a master missing from the list would get the list's
// length. Other nodes keep the ordinal from the options.
Value::Map bootstrapData(const Options& o, const config::Config& cfg) {
  const bool master = !o.Master.empty();
  int64_t ordinal = o.NodeOrdinal;
  if (master) {
    ordinal = std::find(o.Masters.begin(), o.Masters.end(), o.Master) - o.Masters.begin();
  }
  Value::Map data;
  data["ClusterName"] = Value(o.ClusterName);
  data["NodeGroupName"] = Value(master ? std::string("master") : o.Node);
  data["NodeOrdinal"] = Value(ordinal);
  data["IsMaster"] = Value(master ? "true" : "false");
  // A node that is no master takes the first listed master, or an empty string if there is none.
  data["MasterAddress"] =
      Value(master ? o.Master : (o.Masters.empty() ? std::string() : o.Masters.front()));
  data["MasterAddresses"] = Value(o.Masters);
  data["APIServerLoadBalancer"] = Value(o.APIServerLoadBalancer);
  data["NTPServers"] = Value(cfg.GetStringSlice("ntp_servers"));
  return data;
}

std::string bootstrapConfigPath(const config::Config& cfg) {
  return fs::Join(cfg.NuvraConfigDir(), "daemon.yaml");
}

Status writeBootstrapBaremetalConfig(const Options& options, const config::Config& cfg) {
  texttemplate::Template tmpl("nuvra-config");
  if (auto parsed = tmpl.Parse(cfg.MustAssetString(kBootstrapBareTemplate)); !parsed) {
    MustFail(parsed.error());
  }
  // Unlike a template that does not parse, a failure while rendering is returned to the caller.
  auto rendered = tmpl.Execute(Value(bootstrapData(options, cfg)));
  if (!rendered) return std::unexpected(rendered.error());
  const std::string path = bootstrapConfigPath(cfg);
  // The directory has to exist before the file can be written into it, and may be missing on a new
  // machine.
  if (auto made = fs::Os().MkdirAll(fs::Dir(path), 0755); !made) return made;
  return fs::WriteFileAtomic(path, *rendered, withMode(0644));
}

Status Controller::prepareBootstrapBaremetalConfig() const {
  // Both the template and the target directory come from the loaded configuration, so without one
  // there is nothing to render.
  auto cfg = config::Current();
  if (cfg == nullptr) return std::unexpected(Error("no configuration is loaded"));
  return writeBootstrapBaremetalConfig(SetupOptions(), *cfg);
}

}  // namespace nuvra::setup
