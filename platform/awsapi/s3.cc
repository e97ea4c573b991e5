#include "platform/awsapi/s3.h"

#include <charconv>
#include <pugixml.hpp>

#include "platform/xml/fields.h"

namespace nuvra::awsapi {
namespace {

// A header's decimal digits; anything else, or a number past int64, is no
// value.
std::optional<int64_t> Int(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || s[0] == '-' || ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// Bucket names that can stand as a label of the host name.
bool VirtualHostable(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

S3ObjectData Head(const http::Response& r) {
  S3ObjectData d;
  if (auto v = r.Get("Content-Length")) d.ContentLength = Int(*v);
  if (auto v = r.Get("Last-Modified")) d.LastModified = ParseHTTPDate(*v);
  if (auto v = r.Get("ETag")) d.ETag = *v;
  return d;
}

}  // namespace

ApiError ParseS3Error(const http::Response& response) {
  ApiError e;
  if (auto id = response.Get("x-amz-request-id")) e.RequestID = *id;
  pugi::xml_document doc;
  if (!response.body.empty() && doc.load_string(response.body.c_str())) {
    auto err = doc.child("Error");
    e.Code = err.child("Code").text().as_string();
    e.Message = err.child("Message").text().as_string();
    if (auto id = err.child("RequestId").text().as_string(); *id) e.RequestID = id;
  }
  if (e.Code.empty()) {
    switch (response.status_code) {
      case 304:
        e.Code = "NotModified";
        break;
      case 403:
        e.Code = "Forbidden";
        break;
      case 404:
        e.Code = "NotFound";
        break;
      default:
        break;
    }
  }
  return e;
}

S3Client::S3Client(S3Options options) : options_(std::move(options)) {
  options_.Service.SigningName = "s3";
  options_.Service.ContentSha256 = true;
  if (!options_.Service.Client) {
    http::ClientOptions o;
    o.connect_timeout = Duration{10 * Duration::kSecond};
    // A transfer that stalls fails after the client's stall limit; one that
    // trickles on is cut at this cap.
    o.request_timeout = Duration{5 * Duration::kMinute};
    o.follow_redirects = false;
    options_.Service.Client = http::NewClient(o);
  }
}

Result<http::Response> S3Client::send(const std::string& bucket, SigningRequest request) {
  ServiceOptions o = options_.Service;
  if (o.Endpoint.empty() && VirtualHostable(bucket)) {
    o.Endpoint = RegionalEndpoint(bucket + ".s3", o.Region);
  } else {
    if (o.Endpoint.empty()) o.Endpoint = RegionalEndpoint("s3", o.Region);
    request.Path = "/" + bucket + request.Path;
  }
  return ServiceClient(std::move(o)).Send(std::move(request), ParseS3Error);
}

Result<std::vector<S3Object>> S3Client::ListObjectsV2(const std::string& bucket,
                                                      const std::string& prefix) {
  std::vector<S3Object> out;
  std::string token;
  // A bucket with more keys than one answer holds is listed page by page:
  // a key past the first page must never go missing unnoticed.
  for (;;) {
    SigningRequest r;
    r.Path = "";  // the bucket itself
    r.Query = {{"list-type", "2"}, {"prefix", prefix}};
    if (!token.empty()) r.Query.push_back({"continuation-token", token});
    auto response = send(bucket, std::move(r));
    if (!response) return std::unexpected(response.error());
    pugi::xml_document doc;
    if (!doc.load_string(response->body.c_str())) {
      return std::unexpected(Error("SerializationError: failed to decode S3 ListObjectsV2 answer"));
    }
    auto result = doc.child("ListBucketResult");
    xml::Fields f;
    for (auto c : result.children("Contents")) {
      S3Object o;
      o.Key = c.child("Key").text().as_string();
      if (auto t = c.child("LastModified")) o.LastModified = ParseISO8601(t.text().as_string());
      if (auto s = c.child("Size")) o.Size = f.Int("Size", s.text().as_string(), 0);
      o.ETag = c.child("ETag").text().as_string();
      out.push_back(std::move(o));
    }
    if (!f.ok()) {
      return std::unexpected(Error::Wrap(f.status().error(),
                                         "SerializationError: failed to decode S3 ListObjectsV2 "
                                         "answer"));
    }
    if (std::string_view(result.child("IsTruncated").text().as_string()) != "true") return out;
    std::string next = result.child("NextContinuationToken").text().as_string();
    if (next.empty() || next == token) {
      return std::unexpected(
          Error("SerializationError: S3 ListObjectsV2 answer is truncated without a new "
                "continuation token"));
    }
    token = std::move(next);
  }
}

Result<S3ObjectData> S3Client::GetObject(const std::string& bucket, const std::string& key,
                                         const std::string& ifNoneMatch) {
  SigningRequest r;
  r.Path = "/" + key;
  if (!ifNoneMatch.empty()) r.Headers.push_back({"If-None-Match", ifNoneMatch});
  auto response = send(bucket, std::move(r));
  if (!response) return std::unexpected(response.error());
  S3ObjectData d = Head(*response);
  d.Body = std::move(response->body);
  return d;
}

Result<S3ObjectData> S3Client::HeadObject(const std::string& bucket, const std::string& key) {
  SigningRequest r;
  r.Method = "HEAD";
  r.Path = "/" + key;
  auto response = send(bucket, std::move(r));
  if (!response) return std::unexpected(response.error());
  return Head(*response);
}

Status S3Client::PutObject(const std::string& bucket, const std::string& key,
                           const std::string& body) {
  SigningRequest r;
  r.Method = "PUT";
  r.Path = "/" + key;
  r.Body = body;
  auto response = send(bucket, std::move(r));
  if (!response) return std::unexpected(response.error());
  return OkStatus();
}

Status S3Client::DeleteObject(const std::string& bucket, const std::string& key) {
  SigningRequest r;
  r.Method = "DELETE";
  r.Path = "/" + key;
  auto response = send(bucket, std::move(r));
  if (!response) return std::unexpected(response.error());
  return OkStatus();
}

}  // namespace nuvra::awsapi
