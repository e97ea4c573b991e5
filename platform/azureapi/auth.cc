/*
 * Gets Azure AD tokens by the OAuth client-credentials grant. NewOAuthConfig turns a login
 * endpoint and a tenant into a token URL, and NewServicePrincipalToken packs that URL and the
 * credentials into one prepared POST request. The request goes into a fetch closure handed to a
 * ReuseTokenSource, so an empty argument fails at once while wrong credentials show up on the
 * first GetToken. A refusal by Azure AD is cut to its first line and masked before it becomes an
 * error text.
 */
#include "platform/azureapi/auth.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "platform/http/url.h"
#include "platform/json/fields.h"
#include "platform/json/json.h"
#include "platform/url/url.h"

namespace nuvra::azureapi {
namespace {

// The first line of Azure AD's error description; the further lines only
// carry trace and correlation ids.
std::string FirstLine(std::string text) {
  // Stopping at either break character handles "\r\n" and plain "\n" alike; text without a break
  // comes back whole.
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

// Azure AD names the application in some refusals; like every other
// credential, its id is shown as "*****".
std::string Masked(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  // The search resumes behind the five asterisks just written. From the same position, a secret of
  // "*" would match its own mask for ever.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5)) {
    text.replace(at, secret.size(), "*****");
  }
  return text;
}

}  // namespace

std::string Origin(std::string_view raw) {
  auto u = url::Parse(raw);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return "";
  return u->scheme + "://" + AsciiLower(u->host);
}

Result<OAuthConfig> NewOAuthConfig(std::string_view activeDirectoryEndpoint,
                                   std::string_view tenantID) {
  if (tenantID.empty()) return std::unexpected(Error("parameter 'tenantID' cannot be empty"));
  if (Origin(activeDirectoryEndpoint).empty()) {
    return std::unexpected(Errorf("invalid Active Directory endpoint %q", activeDirectoryEndpoint));
  }
  std::string base(activeDirectoryEndpoint);
  if (!base.ends_with('/')) base += '/';
  // The tenant is one path segment, whatever it holds.
  return OAuthConfig{base + http::PercentEncode(tenantID) + "/oauth2/token?api-version=1.0"};
}

Result<std::shared_ptr<oauth2::TokenSource>> NewServicePrincipalToken(
    const OAuthConfig& config, std::string clientID, std::string clientSecret, std::string resource,
    ServicePrincipalOptions options) {
  if (config.TokenEndpoint.empty()) {
    return std::unexpected(Error("parameter 'oauthConfig.TokenEndpoint' cannot be empty"));
  }
  if (clientID.empty()) return std::unexpected(Error("parameter 'clientID' cannot be empty"));
  if (clientSecret.empty()) return std::unexpected(Error("parameter 'secret' cannot be empty"));
  if (resource.empty()) return std::unexpected(Error("parameter 'resource' cannot be empty"));
  std::shared_ptr<http::Client> client = options.Client;
  if (!client) {
    http::ClientOptions o;
    o.connect_timeout = Duration{10 * Duration::kSecond};
    o.request_timeout = Duration{60 * Duration::kSecond};
    // A redirect then comes back as an answer other than 200 and ends as an error, so the form
    // with the secret is not sent on to another address.
    o.follow_redirects = false;
    client = http::NewClient(o);
  }
  http::Request request;
  request.method = "POST";
  request.url = config.TokenEndpoint;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.headers.push_back({"Accept", "application/json"});
  // Escaping keeps each value inside its own field: a raw secret "a&b=c" would end at "a" and add
  // a field named b.
  request.body = "grant_type=client_credentials&client_id=" + url::QueryEscape(clientID) +
                 "&client_secret=" + url::QueryEscape(clientSecret) +
                 "&resource=" + url::QueryEscape(resource);
  const Timing time = options.Time;
  const http::RetryOptions retry = options.Retry;
  // Captured by value, since the closure runs after this call has returned and its arguments are
  // gone.
  auto fetch = [client, request = std::move(request), time, retry, clientID,
                clientSecret]() -> Result<oauth2::Token> {
    auto response = http::DoWithRetries(*client, request, retry);
    if (!response) {
      // The transport's text names the endpoint, never the form.
      return std::unexpected(Error::Wrap(response.error(), "cannot get a service principal token"));
    }
    if (response->status_code != 200) {
      std::string text =
          "cannot get a service principal token: Azure AD answered " + response->status;
      // The answer failed already: members of another type are left out.
      if (const auto j = json::Parse(response->body); j && j->is_object()) {
        const json::Fields f(*j);
        const std::string error = f.Text("error");
        const std::string description = f.Text("error_description");
        if (f.ok() && !error.empty()) text += ": " + error;
        if (f.ok() && !description.empty()) text += ": " + FirstLine(description);
      }
      // The secret is masked before the id. With id "app" and secret "app-9", masking the id first
      // would leave "*****-9", where the secret is no longer found.
      return std::unexpected(Error(Masked(Masked(std::move(text), clientSecret), clientID)));
    }
    // The token's lifetime counts from this reading, so it has to come from the same clock that
    // ReuseTokenSource is given below.
    auto token = oauth2::ParseTokenResponse(response->body, time.now());
    if (!token) {
      return std::unexpected(Error::Wrap(token.error(), "cannot get a service principal token"));
    }
    return token;
  };
  return std::make_shared<oauth2::ReuseTokenSource>(std::move(fetch), options.RenewBefore,
                                                    options.Time);
}

}  // namespace nuvra::azureapi
