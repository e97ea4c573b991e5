/*
 * Stores objects as files on a vSphere datastore, with SOAP calls for metadata, searches, moves
 * and deletes and HTTP transfers for content. The factory fills in the client, service content,
 * datacenter and datastore in that order, and the operations rely on all of them. An operation
 * checks its key or prefix, builds a datastore path from it and makes its first remote call
 * through renewable, which logs in again if the session was refused. Its later calls use that same
 * session without another renewal.
 */
#include "common/pkg/object-store/vsphere-store/vmware_vsphere_store.h"

#include "agent/pkg/log/log.h"
#include "base/format.h"
#include "base/unicode.h"
#include "common/pkg/util/uid/uid.h"
#include "platform/fs/path.h"
#include "platform/http/client.h"
#include "platform/url/url.h"
#include "platform/vsphereapi/finder.h"

namespace nuvra::vsphere_store {
namespace {

using object_store::ErrNotExist;
using object_store::Object;
using object_store::ObjectInfo;
using vsphereapi::CallContext;

// The store's one log line goes to the process's plain log.
const log::PlainLogger plainLog = log::NewPlain("");

constexpr std::string_view kUserAgent = "Nuvra";
constexpr std::string_view kTemporaryLetters = "abcdefghijklmnopqrstuvwxyz";

// Shared by the listing and the reads. A size the server left out becomes 0, and a missing
// modification time leaves ModTime at its default; neither is treated as an error.
ObjectInfo infoOf(const std::string& name, const vsphereapi::FileInfo& f) {
  ObjectInfo info;
  info.Name = name;
  info.Size = f.FileSize.value_or(0);
  if (f.Modification) info.ModTime = *f.Modification;
  return info;
}

}  // namespace

// FileNotFound faults carry the not-exist kind.
bool isNotADirectory(const Error& err) { return err.Is(ErrorKind::kNotExist); }

// A missing-file error is replaced, not wrapped, so its original text is lost. Other errors pass
// through untouched, which lets renewable still recognise a refused session when a step uses this.
Error vsphereErrorToNotExist(const Error& err) {
  // The file test's missing folder and missing file and every FileNotFound
  // fault carry the not-exist kind.
  if (vsphere::isNotFound(err)) return ErrNotExist();
  return err;
}

Result<std::unique_ptr<object_store::ObjectStore>> NewVMWareVSphereStore(
    const std::string& apiURL, bool insecure, const std::string& username,
    const std::string& password, const std::string& datacenterName,
    const std::string& datastoreName, const std::string& datastorePath) {
  std::string endpoint = apiURL;
  if (endpoint.ends_with("/")) endpoint.pop_back();
  endpoint += "/sdk";
  // A password written into the URL is no more shown than the configured one.
  const std::string shown = http::RedactedURL(endpoint);
  // The parsed value is not kept: parsing here turns a malformed URL into a clear error before the
  // client is built or a request is sent.
  if (auto u = url::Parse(endpoint); !u) {
    return std::unexpected(
        Error::Wrap(u.error(), Sprintf("cannot parse vSphere api url %s", shown)));
  }

  std::unique_ptr<VMWareVSphereStore> s(new VMWareVSphereStore());
  vsphereapi::SoapOptions so;
  so.URL = endpoint;
  so.Insecure = insecure;
  s->vSphereClient_ = std::make_unique<vsphereapi::SoapClient>(so);
  vsphereapi::SoapClient& soap = *s->vSphereClient_;
  const CallContext ctx = CallContext::Background();
  // Has to come before the login: it yields the session manager that Login and Logout need, the
  // API version to negotiate from, and the property collector and file manager used by later
  // operations.
  auto content = vsphereapi::RetrieveServiceContent(soap, ctx);
  if (!content) {
    return std::unexpected(Error::Wrap(content.error(), "cannot create vSphere api client"));
  }
  s->content_ = std::move(*content);
  soap.SetVersion(vsphereapi::NegotiateVersion(s->content_.About.ApiVersion));

  s->loginURL_ = {username, password};
  soap.SetUserAgent(std::string(kUserAgent));
  // A failed login returns directly instead of through fail, since there is no session to log out
  // yet.
  if (auto st = s->tryRelogin(); !st) {
    return std::unexpected(Error::Wrap(
        st.error(),
        Sprintf("cannot login vSphere: url=%s, username=%s, password=*****", shown, username)));
  }

  // From here on a failure leaves a session that no caller could close;
  // stores are built every cycle, so each would hold one more of the
  // server's limited sessions until it times out.
  auto fail = [&](const Error& err) -> Result<std::unique_ptr<object_store::ObjectStore>> {
    (void)vsphereapi::Logout(soap, ctx, s->content_.SessionManager);
    return std::unexpected(err);
  };
  vsphereapi::Finder dcFinder(soap, s->content_);
  auto dc = dcFinder.Find(ctx, vsphereapi::InventoryKind::kDatacenter, datacenterName);
  if (!dc) {
    return fail(Error::Wrap(dc.error(), Sprintf("cannot find Datacenter %s", datacenterName)));
  }
  s->datacenter_ = {dc->Ref, dc->Path};
  vsphereapi::Finder dsFinder(soap, s->content_, *dc);
  auto ds = dsFinder.Find(ctx, vsphereapi::InventoryKind::kDatastore, datastoreName);
  if (!ds) {
    return fail(Error::Wrap(ds.error(), Sprintf("cannot find datastore %q datacenter: %q",
                                                datastoreName, datacenterName)));
  }
  s->datastore_ = {ds->Ref, ds->Path};
  // The last element of the path that was found, for example "ds1" from "/DC1/datastore/ds1"; it
  // goes into the bracketed paths and the file URLs.
  s->datastoreName_ = fs::Base(ds->Path);
  s->datastorePath_ = datastorePath;
  return std::unique_ptr<object_store::ObjectStore>(std::move(s));
}

Status VMWareVSphereStore::tryRelogin() {
  auto session = vsphereapi::Login(*vSphereClient_, CallContext::Background(),
                                   content_.SessionManager, loginURL_.Username,
                                   loginURL_.Password, "en_US");
  if (!session) return std::unexpected(session.error());
  return OkStatus();
}

// Both conditions are needed. A permission error alone can mean that the user lacks a right on
// some object, which another login would not change, so the client must also report its session as
// rejected.
bool VMWareVSphereStore::isNotAuthenticated(const Error& err) const {
  return err.Is(ErrorKind::kPermission) && vSphereClient_->SessionRejected();
}

// Runs step at most twice and logs in at most once. If the first run is refused, renewed becomes
// true, tryRelogin runs and step is called again; a second refusal ends the loop with an error
// instead of another login. A success or a different error returns at once in either round. Since
// step can run twice, it must not use up what it captures.
template <class T, class Step>
Result<T> VMWareVSphereStore::renewable(const Step& step) {
  bool renewed = false;
  for (;;) {
    Result<T> r = step();
    if (r || !isNotAuthenticated(r.error())) return r;
    if (renewed) {
      return std::unexpected(
          Error::Wrap(r.error(), "Getting NotAuthenticated after successful (?) login attempt"));
    }
    renewed = true;
    if (auto st = tryRelogin(); !st) {
      return std::unexpected(Error::Wrap(st.error(), "vSphere ObjectStore: refreshing session"));
    }
  }
}

std::string VMWareVSphereStore::filePath(const std::string& key) const {
  return fs::Join(datastorePath_, key);
}

std::string VMWareVSphereStore::datastorePathOf(const std::string& path) const {
  return path.empty() ? "[" + datastoreName_ + "]" : "[" + datastoreName_ + "] " + path;
}

Result<vsphereapi::FileInfo> VMWareVSphereStore::statFile(const std::string& path) {
  auto stat = renewable<vsphereapi::FileInfo>([&]() -> Result<vsphereapi::FileInfo> {
    auto f = vsphereapi::StatDatastoreFile(*vSphereClient_, CallContext::Background(),
                                           content_.PropertyCollector, datastore_.Reference,
                                           datastoreName_, path, taskWait_);
    if (!f) return std::unexpected(vsphereErrorToNotExist(f.error()));
    return f;
  });
  if (!stat) return stat;
  // A folder is no object.
  if (stat->IsFolder()) return std::unexpected(ErrNotExist());
  return stat;
}

// Does not renew the session, as it follows a task that was started just before. The task's result
// is dropped; ListObjects needs it and therefore waits by itself.
Status VMWareVSphereStore::waitForTask(const vsphereapi::ManagedObjectReference& task) {
  auto info = vsphereapi::WaitForTask(*vSphereClient_, CallContext::Background(),
                                      content_.PropertyCollector, task, taskWait_);
  if (!info) return std::unexpected(info.error());
  return OkStatus();
}

Result<std::vector<ObjectInfo>> VMWareVSphereStore::ListObjects(const std::string& prefix) {
  if (auto st = object_store::isValidRelPath(prefix); !st) return std::unexpected(st.error());
  const CallContext ctx = CallContext::Background();
  // Looking up the browser under renewable also restores an expired session before the search,
  // which is not retried itself.
  auto browser = renewable<vsphereapi::ManagedObjectReference>([&] {
    return vsphereapi::DatastoreBrowser(*vSphereClient_, ctx, content_.PropertyCollector,
                                        datastore_.Reference);
  });
  if (!browser) {
    return std::unexpected(Error::Wrap(browser.error(), "ListObjects: getting browser object"));
  }
  vsphereapi::DatastoreSearchSpec spec;
  spec.Details = {true, true, true, true};
  spec.MatchPattern = {"*"};
  const std::string folder = datastorePathOf(fs::Join(datastorePath_, prefix));
  auto task =
      vsphereapi::SearchDatastoreSubFoldersTask(*vSphereClient_, ctx, *browser, folder, spec);
  if (!task) {
    return std::unexpected(
        Error::Wrap(task.error(), Sprintf("ListObject: starting search with prefix %q", prefix)));
  }
  auto info = vsphereapi::WaitForTask(*vSphereClient_, ctx, content_.PropertyCollector, *task,
                                      taskWait_);
  if (!info) {
    // The prefix's folder does not exist: nothing is stored below it.
    if (isNotADirectory(info.error())) return std::vector<ObjectInfo>{};
    return std::unexpected(
        Error::Wrap(info.error(), Sprintf("ListObject: WaitForResult with prefix %q", prefix)));
  }
  std::vector<const vsphereapi::Node*> folders;
  // The answer can be a single result or an array of them. A task that ended without a result gets
  // the name "<nil>" and falls into the unknown-type error instead of a null dereference. The
  // pointers in folders point into info, which must outlive the loop below.
  const std::string type = info->Result ? info->Result->TypeName() : "<nil>";
  if (type == "ArrayOfHostDatastoreBrowserSearchResults") {
    folders = info->Result->All("HostDatastoreBrowserSearchResults");
  } else if (type == "HostDatastoreBrowserSearchResults") {
    folders = {&*info->Result};
  } else {
    return std::unexpected(Errorf("VMWare API unknown result type: %s", type));
  }

  // Folder paths come as "[ds1] <store folder>/data/master/"; names are
  // what follows the store's folder.
  const std::string base = fs::Join(datastorePath_, "");
  std::vector<ObjectInfo> out;
  for (const vsphereapi::Node* f : folders) {
    auto read = vsphereapi::ParseSearchResults(*f);
    if (!read) return std::unexpected(read.error());
    const vsphereapi::SearchResults& results = *read;
    // With the base "store", "[ds1] store/data/master/" first loses its bracket and space, then
    // "store/", which leaves "data/master/". Joined with the entry "a.yaml" it becomes the key
    // "data/master/a.yaml".
    std::string part = results.FolderPath;
    if (part.starts_with("[")) {
      if (const size_t close = part.find(']'); close != std::string::npos) {
        part = std::string(TrimSpace(std::string_view(part).substr(close + 1)));
      }
    }
    // The store's own folder can come with or without a trailing slash: "store" is cleared here,
    // while "store/" becomes empty in the next branch. The slash in that branch's test keeps a
    // neighbour such as "store2/x" from being cut. With an empty base the path is left whole.
    if (!base.empty() && part == base) {
      part.clear();
    } else if (!base.empty() && part.starts_with(base + "/")) {
      part = part.substr(base.size() + 1);
    }
    for (const vsphereapi::FileInfo& entry : results.File) {
      if (entry.IsFolder()) continue;
      out.push_back(infoOf(fs::Join(part, entry.Path), entry));
    }
  }
  return out;
}

Result<Object> VMWareVSphereStore::GetObjectIfModified(const std::string& key,
                                                       const std::string&) {
  if (auto st = object_store::isValidRelPath(key); !st) return std::unexpected(st.error());
  if (!object_store::namesObject(key)) return std::unexpected(ErrNotExist());
  const std::string p = filePath(key);
  // The stat comes before the download because it renews an expired session, answers not-exist for
  // a missing file or a folder, and supplies the size and time for Info. The download has no
  // renewal of its own.
  auto stat = statFile(p);
  if (!stat) return std::unexpected(stat.error());
  auto fileURL = vsphereapi::DatastoreFileURL(vSphereClient_->URL(), datacenter_.InventoryPath,
                                              datastoreName_, p);
  if (!fileURL) {
    return std::unexpected(
        Error::Wrap(fileURL.error(), Sprintf("cannot find datastore file: fileName=%s", p)));
  }
  bool bodyFailed = false;
  auto body = vsphereapi::DownloadDatastoreFile(*vSphereClient_, CallContext::Background(),
                                                *fileURL, &bodyFailed);
  if (!body) {
    return std::unexpected(Error::Wrap(
        body.error(), Sprintf(bodyFailed ? "cannot read datastore file: fileName=%s"
                                         : "cannot find datastore file: fileName=%s",
                              p)));
  }
  Object o;
  o.Info = infoOf(key, *stat);
  o.Content = std::move(*body);
  return o;
}

Result<ObjectInfo> VMWareVSphereStore::GetObjectInfo(const std::string& key) {
  if (auto st = object_store::isValidRelPath(key); !st) return std::unexpected(st.error());
  if (!object_store::namesObject(key)) return std::unexpected(ErrNotExist());
  auto stat = statFile(filePath(key));
  if (!stat) return std::unexpected(stat.error());
  return infoOf(key, *stat);
}

Status VMWareVSphereStore::PutObject(const std::string& key, std::string content,
                                     object_store::Time) {
  if (auto st = object_store::isValidObjectKey(key); !st) return st;
  const CallContext ctx = CallContext::Background();
  const std::string p = filePath(key);
  // For the key "k" in the folder "store" this could be "store/k.abcdefg-partial". The name is
  // drawn once, outside the upload step, so a repeated upload writes to the same file.
  const std::string t =
      filePath(key + "." + uid::RandomString(kTemporaryLetters, 7) + "-partial");
  auto fileURL = vsphereapi::DatastoreFileURL(vSphereClient_->URL(), datacenter_.InventoryPath,
                                              datastoreName_, t);
  // A URL that could not be built becomes the error without a request. The step holds content by
  // reference, so the bytes are still there if a renewal makes it run again.
  Status uploaded = fileURL ? renewable<void>([&] {
    return vsphereapi::UploadDatastoreFile(*vSphereClient_, ctx, *fileURL, content,
                                           "application/octet-stream");
  })
                            : Status(std::unexpected(fileURL.error()));
  if (!uploaded) {
    return std::unexpected(
        Error::Wrap(uploaded.error(), Sprintf("cannot write datastore file: %s", t)));
  }

  // Must follow a complete upload, because this move is what puts the new content under the key.
  // The last argument lets it replace a file already there.
  auto move = vsphereapi::MoveDatastoreFileTask(*vSphereClient_, ctx, content_.FileManager,
                                                datastorePathOf(t), datacenter_.Reference,
                                                datastorePathOf(p), datacenter_.Reference, true);
  Status moved = move ? waitForTask(*move) : Status(std::unexpected(move.error()));
  if (moved) return OkStatus();

  // Reached only when the move could not be started or its task failed. A failed removal is just
  // logged; the caller still gets the move's error.
  auto del = vsphereapi::DeleteDatastoreFileTask(*vSphereClient_, ctx, content_.FileManager,
                                                 datastorePathOf(t), datacenter_.Reference);
  Status deleted = del ? waitForTask(*del) : Status(std::unexpected(del.error()));
  if (!deleted) {
    plainLog.Printf("cannot remove temporary file: datastore=%q, file=%q, delErr: %v",
                    datastore_.String(), t, deleted.error());
  }
  return std::unexpected(Error::Wrap(
      moved.error(),
      Sprintf("cannot move temporary file to permanent src: %s dest: %s DC: %s datastore:%s", t,
              p, datacenter_.String(), datastore_.String())));
}

// A missing file can be reported when the task is started or when it finishes, so both errors are
// translated. Only the start runs under renewable.
Status VMWareVSphereStore::DeleteObject(const std::string& key) {
  if (auto st = object_store::isValidObjectKey(key); !st) return st;
  const CallContext ctx = CallContext::Background();
  auto task = renewable<vsphereapi::ManagedObjectReference>(
      [&]() -> Result<vsphereapi::ManagedObjectReference> {
        auto t = vsphereapi::DeleteDatastoreFileTask(*vSphereClient_, ctx, content_.FileManager,
                                                     datastorePathOf(filePath(key)),
                                                     datacenter_.Reference);
        if (!t) return std::unexpected(vsphereErrorToNotExist(t.error()));
        return t;
      });
  if (!task) return std::unexpected(task.error());
  if (auto st = waitForTask(*task); !st) return std::unexpected(vsphereErrorToNotExist(st.error()));
  return OkStatus();
}

// An expired session is not renewed just to be closed; the logout's error goes to the caller.
Status VMWareVSphereStore::Close() {
  return vsphereapi::Logout(*vSphereClient_, CallContext::Background(), content_.SessionManager);
}

}  // namespace nuvra::vsphere_store
