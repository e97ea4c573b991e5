/*
 * Reads, lists, deletes and uploads Cloud Storage objects over the JSON API. StorageClient makes
 * one logical request per method and passes it through send, which adds the token only for the
 * service's own origin and retries where the method allows it. ObjectWriter sits on top and cuts a
 * stream into chunks: a stream that fits in one chunk becomes a single insert at Close, a longer
 * one a resumable session. Its calls must come in order, Write as often as needed and then Close,
 * because only Close completes the object.
 */
#include "platform/gceapi/storage.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "platform/gceapi/compute.h"
#include "platform/http/date.h"
#include "platform/http/url.h"
#include "platform/json/fields.h"
#include "platform/json/json.h"
#include "platform/url/url.h"

namespace nuvra::gceapi {
namespace {

// Wrongly typed fields are left recorded in the accessor; both callers test it once they have
// finished reading.
ObjectAttrs ReadAttrs(const ::nuvra::json::Fields& f) {
  ObjectAttrs a;
  a.Name = f.Text("name");
  // 64-bit numbers come as decimal text.
  a.Size = f.Int64Text("size");
  a.Generation = f.Int64Text("generation");
  // A missing time leaves Updated at its default and is not an error.
  if (const std::string updated = f.Text("updated"); !updated.empty()) {
    a.Updated = http::ParseRFC3339UTC(updated);
  }
  // The hash comes as Base64 and is kept as raw bytes. Composite objects have none, so an empty
  // MD5 means unknown and must not be compared as a mismatch; text that does not decode is treated
  // the same way.
  if (const std::string md5 = f.Text("md5Hash"); !md5.empty()) {
    if (auto raw = Base64Decode(md5)) a.MD5 = *raw;
  }
  return a;
}

Error Malformed(const Error& cause) {
  return Error::Wrap(cause, "Cloud Storage answered a malformed object");
}

Result<ObjectAttrs> ParseAttrs(const std::string& body) {
  const auto j = ::nuvra::json::Parse(body);
  if (!j || !j->is_object()) return std::unexpected(Error("Cloud Storage answered no JSON object"));
  ::nuvra::json::Fields f(*j, "Object");
  ObjectAttrs a = ReadAttrs(f);
  if (!f.ok()) return std::unexpected(Malformed(f.status().error()));
  return a;
}

// Object names often contain slashes, which must not become path levels: "logs/a.txt" is sent as
// "logs%2Fa.txt".
std::string Segment(std::string_view s) { return http::PercentEncode(s); }

std::string OriginOf(const std::string& address) {
  auto u = url::Parse(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return "";
  return u->scheme + "://" + u->host;
}

// A 404 of an object: the one not-exist error of the client.
Error ObjectError(const http::Response& r) {
  // The status alone decides, so a missing bucket gives this same error in the object calls.
  if (r.status_code == 404) return Error(kObjectNotExist, ErrorKind::kNotExist);
  return ApiErrorFromAnswer(r);
}

}  // namespace

// A factory, because an invalid endpoint has to be reported and a constructor could not return a
// Result.
Result<std::shared_ptr<StorageClient>> StorageClient::New(StorageOptions options) {
  if (!options.Endpoint.ends_with('/')) options.Endpoint += '/';
  std::string origin = OriginOf(options.Endpoint);
  if (origin.empty()) {
    return std::unexpected(Error("invalid Cloud Storage endpoint " + options.Endpoint));
  }
  if (!options.Client) {
    http::ClientOptions o;
    o.connect_timeout = Duration{10 * Duration::kSecond};
    // A transfer that stalls fails after the client's stall limit; one that
    // trickles on is cut at this cap.
    o.request_timeout = Duration{5 * Duration::kMinute};
    // send checks only the address it is given; a redirect followed inside the client would escape
    // that check.
    o.follow_redirects = false;
    options.Client = http::NewClient(o);
  }
  return std::shared_ptr<StorageClient>(new StorageClient(std::move(options), std::move(origin)));
}

StorageClient::StorageClient(StorageOptions options, std::string origin)
    : options_(std::move(options)), origin_(std::move(origin)) {}

// Takes the request by value because it adds a header to it. retry is false for the upload calls,
// where repeating a request whose answer was lost could do the work twice.
Result<http::Response> StorageClient::send(http::Request request, bool retry) const {
  // Matters most for UploadChunk, whose address comes from its caller. The check runs before a
  // token is even fetched; without a token source requests go out anonymously and to the address
  // as given.
  if (options_.Token) {
    // The token goes to the service's own origin only.
    if (OriginOf(request.url) != origin_) {
      return std::unexpected(Error("Cloud Storage: refusing to send credentials to " +
                                   http::RedactedURL(request.url)));
    }
    auto token = options_.Token->GetToken();
    if (!token) return std::unexpected(token.error());
    request.headers.push_back({"Authorization", oauth2::AuthorizationValue(*token)});
  }
  if (!retry) return options_.Client->Do(request);
  return http::DoWithRetries(*options_.Client, request, options_.Retry);
}

Result<ObjectAttrs> StorageClient::GetObjectAttrs(std::string_view bucket,
                                                  std::string_view name) const {
  http::Request r;
  // noAcl leaves the access control lists out of the answer, since ReadAttrs does not use them.
  r.url = options_.Endpoint + "storage/v1/b/" + Segment(bucket) + "/o/" + Segment(name) +
          "?projection=noAcl";
  auto response = send(std::move(r), true);
  if (!response) return std::unexpected(response.error());
  if (response->status_code != 200) return std::unexpected(ObjectError(*response));
  return ParseAttrs(response->body);
}

Result<std::string> StorageClient::ReadObject(std::string_view bucket, std::string_view name,
                                              int64_t generation) const {
  http::Request r;
  r.url = options_.Endpoint + "storage/v1/b/" + Segment(bucket) + "/o/" + Segment(name) +
          "?alt=media";
  // A positive generation pins the read to that version, so an object replaced since its
  // attributes were read is not mixed up with the new one. Zero or less reads the current version.
  if (generation > 0) r.url += "&generation=" + std::to_string(generation);
  auto response = send(std::move(r), true);
  if (!response) return std::unexpected(response.error());
  if (response->status_code != 200) return std::unexpected(ObjectError(*response));
  return std::move(response->body);
}

// Fetches one page. To see the whole listing, a caller passes NextPageToken back with the same
// prefix until it comes back empty.
Result<ObjectPage> StorageClient::ListObjects(std::string_view bucket, std::string_view prefix,
                                              std::string_view pageToken) const {
  http::Request r;
  r.url = options_.Endpoint + "storage/v1/b/" + Segment(bucket) + "/o?projection=noAcl";
  if (!prefix.empty()) r.url += "&prefix=" + http::PercentEncode(prefix);
  if (!pageToken.empty()) r.url += "&pageToken=" + http::PercentEncode(pageToken);
  auto response = send(std::move(r), true);
  if (!response) return std::unexpected(response.error());
  // No single object is named here, so a 404 keeps the service's own message instead of the object
  // error.
  if (response->status_code != 200) return std::unexpected(ApiErrorFromAnswer(*response));
  const auto j = ::nuvra::json::Parse(response->body);
  if (!j || !j->is_object()) return std::unexpected(Error("Cloud Storage answered no JSON object"));
  ::nuvra::json::Fields f(*j, "Objects");
  ObjectPage page;
  for (const auto& item : f.Objects("items")) page.Items.push_back(ReadAttrs(item));
  page.NextPageToken = f.Text("nextPageToken");
  // Tested after the loop and the page token, so one malformed item fails the whole page instead
  // of being dropped from it.
  if (!f.ok()) return std::unexpected(Malformed(f.status().error()));
  return page;
}

// Deleting an object that is not there fails with kNotExist; a caller that only wants it gone can
// take that as success.
Status StorageClient::DeleteObject(std::string_view bucket, std::string_view name) const {
  http::Request r;
  r.method = "DELETE";
  r.url = options_.Endpoint + "storage/v1/b/" + Segment(bucket) + "/o/" + Segment(name);
  auto response = send(std::move(r), true);
  if (!response) return std::unexpected(response.error());
  if (response->status_code != 204 && response->status_code != 200) {
    return std::unexpected(ObjectError(*response));
  }
  return OkStatus();
}

// Sends the content in one request. After a transport error it is unknown whether the object was
// stored.
Result<ObjectAttrs> StorageClient::InsertObject(std::string_view bucket, std::string_view name,
                                                const std::string& content) const {
  http::Request r;
  r.method = "POST";
  // Uploads have their own path prefix, and the object's name goes into the query, unlike in the
  // reads, where it is part of the path.
  r.url = options_.Endpoint + "upload/storage/v1/b/" + Segment(bucket) +
          "/o?uploadType=media&name=" + http::PercentEncode(name);
  r.headers.push_back({"Content-Type", "application/octet-stream"});
  r.body = content;
  auto response = send(std::move(r), false);
  if (!response) return std::unexpected(response.error());
  if (response->status_code != 200) return std::unexpected(ApiErrorFromAnswer(*response));
  return ParseAttrs(response->body);
}

Result<std::string> StorageClient::StartResumableUpload(std::string_view bucket,
                                                        std::string_view name) const {
  http::Request r;
  r.method = "POST";
  r.url = options_.Endpoint + "upload/storage/v1/b/" + Segment(bucket) +
          "/o?uploadType=resumable&name=" + http::PercentEncode(name);
  r.headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
  // The body would carry object metadata; the name is already in the query, so an empty object is
  // enough.
  r.body = "{}";
  auto response = send(std::move(r), false);
  if (!response) return std::unexpected(response.error());
  if (response->status_code != 200) return std::unexpected(ApiErrorFromAnswer(*response));
  auto session = response->Get("Location");
  // The chunks are later sent to this address with the bearer token. Another origin is refused
  // here, before any content has been uploaded.
  if (!session || OriginOf(*session) != origin_) {
    return std::unexpected(Error("Cloud Storage answered no upload session on its own host"));
  }
  return *session;
}

// Without total the chunk is one of several and more must follow; with total it is the last and
// completes the object. offset is the number of bytes sent before it.
Status StorageClient::UploadChunk(const std::string& session, std::string_view chunk,
                                  int64_t offset, std::optional<int64_t> total) const {
  http::Request r;
  r.method = "PUT";
  r.url = session;
  const std::string size = total ? std::to_string(*total) : "*";
  const std::string range =
      chunk.empty() ? "*"
                    : std::to_string(offset) + "-" +
                          std::to_string(offset + static_cast<int64_t>(chunk.size()) - 1);
  r.headers.push_back({"Content-Range", "bytes " + range + "/" + size});
  r.headers.push_back({"Content-Type", "application/octet-stream"});
  r.body = std::string(chunk);
  auto response = send(std::move(r), false);
  if (!response) return std::unexpected(response.error());
  // 308 asks for the next chunk; the last one ends in 200 or 201.
  const bool ok = total ? (response->status_code == 200 || response->status_code == 201)
                        : response->status_code == 308;
  // The expected status depends on the chunk, so a 308 to the last one is a failure, as is a 200
  // to an earlier one.
  if (!ok) return std::unexpected(ApiErrorFromAnswer(*response));
  return OkStatus();
}

// chunkSize must be above zero, or the flush loop would make no progress, and a multiple of 262144
// bytes, which Cloud Storage requires of chunks other than the last.
ObjectWriter::ObjectWriter(std::shared_ptr<const StorageClient> client, std::string bucket,
                           std::string name, int64_t chunkSize)
    : client_(std::move(client)),
      bucket_(std::move(bucket)),
      name_(std::move(name)),
      chunkSize_(chunkSize) {}

// Success may only mean that the data is buffered; an error can concern data from earlier calls.
Status ObjectWriter::Write(std::string_view data) {
  buffer_.append(data);
  return flushFullChunks();
}

// With a chunk size of 4, writing 10 bytes sends 0-3 and 4-7 and keeps 2; writing 8 sends only 0-3
// and keeps 4.
Status ObjectWriter::flushFullChunks() {
  // A full chunk is sent only once more data follows it, so that the last
  // chunk, which names the total, always has content.
  while (static_cast<int64_t>(buffer_.size()) > chunkSize_) {
    // The session is opened when the first chunk is due, so an object that fits in one chunk costs
    // a single request.
    if (session_.empty()) {
      auto session = client_->StartResumableUpload(bucket_, name_);
      if (!session) return std::unexpected(session.error());
      session_ = *session;
    }
    // A view into buffer_, valid only until the erase below.
    const std::string_view chunk(buffer_.data(), static_cast<size_t>(chunkSize_));
    if (auto st = client_->UploadChunk(session_, chunk, sent_, std::nullopt); !st) return st;
    // Advances together with the erase, and only after the chunk was accepted, so sent_ stays the
    // object offset of the first byte in buffer_.
    sent_ += chunkSize_;
    buffer_.erase(0, static_cast<size_t>(chunkSize_));
  }
  return OkStatus();
}

Status ObjectWriter::Close() {
  // No session means the data never exceeded one chunk. This path also creates the empty object
  // when nothing was written.
  if (session_.empty()) {
    auto made = client_->InsertObject(bucket_, name_, buffer_);
    if (!made) return std::unexpected(made.error());
    return OkStatus();
  }
  // The full size is known only now. After 8 bytes sent and 2 buffered, the last chunk goes out as
  // "bytes 8-9/10".
  const int64_t total = sent_ + static_cast<int64_t>(buffer_.size());
  if (auto st = client_->UploadChunk(session_, buffer_, sent_, total); !st) return st;
  sent_ = total;
  buffer_.clear();
  return OkStatus();
}

}  // namespace nuvra::gceapi
