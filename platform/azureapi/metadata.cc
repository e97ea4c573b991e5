/*
 * Fetches one instance metadata document as raw text, leaving its parsing to the caller, and turns
 * every final answer but 200 into an error.
 */
#include "platform/azureapi/metadata.h"

#include <nlohmann/json.hpp>

#include "platform/json/fields.h"
#include "platform/json/json.h"
#include "platform/url/url.h"

namespace nuvra::azureapi {

MetadataClient::MetadataClient(MetadataOptions options) : options_(std::move(options)) {
  client_ = options_.Client;
  if (!client_) {
    http::ClientOptions o;
    o.connect_timeout = options_.ConnectTimeout;
    o.request_timeout = options_.RequestTimeout;
    // This holds only for the client built here; one passed in options keeps its own settings.
    o.proxy_from_environment = false;
    // A 3xx answer therefore reaches Query as it is and fails its check for 200.
    o.follow_redirects = false;
    client_ = http::NewClient(o);
  }
}

Result<std::string> MetadataClient::Query(std::string_view path, std::string_view format) const {
  http::Request r;
  r.url = options_.BaseURL + std::string(path) + "?api-version=" + kMetadataAPIVersion +
          "&format=" + url::QueryEscape(format);
  r.headers.push_back({"Metadata", "True"});
  auto response = http::DoWithRetries(*client_, r, options_.Retry);
  if (!response) return std::unexpected(response.error());
  if (response->status_code != 200) {
    std::string text = "instance metadata service answered " + response->status;
    // The answer failed already: an error member of another type is left
    // out.
    if (const auto j = json::Parse(response->body); j && j->is_object()) {
      // A body of {"error": "Bad request"} adds ": Bad request" to the text; a non-JSON body
      // leaves just the status.
      const json::Fields f(*j);
      const std::string error = f.Text("error");
      if (f.ok() && !error.empty()) text += ": " + error;
    }
    return std::unexpected(Error(
        std::move(text), response->status_code == 404 ? ErrorKind::kNotExist : ErrorKind::kOther));
  }
  return response->body;
}

}  // namespace nuvra::azureapi
