#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "common/pkg/object-store/object_store.h"

namespace re2 {
class RE2;
}

// Where the cluster's secrets live in the secret store, which stored
// objects the secrets cycle takes, and how file sets move between the store,
// packages and the cycle.
namespace nuvra::secrets {

// Files by name (relative to a store prefix, or a package member's name)
// with their bytes: the unit in which the secrets cycle downloads, unpacks,
// uploads and saves.
using FileSet = std::map<std::string, std::string>;

// Copies every entry of from into into, replacing equal names.
void merge(FileSet& into, const FileSet& from);

// The store's prefixes. Every key is a prefix, "/" and a file name.
// Masters read the three "data/" prefixes and write them; the legacy
// prefix holds master packages of the older layout, read only while
// "data/master" holds none. Workers read "data/node" only.
inline constexpr std::string_view kMasterPrefix = "data/master";
inline constexpr std::string_view kLegacyMasterPrefix = "master";
inline constexpr std::string_view kNodePrefix = "data/node";
inline constexpr std::string_view kClientPrefix = "data/client";

// The file-name filters, applied to an object's full key: a name matches
// only as the last path element, and ordinals are decimal without leading
// zeros. No filter admits the seeder's manifest.yaml or the access check
// key "check".
//
// master: master packages "master-<time>.tgz", discovery and status files
// of the masters, and the cluster controller's two files.
const re2::RE2& MasterFilter();
// node: "node.tgz", the masters' discovery files and the cluster
// controller's two files.
const re2::RE2& NodeFilter();
// client: "config" (the administrator kubeconfig), the masters' discovery
// files and the cluster controller's discovery file.
const re2::RE2& ClientFilter();

// Every object under prefix whose key the filter admits (every object when
// filter is null), read in list order and named by its key without the
// leading prefix and "/". The first failure of the listing or of a read
// ends the download.
[[nodiscard]] Result<FileSet> downloadDataFromObjectStore(std::string_view prefix,
                                                          object_store::ObjectStore& store,
                                                          const re2::RE2* filter);

// The two halves of a download: the names (as above) of the objects under
// prefix that the filter admits, in list order; and the named objects under
// prefix, whose first failed read ends the read.
[[nodiscard]] Result<std::vector<std::string>> listDataInObjectStore(
    std::string_view prefix, object_store::ObjectStore& store, const re2::RE2* filter);
[[nodiscard]] Result<FileSet> readDataFromObjectStore(std::string_view prefix,
                                                      object_store::ObjectStore& store,
                                                      const std::vector<std::string>& names);

// Stores every file under prefix + "/" + its name, all with one reading of
// the clock as their modification time. The first failure is returned and
// the files not yet sent are not sent. A name that would leave the prefix
// is refused before anything is sent.
[[nodiscard]] Status uploadDataToObjectStore(std::string_view prefix, const FileSet& files,
                                             object_store::ObjectStore& store,
                                             const Clock& clock = SystemClock());

// The regular files of a package (a gzip-compressed tar archive) by their
// names without a leading "./"; directory entries are skipped. The package
// is refused whole when a member's name is not a plain file name, when a
// member is a link or any other kind of file, when a member or the whole
// is larger than a package may be, when it holds no file, or when its
// gzip or tar structure is damaged.
[[nodiscard]] Result<FileSet> extractTgz(std::string_view bytes);

}  // namespace nuvra::secrets
