/*
 * Answers lookups of built-in template files by name from the sorted table that table.h declares.
 * Content, file information and digest come from a binary search in that table, after every "\" in
 * the name has become "/". Directory listings come from a tree of path elements, built from the
 * same table at the first listing and kept for the rest of the process. Nothing here changes the
 * table, and callers need no set-up or order of calls.
 */
#include "agent/gen/templates/templates.h"

#include <algorithm>
#include <map>
#include <memory>

#include "agent/gen/templates/table.h"
#include "base/format.h"
#include "base/must.h"

namespace nuvra::gen_templates {
namespace {

using internal::EmbeddedFile;

std::string Canonical(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

const EmbeddedFile* Find(std::string_view name) {
  // The temporary string from Canonical lives until FindFile has returned, and the result points
  // into kFiles, so it stays valid afterwards.
  return internal::FindFile(internal::kFiles, internal::kFileCount, Canonical(name));
}

// The directory tree of the set: a node is a file when it has one.
struct Node {
  const EmbeddedFile* file = nullptr;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
};

Node BuildTree() {
  Node root;
  {
    Node* r = &root;
    for (size_t i = 0; i < internal::kFileCount; ++i) {
      const EmbeddedFile& f = internal::kFiles[i];
      Node* node = r;
      std::string_view rest = f.name;
      while (true) {
        size_t slash = rest.find('/');
        // At the last element slash is npos and substr takes all of rest: "templates/default.yaml"
        // gives "templates", then "default.yaml", and only that last node gets a file.
        std::string part(rest.substr(0, slash));
        auto& child = node->children[part];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
      node->file = &f;
    }
  }
  return root;
}

const Node& Tree() {
  static const Node root = BuildTree();
  return root;
}

}  // namespace

Result<std::string> Asset(std::string_view name) {
  const EmbeddedFile* f = Find(name);
  if (f == nullptr) return std::unexpected(Errorf("Asset %s not found", name));
  return std::string(f->bytes);
}

Result<std::string> AssetString(std::string_view name) { return Asset(name); }

std::string MustAsset(std::string_view name) {
  auto content = Asset(name);
  if (!content) {
    MustFail("asset: Asset(" + std::string(name) + "): " + content.error().text());
  }
  return std::move(*content);
}

std::string MustAssetString(std::string_view name) { return MustAsset(name); }

Result<fs::FileInfo> AssetInfo(std::string_view name) {
  const EmbeddedFile* f = Find(name);
  if (f == nullptr) return std::unexpected(Errorf("AssetInfo %s not found", name));
  // The name comes from the table, so a file asked for with "\" is still reported with "/".
  return fs::FileInfo(std::string(f->name), 0, 0, fs::Time{});
}

std::vector<std::string> AssetNames() {
  std::vector<std::string> names;
  names.reserve(internal::kFileCount);
  for (size_t i = 0; i < internal::kFileCount; ++i) names.emplace_back(internal::kFiles[i].name);
  return names;
}

Result<std::vector<std::string>> AssetDir(std::string_view name) {
  const Node* node = &Tree();
  if (!name.empty()) {
    std::string path = Canonical(name);
    std::string_view rest = path;
    while (true) {
      size_t slash = rest.find('/');
      // An empty element matches no child: "templates/" fails in its second round, when rest is
      // empty.
      auto it = node->children.find(rest.substr(0, slash));
      if (it == node->children.end()) return std::unexpected(Errorf("Asset %s not found", name));
      node = it->second.get();
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  if (node->file != nullptr) return std::unexpected(Errorf("Asset %s not found", name));
  std::vector<std::string> out;
  for (const auto& [child, _] : node->children) out.push_back(child);
  return out;
}

std::string_view AssetDigest(std::string_view name) {
  const EmbeddedFile* f = Find(name);
  return f == nullptr ? std::string_view() : f->sha256;
}

}  // namespace nuvra::gen_templates
