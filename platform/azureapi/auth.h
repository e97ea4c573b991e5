#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/timing.h"
#include "platform/http/client.h"
#include "platform/http/retry.h"
#include "platform/oauth2/token.h"

namespace nuvra::azureapi {

// The public cloud's Azure AD login endpoint and Resource Manager, which is
// also the resource that Resource Manager tokens are asked for.
inline constexpr const char* kActiveDirectoryEndpoint = "https://login.microsoftonline.com/";
inline constexpr const char* kResourceManagerEndpoint = "https://management.azure.com/";

// The scheme and host (with its port) of an http or https URL, in lower
// case; empty for anything else. A bearer token only goes where the origin
// is the one it was meant for.
std::string Origin(std::string_view url);

// Where a tenant's tokens are asked for: Azure AD's first token endpoint,
// "<login endpoint><tenant>/oauth2/token?api-version=1.0".
struct OAuthConfig {
  std::string TokenEndpoint;
};

// The configuration of tenantID at activeDirectoryEndpoint. An empty tenant
// or an endpoint that is no http(s) URL is refused.
[[nodiscard]] Result<OAuthConfig> NewOAuthConfig(std::string_view activeDirectoryEndpoint,
                                                 std::string_view tenantID);

struct ServicePrincipalOptions {
  std::shared_ptr<http::Client> Client;  // null: a client of its own
  http::RetryOptions Retry;
  Timing Time;
  // A token is renewed this long before it expires.
  Duration RenewBefore{5 * Duration::kMinute};
};

// The bearer tokens of a service principal for resource, by the OAuth
// client-credentials grant with clientID and clientSecret. Nothing is
// asked for here: the first GetToken fetches a token, which is kept until
// shortly before it expires. An empty client id or secret is refused. The
// secret and the tokens never appear in an error text.
[[nodiscard]] Result<std::shared_ptr<oauth2::TokenSource>> NewServicePrincipalToken(
    const OAuthConfig& config, std::string clientID, std::string clientSecret, std::string resource,
    ServicePrincipalOptions options = {});

}  // namespace nuvra::azureapi
