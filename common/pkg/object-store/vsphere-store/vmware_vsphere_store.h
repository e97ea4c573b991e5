#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/pkg/cloud-client/vmware/vsphere/client.h"
#include "common/pkg/object-store/object_store.h"
#include "platform/vsphereapi/datastore.h"
#include "platform/vsphereapi/soap.h"
#include "platform/vsphereapi/vim.h"

// The secret store as files in one folder of a vSphere datastore: the
// object of a key is the file at the folder's path joined with the key, so
// the key's slashes become sub-folders. Metadata and listings come from the
// Web Services API, content moves over the datastore's HTTP file access.
namespace nuvra::vsphere_store {

class VMWareVSphereStore : public object_store::ObjectStore {
 public:
  // Logs the session out; its error is the answer.
  [[nodiscard]] Status Close() override;
  // A missing file is the not-exist error. A key that names a folder takes
  // the folder with everything below it.
  [[nodiscard]] Status DeleteObject(const std::string& key) override;
  // The store keeps no entity tags: etag is ignored and every read returns
  // the content; ETag and SHA256hash stay empty. A key that names a folder
  // is not-exist.
  [[nodiscard]] Result<object_store::Object> GetObjectIfModified(const std::string& key,
                                                                 const std::string& etag) override;
  [[nodiscard]] Result<object_store::ObjectInfo> GetObjectInfo(const std::string& key) override;
  // Every file below the folder that prefix names (one search of the whole
  // tree); a prefix that is not a folder's path lists nothing.
  [[nodiscard]] Result<std::vector<object_store::ObjectInfo>> ListObjects(
      const std::string& prefix) override;
  // Uploads to a temporary sibling "<key>.<7 letters>-partial" and moves it
  // over the key's file, so that the key's file only ever holds a whole
  // content. The file's time is that of the move; modTime is not kept.
  [[nodiscard]] Status PutObject(const std::string& key, std::string content,
                                 object_store::Time modTime) override;

 private:
  friend Result<std::unique_ptr<object_store::ObjectStore>> NewVMWareVSphereStore(
      const std::string& apiURL, bool insecure, const std::string& username,
      const std::string& password, const std::string& datacenterName,
      const std::string& datastoreName, const std::string& datastorePath);
  VMWareVSphereStore() = default;

  // Runs the first Web Services step of an operation; a step refused as not
  // authenticated is run once more after one renewal of the session.
  template <class T, class Step>
  Result<T> renewable(const Step& step);
  [[nodiscard]] Status tryRelogin();
  // A refusal that a new login mends: the server has disowned the session
  // (a NotAuthenticated fault, or the file access's 401).
  bool isNotAuthenticated(const Error& err) const;
  // The path of the key's file relative to the datastore.
  std::string filePath(const std::string& key) const;
  // "[<datastore>] <path>", or "[<datastore>]" for the root.
  std::string datastorePathOf(const std::string& path) const;
  [[nodiscard]] Result<vsphereapi::FileInfo> statFile(const std::string& path);
  [[nodiscard]] Status waitForTask(const vsphereapi::ManagedObjectReference& task);

  struct Credentials {
    std::string Username;
    std::string Password;
  };

  std::unique_ptr<vsphereapi::SoapClient> vSphereClient_;
  vsphereapi::ServiceContent content_;
  Credentials loginURL_;
  vsphere::ObjectHandle datacenter_;
  vsphere::ObjectHandle datastore_;
  std::string datastoreName_;
  // As configured; paths are built from its cleaned form.
  std::string datastorePath_;
  vsphereapi::TaskWait taskWait_;
};

// Connects to <apiURL>/sdk (one trailing "/" of apiURL dropped), logs in
// with the user name and password and finds the datacenter and, in it, the
// datastore by name. insecure: the server's certificate is not checked.
// datastorePath: the store's folder inside the datastore, relative and
// without the datastore's name; whether it exists is not tested. A failure
// after the login logs the session out again. The password never appears
// in a message.
[[nodiscard]] Result<std::unique_ptr<object_store::ObjectStore>> NewVMWareVSphereStore(
    const std::string& apiURL, bool insecure, const std::string& username,
    const std::string& password, const std::string& datacenterName,
    const std::string& datastoreName, const std::string& datastorePath);

// The error classes of the store: a FileNotFound fault (a search's folder
// that does not exist); and the errors that mean a missing file or folder,
// which become the not-exist error itself while every other error stays as
// it is.
bool isNotADirectory(const Error& err);
Error vsphereErrorToNotExist(const Error& err);

}  // namespace nuvra::vsphere_store
