/*
 * Looks template texts up in the embedded table. Asset goes through Find, which adds the table's
 * path prefix, and returns a copy of the bytes; AssetDir walks the same table and strips that
 * prefix, so its names can be handed back to Asset.
 */
#include "common/pkg/gencert/templates/templates.h"

#include <algorithm>

#include "base/format.h"
#include "base/must.h"
#include "common/pkg/gencert/templates/table.h"

namespace nuvra::gencert::templates {
namespace {

using internal::EmbeddedFile;

constexpr std::string_view kTree = "files/";

const EmbeddedFile* Find(std::string_view name) {
  // The prefix is added unconditionally, so "files/config" is searched as "files/files/config" and
  // is not found.
  std::string key = std::string(kTree) + std::string(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  return internal::FindFile(internal::kFiles, internal::kFileCount, key);
}

}  // namespace

Result<std::string> Asset(std::string_view name) {
  const EmbeddedFile* f = Find(name);
  if (f == nullptr) return std::unexpected(Errorf("Asset %s not found", name));
  return std::string(f->bytes);
}

std::string MustAsset(std::string_view name) {
  auto content = Asset(name);
  if (!content) MustFail("asset: Asset(" + std::string(name) + "): " + content.error().text());
  return std::move(*content);
}

Result<std::vector<std::string>> AssetDir(std::string_view name) {
  if (!name.empty()) return std::unexpected(Errorf("Asset %s not found", name));
  std::vector<std::string> names;
  // Stopping at kFileCount keeps out the empty end entry, on which substr would throw.
  for (size_t i = 0; i < internal::kFileCount; ++i) {
    names.emplace_back(internal::kFiles[i].name.substr(kTree.size()));
  }
  return names;
}

}  // namespace nuvra::gencert::templates
