#pragma once

#include <cstddef>
#include <string_view>

// The table that the build generates from the templates/ tree. Only the
// functions of templates.h read it.
namespace nuvra::gen_templates::internal {

struct EmbeddedFile {
  std::string_view name;    // "templates/..." without a leading "/"
  std::string_view bytes;   // the file's content
  std::string_view sha256;  // lower-case hex digest of bytes, taken at build time
};

// kFileCount entries sorted by name in byte order, then one empty entry.
extern const EmbeddedFile kFiles[];
extern const size_t kFileCount;

}  // namespace nuvra::gen_templates::internal
