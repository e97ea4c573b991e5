#include "platform/azureapi/metadata.h"

#include <nlohmann/json.hpp>

#include "platform/url/url.h"

namespace nuvra::azureapi {

MetadataClient::MetadataClient(MetadataOptions options) : options_(std::move(options)) {
  client_ = options_.Client;
  if (!client_) {
    http::ClientOptions o;
    o.connect_timeout = options_.ConnectTimeout;
    o.request_timeout = options_.RequestTimeout;
    o.proxy_from_environment = false;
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
    const auto j = nlohmann::json::parse(response->body, nullptr, false);
    if (j.is_object()) {
      auto e = j.find("error");
      if (e != j.end() && e->is_string() && !e->get_ref<const std::string&>().empty()) {
        text += ": " + e->get<std::string>();
      }
    }
    return std::unexpected(Error(
        std::move(text), response->status_code == 404 ? ErrorKind::kNotExist : ErrorKind::kOther));
  }
  return response->body;
}

}  // namespace nuvra::azureapi
