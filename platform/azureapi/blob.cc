/*
 * Talks to the Blob service's REST interface with shared-key signatures. BlobClient::New checks
 * the options and splits the endpoint into a base and a path; after that the object does not
 * change. Each operation fills a Call with a method, an escaped path, a query and headers, and
 * passes it to send, which adds the common headers, signs, transmits and turns an answer outside
 * 2xx into a ServiceError. The operations then read what they need from the headers or the XML
 * body. The signature covers the same path, query and headers that go out, so a change to one side
 * has to be made on the other.
 */
#include "platform/azureapi/blob.h"

#include <algorithm>
#include <pugixml.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/digest/digest.h"
#include "platform/http/date.h"
#include "platform/http/url.h"
#include "platform/xml/fields.h"

namespace nuvra::azureapi {
namespace {

std::optional<int64_t> Int(std::string_view s) {
  // Eighteen digits stay below the int64_t limit of about 9.22e18, so the sum in the loop cannot
  // overflow. Signs and blanks are refused too, as they are no digits.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The value of the first header of that name (case-insensitive), "" when
// there is none.
std::string HeaderValue(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (AsciiLower(h.name) == AsciiLower(name)) return h.value;
  }
  return "";
}

BlobProperties PropertiesOf(std::string_view name, const http::Response& r) {
  BlobProperties p;
  p.Name = std::string(name);
  // A length that is no plain number leaves the field absent instead of failing the whole call.
  if (auto v = r.Get("Content-Length")) p.ContentLength = Int(*v);
  if (auto v = r.Get("Last-Modified")) p.LastModified = http::ParseHTTPDate(*v);
  if (auto v = r.Get("ETag")) p.ETag = *v;
  return p;
}

// A failure the service answered, in one form for every status.
Error ServiceError(const http::Response& r) {
  // The header is the fallback for answers without an XML body, such as those to HEAD requests.
  std::string code = r.Get("x-ms-error-code").value_or("");
  std::string message;
  pugi::xml_document doc;
  if (!r.body.empty() && doc.load_string(r.body.c_str())) {
    auto e = doc.child("Error");
    // The body's code replaces the header's when it holds one; an empty or missing element keeps
    // what the header said.
    if (std::string c = e.child("Code").text().as_string(); !c.empty()) code = c;
    message = e.child("Message").text().as_string();
    // The service ends its message with its request id and time.
    if (const size_t nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
  }
  ErrorKind kind = ErrorKind::kOther;
  // Callers tell a missing blob and an unchanged one from other failures by the kind, without
  // reading the text.
  if (r.status_code == 404) kind = ErrorKind::kNotExist;
  if (r.status_code == 304) kind = ErrorKind::kNotModified;
  return Error(Sprintf("storage: service returned error: StatusCode=%d, ErrorCode=%s, "
                       "ErrorMessage=%s, RequestId=%s, API Version=%s",
                       r.status_code, code, message, r.Get("x-ms-request-id").value_or(""),
                       kBlobServiceVersion),
               kind);
}

std::string Query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    // Both parts are escaped here, while the string to sign takes the raw values; callers
    // therefore pass the query unescaped.
    out += (out.empty() ? "?" : "&") + http::PercentEncode(k) + "=" + http::PercentEncode(v);
  }
  return out;
}

}  // namespace

std::string PublicBlobEndpoint(std::string_view accountName) {
  return "https://" + std::string(accountName) + ".blob.core.windows.net";
}

// Lays out the text that the service rebuilds from the request and signs for itself, so a single
// different byte means a refusal. The layout is the verb, eleven header lines, the sorted "x-ms-"
// headers, and then the account, path and query.
std::string SharedKeyStringToSign(std::string_view method, const std::vector<http::Header>& headers,
                                  std::string_view accountName, std::string_view escapedPath,
                                  const std::vector<std::pair<std::string, std::string>>& query) {
  std::string s = std::string(method) + "\n";
  // The order is fixed, and the names are not written out. An absent header still adds its empty
  // line, since the position tells the service which header is meant.
  for (const char* name :
       {"Content-Encoding", "Content-Language", "Content-Length", "Content-MD5", "Content-Type",
        "Date", "If-Modified-Since", "If-Match", "If-None-Match", "If-Unmodified-Since", "Range"}) {
    std::string v = HeaderValue(headers, name);
    // Since version 2015-02-21 an empty body signs as no length at all.
    if (std::string_view(name) == "Content-Length" && v == "0") v.clear();
    s += v + "\n";
  }
  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& h : headers) {
    std::string n = AsciiLower(h.name);
    if (n.starts_with("x-ms-")) ms.emplace_back(std::move(n), h.value);
  }
  // Names are lowered before the sort; otherwise "X-Ms-Version" would land ahead of "x-ms-date".
  std::sort(ms.begin(), ms.end());
  for (const auto& [n, v] : ms) s += n + ":" + v + "\n";
  // With the account in the endpoint's path it shows up twice: account "acct", base path "/acct"
  // and container "c" give "/acct/acct/c".
  s += "/" + std::string(accountName) + std::string(escapedPath);
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [k, v] : query) q.emplace_back(AsciiLower(k), v);
  std::sort(q.begin(), q.end());
  // The line break leads each name, so the text ends without one. A listing's query adds
  // "\ncomp:list\nrestype:container". The sort has put equal names side by side, which the
  // comparison with the previous entry relies on.
  for (size_t i = 0; i < q.size(); ++i) {
    // Several values of one name are joined by commas.
    if (i > 0 && q[i].first == q[i - 1].first) {
      s += "," + q[i].second;
    } else {
      s += "\n" + q[i].first + ":" + q[i].second;
    }
  }
  return s;
}

Result<std::shared_ptr<BlobClient>> BlobClient::New(BlobOptions options) {
  if (options.AccountName.empty()) {
    return std::unexpected(Error("azure: account name is not valid: it cannot be empty"));
  }
  auto key = Base64Decode(options.AccountKey);
  if (!key)
    return std::unexpected(Error("azure: malformed storage account key: " + key.error().text()));
  // Filled in before the endpoint check below, so the default passes through the same test as a
  // given one.
  if (options.Endpoint.empty()) options.Endpoint = PublicBlobEndpoint(options.AccountName);
  if (!options.Client) {
    http::ClientOptions o;
    o.connect_timeout = Duration{10 * Duration::kSecond};
    // A transfer that stalls fails after the client's stall limit; one that
    // trickles on is cut at this cap.
    o.request_timeout = Duration{5 * Duration::kMinute};
    // The signature belongs to one account and path, so a redirect is reported to the caller as a
    // failed status and not followed.
    o.follow_redirects = false;
    options.Client = http::NewClient(o);
  }
  std::string endpoint = options.Endpoint;
  const size_t scheme = endpoint.find("://");
  if (scheme == std::string::npos ||
      (endpoint.substr(0, scheme) != "http" && endpoint.substr(0, scheme) != "https") ||
      scheme + 3 >= endpoint.size() || endpoint[scheme + 3] == '/') {
    return std::unexpected(Error("azure: blob endpoint " + endpoint + " is no http(s) URL"));
  }
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<BlobClient>(new BlobClient(std::move(options), std::move(*key)));
}

BlobClient::BlobClient(BlobOptions options, std::string key)
    : options_(std::move(options)), key_(std::move(key)) {
  const size_t hostStart = options_.Endpoint.find("://") + 3;
  const size_t slash = options_.Endpoint.find('/', hostStart);
  base_ = options_.Endpoint.substr(0, slash);
  if (slash != std::string::npos) basePath_ = options_.Endpoint.substr(slash);
  while (!basePath_.empty() && basePath_.back() == '/') basePath_.pop_back();
}

std::string BlobClient::BlobURL(std::string_view container, std::string_view name) const {
  // Slashes in a blob name stay as they are, as "dir/file" is an ordinary name; in a container
  // name they are escaped.
  return base_ + basePath_ + "/" + http::PercentEncode(container) + "/" +
         http::PercentEncode(name, "/");
}

// The order matters: the headers the signature covers are added first, then the string is built,
// and Authorization comes last because it holds the result.
Result<http::Response> BlobClient::send(Call call) const {
  call.headers.push_back({"x-ms-date", http::FormatHTTPDate(options_.Time.now())});
  call.headers.push_back({"x-ms-version", kBlobServiceVersion});
  if (call.method == "PUT") {
    // Set by hand so that the signature sees it. For an empty body the request says "0" while
    // SharedKeyStringToSign writes an empty line.
    call.headers.push_back({"Content-Length", std::to_string(call.body.size())});
    // Named, so that the HTTP library adds no form type of its own, which
    // the signature would not cover.
    if (HeaderValue(call.headers, "Content-Type").empty()) {
      call.headers.push_back({"Content-Type", "application/octet-stream"});
    }
  }
  // One variable serves both the signature and the URL, so the two cannot differ in escaping or
  // base path.
  const std::string path = basePath_ + call.path;
  const std::string toSign =
      SharedKeyStringToSign(call.method, call.headers, options_.AccountName, path, call.query);
  http::Request r;
  r.method = call.method;
  r.url = base_ + path + Query(call.query);
  r.headers = std::move(call.headers);
  r.headers.push_back({"Authorization", "SharedKey " + options_.AccountName + ":" +
                                            Base64Encode(digest::HmacSha256(key_, toSign))});
  r.body = std::move(call.body);
  r.on_head = std::move(call.onHead);
  auto response = options_.Client->Do(r);
  if (!response) return std::unexpected(response.error());
  // A 304 ends up here as well, so an unchanged blob reaches the caller of GetBlob as an error of
  // kind kNotModified.
  if (response->status_code < 200 || response->status_code > 299) {
    return std::unexpected(ServiceError(*response));
  }
  return response;
}

Result<BlobListPage> BlobClient::ListBlobs(std::string_view container, std::string_view prefix,
                                           std::string_view marker) const {
  Call c;
  c.path = "/" + http::PercentEncode(container);
  c.query = {{"comp", "list"}, {"restype", "container"}};
  if (!prefix.empty()) c.query.push_back({"prefix", std::string(prefix)});
  if (!marker.empty()) c.query.push_back({"marker", std::string(marker)});
  if (options_.ListPageSize > 0) {
    c.query.push_back({"maxresults", std::to_string(options_.ListPageSize)});
  }
  auto response = send(std::move(c));
  if (!response) return std::unexpected(response.error());
  pugi::xml_document doc;
  if (!doc.load_string(response->body.c_str())) {
    return std::unexpected(Error("azure: cannot read the blob listing: no XML document"));
  }
  auto results = doc.child("EnumerationResults");
  if (!results) return std::unexpected(Error("azure: cannot read the blob listing: no results"));
  BlobListPage page;
  // Collects conversion errors over the whole loop. It is asked once after it, so one bad length
  // fails the page instead of returning part of it.
  xml::Fields f;
  for (auto b : results.child("Blobs").children("Blob")) {
    BlobProperties p;
    p.Name = b.child("Name").text().as_string();
    auto props = b.child("Properties");
    // The test keeps a missing element absent; without it, a blob of unknown length would look
    // like one of length 0.
    if (auto v = props.child("Content-Length")) {
      p.ContentLength = f.Int("Content-Length", v.text().as_string(), 0);
    }
    if (auto v = props.child("Last-Modified"))
      p.LastModified = http::ParseHTTPDate(v.text().as_string());
    p.ETag = props.child("Etag").text().as_string();
    page.Blobs.push_back(std::move(p));
  }
  // To go on, the caller passes this back as marker until it is empty.
  page.NextMarker = results.child("NextMarker").text().as_string();
  if (!f.ok()) {
    return std::unexpected(Error::Wrap(f.status().error(), "azure: cannot read the blob listing"));
  }
  return page;
}

Result<BlobData> BlobClient::GetBlob(std::string_view container, std::string_view name,
                                     std::string_view ifNoneMatch) const {
  Call c;
  c.path = "/" + http::PercentEncode(container) + "/" + http::PercentEncode(name, "/");
  if (!ifNoneMatch.empty()) c.headers.push_back({"If-None-Match", std::string(ifNoneMatch)});
  // Stays 0 when the request fails before a status line arrives, which keeps connection errors out
  // of the "cannot read blob content" case.
  int headStatus = 0;
  // Holds a reference to a local variable, so it may run just while send is under way.
  c.onHead = [&headStatus](const http::Response& head) {
    headStatus = head.status_code;
    return OkStatus();
  };
  auto response = send(std::move(c));
  if (!response) {
    // The answer began well and broke off: the content is what failed.
    if (headStatus >= 200 && headStatus <= 299) {
      return std::unexpected(
          Error::Wrap(response.error(), "cannot read blob content: " + BlobURL(container, name)));
    }
    return std::unexpected(response.error());
  }
  BlobData d;
  d.Properties = PropertiesOf(name, *response);
  d.Content = std::move(response->body);
  return d;
}

Result<BlobProperties> BlobClient::GetBlobProperties(std::string_view container,
                                                     std::string_view name) const {
  Call c;
  // HEAD brings the same headers as GET without the content, so a large blob costs no transfer.
  c.method = "HEAD";
  c.path = "/" + http::PercentEncode(container) + "/" + http::PercentEncode(name, "/");
  auto response = send(std::move(c));
  if (!response) return std::unexpected(response.error());
  return PropertiesOf(name, *response);
}

Status BlobClient::PutBlockBlob(std::string_view container, std::string_view name,
                                const std::string& content) const {
  Call c;
  c.method = "PUT";
  c.path = "/" + http::PercentEncode(container) + "/" + http::PercentEncode(name, "/");
  // Added before send, so it is among the signed "x-ms-" headers.
  c.headers.push_back({"x-ms-blob-type", "BlockBlob"});
  c.body = content;
  auto response = send(std::move(c));
  if (!response) return std::unexpected(response.error());
  return OkStatus();
}

Status BlobClient::CreateContainer(std::string_view container) const {
  Call c;
  c.method = "PUT";
  c.path = "/" + http::PercentEncode(container);
  // No access header is sent, which is what leaves the container private.
  c.query = {{"restype", "container"}};
  auto response = send(std::move(c));
  if (!response) return std::unexpected(response.error());
  return OkStatus();
}

Status BlobClient::DeleteBlob(std::string_view container, std::string_view name) const {
  Call c;
  c.method = "DELETE";
  c.path = "/" + http::PercentEncode(container) + "/" + http::PercentEncode(name, "/");
  auto response = send(std::move(c));
  if (!response) return std::unexpected(response.error());
  return OkStatus();
}

}  // namespace nuvra::azureapi
