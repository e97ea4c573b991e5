/*
 * Reads a node manifest from YAML, completes its omitted fields, picks the agent files meant for a
 * given node and writes the manifest back as JSON. Parsing goes through one decoder per type, each
 * of which turns null into an absent optional and stops at the first error. FindAgent then merges
 * the file sets that match the node and gives a result only when the merged agent is complete. The
 * EnsureOmitted methods change the descriptors in place and are not called by parsing or
 * FindAgent, so a caller that wants the encodings and checksums filled in has to call them.
 */
#include "common/pkg/communication/manifest.h"

#include <re2/re2.h>

#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/value.h"
#include "common/pkg/util/util.h"
#include "platform/http/client.h"
#include "platform/yaml/yaml.h"

namespace nuvra::communication {
namespace {

// These three are the encodings EnsureEncoding leaves alone. A guess yields only "plain" or "tgz";
// "tar.gz" stays when it was written explicitly.
constexpr std::string_view kPlain = "plain";
constexpr std::string_view kTarGz = "tar.gz";
constexpr std::string_view kTgz = "tgz";
// The mask has a fixed length, so it does not tell how long the hidden text is.
constexpr std::string_view kMask = "*****";

// Treats an empty text like an absent one, for fields where an empty string names nothing.
bool presentNotEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Returns -1 for anything but a hex digit, which the caller must check before combining two
// digits.
int fromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path part of a URL, nullopt when the URL does not parse. Only
// what the encoding guess needs: scheme, authority, query and fragment cut
// off, percent escapes decoded.
std::optional<std::string> urlPath(std::string_view url) {
  for (char c : url) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and so as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Fragment and query go first because they may hold colons and slashes of their own: in
  // "f?u=a:b" the colon would otherwise end a scheme "f?u=a", and the URL would be refused.
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (size_t q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  size_t colon = url.find(':');
  size_t slash = url.find('/');
  // A colon ends a scheme only when it comes before the first slash, so "/a:b" is a plain path.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = url.substr(0, colon);
    if (scheme.empty()) return std::nullopt;  // "missing protocol scheme"
    // The first character must be a letter; the loop then admits letters, digits, "+", "-" and "."
    // for the rest.
    bool valid = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
    for (char c : scheme) {
      valid = valid && (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' ||
                        c == '.');
    }
    if (!valid) return std::nullopt;
    url = url.substr(colon + 1);
    // An opaque URL such as "mailto:x" has no path.
    if (!url.starts_with('/')) return std::string();
  }
  // Drops the authority up to the next slash: "//host:8443/a.tgz" leaves "/a.tgz", and "//host"
  // alone leaves an empty path.
  if (url.starts_with("//")) {
    url.remove_prefix(2);
    size_t end = url.find('/');
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
  }
  std::string path;
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') {
      path += url[i];
      continue;
    }
    // Two characters must follow the percent sign. In "a%2" the sign is at index 1 and 1 + 2
    // reaches the size 3, so the URL does not parse.
    if (i + 2 >= url.size()) return std::nullopt;
    int hi = fromHex(url[i + 1]);
    int lo = fromHex(url[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%74" gives 7 * 16 + 4 = 116, the letter "t", so "/a.%74gz" is seen as "/a.tgz". The index
    // then skips the two digits, and the loop's own step skips the percent sign.
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return path;
}

// The match is unanchored: the pattern "node" hits "my-node-1", and a manifest that means the
// whole text needs ^ and $. A pattern that does not compile hits nothing and is not logged. The
// pattern is compiled anew on each call.
bool regexpHits(const std::string& pattern, std::string_view value) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  return re.ok() && RE2::PartialMatch(value, re);
}

// One criterion of a matcher. An absent or empty list sets no condition, an absent (null) entry
// accepts anything, and otherwise one hit is enough.
template <class T, class Hit>
bool criterionPasses(const std::optional<std::vector<std::optional<T>>>& list, Hit hit) {
  if (!list || list->empty()) return true;
  for (const auto& entry : *list) {
    if (!entry || hit(*entry)) return true;
  }
  return false;
}

// ---- decoding -------------------------------------------------------------

std::string yamlTag(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "!!null";
    case Value::Kind::kBool:
      return "!!bool";
    case Value::Kind::kInt:
      return "!!int";
    case Value::Kind::kFloat:
      return "!!float";
    case Value::Kind::kString:
      return "!!str";
    case Value::Kind::kList:
      return "!!seq";
    case Value::Kind::kMap:
      return "!!map";
  }
  // Reached only for a value outside the enumeration, since the switch returns for each listed
  // kind.
  return "!!str";
}

// Scalars are quoted in the message, lists, maps and null are named by their tag alone. The text
// "abc" for a flag gives "cannot unmarshal !!str `abc` into bool".
Error unmarshalError(const Value& v, std::string_view into, std::string_view key) {
  std::string shown;
  if (v.IsString() || v.IsInt() || v.IsFloat() || v.IsBool()) shown = " `" + v.String() + "`";
  return Error(Sprintf("yaml: unmarshal errors:\n  field %s: cannot unmarshal %s%s into %s", key,
                       yamlTag(v), shown, into));
}

// Each decoder sets out from v; null leaves it absent.
Status decodeString(const Value& v, std::string_view key, std::optional<std::string>& out) {
  // Clearing first means that a failed decode also leaves the field absent, never with an earlier
  // value. The other decoders start the same way.
  out.reset();
  if (v.IsNull()) return {};
  if (v.IsString()) {
    out = v.AsString();
  } else if (v.IsInt() || v.IsFloat() || v.IsBool()) {
    // A plain scalar meant as text, such as an inline value "1234".
    out = v.String();
  } else {
    return std::unexpected(unmarshalError(v, "string", key));
  }
  return {};
}

Status decodeBool(const Value& v, std::string_view key, std::optional<bool>& out) {
  out.reset();
  if (v.IsNull()) return {};
  // There is no conversion here, unlike for strings: the number 1 or a quoted "true" is an error.
  if (!v.IsBool()) return std::unexpected(unmarshalError(v, "bool", key));
  out = v.AsBool();
  return {};
}

Status decodeInt(const Value& v, std::string_view key, std::optional<int64_t>& out) {
  out.reset();
  if (v.IsNull()) return {};
  if (v.IsInt()) {
    out = v.AsInt();
    return {};
  }
  if (v.IsFloat()) {
    // Only a whole number that int64 holds converts; the range (which NaN
    // is outside of) is checked before the conversion, whose result would
    // otherwise be undefined.
    const double d = v.AsFloat();
    // The bound lies a little inside the int64 range, which ends near 9.223e18, so rounding cannot
    // carry a double past the edge. 3.0 becomes 3, while 3.5 is refused.
    if (d > -9.2e18 && d < 9.2e18 && d == std::trunc(d)) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return std::unexpected(unmarshalError(v, "int", key));
}

// Builds the list aside and stores it only once each entry has decoded, so an error leaves no
// partial list. An empty list comes out present but empty, a null one absent. The type shown in an
// error is made from the key, such as "[]group".
template <class T, class F>
Status decodeList(const Value& v, std::string_view key, std::optional<std::vector<T>>& out,
                  F decodeEntry) {
  out.reset();
  if (v.IsNull()) return {};
  if (!v.IsList()) return std::unexpected(unmarshalError(v, "[]" + std::string(key), key));
  std::vector<T> list;
  for (const Value& entry : v.AsList()) {
    T item;
    if (auto s = decodeEntry(entry, item); !s) return s;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return {};
}

Status requireMap(const Value& v, std::string_view type, std::string_view key) {
  if (!v.IsMap()) return std::unexpected(unmarshalError(v, type, key));
  return {};
}

// A missing key and an explicit null look the same to the decoders, because both yield a null
// Value. The map check must come first, as AsMap is called without one. The static null gives the
// returned reference something lasting to point to when the key is missing.
const Value& member(const Value& map, std::string_view key) {
  static const Value null;
  const auto& m = map.AsMap();
  auto it = m.find(std::string(key));
  return it == m.end() ? null : it->second;
}

// Returns the failed Status from the enclosing function, or from the enclosing lambda when used
// inside one. The do-while makes it a single statement, and the expression is evaluated once.
#define NUVRA_TRY(expr)                   \
  do {                                    \
    if (auto s_ = (expr); !s_) return s_; \
  } while (0)

// Only the known keys are looked up, so unknown ones are ignored without an error. The descriptor
// is assembled in a local and moved out last, which keeps a half-decoded source from reaching the
// caller.
Status decodeContent(const Value& v, std::optional<NuvraManifestContentDescriptor>& out) {
  out.reset();
  if (v.IsNull()) return {};
  NUVRA_TRY(requireMap(v, "communication.NuvraManifestContentDescriptor", "source"));
  NuvraManifestContentDescriptor c;
  NUVRA_TRY(decodeString(member(v, "value"), "value", c.Value));
  NUVRA_TRY(decodeString(member(v, "secretStorePath"), "secretStorePath", c.SecretStorePath));
  NUVRA_TRY(decodeString(member(v, "url"), "url", c.URL));
  NUVRA_TRY(decodeString(member(v, "urlUsername"), "urlUsername", c.URLUsername));
  NUVRA_TRY(decodeString(member(v, "urlPassword"), "urlPassword", c.URLPassword));
  NUVRA_TRY(decodeBool(member(v, "urlSkipTlsVerify"), "urlSkipTlsVerify", c.URLSkipTLSVerify));
  NUVRA_TRY(decodeString(member(v, "encoding"), "encoding", c.Encoding));
  out = std::move(c);
  return {};
}

// The key is passed in because the same shape serves the binary, the config and each extension,
// and errors should name the right one.
Status decodeFile(const Value& v, std::string_view key,
                  std::optional<NuvraManifestControlledFileDescriptor>& out) {
  out.reset();
  if (v.IsNull()) return {};
  NUVRA_TRY(requireMap(v, "communication.NuvraManifestControlledFileDescriptor", key));
  NuvraManifestControlledFileDescriptor f;
  NUVRA_TRY(decodeContent(member(v, "source"), f.Source));
  NUVRA_TRY(decodeString(member(v, "sha256"), "sha256", f.Sha256));
  out = std::move(f);
  return {};
}

Status decodeSetup(const Value& v, std::optional<NuvraManifestAgentSetup>& out) {
  out.reset();
  if (v.IsNull()) return {};
  NUVRA_TRY(requireMap(v, "communication.NuvraManifestAgentSetup", "setup"));
  NuvraManifestAgentSetup s;
  NUVRA_TRY(decodeBool(member(v, "skipContainerEngineRestart"), "skipContainerEngineRestart",
                       s.SkipContainerEngineRestart));
  NUVRA_TRY(decodeBool(member(v, "skipAgentSetup"), "skipAgentSetup", s.SkipAgentSetup));
  NUVRA_TRY(decodeList(member(v, "agentSetupCommand"), "agentSetupCommand", s.AgentSetupCommand,
                       [](const Value& e, std::string& item) -> Status {
                         // A null entry becomes an empty string rather than being dropped, so the
                         // later arguments keep their positions: ["a", null, "b"] stays three
                         // items long.
                         std::optional<std::string> text;
                         NUVRA_TRY(decodeString(e, "agentSetupCommand", text));
                         item = text.value_or("");
                         return {};
                       }));
  out = std::move(s);
  return {};
}

Status decodeAgent(const Value& v, std::optional<NuvraManifestAgent>& out) {
  out.reset();
  if (v.IsNull()) return {};
  NUVRA_TRY(requireMap(v, "communication.NuvraManifestAgent", "agent"));
  NuvraManifestAgent a;
  NUVRA_TRY(decodeSetup(member(v, "setup"), a.Setup));
  NUVRA_TRY(decodeFile(member(v, "binary"), "binary", a.Binary));
  NUVRA_TRY(decodeFile(member(v, "config"), "config", a.Config));
  const Value& ext = member(v, "extensions");
  if (!ext.IsNull()) {
    NUVRA_TRY(requireMap(ext, "map[string]*communication.NuvraManifestControlledFileDescriptor",
                         "extensions"));
    NuvraManifestExtensions extensions;
    for (const auto& [name, file] : ext.AsMap()) {
      // Indexing creates the entry even when the file is null. The name is thus kept with an
      // absent descriptor, which later makes the agent incomplete.
      NUVRA_TRY(decodeFile(file, "extensions", extensions[name]));
    }
    a.Extensions = std::move(extensions);
  }
  out = std::move(a);
  return {};
}

// Null entries stay absent here instead of turning into empty text, so they are written back as
// null. In matching, both accept any value.
Status decodeTexts(const Value& v, std::string_view key,
                   std::optional<std::vector<std::optional<std::string>>>& out) {
  return decodeList(v, key, out, [key](const Value& e, std::optional<std::string>& item) {
    return decodeString(e, key, item);
  });
}

Status decodeMatcher(const Value& v, std::optional<NuvraManifestNodeMatcher>& out) {
  out.reset();
  if (v.IsNull()) return {};
  NUVRA_TRY(requireMap(v, "communication.NuvraManifestNodeMatcher", "matchNode"));
  NuvraManifestNodeMatcher m;
  NUVRA_TRY(decodeTexts(member(v, "group"), "group", m.Group));
  NUVRA_TRY(decodeTexts(member(v, "groupRegexp"), "groupRegexp", m.GroupRegexp));
  NUVRA_TRY(decodeList(
      member(v, "ordinal"), "ordinal", m.Ordinal,
      [](const Value& e, std::optional<int64_t>& item) { return decodeInt(e, "ordinal", item); }));
  NUVRA_TRY(decodeTexts(member(v, "identifier"), "identifier", m.Identifier));
  NUVRA_TRY(decodeTexts(member(v, "identifierRegexp"), "identifierRegexp", m.IdentifierRegexp));
  out = std::move(m);
  return {};
}

Status decodeFileSet(const Value& v, std::optional<NuvraManifestFileSet>& out) {
  out.reset();
  if (v.IsNull()) return {};
  NUVRA_TRY(requireMap(v, "communication.NuvraManifestFileSet", "files"));
  NuvraManifestFileSet fs;
  NUVRA_TRY(decodeAgent(member(v, "agent"), fs.Agent));
  // A null matcher in the list is kept too, and NodeMatch takes it as one that accepts every node.
  NUVRA_TRY(decodeList(member(v, "matchNode"), "matchNode", fs.MatchNode, decodeMatcher));
  out = std::move(fs);
  return {};
}

#undef NUVRA_TRY

// ---- encoding -------------------------------------------------------------

using ordered_json = nlohmann::ordered_json;

template <class T>
void putIf(ordered_json& j, const char* key, const std::optional<T>& v) {
  // Presence decides, not content: an empty string or a false flag that was set is still written.
  if (v) j[key] = *v;
}

template <class T, class F>
void putList(ordered_json& j, const char* key, const std::optional<std::vector<T>>& list, F f) {
  // Absent and empty lists are both left out. Reading the output back therefore turns an empty
  // list into an absent one, which means the same to the matchers.
  if (!list || list->empty()) return;
  ordered_json arr = ordered_json::array();
  for (const auto& e : *list) arr.push_back(f(e));
  j[key] = std::move(arr);
}

ordered_json textOrNull(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json(nullptr);
}

// With masked set, the inline value and the URL password become the fixed mask, even when empty,
// and the URL goes through http::RedactedURL; the other fields are written as they stand. The JSON
// object keeps insertion order, so the order of these statements is the order of the keys.
ordered_json encodeContent(const NuvraManifestContentDescriptor& c, bool masked) {
  ordered_json j = ordered_json::object();
  if (c.Value) j["value"] = masked ? std::string(kMask) : *c.Value;
  putIf(j, "secretStorePath", c.SecretStorePath);
  if (c.URL) j["url"] = masked ? http::RedactedURL(*c.URL) : *c.URL;
  putIf(j, "urlUsername", c.URLUsername);
  if (c.URLPassword) j["urlPassword"] = masked ? std::string(kMask) : *c.URLPassword;
  putIf(j, "urlSkipTlsVerify", c.URLSkipTLSVerify);
  putIf(j, "encoding", c.Encoding);
  return j;
}

ordered_json encodeFile(const std::optional<NuvraManifestControlledFileDescriptor>& f,
                        bool masked) {
  // The null is for extensions, whose names are written even without a descriptor. The callers for
  // binary and config check first and omit the key instead.
  if (!f) return nullptr;
  ordered_json j = ordered_json::object();
  if (f->Source) j["source"] = encodeContent(*f->Source, masked);
  putIf(j, "sha256", f->Sha256);
  return j;
}

ordered_json encodeAgent(const NuvraManifestAgent& a, bool masked) {
  ordered_json j = ordered_json::object();
  if (a.Setup) {
    ordered_json s = ordered_json::object();
    putIf(s, "skipContainerEngineRestart", a.Setup->SkipContainerEngineRestart);
    putIf(s, "skipAgentSetup", a.Setup->SkipAgentSetup);
    putList(s, "agentSetupCommand", a.Setup->AgentSetupCommand,
            [](const std::string& e) { return ordered_json(e); });
    j["setup"] = std::move(s);
  }
  if (a.Binary) j["binary"] = encodeFile(a.Binary, masked);
  if (a.Config) j["config"] = encodeFile(a.Config, masked);
  if (a.Extensions && !a.Extensions->empty()) {
    ordered_json ext = ordered_json::object();
    for (const auto& [name, file] : *a.Extensions) ext[name] = encodeFile(file, masked);
    j["extensions"] = std::move(ext);
  }
  return j;
}

ordered_json encodeMatcher(const std::optional<NuvraManifestNodeMatcher>& m) {
  if (!m) return nullptr;
  ordered_json j = ordered_json::object();
  putList(j, "group", m->Group, textOrNull);
  putList(j, "groupRegexp", m->GroupRegexp, textOrNull);
  putList(j, "ordinal", m->Ordinal, [](const std::optional<int64_t>& e) {
    return e ? ordered_json(*e) : ordered_json(nullptr);
  });
  putList(j, "identifier", m->Identifier, textOrNull);
  putList(j, "identifierRegexp", m->IdentifierRegexp, textOrNull);
  return j;
}

}  // namespace

// ---- content and files ------------------------------------------------------

bool NuvraManifestContentDescriptor::IsComplete() const {
  // An inline value counts even when empty, since an empty file is valid content, while an empty
  // URL or store path leads nowhere.
  return Value.has_value() || presentNotEmpty(URL) || presentNotEmpty(SecretStorePath);
}

void NuvraManifestContentDescriptor::EnsureEncoding() {
  // The comparison is exact, so a text such as "TGZ" is not accepted and gets replaced by the
  // guess below.
  if (Encoding && (*Encoding == kPlain || *Encoding == kTarGz || *Encoding == kTgz)) return;
  std::string path;
  // The order of the branches sets the precedence: inline value, then secret store, then URL. A
  // URL that does not parse gives an empty path and so "plain".
  if (Value) {
    // Inline content has no path to guess from.
  } else if (presentNotEmpty(SecretStorePath)) {
    path = *SecretStorePath;
  } else if (presentNotEmpty(URL)) {
    path = urlPath(*URL).value_or("");
  }
  Encoding = std::string(path.ends_with(kTarGz) || path.ends_with(kTgz) ? kTgz : kPlain);
}

bool NuvraManifestControlledFileDescriptor::IsComplete() const {
  if (!Source || !Source->IsComplete()) return false;
  // Content fetched from elsewhere needs a checksum to be complete; inline content is already in
  // the manifest and does not.
  return Source->Value.has_value() || presentNotEmpty(Sha256);
}

void NuvraManifestControlledFileDescriptor::EnsureOmitted() {
  // The encoding must be settled first: EnsureSha256 acts only on "plain", and an absent encoding
  // does not compare equal to it.
  if (Source) Source->EnsureEncoding();
  EnsureSha256();
}

void NuvraManifestControlledFileDescriptor::EnsureSha256() {
  // A checksum that is present is never recomputed, not even an empty one. It is derived only from
  // an inline value that is plain; remote sources and inline archives stay as they are.
  if (!Source || Sha256 || !Source->Value || Source->Encoding != kPlain) return;
  Sha256 = util::ChecksumSha256(*Source->Value);
}

// ---- agent ----------------------------------------------------------------

bool NuvraManifestAgent::IsComplete() const {
  // Binary and config are required, extensions are optional but must each be complete when named,
  // and the setup is not looked at.
  if (!Binary || !Binary->IsComplete() || !Config || !Config->IsComplete()) return false;
  if (Extensions) {
    for (const auto& [name, file] : *Extensions) {
      if (!file || !file->IsComplete()) return false;
    }
  }
  return true;
}

void NuvraManifestAgent::EnsureOmitted() {
  if (Binary) Binary->EnsureOmitted();
  if (Config) Config->EnsureOmitted();
  if (Extensions) {
    for (auto& [name, file] : *Extensions) {
      if (!file) continue;
      // Extensions are archives by nature, yet their content is installed
      // as it comes unless the manifest says otherwise.
      if (file->Source && !file->Source->Encoding) file->Source->Encoding = std::string(kPlain);
      // With the default set above, an extension from "/x.tgz" without an encoding ends up
      // "plain", where a binary from the same path would get "tgz". An unrecognized encoding is
      // not absent, so it still goes through the guess.
      file->EnsureOmitted();
    }
  }
}

// ---- matching ---------------------------------------------------------------

bool NuvraManifestNodeMatcher::NodeMatch(std::string_view group, int64_t ordinal,
                                         std::string_view identifier) const {
  // Both helpers treat an empty entry as accepting anything, like a null one. They keep a view of
  // the value, which is fine because they are used only within this call.
  auto exact = [](std::string_view value) {
    return [value](const std::string& e) { return e.empty() || e == value; };
  };
  auto pattern = [](std::string_view value) {
    return [value](const std::string& e) { return e.empty() || regexpHits(e, value); };
  };
  // All five criteria must pass, while within each list one entry is enough. Negative ordinals
  // count as one group, so an entry of -1 also matches ordinal -5.
  return criterionPasses(Group, exact(group)) && criterionPasses(GroupRegexp, pattern(group)) &&
         criterionPasses(Ordinal,
                         [ordinal](int64_t e) { return e == ordinal || (e < 0 && ordinal < 0); }) &&
         criterionPasses(Identifier, exact(identifier)) &&
         criterionPasses(IdentifierRegexp, pattern(identifier));
}

bool NuvraManifestFileSet::NodeMatch(std::string_view group, int64_t ordinal,
                                     std::string_view identifier) const {
  // A file set without matchers applies to every node; with several, one that matches is enough.
  if (!MatchNode || MatchNode->empty()) return true;
  for (const auto& matcher : *MatchNode) {
    if (!matcher || matcher->NodeMatch(group, ordinal, identifier)) return true;
  }
  return false;
}

std::optional<NuvraManifestAgent> NuvraManifest::FindAgent(std::string_view group, int64_t ordinal,
                                                           std::string_view identifier) const {
  NuvraManifestAgent agent;
  if (Files) {
    for (const auto& fileSet : *Files) {
      if (!fileSet || !fileSet->Agent || !fileSet->NodeMatch(group, ordinal, identifier)) continue;
      const NuvraManifestAgent& from = *fileSet->Agent;
      // Each part is taken whole from the first matching file set that has it, and later sets only
      // fill gaps. If the first has a config and the second a config and a binary, the result has
      // the first config and the second binary. Extension maps are not merged, and a present but
      // empty map already blocks later ones.
      if (!agent.Binary && from.Binary) agent.Binary = from.Binary;
      if (!agent.Config && from.Config) agent.Config = from.Config;
      if (!agent.Extensions && from.Extensions) agent.Extensions = from.Extensions;
      if (!agent.Setup && from.Setup) agent.Setup = from.Setup;
      if (agent.Binary && agent.Config && agent.Extensions && agent.Setup) break;
    }
  }
  // Completeness is judged only after the merge, so sets that are partial on their own can add up
  // to an agent. An incomplete part that came first is not replaced by a later complete one, and
  // then there is no result.
  if (!agent.IsComplete()) return std::nullopt;
  return agent;
}

// An absent file set matches no node, since it has nothing to install, whereas the absent matcher
// in the next overload matches every node.
bool NodeMatch(const NuvraManifestFileSet* fileSet, std::string_view group, int64_t ordinal,
               std::string_view identifier) {
  return fileSet != nullptr && fileSet->NodeMatch(group, ordinal, identifier);
}

bool NodeMatch(const NuvraManifestNodeMatcher* matcher, std::string_view group, int64_t ordinal,
               std::string_view identifier) {
  return matcher == nullptr || matcher->NodeMatch(group, ordinal, identifier);
}

std::optional<NuvraManifestAgent> FindAgent(const NuvraManifest* manifest, std::string_view group,
                                            int64_t ordinal, std::string_view identifier) {
  if (manifest == nullptr) return std::nullopt;
  return manifest->FindAgent(group, ordinal, identifier);
}

// ---- reading and writing --------------------------------------------------

Result<NuvraManifest> ParseNuvraManifest(std::string_view text) {
  auto doc = yaml::ReadAny(text);
  if (!doc) return std::unexpected(doc.error());
  NuvraManifest manifest;
  // An empty document is a valid manifest without files, not an error.
  if (doc->IsNull()) return manifest;
  if (auto s = requireMap(*doc, "communication.NuvraManifest", "(document)"); !s) {
    return std::unexpected(s.error());
  }
  // "files" is the only top-level key read. An error in any file set fails the whole parse, so no
  // partial manifest is returned.
  if (auto s = decodeList(member(*doc, "files"), "files", manifest.Files, decodeFileSet); !s) {
    return std::unexpected(s.error());
  }
  return manifest;
}

std::string ToJSON(const NuvraManifest& manifest, bool masked) {
  ordered_json j = ordered_json::object();
  putList(j, "files", manifest.Files, [masked](const std::optional<NuvraManifestFileSet>& fs) {
    // A null file set is written as null, which keeps the positions of the others in the list.
    if (!fs) return ordered_json(nullptr);
    ordered_json f = ordered_json::object();
    if (fs->Agent) f["agent"] = encodeAgent(*fs->Agent, masked);
    putList(f, "matchNode", fs->MatchNode, encodeMatcher);
    return f;
  });
  // Writes compact text on one line and leaves non-ASCII characters unescaped. The replace handler
  // puts U+FFFD in place of invalid UTF-8, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nuvra::communication
