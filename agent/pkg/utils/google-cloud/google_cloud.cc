/*
 * Detects the platform by sending one time-limited request and checking only whether a response
 * came back, so neither status nor body is inspected.
 */
#include "agent/pkg/utils/google-cloud/google_cloud.h"

#include "platform/http/client.h"

namespace nuvra::google_cloud {

bool IsGoogleCloud(const std::string& rootURL) {
  http::ClientOptions o;
  o.connect_timeout = kDetectConnectTimeout;
  o.request_timeout = kDetectRequestTimeout;
  o.proxy_from_environment = false;
  auto client = http::NewClient(o);
  http::Request request;
  request.url = rootURL;
  return client->Do(request).has_value();
}

}  // namespace nuvra::google_cloud
