#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timing.h"
#include "platform/gceapi/metadata.h"
#include "platform/http/client.h"
#include "platform/oauth2/token.h"

namespace nuvra::gceapi {

// Google's token endpoint, where key files without one of their own send
// their grants.
inline constexpr const char* kGoogleTokenURL = "https://oauth2.googleapis.com/token";

struct DefaultCredentialsOptions {
  // The process environment's variables; null: getenv.
  std::function<std::optional<std::string>(const std::string& name)> Getenv;
  MetadataOptions Metadata;
  std::shared_ptr<http::Client> Client;  // for token endpoints; null: one of its own
  Timing Time;
};

// The platform's application default credentials for scopes, looked for
// in this order: the key file that GOOGLE_APPLICATION_CREDENTIALS names,
// the user's file $HOME/.config/gcloud/application_default_credentials.json,
// and the Compute Engine metadata server. A key file is of the type
// "service_account" (a signed JWT grant with its private key) or
// "authorized_user" (a refresh-token grant). Tokens are fetched when first
// needed and kept until shortly before they expire; neither keys nor
// tokens appear in an error.
[[nodiscard]] Result<std::shared_ptr<oauth2::TokenSource>> FindDefaultCredentials(
    std::vector<std::string> scopes, DefaultCredentialsOptions options = {});

// The token source of one key file's JSON content.
[[nodiscard]] Result<std::shared_ptr<oauth2::TokenSource>> CredentialsFromJSON(
    const std::string& json, std::vector<std::string> scopes,
    const DefaultCredentialsOptions& options);

}  // namespace nuvra::gceapi
