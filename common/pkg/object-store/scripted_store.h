#pragma once

// Test support: an in-memory store that fails on demand and counts calls.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "common/pkg/object-store/in_mem_store.h"

namespace nuvra::object_store {

// An in-memory store that can be told to fail every operation with one
// error, as an unreachable endpoint or a refusing server would, and counts
// the calls it gets, in all and by operation.
class ScriptedStore : public InMemStore {
 public:
  std::optional<Error> fail;
  std::optional<Error> close_error;
  // Called first by every operation but Close, with the operation's name.
  std::function<void(const char* op)> before;
  std::atomic<int> calls{0};
  std::atomic<int> puts{0};
  std::atomic<int> deletes{0};
  std::atomic<int> gets{0};
  std::atomic<int> infos{0};
  std::atomic<int> lists{0};

  Status Close() override {
    ++calls;
    if (close_error) return std::unexpected(*close_error);
    return OkStatus();
  }
  Status DeleteObject(const std::string& key) override {
    if (auto st = enter(deletes, "delete"); !st) return st;
    return InMemStore::DeleteObject(key);
  }
  Result<Object> GetObjectIfModified(const std::string& key, const std::string& etag) override {
    if (auto st = enter(gets, "get"); !st) return std::unexpected(st.error());
    return InMemStore::GetObjectIfModified(key, etag);
  }
  Result<ObjectInfo> GetObjectInfo(const std::string& key) override {
    if (auto st = enter(infos, "info"); !st) return std::unexpected(st.error());
    return InMemStore::GetObjectInfo(key);
  }
  Result<std::vector<ObjectInfo>> ListObjects(const std::string& prefix) override {
    if (auto st = enter(lists, "list"); !st) return std::unexpected(st.error());
    return InMemStore::ListObjects(prefix);
  }
  Status PutObject(const std::string& key, std::string content, Time modTime) override {
    if (auto st = enter(puts, "put"); !st) return st;
    return InMemStore::PutObject(key, std::move(content), modTime);
  }
  // Fills the store behind the counters' back.
  void Seed(const std::string& key, const std::string& content, Time modTime) {
    ASSERT_TRUE(InMemStore::PutObject(key, content, modTime).has_value());
  }
  // The content held under key, "" when none.
  std::string Content(const std::string& key) {
    auto got = InMemStore::GetObject(key);
    return got ? got->Content : "";
  }

 private:
  Status enter(std::atomic<int>& counter, const char* op) {
    ++calls;
    ++counter;
    if (before) before(op);
    if (fail) return std::unexpected(*fail);
    return OkStatus();
  }
};

}  // namespace nuvra::object_store
