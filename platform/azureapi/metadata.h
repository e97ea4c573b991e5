#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "platform/http/client.h"
#include "platform/http/retry.h"

// Thin clients of Azure: the instance metadata service, Azure AD's
// client-credentials token, Resource Manager with its long-running
// operations, and the compute calls over it.
namespace nuvra::azureapi {

// The instance metadata service at its link-local address; operation paths
// are appended to it.
inline constexpr const char* kMetadataURL = "http://169.254.169.254/metadata/";
inline constexpr const char* kMetadataAPIVersion = "2018-02-01";

struct MetadataOptions {
  std::string BaseURL = kMetadataURL;
  // A link-local neighbour answers at once or not at all.
  Duration ConnectTimeout{2 * Duration::kSecond};
  Duration RequestTimeout{10 * Duration::kSecond};
  // The service throttles bursts with 429 and asks for another try after
  // 410 and 5xx answers.
  http::RetryOptions Retry = DefaultRetry();

  static http::RetryOptions DefaultRetry() {
    http::RetryOptions r;
    r.MaxAttempts = 4;
    r.Retryable = [](int status) { return status == 410 || http::RetryableStatus(status); };
    return r;
  }
  // Null: a client of its own that never goes through a proxy.
  std::shared_ptr<http::Client> Client;
};

// The instance metadata service. Safe for concurrent use.
class MetadataClient {
 public:
  explicit MetadataClient(MetadataOptions options = {});

  // The body of GET <BaseURL><path>?api-version=2018-02-01&format=<format>
  // with the header "Metadata: True". Any answer but 200 is an error that
  // names the status (and the service's own error text, when it gave one):
  // an error document is never taken for the data asked for.
  [[nodiscard]] Result<std::string> Query(std::string_view path, std::string_view format) const;

  const std::string& BaseURL() const { return options_.BaseURL; }

 private:
  MetadataOptions options_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace nuvra::azureapi
