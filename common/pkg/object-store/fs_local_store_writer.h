#pragma once

#include <cstddef>
#include <string>

// Shared by fs_local_store_writer (a test helper program) and the tests that
// run it.
namespace nuvra::object_store::writer {

// The content of version v of a key: several megabytes whose every byte
// tells the key and the version, with a size that changes with the version.
inline std::string Content(const std::string& key, int version) {
  const std::string unit = key + "#" + std::to_string(version) + ";";
  const size_t size = (4u << 20) + static_cast<size_t>(version) * 7919 % 65536;
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

// What the writer reports on its progress pipe around each put.
struct Progress {
  char kind;  // 'B' before a put, 'D' after it
  int key;
  int version;
};

// The file descriptor the writer reports its progress on.
constexpr int kProgressFd = 3;

}  // namespace nuvra::object_store::writer
