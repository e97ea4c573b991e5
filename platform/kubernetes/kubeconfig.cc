/*
 * Turns a kubeconfig into the RestConfig of its current context. BuildConfigFromKubeconfig reads
 * the file and works out its directory; ConfigFromKubeconfigText then parses the YAML and follows
 * names, from current-context to a context, and from there to a cluster and an optional user. Each
 * lookup or load returns at its first error, so a caller gets either a filled configuration or an
 * error. Certificates, keys and the token end up in the result as contents, not as paths.
 */
#include "platform/kubernetes/kubeconfig.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/value.h"
#include "platform/yaml/yaml.h"

namespace nuvra::kubernetes {
namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::Errno(errno, "open", path));
  std::ostringstream out;
  // Streaming an empty file sets the fail bit on out, not the bad bit on in, so an empty file
  // gives an empty string and no error.
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(Error::Errno(errno, "read", path));
  return out.str();
}

// Standard base64 with padding; blanks between groups are tolerated (line
// breaks already are) because kubeconfigs are often edited by hand.
Result<std::string> DecodeBase64(std::string_view in) {
  std::string compact(in);
  std::erase_if(compact, [](char c) { return c == ' ' || c == '\t'; });
  return Base64Decode(compact);
}

// Resolves path against dir: "pki/ca.pem" under "/etc/kube" gives "/etc/kube/pki/ca.pem", and
// under "/" gives "/pki/ca.pem" without a double slash. Absolute paths, and any path when dir is
// empty, come back unchanged.
std::string Join(std::string_view dir, const std::string& path) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  std::string out(dir);
  if (out.back() != '/') out += '/';
  return out + path;
}

// A null map, a missing key and an explicit null all read as "", so callers test for emptiness
// alone. A value that is not a string goes through String() instead of being refused.
std::string Text(const Value* map, std::string_view key) {
  if (map == nullptr || !map->IsMap()) return "";
  const Value* v = map->Find(key);
  if (v == nullptr || v->IsNull()) return "";
  return v->IsString() ? v->AsString() : v->String();
}

// The "cluster", "context" or "user" member of the named entry of a list.
const Value* Named(const Value& doc, std::string_view list, std::string_view inner,
                   std::string_view name) {
  const Value* entries = doc.Find(list);
  if (entries == nullptr || !entries->IsList()) return nullptr;
  // The first entry with the name wins. A null result means that no entry has the name, while an
  // entry without a usable body gives an empty map; the caller can then report the missing
  // "server" instead of a missing cluster. The empty map is static because its address leaves the
  // function.
  for (const Value& e : entries->AsList()) {
    if (!e.IsMap() || Text(&e, "name") != name) continue;
    const Value* body = e.Find(inner);
    static const Value empty = Value::MakeMap();
    return body != nullptr && body->IsMap() ? body : &empty;
  }
  return nullptr;
}

// Inline data wins over a file, as the standard clients do it.
Result<std::string> DataOrFile(const Value* map, std::string_view dataKey, std::string_view fileKey,
                               std::string_view baseDir) {
  if (std::string data = Text(map, dataKey); !data.empty()) {
    auto decoded = DecodeBase64(data);
    if (!decoded) return std::unexpected(Error::Wrap(decoded.error(), std::string(dataKey)));
    return decoded;
  }
  if (std::string file = Text(map, fileKey); !file.empty()) {
    return ReadWholeFile(Join(baseDir, file));
  }
  // Having neither key is no error here; the caller decides what empty data means.
  return std::string();
}

Error Invalid(std::string text) {
  return Error("invalid configuration: " + text, ErrorKind::kInvalid);
}

}  // namespace

Result<RestConfig> ConfigFromKubeconfigText(std::string_view text, std::string_view baseDir) {
  // The context, cluster and user pointers below point into doc, so doc has to stay alive and
  // unchanged until the result is filled.
  auto doc = yaml::ReadAny(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->IsMap()) return std::unexpected(Invalid("no configuration has been provided"));

  std::string context_name = Text(&*doc, "current-context");
  if (context_name.empty()) return std::unexpected(Invalid("no configuration has been provided"));
  const Value* context = Named(*doc, "contexts", "context", context_name);
  if (context == nullptr) {
    return std::unexpected(
        Invalid(Sprintf("context was not found for specified context: %v", context_name)));
  }
  std::string cluster_name = Text(context, "cluster");
  const Value* cluster = Named(*doc, "clusters", "cluster", cluster_name);
  if (cluster == nullptr) {
    return std::unexpected(
        Invalid(Sprintf("cluster %q was not found for context %q", cluster_name, context_name)));
  }
  // A context may name no user: user then stays null and the result carries no credentials. A name
  // that is given but not found is an error.
  std::string user_name = Text(context, "user");
  const Value* user = nullptr;
  if (!user_name.empty()) {
    user = Named(*doc, "users", "user", user_name);
    if (user == nullptr) {
      return std::unexpected(
          Invalid(Sprintf("user %q was not found for context %q", user_name, context_name)));
    }
  }

  RestConfig cfg;
  cfg.Host = Text(cluster, "server");
  if (cfg.Host.empty()) {
    return std::unexpected(Invalid(Sprintf("no server found for cluster %q", cluster_name)));
  }
  if (!cfg.Host.starts_with("https://") && !cfg.Host.starts_with("http://")) {
    return std::unexpected(Invalid(Sprintf("server %q is not an http or https URL", cfg.Host)));
  }
  // An explicit false passes. RestConfig has no member that could carry a true value, so it ends
  // the call instead of being dropped silently.
  if (const Value* skip = cluster->Find("insecure-skip-tls-verify");
      skip != nullptr && skip->IsBool() && skip->AsBool()) {
    return std::unexpected(Invalid(
        Sprintf("cluster %q switches the server certificate check off, which is not supported",
                cluster_name)));
  }
  auto ca = DataOrFile(cluster, "certificate-authority-data", "certificate-authority", baseDir);
  if (!ca) return std::unexpected(Error::Wrap(ca.error(), "unable to read certificate authority"));
  cfg.CAData = std::move(*ca);

  if (user != nullptr) {
    // The presence of either key is enough to refuse, whatever its value.
    if (user->Find("exec") != nullptr || user->Find("auth-provider") != nullptr) {
      return std::unexpected(
          Invalid(Sprintf("user %q uses a credential plug-in, which is not supported", user_name)));
    }
    auto cert = DataOrFile(user, "client-certificate-data", "client-certificate", baseDir);
    if (!cert) {
      return std::unexpected(Error::Wrap(cert.error(), "unable to read client certificate"));
    }
    auto key = DataOrFile(user, "client-key-data", "client-key", baseDir);
    if (!key) return std::unexpected(Error::Wrap(key.error(), "unable to read client key"));
    // Mutual TLS needs the pair: both empty or both filled passes, one alone is refused before
    // anything is stored.
    if (cert->empty() != key->empty()) {
      return std::unexpected(
          Invalid(Sprintf("user %q needs both a client certificate and a client key", user_name)));
    }
    cfg.CertData = std::move(*cert);
    cfg.KeyData = std::move(*key);
    cfg.BearerToken = Text(user, "token");
    // An inline token wins, and the file is then not opened. Line ends are stripped from the
    // file's text ("s3cret\n" becomes "s3cret") because a token travels in an HTTP header, which
    // cannot hold a line break.
    if (std::string token_file = Text(user, "tokenFile");
        cfg.BearerToken.empty() && !token_file.empty()) {
      auto token = ReadWholeFile(Join(baseDir, token_file));
      if (!token) return std::unexpected(Error::Wrap(token.error(), "unable to read token file"));
      cfg.BearerToken = std::move(*token);
      while (!cfg.BearerToken.empty() &&
             (cfg.BearerToken.back() == '\n' || cfg.BearerToken.back() == '\r')) {
        cfg.BearerToken.pop_back();
      }
    }
    cfg.Username = Text(user, "username");
    cfg.Password = Text(user, "password");
  }
  return cfg;
}

Result<RestConfig> BuildConfigFromKubeconfig(std::string_view path) {
  std::string p(path);
  auto text = ReadWholeFile(p);
  if (!text) return std::unexpected(text.error());
  std::string dir;
  // "/etc/kube/config" gives "/etc/kube", and "config" gives "", which leaves relative paths to
  // the working directory. "/config" also cuts down to "", so the return below puts "/" back.
  if (auto slash = p.rfind('/'); slash != std::string::npos) dir = p.substr(0, slash);
  return ConfigFromKubeconfigText(*text, dir.empty() && p.starts_with("/") ? "/" : dir);
}

}  // namespace nuvra::kubernetes
