#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The seeder manifest: which agent executable, configuration and extensions
// each node of a cluster must run. It is put into the secret store from
// outside; the seeders only read it.
//
// Every field is optional and an absent field differs from a present empty
// one (an inline value "" is content; an empty extensions map hides the
// extensions of later file sets), so every field is a std::optional.
namespace nuvra::communication {

// Where one file's content comes from. With several sources present, Value
// wins over SecretStorePath, which wins over URL; presence decides, even of
// an empty text.
struct NuvraManifestContentDescriptor {
  std::optional<std::string> Value;            // "value": the content itself
  std::optional<std::string> SecretStorePath;  // "secretStorePath"
  std::optional<std::string> URL;              // "url": fetched with GET
  std::optional<std::string> URLUsername;      // "urlUsername"
  std::optional<std::string> URLPassword;      // "urlPassword": only with the user name
  std::optional<bool> URLSkipTLSVerify;        // "urlSkipTlsVerify"
  std::optional<std::string> Encoding;         // "encoding": "plain", "tar.gz" or "tgz"

  // A present Value (even empty), or a non-empty URL or SecretStorePath.
  bool IsComplete() const;
  // Keeps a known encoding; otherwise "tgz" when the source path (store key
  // or the URL's path) ends in "tar.gz" or "tgz", else "plain".
  void EnsureEncoding();

  friend bool operator==(const NuvraManifestContentDescriptor&,
                         const NuvraManifestContentDescriptor&) = default;
};

// One controlled file: its source and the SHA-256 of the installed file
// (lower-case hex, compared as exact text).
struct NuvraManifestControlledFileDescriptor {
  std::optional<NuvraManifestContentDescriptor> Source;  // "source"
  std::optional<std::string> Sha256;                     // "sha256"

  // A complete source, and a non-empty digest unless the content is inline.
  bool IsComplete() const;
  // EnsureEncoding of the source, then EnsureSha256.
  void EnsureOmitted();
  // An inline "plain" value without a digest gets the digest of its bytes.
  void EnsureSha256();

  friend bool operator==(const NuvraManifestControlledFileDescriptor&,
                         const NuvraManifestControlledFileDescriptor&) = default;
};

// Options of the agent's setup run.
struct NuvraManifestAgentSetup {
  std::optional<bool> SkipContainerEngineRestart;             // "skipContainerEngineRestart"
  std::optional<bool> SkipAgentSetup;                         // "skipAgentSetup"
  std::optional<std::vector<std::string>> AgentSetupCommand;  // "agentSetupCommand"

  friend bool operator==(const NuvraManifestAgentSetup&, const NuvraManifestAgentSetup&) = default;
};

using NuvraManifestExtensions =
    std::map<std::string, std::optional<NuvraManifestControlledFileDescriptor>>;

// A (partial) agent description.
struct NuvraManifestAgent {
  std::optional<NuvraManifestAgentSetup> Setup;                 // "setup"
  std::optional<NuvraManifestControlledFileDescriptor> Binary;  // "binary"
  std::optional<NuvraManifestControlledFileDescriptor> Config;  // "config"
  std::optional<NuvraManifestExtensions> Extensions;            // "extensions"

  // Binary and Config complete, and every extension present and complete.
  bool IsComplete() const;
  // Fills the defaults of the executable, the configuration and every
  // extension; an extension without encoding is "plain" whatever its path.
  void EnsureOmitted();

  friend bool operator==(const NuvraManifestAgent&, const NuvraManifestAgent&) = default;
};

// One node matcher: every criterion whose list is absent or empty passes;
// otherwise one entry of the list must hit. Absent entries (and empty texts)
// hit everything.
struct NuvraManifestNodeMatcher {
  std::optional<std::vector<std::optional<std::string>>> Group;             // "group"
  std::optional<std::vector<std::optional<std::string>>> GroupRegexp;       // "groupRegexp"
  std::optional<std::vector<std::optional<int64_t>>> Ordinal;               // "ordinal"
  std::optional<std::vector<std::optional<std::string>>> Identifier;        // "identifier"
  std::optional<std::vector<std::optional<std::string>>> IdentifierRegexp;  // "identifierRegexp"

  bool NodeMatch(std::string_view group, int64_t ordinal, std::string_view identifier) const;

  friend bool operator==(const NuvraManifestNodeMatcher&,
                         const NuvraManifestNodeMatcher&) = default;
};

// One file set: node matchers and the part of the agent description it
// offers.
struct NuvraManifestFileSet {
  std::optional<NuvraManifestAgent> Agent;                                        // "agent"
  std::optional<std::vector<std::optional<NuvraManifestNodeMatcher>>> MatchNode;  // "matchNode"

  // No matchers: every node; otherwise any matcher (an absent one matches).
  bool NodeMatch(std::string_view group, int64_t ordinal, std::string_view identifier) const;

  friend bool operator==(const NuvraManifestFileSet&, const NuvraManifestFileSet&) = default;
};

struct NuvraManifest {
  std::optional<std::vector<std::optional<NuvraManifestFileSet>>> Files;  // "files"

  // Each part of the description from the first matching file set that has
  // it; none unless the result is complete.
  std::optional<NuvraManifestAgent> FindAgent(std::string_view group, int64_t ordinal,
                                              std::string_view identifier) const;

  friend bool operator==(const NuvraManifest&, const NuvraManifest&) = default;
};

// The forms of the methods that accept an absent receiver.
bool NodeMatch(const NuvraManifestFileSet* fileSet, std::string_view group, int64_t ordinal,
               std::string_view identifier);
bool NodeMatch(const NuvraManifestNodeMatcher* matcher, std::string_view group, int64_t ordinal,
               std::string_view identifier);
std::optional<NuvraManifestAgent> FindAgent(const NuvraManifest* manifest, std::string_view group,
                                            int64_t ordinal, std::string_view identifier);

// Reads a manifest from YAML (or JSON, which YAML reads too). Unknown keys
// are ignored; a null value is an absent field; a value of the wrong kind
// fails the whole document. An empty document is an empty manifest.
[[nodiscard]] Result<NuvraManifest> ParseNuvraManifest(std::string_view text);

// The compact JSON form: absent fields, empty lists and empty maps left out.
// With masked, every present "value" and "urlPassword" reads "*****", so the
// result may be logged.
std::string ToJSON(const NuvraManifest& manifest, bool masked = false);

}  // namespace nuvra::communication
