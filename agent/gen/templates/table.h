#pragma once

#include <algorithm>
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

// The entry named exactly name among count entries sorted by name, or null.
inline const EmbeddedFile* FindFile(const EmbeddedFile* files, size_t count,
                                    std::string_view name) {
  const EmbeddedFile* end = files + count;
  const EmbeddedFile* it = std::lower_bound(
      files, end, name, [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  return it == end || it->name != name ? nullptr : it;
}

}  // namespace nuvra::gen_templates::internal
