/*
 * Reads the entries of datastore searches, finds a single file through such a search, and moves
 * file contents with HTTP GET and PUT. StatDatastoreFile chains the steps: it fetches the
 * datastore's browser, starts a search task on the file's folder, waits for the task and picks the
 * matching entry. DatastoreFileURL builds the address that the download and upload functions take,
 * and both send it through the same SoapClient as the SOAP calls. HTTP answers they do not accept
 * become errors in TransferError.
 */
#include "platform/vsphereapi/datastore.h"

#include "base/clock.h"
#include "platform/fs/path.h"
#include "platform/tmplfuncs/timefmt.h"
#include "platform/url/url.h"

namespace nuvra::vsphereapi {
namespace {

// Writes a path the way the server expects: "ds1" with "store/a.vmx" gives "[ds1] store/a.vmx",
// and an empty path gives "[ds1]" without a trailing space.
std::string InDatastore(const std::string& datastoreName, const std::string& path) {
  return path.empty() ? "[" + datastoreName + "]" : "[" + datastoreName + "] " + path;
}

// The kind lets callers tell a missing file and a lost session from other failures without reading
// the text. The URL is put through RedactedURL because it becomes part of the message.
Error TransferError(const std::string& method, const std::string& fileURL,
                    const http::Response& response) {
  const std::string text =
      Sprintf("%s %s: %s", method, http::RedactedURL(fileURL), response.status);
  if (response.status_code == 404) return Error(text, ErrorKind::kNotExist);
  if (response.status_code == 401) return Error(text, ErrorKind::kPermission);
  return Error(text);
}

}  // namespace

Result<FileInfo> ParseFileInfo(const Node& file) {
  // Passed to ChildInt and consulted again by Finish, which decides between the record and an
  // error; a further number field has to go through it too.
  xml::Fields fields;
  FileInfo f;
  f.Type = file.TypeName();
  f.Path = file.ChildText("path");
  f.FileSize = file.ChildInt("fileSize", fields);
  if (const Node* m = file.Child("modification")) {
    // A time the clock does not hold is left out as well, never converted
    // out of range.
    auto t = tmplfuncs::ParseTime(m->Text);
    if (t && WallClockHolds(std::chrono::sys_seconds(std::chrono::seconds(t->sec)))) {
      f.Modification = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(t->sec) + std::chrono::nanoseconds(t->nsec)));
    }
  }
  f.Owner = file.ChildText("owner");
  return fields.Finish(std::move(f));
}

Result<SearchResults> ParseSearchResults(const Node& results) {
  SearchResults r;
  r.FolderPath = results.ChildText("folderPath");
  for (const Node* f : results.All("file")) {
    auto info = ParseFileInfo(*f);
    // One unreadable entry fails the whole result, so callers never get a list with silent gaps.
    if (!info) return std::unexpected(info.error());
    r.File.push_back(std::move(*info));
  }
  return r;
}

Result<ManagedObjectReference> DatastoreBrowser(SoapClient& soap, const CallContext& ctx,
                                                const ManagedObjectReference& collector,
                                                const ManagedObjectReference& datastore) {
  auto found = RetrieveObjects(soap, ctx, collector, {datastore}, {"browser"});
  if (!found) return std::unexpected(found.error());
  // An empty answer and an object without the property both end in the same error below.
  const Node* ref = found->empty() ? nullptr : found->front().Get("browser");
  if (ref == nullptr) return std::unexpected(Errorf("datastore %s has no browser", datastore.String()));
  return ref->Ref();
}

Result<FileInfo> StatDatastoreFile(SoapClient& soap, const CallContext& ctx,
                                   const ManagedObjectReference& collector,
                                   const ManagedObjectReference& datastore,
                                   const std::string& datastoreName, const std::string& path,
                                   const TaskWait& wait) {
  auto browser = DatastoreBrowser(soap, ctx, collector, datastore);
  if (!browser) return std::unexpected(browser.error());
  // The search works on one folder, so the path is split: "store/data/a.vmx" is looked up as
  // "a.vmx" in "[ds1] store/data".
  const std::string name = fs::Base(path);
  const std::string folder = InDatastore(datastoreName, fs::Dir(path));
  DatastoreSearchSpec spec;
  // Turns on all four details, since ParseFileInfo reads the type, size, modification time and
  // owner of the entry.
  spec.Details = {true, true, true, true};
  spec.MatchPattern = {name};
  auto task = SearchDatastoreTask(soap, ctx, *browser, folder, spec);
  if (!task) return std::unexpected(task.error());
  auto info = WaitForTask(soap, ctx, collector, *task, wait);
  if (!info) {
    // A FileNotFound fault: the folder is missing.
    if (info.error().Is(ErrorKind::kNotExist)) {
      return std::unexpected(
          Error(Sprintf("cannot stat '%s': No such directory", folder), ErrorKind::kNotExist));
    }
    return std::unexpected(info.error());
  }
  // The name is a pattern to the server: only the entry of exactly that
  // name is the file.
  if (info->Result) {
    for (const Node* f : info->Result->All("file")) {
      // A name such as "a*.vmx" could also bring back "a1.vmx"; the comparison skips it.
      if (f->ChildText("path") == name) {
        // This info hides the task's info, whose result the loop is still walking.
        auto info = ParseFileInfo(*f);
        if (!info) {
          return std::unexpected(Error::Wrap(
              info.error(), Sprintf("cannot stat '%s'", InDatastore(datastoreName, path))));
        }
        return info;
      }
    }
  }
  // Reached both when the task carried no result and when no entry had the exact name.
  return std::unexpected(Error(
      Sprintf("cannot stat '%s': No such file", InDatastore(datastoreName, path)),
      ErrorKind::kNotExist));
}

Result<std::string> DatastoreFileURL(std::string_view sdkURL, const std::string& datacenterPath,
                                     const std::string& datastoreName, const std::string& path) {
  auto sdk = url::Parse(sdkURL);
  if (!sdk) return std::unexpected(sdk.error());
  url::URL u;
  // Only the scheme and host of the SOAP endpoint are kept; its own path is replaced. Datacenter
  // "DC0", datastore "ds1" and path "a/b.vmx" give "/folder/a/b.vmx?dcPath=DC0&dsName=ds1".
  u.scheme = sdk->scheme;
  u.host = sdk->host;
  u.path = "/folder/" + path;
  // Escaped so that an "&" or a space in an inventory name cannot split or end the parameter.
  u.raw_query = "dcPath=" + url::QueryEscape(datacenterPath) +
                "&dsName=" + url::QueryEscape(datastoreName);
  return u.String();
}

Result<std::string> DownloadDatastoreFile(SoapClient& soap, const CallContext& ctx,
                                          const std::string& fileURL, bool* bodyFailed) {
  bool reading = false;
  http::Request r;
  r.method = "GET";
  r.url = fileURL;
  // Notes a 200 status when the head arrives, before the outcome of the body is known; a Transfer
  // that fails after that must have failed during the body.
  r.on_head = [&reading](const http::Response& head) {
    reading = head.status_code == 200;
    return OkStatus();
  };
  auto response = soap.Transfer(ctx, std::move(r));
  // Written on each outcome, so a value left from an earlier call does not survive. A failure
  // before the head, or an answer other than 200, gives false.
  if (bodyFailed != nullptr) *bodyFailed = !response && reading;
  if (!response) return std::unexpected(response.error());
  // Stricter than the upload: a 206 with part of the content would be an error here.
  if (response->status_code != 200) {
    return std::unexpected(TransferError("GET", fileURL, *response));
  }
  return std::move(response->body);
}

Status UploadDatastoreFile(SoapClient& soap, const CallContext& ctx, const std::string& fileURL,
                           std::string content, const std::string& contentType) {
  http::Request r;
  r.method = "PUT";
  r.url = fileURL;
  r.body = std::move(content);
  r.headers.push_back({"Content-Type", contentType});
  auto response = soap.Transfer(ctx, std::move(r));
  if (!response) return std::unexpected(response.error());
  // Any 2xx counts, because a server may answer a PUT with 201 for a new file or 204 without a
  // body.
  if (response->status_code < 200 || response->status_code > 299) {
    return std::unexpected(TransferError("PUT", fileURL, *response));
  }
  return {};
}

}  // namespace nuvra::vsphereapi
