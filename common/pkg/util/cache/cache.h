#pragma once

#include <any>
#include <optional>
#include <string>

namespace nuvra::cache {

// A key/value cache; values are of any type. Safe for concurrent use.
class Cache {
 public:
  virtual ~Cache() = default;
  // The value and true when a valid entry exists; nothing otherwise.
  virtual std::optional<std::any> CheckAndGet(const std::string& key) = 0;
  virtual void Clear() = 0;
  // Entries held, including any that expired and were not yet met.
  virtual int Count() = 0;
  // The value CheckAndGet finds, or an empty value.
  virtual std::any Get(const std::string& key) = 0;
  virtual void Put(const std::string& key, std::any value) = 0;
};

}  // namespace nuvra::cache
