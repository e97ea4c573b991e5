#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// Cloud Storage for tests, on 127.0.0.1: the JSON API's object calls
// (attributes, media reads by generation, listings in pages, deletes,
// uploads in one request or resumable in chunks) and an OAuth token
// endpoint for service-account JWT grants, whose signatures it checks.
// Storage calls need a bearer token the fake handed out or was given.
namespace nuvra::fake_gcs {

struct StoredObject {
  std::string Content;
  int64_t Generation = 0;
  std::chrono::system_clock::time_point Updated;
  bool HasMD5 = true;
};

// One request as the fake saw it.
struct Call {
  std::string Method;
  std::string Path;
  std::string Query;  // as sent, without "?"
};

class FakeGCS {
 public:
  FakeGCS();
  ~FakeGCS();
  FakeGCS(const FakeGCS&) = delete;
  FakeGCS& operator=(const FakeGCS&) = delete;

  // "http://127.0.0.1:<port>/", the service's root.
  std::string URL() const;
  // The token endpoint, "<URL>token".
  std::string TokenURL() const;

  void CreateBucket(const std::string& bucket);
  // A bearer token the storage calls accept.
  void AddToken(const std::string& token);
  // The service account whose JWT grants the token endpoint accepts: its
  // e-mail address and public key (PEM).
  void SetServiceAccount(const std::string& email, const std::string& publicKeyPEM);
  // Objects per listing page (1,000 unless set).
  void SetPageSize(int size);
  // The object's attributes carry no MD5 hash from now on.
  void DropMD5(const std::string& bucket, const std::string& name);
  // Right after the next attributes read of the object, it is replaced by
  // content (a new generation).
  void ReplaceAfterAttrs(const std::string& bucket, const std::string& name,
                         const std::string& content);
  // The next count uploads fail at their completion: the one-request
  // upload, or the last chunk of a resumable one (503).
  void FailUploadCompletion(int count);

  // The lower-case hex MD5 of content, as the store reports its tags.
  static std::string MD5Hex(const std::string& content);

  std::optional<StoredObject> Get(const std::string& bucket, const std::string& name) const;
  std::vector<Call> Calls() const;
  // Calls whose method is method and whose path or query contains part.
  int Count(const std::string& method, const std::string& part) const;
  void ClearCalls();

 private:
  void serve(const httplib::Request& req, httplib::Response& res);
  void serveToken(const httplib::Request& req, httplib::Response& res);
  void serveUpload(const httplib::Request& req, httplib::Response& res);
  void serveChunk(const std::string& id, const httplib::Request& req, httplib::Response& res);
  void serveObjects(const httplib::Request& req, httplib::Response& res);
  // Stores content as a new generation; returns the object's document.
  std::string put(const std::string& bucket, const std::string& name, std::string content);
  std::string document(const std::string& bucket, const std::string& name) const;

  std::unique_ptr<httplib::Server> server_;
  std::future<bool> serving_;
  int port_ = 0;

  struct Session {
    std::string bucket, name, content;
  };

  mutable std::mutex mu_;
  // Everything below is guarded by mu_.
  std::map<std::string, std::map<std::string, StoredObject>> buckets_;
  std::vector<std::string> tokens_;
  std::string accountEmail_, accountKey_;
  int pageSize_ = 1000;
  std::map<std::string, std::string> replaceAfterAttrs_;  // "<bucket>/<name>" -> content
  int failCompletions_ = 0;
  std::map<std::string, Session> sessions_;
  int64_t nextGeneration_ = 1700000000000000;
  int nextID_ = 1;
  std::vector<Call> calls_;
};

}  // namespace nuvra::fake_gcs
