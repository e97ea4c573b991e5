#include "agent/pkg/utils/google-cloud/google_cloud.h"

#include "platform/http/client.h"

namespace nuvra::google_cloud {

bool IsGoogleCloud(const std::string& rootURL) {
  auto client = http::NewClient(http::ClientOptions{});
  http::Request request;
  request.url = rootURL;
  return client->Do(request).has_value();
}

}  // namespace nuvra::google_cloud
