/*
 * Creates, checks and repairs the four credential files as text rendered from templates. A created
 * set draws its password and tokens first and then renders the kubeconfig, which repeats the
 * password and the admin token. A check runs in the same order: the password and admin token are
 * taken from their files, or drawn anew if those files fail, and the kubeconfig is then compared
 * with the values in force. For that comparison the kubeconfig is parsed as YAML and decoded into
 * a small structure, so its comments and layout do not count. Repaired fields are stored as
 * Base64, and fields that pass are left as they are.
 */
#include "common/pkg/gencert/auth_files.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/base64.h"
#include "base/format.h"
#include "base/unicode.h"
#include "base/value.h"
#include "common/pkg/gencert/print.h"
#include "common/pkg/gencert/templates/templates.h"
#include "platform/texttemplate/template.h"
#include "platform/yaml/yaml.h"

namespace nuvra::gencert {

namespace {

// Each name serves both to fetch the template text and to name the template within the set, so the
// two uses cannot drift apart.
constexpr std::string_view kBasicAuthFile = "basic_auth.csv";
constexpr std::string_view kKnownTokensFile = "known_tokens.csv";
constexpr std::string_view kAbacPolicyFile = "abac-authz-policy.jsonl";
constexpr std::string_view kAdminConfigFile = "config";

// What follows the password on the admin's line. Its first occurrence marks the end of the
// password in adminPassword.
constexpr std::string_view kAdminSuffix = ",admin,admin,system:masters";

// The rendering keys of the nine tokens, in the order of the file.
constexpr std::array<std::string_view, 9> kTokenKeys = {
    "kubeToken",  "kubeletToken", "controllerManagerToken", "dnsToken",       "schedulerToken",
    "adminToken", "loggingToken", "monitoringToken",        "kubeproxyToken",
};

// The plain text of a field that holds either Base64 or plain text.
std::string plainText(const std::string& field) {
  // Text that fails to decode is taken to be plain already. This works because the plain files
  // contain characters such as commas, braces or colons, which Base64 does not have.
  auto decoded = Base64Decode(field);
  return decoded ? std::move(*decoded) : field;
}

// Passwords and tokens must be whole Base64: no line breaks (which the
// general decoder skips) and nothing empty, since a line break would split
// the credential across lines of the files and the kubeconfig.
Status checkSecret(std::string_view secret) {
  if (secret.empty()) return std::unexpected(Error("empty"));
  // This has to come before the decoder, which would accept the line break. For "AAAA\n..." the
  // reported position is 4, counted from zero.
  if (size_t at = secret.find_first_of("\r\n"); at != std::string_view::npos) {
    return std::unexpected(Error(Sprintf("illegal base64 data at input byte %d", at)));
  }
  // Only the success of decoding matters; the decoded bytes are dropped, since the files carry the
  // encoded form itself as the secret.
  auto decoded = Base64Decode(secret);
  if (!decoded) return std::unexpected(decoded.error());
  return {};
}

// Text with n line feeds gives n + 1 pieces: "a\nb\n" becomes "a", "b" and "", and empty text
// gives one empty piece. The last piece thus tells whether the text ended in a line feed, which
// adminToken relies on. The pieces are views into the argument and must not outlive it.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

// The four templates parsed into one set, "masterSecrets".
class templateEngine {
 public:
  // Fetches and parses all four templates up front, so a missing or malformed one is reported
  // before any file is rendered or changed.
  [[nodiscard]] static Result<templateEngine> New() {
    templateEngine e;
    for (std::string_view name :
         {kAbacPolicyFile, kBasicAuthFile, kAdminConfigFile, kKnownTokensFile}) {
      auto text = templates::Asset(name);
      if (!text) return std::unexpected(text.error());
      if (auto st = e.set_.New(std::string(name)).Parse(*text); !st) {
        return std::unexpected(st.error());
      }
      // The source text is kept next to the parsed form because the checks compare against it: the
      // token file line by line, the policy as a whole.
      e.texts_.emplace_back(name, std::move(*text));
    }
    return e;
  }

  // The unrendered text of a template.
  const std::string& text(std::string_view name) const {
    for (const auto& [n, t] : texts_) {
      if (n == name) return t;
    }
    static const std::string empty;
    return empty;
  }

  // Rendering changes nothing in the engine, so one engine serves all files of a call.
  [[nodiscard]] Result<std::string> render(std::string_view name, const Value& data) const {
    return set_.ExecuteTemplate(name, data);
  }

 private:
  // Private, so that an engine can only be obtained through New, with its templates loaded.
  templateEngine() : set_("masterSecrets") {}

  texttemplate::Template set_;
  std::vector<std::pair<std::string_view, std::string>> texts_;
};

// What every rendering of the kubeconfig takes besides the two secrets.
struct configArgs {
  // All members are views or references into the caller's arguments. The structure must not
  // outlive the call that builds it.
  std::string_view clusterName;
  std::string_view k8sVersion;
  std::string_view caCrt;
  std::string_view kubecfgCrt;
  std::string_view kubecfgKey;
  const std::vector<std::string>& masterAddressesAll;
  const std::vector<std::string>& extraCAs;
};

Result<std::string> renderBasicAuth(const templateEngine& e, const std::string& password) {
  Value data = Value::MakeMap();
  data["adminPassword"] = password;
  return e.render(kBasicAuthFile, data);
}

// The file and its admin token.
Result<std::pair<std::string, std::string>> renderKnownTokens(const templateEngine& e) {
  Value data = Value::MakeMap();
  // Every key gets its own draw, so no two users share a token by construction. The first failed
  // draw ends the rendering, and no partial file is returned.
  for (std::string_view key : kTokenKeys) {
    auto token = newToken();
    if (!token) return std::unexpected(token.error());
    data[key] = std::move(*token);
  }
  auto text = e.render(kKnownTokensFile, data);
  if (!text) return std::unexpected(text.error());
  // The admin token is handed back beside the text because the kubeconfig must carry the same one;
  // it saves parsing the file just rendered.
  return std::pair{std::move(*text), data["adminToken"].AsString()};
}

// Takes the password and token as arguments instead of drawing them, so the kubeconfig repeats
// what the other two files hold.
Result<std::string> renderConfig(const templateEngine& e, const configArgs& a,
                                 const std::string& password, const std::string& token) {
  Value data = Value::MakeMap();
  data["clusterName"] = a.clusterName;
  data["masterAddressesAll"] = Value(a.masterAddressesAll);
  data["k8sVersion"] = a.k8sVersion;
  // The bundle is joined before it is encoded, so the document holds one Base64 value for all
  // certificates. validateAdminConfig builds the same bundle with joinCAs to compare, and both
  // must keep using it.
  data["caCrt"] = Base64Encode(joinCAs(a.caCrt, a.extraCAs));
  data["kubecfgCrt"] = Base64Encode(a.kubecfgCrt);
  data["kubecfgKey"] = Base64Encode(a.kubecfgKey);
  data["adminPassword"] = password;
  data["adminToken"] = token;
  return e.render(kAdminConfigFile, data);
}

// ---- the administrator kubeconfig as a decoder of its document sees it ----

struct namedCluster {
  std::string name;
  std::string server;
  std::string caData;  // decoded
};

// One entry of the users list. A kind of credential that the entry does not carry stays empty.
struct namedUser {
  std::string name;
  std::string username;
  std::string password;
  std::string token;
  std::string certData;  // decoded
  std::string keyData;   // decoded
};

struct adminConfig {
  std::vector<namedCluster> clusters;
  std::vector<namedUser> users;
};

// A value that matches none of the tests is called an object. Null would be too, but the callers
// deal with null before they report a type error.
std::string jsonKind(const Value& v) {
  if (v.IsString()) return "string";
  if (v.IsNumber()) return "number";
  if (v.IsBool()) return "bool";
  if (v.IsList()) return "array";
  return "object";
}

Error typeError(const Value& v, std::string_view field, std::string_view type) {
  return Error(Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s", jsonKind(v),
                       field, type));
}

// The member of an object; null and absent members decode as empty.
const Value* member(const Value& obj, std::string_view key) {
  // Treats "key: null" and a missing key alike, so the decoders below need only one test for "not
  // given".
  const Value* v = obj.Find(key);
  return v == nullptr || v->IsNull() ? nullptr : v;
}

// Leaves *out untouched when the member is missing or null, so the caller's initial value stands.
// A number or boolean is an error and is not converted: an unquoted 1234 is not accepted as a
// name.
Status decodeString(const Value& obj, std::string_view key, std::string_view field,
                    std::string* out) {
  const Value* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->IsString()) return std::unexpected(typeError(*v, field, "string"));
  *out = v->AsString();
  return {};
}

// Byte fields travel as standard Base64.
Status decodeBytes(const Value& obj, std::string_view key, std::string_view field,
                   std::string* out) {
  std::string text;
  // Decodes into a local first, so *out changes only once both the type and the Base64 have been
  // accepted.
  if (auto st = decodeString(obj, key, field, &text); !st) return st;
  auto bytes = Base64Decode(text);
  if (!bytes) return std::unexpected(bytes.error());
  *out = std::move(*bytes);
  return {};
}

// Each entry of a list member as an object ("name" plus one inner object).
template <class F>
Status decodeList(const Value& doc, std::string_view key, std::string_view type, F&& each) {
  // Calls each once per entry, in list order, and stops at the first error. A missing or null list
  // counts as empty, without a call.
  const Value* list = member(doc, key);
  if (list == nullptr) return {};
  if (!list->IsList()) return std::unexpected(typeError(*list, key, "[]v1." + std::string(type)));
  for (const Value& entry : list->AsList()) {
    if (entry.IsNull()) {
      // A null entry still counts as an entry with nothing set. It is passed on as an empty
      // object, so positions and the number of entries are kept.
      if (auto st = each(Value::MakeMap()); !st) return st;
      continue;
    }
    if (!entry.IsMap()) return std::unexpected(typeError(entry, key, "v1." + std::string(type)));
    if (auto st = each(entry); !st) return st;
  }
  return {};
}

// Gives a pointer either into the entry or to a shared empty object, and never null on success.
// The pointer is good only as long as the document is, so the callers copy out the strings they
// need.
Result<const Value*> inner(const Value& entry, std::string_view key, std::string_view field,
                           std::string_view type) {
  const Value* v = member(entry, key);
  if (v == nullptr) {
    static const Value empty = Value::MakeMap();
    return &empty;
  }
  if (!v->IsMap()) return std::unexpected(typeError(*v, field, type));
  return v;
}

// Goes through the document in a fixed order: top-level strings, clusters, users, contexts. The
// first wrong type or bad Base64 decides the error. Unknown keys are not looked at and do no harm.
Result<adminConfig> decodeAdminConfig(const Value& doc) {
  adminConfig cfg;
  // A document that is only null, for instance one made of comments, decodes to an empty
  // configuration. validateAdminConfig then rejects it for listing no cluster.
  if (doc.IsNull()) return cfg;
  if (!doc.IsMap()) {
    return std::unexpected(
        Error(Sprintf("json: cannot unmarshal %s into Go value of type v1.Config", jsonKind(doc))));
  }
  // Takes the strings that are checked for their type but not compared with anything later.
  std::string ignored;
  for (std::string_view key : {"apiVersion", "kind", "current-context"}) {
    if (auto st = decodeString(doc, key, key, &ignored); !st) return std::unexpected(st.error());
  }
  auto st = decodeList(doc, "clusters", "NamedCluster", [&](const Value& e) -> Status {
    namedCluster c;
    if (auto s = decodeString(e, "name", "clusters.name", &c.name); !s) return s;
    auto body = inner(e, "cluster", "clusters.cluster", "v1.Cluster");
    if (!body) return std::unexpected(body.error());
    if (auto s = decodeString(**body, "server", "clusters.cluster.server", &c.server); !s) return s;
    if (auto s = decodeBytes(**body, "certificate-authority-data",
                             "clusters.cluster.certificate-authority-data", &c.caData);
        !s) {
      return s;
    }
    // Entries are appended in document order, and validateAdminConfig depends on that when it
    // takes the first cluster.
    cfg.clusters.push_back(std::move(c));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  st = decodeList(doc, "users", "NamedAuthInfo", [&](const Value& e) -> Status {
    namedUser u;
    if (auto s = decodeString(e, "name", "users.name", &u.name); !s) return s;
    auto body = inner(e, "user", "users.user", "v1.AuthInfo");
    if (!body) return std::unexpected(body.error());
    const Value& b = **body;
    // The three plain text fields differ only in key and target. The key is appended to
    // "users.user." to name the field in an error, for example "users.user.token".
    for (auto [key, out] : {std::pair{"username", &u.username}, std::pair{"password", &u.password},
                            std::pair{"token", &u.token}}) {
      if (auto s = decodeString(b, key, std::string("users.user.") + key, out); !s) return s;
    }
    if (auto s = decodeBytes(b, "client-certificate-data", "users.user.client-certificate-data",
                             &u.certData);
        !s) {
      return s;
    }
    if (auto s = decodeBytes(b, "client-key-data", "users.user.client-key-data", &u.keyData); !s) {
      return s;
    }
    cfg.users.push_back(std::move(u));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // Contexts are decoded only to find wrong types; nothing of them is kept in the result.
  st = decodeList(doc, "contexts", "NamedContext", [&](const Value& e) -> Status {
    if (auto s = decodeString(e, "name", "contexts.name", &ignored); !s) return s;
    auto body = inner(e, "context", "contexts.context", "v1.Context");
    if (!body) return std::unexpected(body.error());
    for (std::string_view key : {"cluster", "user", "namespace"}) {
      if (auto s = decodeString(**body, key, "contexts.context." + std::string(key), &ignored); !s)
        return s;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return cfg;
}

// Sorting makes two texts equal when they hold the same lines, each equally often, in whatever
// order. The lines are views, so the text must live until the comparison is done.
std::vector<std::string_view> sortedLines(std::string_view text) {
  auto lines = splitLines(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The kubeconfig check; the first failure ends it.
Status validateAdminConfig(const std::string& text, const configArgs& a,
                           const std::string& password, const std::string& token) {
  // Tested before parsing so that an empty field gets its own message.
  if (text.empty()) return std::unexpected(Error("admin client secret is empty"));
  auto doc = yaml::ReadAny(text);
  if (!doc) {
    return std::unexpected(Error(
        Sprintf("failed to convert admin-client-secret from yaml to json: '%v'", doc.error())));
  }
  auto cfg = decodeAdminConfig(*doc);
  if (!cfg) {
    return std::unexpected(Error(Sprintf("failed to decode v1.Config: '%v'", cfg.error())));
  }
  // Must come before front() below, which is undefined on an empty vector.
  if (cfg->clusters.empty()) return std::unexpected(Error("admin client secret lists no cluster"));
  // Only the first cluster is compared; further ones are decoded but have no influence on the
  // outcome.
  const namedCluster& cluster = cfg->clusters.front();
  if (cluster.name != a.clusterName) {
    return std::unexpected(
        Error(Sprintf("wrong cluster name '%s'; must be '%s'", cluster.name, a.clusterName)));
  }
  // Compares lines and not whole text, so the certificates may stand in another order. One
  // certificate more or less, or an additional empty line, still counts as a difference.
  if (sortedLines(cluster.caData) != sortedLines(joinCAs(a.caCrt, a.extraCAs))) {
    return std::unexpected(Error("wrong CAs"));
  }
  const std::string name(a.clusterName);
  // Each entry present must be one of the three known users and carry the current credentials. An
  // entry that is absent is not noticed, while an unknown name fails the check. For the cluster
  // "prod-eu" the known names are "prod-eu-admin-basic-auth", "prod-eu-admin-token" and
  // "prod-eu-admin".
  for (const namedUser& u : cfg->users) {
    if (u.name == name + "-admin-basic-auth") {
      if (u.username != "admin" || u.password != password) {
        return std::unexpected(Error("wrong admin ot password"));
      }
    } else if (u.name == name + "-admin-token") {
      if (u.token != token) return std::unexpected(Error("wrong token"));
    } else if (u.name == name + "-admin") {
      // Compared byte for byte with the PEM text passed in. Unlike the CA bundle it is neither
      // trimmed nor sorted, so even a differing final line feed leads to a new kubeconfig.
      if (u.certData != a.kubecfgCrt) return std::unexpected(Error("wrong certificate"));
      if (u.keyData != a.kubecfgKey) return std::unexpected(Error("wrong private key"));
    } else {
      return std::unexpected(Error(Sprintf("unexpected auth info: '%s'", u.name)));
    }
  }
  const std::string master = a.masterAddressesAll.empty() ? "" : a.masterAddressesAll.front();
  if (!cluster.server.ends_with(master)) {
    return std::unexpected(
        Error(Sprintf("wrong master address '%s'; must be '%s'", cluster.server, master)));
  }
  return {};
}

// The admin password of a password file.
Result<std::string> adminPassword(const std::string& text) {
  // Everything before the first suffix is taken as the password, including earlier lines, which
  // checkSecret then rejects for their line break. Text after the suffix is not looked at, so
  // additional lines at the end are kept.
  const size_t at = text.find(kAdminSuffix);
  if (at == std::string::npos) return std::unexpected(Error("wrong basic_auth.csv"));
  std::string password = text.substr(0, at);
  if (auto st = checkSecret(password); !st) {
    return std::unexpected(Error(Sprintf("incorrect adminPassword: '%v'", st.error())));
  }
  return password;
}

// The admin token of a token file whose lines match the template's
// users line for line.
Result<std::string> adminToken(const std::string& templ, const std::string& text) {
  // The template's own text serves as the pattern. Its line
  // "{{.adminToken}},admin,admin,system:masters" and a real line are both cut at the first comma,
  // and the rests must be equal.
  const auto want = splitLines(templ);
  const auto got = splitLines(text);
  // Nine lines that each end in a line feed give ten pieces here. A missing line feed at the end
  // or an additional line changes that number.
  if (want.size() != got.size()) return std::unexpected(Error(""));
  // Text after the last line feed would be a tenth, malformed line.
  if (want.back() != got.back()) return std::unexpected(Error(""));
  std::string admin;
  // Stops before the last piece, which was compared above and has no comma to cut at.
  for (size_t i = 0; i + 1 < want.size(); ++i) {
    const size_t wc = want[i].find(',');
    const size_t gc = got[i].find(',');
    if (wc == std::string_view::npos || gc == std::string_view::npos ||
        want[i].substr(wc) != got[i].substr(gc)) {
      return std::unexpected(Error(""));
    }
    const std::string_view token = got[i].substr(0, gc);
    if (auto st = checkSecret(token); !st) {
      return std::unexpected(Error(Sprintf("incorrect token: '%v'", st.error())));
    }
    // The line is recognised by the template's placeholder and not by the user name in the file.
    // The token is copied into its own string, since the views end with the caller's text.
    if (want[i].starts_with("{{.adminToken}}")) admin = token;
  }
  return admin;
}

}  // namespace

// Each getter decodes again on every call and returns a new string, so a call after a repair sees
// the new content.
std::string AuthFiles::GetBasicAuth() const { return plainText(BasicAuth); }
std::string AuthFiles::GetKnownTokens() const { return plainText(KnownTokens); }
std::string AuthFiles::GetAbacAuthzPolicy() const { return plainText(AbacAuthzPolicy); }
std::string AuthFiles::GetAdminClientSecret() const { return plainText(AdminClientSecret); }

std::string joinCAs(std::string_view caCrt, const std::vector<std::string>& extraCAs) {
  std::string bundle(TrimSpace(caCrt));
  for (const std::string& extra : extraCAs) {
    const std::string_view cert = TrimSpace(extra);
    // Looks for the certificate as a substring of the bundle so far, which covers the CA and all
    // extras already added. A blank entry trims to an empty string, which is found in every text,
    // so it is skipped and leaves no empty line.
    if (bundle.find(cert) != std::string::npos) continue;
    bundle += '\n';
    bundle += cert;
  }
  return bundle;
}

Result<std::string> newToken() {
  // 32 bytes give 44 Base64 characters, of which the first 32 are kept. They encode the first 24
  // bytes, that is 192 random bits. As 32 is a multiple of 4, the shortened text is whole Base64
  // without padding and passes checkSecret.
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return std::unexpected(Error("crypto/rand: no random bytes available"));
  }
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes))
      .substr(0, 32);
}

Result<AuthFiles> CreateAuthFiles(std::string_view clusterName, std::string_view k8sVersion,
                                  std::string_view caCrt, std::string_view kubecfgCrt,
                                  std::string_view kubecfgKey,
                                  const std::vector<std::string>& masterAddressesAll,
                                  const std::vector<std::string>& extraCAs) {
  // Nothing is returned until all four files are rendered, so a failure at any step yields an
  // error and no partial set.
  auto engine = templateEngine::New();
  if (!engine) return std::unexpected(engine.error());
  auto password = newToken();
  if (!password) return std::unexpected(password.error());
  auto basicAuth = renderBasicAuth(*engine, *password);
  if (!basicAuth) return std::unexpected(basicAuth.error());
  auto tokens = renderKnownTokens(*engine);
  if (!tokens) return std::unexpected(tokens.error());
  // The policy takes no data. ValidateAndUpdate compares the file with the unrendered template, so
  // the template must render to exactly its own text; a placeholder in it would make every later
  // check fail.
  auto policy = engine->render(kAbacPolicyFile, Value::MakeMap());
  if (!policy) return std::unexpected(policy.error());
  const configArgs args{clusterName, k8sVersion,         caCrt,   kubecfgCrt,
                        kubecfgKey,  masterAddressesAll, extraCAs};
  // Comes last because it needs the password and the admin token from the steps above.
  auto config = renderConfig(*engine, args, *password, tokens->second);
  if (!config) return std::unexpected(config.error());
  return AuthFiles{
      .BasicAuth = Base64Encode(*basicAuth),
      .KnownTokens = Base64Encode(tokens->first),
      .AbacAuthzPolicy = Base64Encode(*policy),
      .AdminClientSecret = Base64Encode(*config),
  };
}

// Works on the fields in place, in an order that matters: password and token first, kubeconfig
// last. A field is assigned only after its new text has been rendered, so a failed rendering
// leaves the old content. Repairs made before an error stay in place, and the returned flag
// reports them along with the error.
Updated AuthFiles::ValidateAndUpdate(std::string_view clusterName, std::string_view k8sVersion,
                                     std::string_view caCrt, std::string_view kubecfgCrt,
                                     std::string_view kubecfgKey,
                                     const std::vector<std::string>& masterAddressesAll,
                                     const std::vector<std::string>& extraCAs) {
  auto engine = templateEngine::New();
  if (!engine) return {false, engine.error()};
  bool changed = false;

  std::string password;
  // A password that passes is reused, so a repair of the kubeconfig alone does not alter the
  // password file.
  if (auto found = adminPassword(GetBasicAuth())) {
    password = std::move(*found);
  } else {
    printOut(Sprintf("wrong basic auth: '%+v\n", found.error()));
    auto fresh = newToken();
    if (!fresh) return {changed, fresh.error()};
    auto text = renderBasicAuth(*engine, *fresh);
    if (!text) return {changed, text.error()};
    BasicAuth = Base64Encode(*text);
    // The fresh password is passed on to the kubeconfig check below. An old kubeconfig that still
    // holds the previous one fails there and is rendered anew.
    password = std::move(*fresh);
    changed = true;
  }

  std::string token;
  // One bad line renews the whole file, so all nine tokens change together. Another valid token in
  // an otherwise matching file is accepted as it is.
  if (auto found = adminToken(engine->text(kKnownTokensFile), GetKnownTokens())) {
    token = std::move(*found);
  } else {
    printOut(Sprintf("wrong known tokens: '%+v'\n", found.error()));
    auto rendered = renderKnownTokens(*engine);
    if (!rendered) return {changed, rendered.error()};
    KnownTokens = Base64Encode(rendered->first);
    token = std::move(rendered->second);
    changed = true;
  }

  // An exact comparison: one blank more or less is enough to have the policy written again.
  if (GetAbacAuthzPolicy() != engine->text(kAbacPolicyFile)) {
    printOut(Sprintf("wrong abac authz policy: '%+v'\n", Error("wrong abac-authz-policy.jsonl")));
    auto text = engine->render(kAbacPolicyFile, Value::MakeMap());
    if (!text) return {changed, text.error()};
    AbacAuthzPolicy = Base64Encode(*text);
    changed = true;
  }

  const configArgs args{clusterName, k8sVersion,         caCrt,   kubecfgCrt,
                        kubecfgKey,  masterAddressesAll, extraCAs};
  // Checked against the password and token now in force, whether found or fresh. This is how a
  // repair of either file reaches the kubeconfig, with no separate flag for it.
  if (auto st = validateAdminConfig(GetAdminClientSecret(), args, password, token); !st) {
    printOut(Sprintf("wrong admin client secret: '%+v'\n", st.error()));
    auto text = renderConfig(*engine, args, password, token);
    if (!text) return {changed, text.error()};
    AdminClientSecret = Base64Encode(*text);
    changed = true;
  }
  return {changed, std::nullopt};
}

}  // namespace nuvra::gencert
