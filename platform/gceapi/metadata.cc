/*
 * Reads values from the Compute Engine metadata server and builds a token source on top of it. Get
 * is the single way to the server, so the named getters and the token fetch share its header,
 * retries and error kinds. The token source holds the client by shared pointer and keeps it alive
 * for as long as tokens may be fetched.
 */
#include "platform/gceapi/metadata.h"

#include "base/unicode.h"
#include "platform/http/url.h"

namespace nuvra::gceapi {

// The two timeouts and the proxy setting apply only to a client made here; one that is passed in
// keeps its own.
MetadataClient::MetadataClient(MetadataOptions options) : options_(std::move(options)) {
  client_ = options_.Client;
  if (!client_) {
    http::ClientOptions o;
    o.connect_timeout = options_.ConnectTimeout;
    o.request_timeout = options_.RequestTimeout;
    // The address is link-local and means this machine's own server; a proxy could not reach it on
    // our behalf.
    o.proxy_from_environment = false;
    o.follow_redirects = false;
    client_ = http::NewClient(o);
  }
}

Result<std::string> MetadataClient::Get(std::string_view path) const {
  http::Request r;
  // BaseURL ends in a slash, so path starts without one, as in "instance/name".
  r.url = options_.BaseURL + std::string(path);
  // The metadata server refuses requests without this header.
  r.headers.push_back({"Metadata-Flavor", "Google"});
  auto response = http::DoWithRetries(*client_, r, options_.Retry);
  if (!response) return std::unexpected(response.error());
  if (response->status_code == 404) {
    return std::unexpected(
        Error(Sprintf("metadata: GCE metadata %q not defined", path), ErrorKind::kNotExist));
  }
  if (response->status_code != 200) {
    return std::unexpected(
        Errorf("metadata: GCE metadata %q: server answered %s", path, response->status));
  }
  // Returned untrimmed; the named getters strip surrounding white space themselves.
  return response->body;
}

Result<std::string> MetadataClient::ProjectID() const {
  auto v = Get("project/project-id");
  if (!v) return v;
  return std::string(TrimSpace(*v));
}

Result<std::string> MetadataClient::InstanceName() const {
  auto v = Get("instance/name");
  if (!v) return v;
  return std::string(TrimSpace(*v));
}

Result<std::string> MetadataClient::Zone() const {
  auto v = Get("instance/zone");
  if (!v) return v;
  const std::string zone = std::string(TrimSpace(*v));
  // The server answers in the form "projects/123/zones/us-central1-a", which gives
  // "us-central1-a". A value without a slash is returned whole.
  const size_t slash = zone.rfind('/');
  return slash == std::string::npos ? zone : zone.substr(slash + 1);
}

Result<std::string> MetadataClient::InternalIP() const {
  auto v = Get("instance/network-interfaces/0/ip");
  if (!v) return v;
  return std::string(TrimSpace(*v));
}

std::shared_ptr<oauth2::TokenSource> NewComputeTokenSource(std::shared_ptr<MetadataClient> metadata,
                                                           std::vector<std::string> scopes,
                                                           Duration renewBefore, Timing time) {
  std::string path = "instance/service-accounts/default/token";
  // Without scopes no query is sent, and the server grants those set on the instance.
  if (!scopes.empty()) {
    std::string joined;
    for (const std::string& s : scopes) joined += (joined.empty() ? "" : ",") + s;
    // The comma separates scopes and must stay unescaped, while the slashes inside a scope's URL
    // are escaped.
    path += "?scopes=" + http::PercentEncode(joined, ",");
  }
  // The path is fixed when the source is built; each fetch asks the server for it again.
  auto fetch = [metadata = std::move(metadata), path, time]() -> Result<oauth2::Token> {
    auto body = metadata->Get(path);
    if (!body) {
      return std::unexpected(Error::Wrap(body.error(), "cannot get an access token from metadata"));
    }
    auto token = oauth2::ParseTokenResponse(*body, time.now());
    if (!token) {
      return std::unexpected(
          Error::Wrap(token.error(), "cannot get an access token from metadata"));
    }
    return token;
  };
  return std::make_shared<oauth2::ReuseTokenSource>(std::move(fetch), renewBefore, time);
}

}  // namespace nuvra::gceapi
