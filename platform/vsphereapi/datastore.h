#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/vsphereapi/node.h"
#include "platform/vsphereapi/soap.h"
#include "platform/vsphereapi/vim.h"

// Files on a datastore: the entries a datastore browser's search returns,
// the file test built on it, and the content moved over the server's HTTP
// file access ("/folder/<path>?dcPath=<datacenter>&dsName=<datastore>")
// within the SOAP session.
namespace nuvra::vsphereapi {

// One entry of a search result: a file, or a folder (FolderFileInfo).
struct FileInfo {
  std::string Type;  // the entry's xsi:type: "FileInfo", "FolderFileInfo", "VmDiskFileInfo", ...
  std::string Path;  // its name within the folder searched
  std::optional<int64_t> FileSize;
  std::optional<std::chrono::system_clock::time_point> Modification;
  std::string Owner;

  bool IsFolder() const { return Type == "FolderFileInfo"; }
};

// The entries found in one folder: a HostDatastoreBrowserSearchResults.
struct SearchResults {
  std::string FolderPath;  // "[ds1] store/data/", as the server writes it
  std::vector<FileInfo> File;
};

// Reads a file entry; a modification time that is no xsd:dateTime is
// left out.
[[nodiscard]] Result<FileInfo> ParseFileInfo(const Node& file);
// Reads one HostDatastoreBrowserSearchResults.
[[nodiscard]] Result<SearchResults> ParseSearchResults(const Node& results);

// The datastore's browser.
[[nodiscard]] Result<ManagedObjectReference> DatastoreBrowser(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& collector,
    const ManagedObjectReference& datastore);

// The entry of the file at path (relative to the datastore's root) on the
// datastore named datastoreName: a search of its folder for its name. A
// missing folder fails with "cannot stat '<folder>': No such directory", a
// missing file with "cannot stat '<file>': No such file", both of kind
// not-exist; other failures come back as they are.
[[nodiscard]] Result<FileInfo> StatDatastoreFile(SoapClient& soap, const CallContext& ctx,
                                                 const ManagedObjectReference& collector,
                                                 const ManagedObjectReference& datastore,
                                                 const std::string& datastoreName,
                                                 const std::string& path, const TaskWait& wait);

// The file access URL of path on the datastore, on the server whose SOAP
// endpoint is sdkURL. datacenterPath: the datacenter's inventory path.
[[nodiscard]] Result<std::string> DatastoreFileURL(std::string_view sdkURL,
                                                   const std::string& datacenterPath,
                                                   const std::string& datastoreName,
                                                   const std::string& path);

// GET and PUT of a file's whole content. An answer other than success
// fails with "<method> <url>: <status>"; 404 has the kind not-exist, 401
// (a session the server no longer knows) the kind permission.
// bodyFailed, when given, tells whether a failure came while the body of
// a successful answer was read.
[[nodiscard]] Result<std::string> DownloadDatastoreFile(SoapClient& soap, const CallContext& ctx,
                                                        const std::string& fileURL,
                                                        bool* bodyFailed = nullptr);
[[nodiscard]] Status UploadDatastoreFile(SoapClient& soap, const CallContext& ctx,
                                         const std::string& fileURL, std::string content,
                                         const std::string& contentType);

}  // namespace nuvra::vsphereapi
