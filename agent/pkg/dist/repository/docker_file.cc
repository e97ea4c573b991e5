/*
 * Edits registry credentials and token expiry records in memory and turns them back into JSON
 * text, with no disk access of its own. The credentials side keeps the whole document as one Value
 * and reaches the registries through auths(), which relies on the object the constructor puts
 * there. The expirations side parses entries into typed fields, so members other than the two it
 * knows are gone when it is written again. Only the credentials side tracks changes, in modified_,
 * which its edits raise and nothing here lowers.
 */
#include "agent/pkg/dist/repository/docker_file.h"

#include "base/base64.h"
#include "base/format.h"
#include "common/pkg/object-store/object_info_json.h"
#include "platform/http/date.h"
#include "platform/json/json.h"

namespace nuvra::repository {
namespace {

constexpr std::string_view kAuths = "auths";
constexpr std::string_view kAuth = "auth";

Result<std::string> writeDocument(const Value& document) {
  auto text = json::Write(document, json::WriteOptions{.escape_html = true, .indent = "  "});
  if (!text) return std::unexpected(text.error());
  return *text + "\n";
}

}  // namespace

// User "u" with password "p" gives "u:p", encoded as "dTpw".
std::string basicAuth(std::string_view user, std::string_view password) {
  return Base64Encode(std::string(user) + ":" + std::string(password));
}

// Putting in an empty "auths" leaves modified_ as the caller passed it.
DockerFile::DockerFile(Value::Map content, bool modified)
    : content_(std::move(content)), modified_(modified) {
  Value& a = content_[kAuths];
  if (!a.IsMap()) a = Value::MakeMap();
}

Value::Map& DockerFile::auths() { return content_[kAuths].AsMap(); }
// Find's result is used without a null check: the constructor ensures the "auths" object, and no
// method removes it.
const Value::Map& DockerFile::auths() const { return content_.Find(kAuths)->AsMap(); }

std::vector<std::string> DockerFile::GetRepositories() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : auths()) names.push_back(name);
  return names;
}

bool DockerFile::HasRepository(std::string_view registry) const {
  return auths().contains(registry);
}

// The flag tells an "auth" that is present but empty, {"", true}, from one that is missing, {"",
// false}.
std::pair<std::string, bool> DockerFile::GetToken(std::string_view registry) const {
  auto it = auths().find(registry);
  if (it == auths().end()) return {"", false};
  const Value* auth = it->second.Find(kAuth);
  if (auth == nullptr || !auth->IsString()) return {"", false};
  return {auth->AsString(), true};
}

// Compares the encoded forms, so a stored token spelled differently, such as without its padding,
// does not match.
bool DockerFile::HasCreds(std::string_view registry, std::string_view user,
                          std::string_view password) const {
  auto [token, ok] = GetToken(registry);
  return ok && token == basicAuth(user, password);
}

void DockerFile::SetCreds(const std::string& registry, std::string_view user,
                          std::string_view password) {
  SetSecret(registry, basicAuth(user, password));
}

// An entry that is already an object keeps its other members. The document counts as modified even
// when secret equals the stored text.
void DockerFile::SetSecret(const std::string& registry, std::string secret) {
  Value& entry = auths()[registry];
  if (!entry.IsMap()) entry = Value::MakeMap();
  entry.AsMap()[std::string(kAuth)] = Value(std::move(secret));
  modified_ = true;
}

// An unknown registry returns early, so modified_ does not change.
void DockerFile::DeleteRepo(std::string_view registry) {
  auto it = auths().find(registry);
  if (it == auths().end()) return;
  auths().erase(it);
  modified_ = true;
}

Result<std::string> DockerFile::JSON() const { return writeDocument(content_); }

// The first bad entry fails the whole parse, and no partial result is returned.
Result<ExpirationsFile> ExpirationsFile::Parse(std::string_view text) {
  auto parsed = json::Read(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->IsMap()) {
    return std::unexpected(
        Errorf("json: cannot unmarshal %s into a map of registries", parsed->TypeName()));
  }
  ExpirationsFile file;
  for (const auto& [registry, value] : parsed->AsMap()) {
    RepoMetadata meta;
    // A null entry is accepted and becomes a record with both fields empty.
    if (!value.IsNull() && !value.IsMap()) {
      return std::unexpected(
          Errorf("json: cannot unmarshal %s into the entry of %q", value.TypeName(), registry));
    }
    // Null counts as missing, which lets the nulls that JSON() writes for empty fields be read
    // back.
    if (const Value* e = value.Find("expiration"); e != nullptr && !e->IsNull()) {
      if (!e->IsString()) {
        return std::unexpected(Errorf("json: expiration of %q is not a time", registry));
      }
      auto t = object_store::ParseModTime(e->AsString());
      if (!t) return std::unexpected(t.error());
      meta.Expiration = *t;
    }
    if (const Value* h = value.Find("secretsHash"); h != nullptr && !h->IsNull()) {
      if (!h->IsString()) {
        return std::unexpected(Errorf("json: secretsHash of %q is not a string", registry));
      }
      meta.SecretsHash = h->AsString();
    }
    file.content_[registry] = std::move(meta);
  }
  return file;
}

std::vector<std::string> ExpirationsFile::GetRepositories() const {
  std::vector<std::string> names;
  for (const auto& [name, meta] : content_) names.push_back(name);
  return names;
}

// An empty result may also be an entry with no values; GetCredsHash's flag tells the two apart.
RepoMetadata ExpirationsFile::GetMetadata(const std::string& registry) const {
  auto it = content_.find(registry);
  return it == content_.end() ? RepoMetadata{} : it->second;
}

std::pair<std::optional<std::string>, bool> ExpirationsFile::GetCredsHash(
    const std::string& registry) const {
  auto it = content_.find(registry);
  if (it == content_.end()) return {std::nullopt, false};
  return {it->second.SecretsHash, true};
}

// Replaces the whole record, so passing nullopt drops the earlier value of that field.
void ExpirationsFile::SetData(const std::string& registry,
                              std::optional<Clock::WallTime> expiration,
                              std::optional<std::string> hash) {
  content_[registry] = RepoMetadata{expiration, std::move(hash)};
}

void ExpirationsFile::DeleteRepo(const std::string& registry) { content_.erase(registry); }

Result<std::string> ExpirationsFile::JSON() const {
  Value::Map document;
  for (const auto& [registry, meta] : content_) {
    Value::Map entry;
    entry["expiration"] =
        meta.Expiration ? Value(http::FormatRFC3339UTC(*meta.Expiration)) : Value();
    entry["secretsHash"] = meta.SecretsHash ? Value(*meta.SecretsHash) : Value();
    document[registry] = Value(std::move(entry));
  }
  return writeDocument(Value(std::move(document)));
}

// No entries give "map[]"; one without an expiry gives "map[r:{Expiration:<nil>}]".
std::string ExpirationsFile::String() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [registry, meta] : content_) {
    if (!first) out += " ";
    first = false;
    out += registry + ":{Expiration:" +
           (meta.Expiration ? http::FormatRFC3339UTC(*meta.Expiration) : "<nil>") + "}";
  }
  return out + "]";
}

}  // namespace nuvra::repository
