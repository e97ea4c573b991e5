/*
 * Moves named sets of files between the object store, package archives and memory. A download is a
 * listing narrowed by a filter and then a read of each name; an upload checks all its names first
 * and writes afterwards. Names lose the store prefix on the way in and regain it on the way out,
 * so a FileSet does not depend on where it was stored. Failures come back as errors, and a failed
 * download or unpacking returns no partial set.
 */
#include "agent/pkg/dist/secrets/layout.h"

#include <re2/re2.h>

#include "agent/pkg/dist/secrets/log.h"
#include "base/format.h"
#include "common/pkg/gencert/secret_packages.h"
#include "platform/fs/path.h"

namespace nuvra::secrets {

// Assignment is what lets from win; inserting would keep the content already held under an equal
// name.
void merge(FileSet& into, const FileSet& from) {
  for (const auto& [name, content] : from) into[name] = content;
}

// Compiled once, on the first call, and kept for the life of the program, so callers may hold the
// reference. The "(^|/)" before each name stops a longer name from matching: "amaster-2024.tgz"
// fails. The ordinal pattern takes 0 and 12 but not 01.
const re2::RE2& MasterFilter() {
  static const re2::RE2 re(
      R"((^|/)master-(.+)\.tgz$|(^|/)discovery-master-(0|[1-9]\d*)\.yaml$|)"
      R"((^|/)discovery-cluster-controller\.yaml$|(^|/)status-cluster-controller\.yaml$|)"
      R"((^|/)status-master-(agent|seeder)-(0|[1-9]\d*)\.yaml$)");
  return re;
}

const re2::RE2& NodeFilter() {
  static const re2::RE2 re(
      R"((^|/)node\.tgz$|(^|/)discovery-master-(0|[1-9]\d*)\.yaml$|)"
      R"((^|/)discovery-cluster-controller\.yaml$|(^|/)status-cluster-controller\.yaml$)");
  return re;
}

// Unlike the other two filters, this one leaves out the cluster controller's status file.
const re2::RE2& ClientFilter() {
  static const re2::RE2 re(R"((^|/)config$|(^|/)discovery-master-(0|[1-9]\d*)\.yaml$|)"
                           R"((^|/)discovery-cluster-controller\.yaml$)");
  return re;
}

Result<FileSet> downloadDataFromObjectStore(std::string_view prefix,
                                            object_store::ObjectStore& store,
                                            const re2::RE2* filter) {
  auto names = listDataInObjectStore(prefix, store, filter);
  if (!names) return std::unexpected(names.error());
  return readDataFromObjectStore(prefix, store, *names);
}

Result<std::vector<std::string>> listDataInObjectStore(std::string_view prefix,
                                                       object_store::ObjectStore& store,
                                                       const re2::RE2* filter) {
  Logger().Debugf("Downloading %v package", prefix);
  auto listed = store.ListObjects(std::string(prefix));
  if (!listed) return std::unexpected(listed.error());
  // The listing is asked for without the slash, and this form then narrows it. A key equal to
  // "data/node/" itself is dropped too, since no name would remain.
  const std::string dir = std::string(prefix) + "/";
  std::vector<std::string> names;
  for (const object_store::ObjectInfo& info : *listed) {
    // A listing by a plain text prefix also finds siblings such as
    // "data/masterX/..."; they belong to no prefix of ours.
    if (!info.Name.starts_with(dir) || info.Name.size() == dir.size()) continue;
    // The filter sees the full key, before the prefix is cut off, and its own anchors tie the
    // partial match to the end of the key.
    if (filter != nullptr && !re2::RE2::PartialMatch(info.Name, *filter)) continue;
    // Subdirectories stay in the name: under "data/node", the key "data/node/sub/node.tgz" becomes
    // "sub/node.tgz".
    names.push_back(info.Name.substr(dir.size()));
  }
  return names;
}

Result<FileSet> readDataFromObjectStore(std::string_view prefix, object_store::ObjectStore& store,
                                        const std::vector<std::string>& names) {
  FileSet files;
  for (const std::string& name : names) {
    auto object = store.GetObject(std::string(prefix) + "/" + name);
    if (!object) return std::unexpected(object.error());
    files[name] = std::move(object->Content);
  }
  return files;
}

Status uploadDataToObjectStore(std::string_view prefix, const FileSet& files,
                               object_store::ObjectStore& store, const Clock& clock) {
  Logger().Debugf("Uploading %v package", prefix);
  const std::string dir = std::string(prefix) + "/";
  // Holds pointers to the contents to avoid copying them; they stay valid because files outlives
  // this list and is not changed.
  std::vector<std::pair<std::string, const std::string*>> keys;
  for (const auto& [name, content] : files) {
    // Joining also resolves dots, which is what the check below relies on: "data/node" with
    // "../master/x" gives "data/master/x", and with "." gives "data/node", which lacks the slash.
    std::string key = fs::Join(prefix, name);
    if (!key.starts_with(dir) || key.size() == dir.size()) {
      return std::unexpected(Error(Sprintf("file name %q does not stay under %s", name, prefix)));
    }
    keys.emplace_back(std::move(key), &content);
  }
  const auto now = clock.Now();
  for (const auto& [key, content] : keys) {
    // Files written before the failure stay in the store; nothing is rolled back.
    if (auto st = store.PutObject(key, *content, now); !st) return st;
  }
  return {};
}

Result<FileSet> extractTgz(std::string_view bytes) {
  using Kind = gencert::PackageReadError::Kind;
  auto files = gencert::readSecretPackage(bytes);
  if (files) return std::move(*files);
  const gencert::PackageReadError& e = files.error();
  // Structural damage passes on the reader's own error, while the other kinds name the offending
  // member. An empty package leaves the switch for the return at the end.
  switch (e.What) {
    case Kind::kGzip:
    case Kind::kHeader:
      return std::unexpected(e.Cause);
    case Kind::kFileType:
      return std::unexpected(
          Error(Sprintf("unexpected file type '%d' of %q in archive", e.TypeFlag, e.Member)));
    case Kind::kFileName:
      return std::unexpected(Error(Sprintf("unexpected file name in archive: %q", e.Member)));
    case Kind::kContent:
      return std::unexpected(Error(Sprintf("%q: %v", e.Member, e.Cause)));
    case Kind::kEmpty:
      break;
  }
  return std::unexpected(Error("archive holds no files"));
}

}  // namespace nuvra::secrets
