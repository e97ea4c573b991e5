#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/timing.h"
#include "platform/http/client.h"
#include "platform/http/retry.h"
#include "platform/oauth2/token.h"

// Thin clients of Compute Engine: the metadata server, the access tokens it
// hands out, and the compute calls.
namespace nuvra::gceapi {

// The metadata server at its link-local address; value paths are appended.
inline constexpr const char* kMetadataURL = "http://169.254.169.254/computeMetadata/v1/";

// The scopes of the tokens the compute calls are made with.
inline constexpr const char* kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr const char* kComputeScope = "https://www.googleapis.com/auth/compute";

struct MetadataOptions {
  std::string BaseURL = kMetadataURL;
  // A link-local neighbour answers at once or not at all.
  Duration ConnectTimeout{2 * Duration::kSecond};
  Duration RequestTimeout{10 * Duration::kSecond};
  http::RetryOptions Retry = DefaultRetry();

  static http::RetryOptions DefaultRetry() {
    http::RetryOptions r;
    r.FirstPause = Duration{500 * Duration::kMillisecond};
    return r;
  }
  // Null: a client of its own that never goes through a proxy.
  std::shared_ptr<http::Client> Client;
};

// The metadata server. Safe for concurrent use.
class MetadataClient {
 public:
  explicit MetadataClient(MetadataOptions options = {});

  // The text of GET <BaseURL><path> with the header "Metadata-Flavor:
  // Google". A value the server does not have (404) fails with the kind
  // kNotExist; any other answer but 200 is an error naming the status.
  [[nodiscard]] Result<std::string> Get(std::string_view path) const;

  [[nodiscard]] Result<std::string> ProjectID() const;
  [[nodiscard]] Result<std::string> InstanceName() const;
  // The instance's zone: the text after the last "/" of "instance/zone".
  [[nodiscard]] Result<std::string> Zone() const;
  // The first network interface's internal IPv4, trimmed.
  [[nodiscard]] Result<std::string> InternalIP() const;

 private:
  MetadataOptions options_;
  std::shared_ptr<http::Client> client_;
};

// The access tokens of the instance's default service account for scopes,
// from the metadata server; each is kept until renewBefore ahead of its
// expiry.
std::shared_ptr<oauth2::TokenSource> NewComputeTokenSource(
    std::shared_ptr<MetadataClient> metadata, std::vector<std::string> scopes,
    Duration renewBefore = Duration{1 * Duration::kMinute}, Timing time = {});

}  // namespace nuvra::gceapi
