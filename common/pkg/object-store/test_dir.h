#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace nuvra::object_store {

// A directory under the system's temporary root, removed with its contents.
class TestDir {
 public:
  TestDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvra-ostore-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace nuvra::object_store
