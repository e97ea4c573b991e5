/*
 * Builds a tree of templates in an overlay file system and serves reads from it. Loading writes
 * three layers in order, the compiled-in templates, the archives of an extension directory and the
 * inline entries of the configuration, so a later layer replaces an earlier file at the same path.
 * The defaults file is the exception: an archive's copy goes to a merge callback, and an inline
 * one is skipped. With no overlay, the read methods go straight to the compiled-in templates.
 */
#include "agent/pkg/config/assets.h"

#include <algorithm>
#include <optional>

#include "agent/gen/templates/templates.h"
#include "base/format.h"
#include "base/must.h"
#include "common/pkg/util/tgz.h"
#include "platform/digest/digest.h"
#include "platform/fs/path.h"

namespace nuvra::config {
namespace {

// Owner-only access for everything written to the overlay.
constexpr fs::FileMode kDirMode = 0700;
constexpr fs::FileMode kFileMode = 0600;
// Has no leading slash. Inline paths are compared in this form, while archive members are compared
// after both sides are made absolute.
constexpr std::string_view kDefaultsName = "templates/default.yaml";

// A value read leniently as text, the way the configuration's string getter
// reads it.
std::string TextOf(const Value* v) {
  // A missing key arrives here as null and reads as empty text. Maps, lists and other non-scalar
  // kinds do too, so a wrongly typed path is skipped later instead of failing the load.
  if (v == nullptr) return "";
  switch (v->kind()) {
    case Value::Kind::kString:
      return v->AsString();
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kFloat:
      return v->String();
    default:
      return "";
  }
}

// Shared by the failures to open the archive, step to a member and read its content, so all three
// name the archive in the same way.
Error TarError(const std::string& path, std::string_view cause) {
  return Errorf("Cannot process file %q as tar.gz encoded while loading template overrides: %v",
                path, cause);
}

}  // namespace

// The match is case-sensitive: a.tgz and a.tar.gz qualify, a.TGZ does not.
bool IsExtensionArchiveName(std::string_view name) {
  return name.ends_with(".tar.gz") || name.ends_with(".tgz");
}

// Gives each file one key in the overlay: templates/x.yaml and /templates/x.yaml both become
// /templates/x.yaml. Reads and writes must both pass through here to meet at the same path.
std::string normalizeAbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return fs::Clean(path);
  std::string rooted = "/";
  rooted += path;
  return fs::Clean(rooted);
}

std::vector<InlineExtension> InlineExtensionsFromValue(const Value& extensions) {
  std::vector<InlineExtension> out;
  if (!extensions.IsMap()) return out;
  // Entries keep the map's iteration order, which is also the order they are written in, so of two
  // entries with the same path the later one wins.
  for (const auto& [key, entry] : extensions.AsMap()) {
    out.push_back({key, TextOf(entry.Find("path")), TextOf(entry.Find("content"))});
  }
  return out;
}

TemplateSet::TemplateSet() : TemplateSet(fs::NewMemFs(), fs::NewOsFs()) {}

// A null overlay is allowed for reading only; the load methods write through it without checking.
// The second file system is where the extension directory and its archives are read.
TemplateSet::TemplateSet(std::shared_ptr<fs::Fs> overlay, std::shared_ptr<fs::Fs> os)
    : templatesFs_(std::move(overlay)), fs_(std::move(os)) {}

Result<std::string> TemplateSet::Asset(std::string_view name) const {
  if (!templatesFs_) return gen_templates::Asset(name);
  return templatesFs_->ReadFile(normalizeAbsPath(name));
}

Result<std::string> TemplateSet::AssetString(std::string_view name) const { return Asset(name); }

// For callers that have no way to handle a missing template: the error goes to MustFail with the
// asset's name in it.
std::string TemplateSet::MustAsset(std::string_view name) const {
  auto content = Asset(name);
  if (!content) MustFail("asset: Asset(" + std::string(name) + "): " + content.error().text());
  return std::move(*content);
}

std::string TemplateSet::MustAssetString(std::string_view name) const { return MustAsset(name); }

Result<std::vector<std::string>> TemplateSet::AssetDir(std::string_view name) const {
  if (!templatesFs_) return gen_templates::AssetDir(name);
  auto entries = templatesFs_->ReadDir(normalizeAbsPath(name));
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  // Bare entry names, not full paths; a caller has to join them with the directory.
  for (const fs::FileInfo& e : *entries) names.push_back(e.Name());
  return names;
}

Result<fs::FileInfo> TemplateSet::AssetInfo(std::string_view name) const {
  if (!templatesFs_) return gen_templates::AssetInfo(name);
  return templatesFs_->Stat(normalizeAbsPath(name));
}

std::vector<std::string> TemplateSet::AssetNames() const {
  if (!templatesFs_) return gen_templates::AssetNames();
  std::vector<std::string> names;
  auto walked = templatesFs_->Walk("/", [&](const std::string& path, const fs::FileInfo& info) {
    // Walk yields absolute paths. Dropping the slash turns /templates/x.yaml into
    // templates/x.yaml, and directories are left out.
    if (info.IsRegular()) names.push_back(path.substr(1));
    return OkStatus();
  });
  if (!walked) MustFail(walked.error());
  return names;
}

Status TemplateSet::loadAssets(std::string_view extensionDir, const AssetSources& sources) {
  // Cleared first, so a load that fails early or has no extension directory does not report
  // digests from a previous one.
  extensionsSha256_.clear();
  if (auto st = loadAssetsFromBindata(); !st) {
    return std::unexpected(Error::Wrap(st.error(), "Error loading built-in templates"));
  }
  if (!extensionDir.empty()) {
    if (auto st = loadExtensionsFromDir(extensionDir, sources); !st) {
      return std::unexpected(Error::Wrap(
          st.error(),
          Sprintf("Error loading templates from extension tarballs in %q", extensionDir)));
    }
  }
  // Comes last so that the configuration overrides both other sources.
  return loadInlineExtensions(sources);
}

Status TemplateSet::loadAssetsFromBindata() {
  for (const std::string& name : gen_templates::AssetNames()) {
    auto content = gen_templates::Asset(name);
    if (!content) return std::unexpected(content.error());
    if (auto st = writeFileOverride(name, *content); !st) return st;
  }
  return OkStatus();
}

Status TemplateSet::loadExtensionsFromDir(std::string_view dir, const AssetSources& sources) {
  extensionsSha256_.clear();
  auto exists = fs_->Exists(dir);
  if (!exists) return std::unexpected(exists.error());
  // A directory that does not exist means no extensions and is not an error.
  if (!*exists) return OkStatus();
  auto entries = fs_->ReadDir(dir);
  if (!entries) return std::unexpected(entries.error());
  // Archives are applied in the order ReadDir gives them, and a later one overwrites files of an
  // earlier one. The first failure stops the load.
  for (const fs::FileInfo& entry : *entries) {
    // A symbolic link is no directory here; it is followed when read.
    if (entry.IsDir() || !IsExtensionArchiveName(entry.Name())) continue;
    auto digest = loadAssetsFromExtensionTgz(fs::Join(dir, entry.Name()), sources);
    if (!digest) return std::unexpected(digest.error());
    // Recorded only once the whole archive has been applied, under the file name without its
    // directory.
    extensionsSha256_[entry.Name()] = std::move(*digest);
  }
  return OkStatus();
}

Result<std::string> TemplateSet::loadAssetsFromExtensionTgz(const std::string& path,
                                                            const AssetSources& sources) {
  // Archives are small; holding one whole makes its digest cover every byte
  // of the file, including anything after the archive's end.
  auto data = fs_->ReadFile(path);
  if (!data) return std::unexpected(data.error());

  // Checked before the tar reader opens, so a file that is not gzip gets its own message instead
  // of a tar error.
  if (auto bad = util::GzipHeaderError(*data)) {
    return std::unexpected(Errorf(
        "Cannot process file %q as gzip encoded while loading template overrides: %v", path, *bad));
  }
  auto reader = util::TgzReader::Open(*data);
  if (!reader) return std::unexpected(TarError(path, reader.error().text()));

  const std::string defaults_path = normalizeAbsPath(kDefaultsName);
  int64_t unpacked = 0;
  for (;;) {
    auto entry = reader->Next();
    // An error and the end of the archive are separate results: the outer value reports failure,
    // and an empty inner one ends the loop.
    if (!entry) return std::unexpected(TarError(path, entry.error().text()));
    if (!*entry) break;

    // Regular files only; hard links, directories, symbolic links and
    // devices are skipped. The directories a file needs are made when it is
    // written.
    const std::string& name = (*entry)->Name;
    if ((*entry)->TypeFlag != '0' || name.empty()) continue;

    // The content is read whole before anything is written, so a damaged
    // member is never applied in part.
    auto read =
        reader->ReadContent(std::min(kMaxExtensionMemberSize, kMaxExtensionContentSize - unpacked));
    if (!read) return std::unexpected(TarError(path, name + ": " + read.error().text()));
    const std::string& content = *read;
    unpacked += static_cast<int64_t>(content.size());

    const std::string target = normalizeAbsPath(name);
    // The defaults are never written to the overlay from here, even when no merge callback is set;
    // the member is then just dropped. Its size still counts towards the total.
    if (target == defaults_path) {
      if (sources.MergeDefaults) {
        if (auto st = sources.MergeDefaults(content); !st) return std::unexpected(st.error());
      }
      continue;
    }
    if (auto st = writeFileOverride(target, content); !st) return std::unexpected(st.error());
  }
  // Taken over the compressed file as read, not over the unpacked members.
  return digest::Sha256Hex(*data);
}

Status TemplateSet::loadInlineExtensions(const AssetSources& sources) {
  if (!sources.InlineExtensions) return OkStatus();
  for (const InlineExtension& ext : sources.InlineExtensions()) {
    std::string p = fs::Clean(ext.path);
    // Stripping the slash makes /templates/default.yaml equal to kDefaultsName, so both spellings
    // of the defaults path are skipped, as are paths that clean to nothing.
    if (p.starts_with('/')) p.erase(0, 1);
    if (p.empty() || p == "." || p == kDefaultsName) continue;
    if (auto st = writeFileOverride(p, ext.content); !st) {
      return std::unexpected(Error::Wrap(
          st.error(), Sprintf("Error loading and saving template %q from configuration", p)));
    }
  }
  return OkStatus();
}

Status TemplateSet::writeFileOverride(std::string_view path, std::string_view data) {
  const std::string p = normalizeAbsPath(path);
  // The parent must exist before the write. This call may also remove a file that stands in the
  // place of a parent directory.
  if (auto st = mkdirAllOverride(fs::Dir(p), kDirMode); !st) return st;
  // A directory standing at the path stays and fails the write: replacing it
  // would silently drop every file below it.
  if (auto st = templatesFs_->WriteFile(p, data, kFileMode); !st) return st;
  // Sets the mode explicitly, so an overwritten file ends up with it as well as a new one.
  return templatesFs_->Chmod(p, kFileMode);
}

Status TemplateSet::mkdirAllOverride(std::string_view path, fs::FileMode mode) {
  const std::string p = normalizeAbsPath(path);
  // The root ends the recursion; it is never created or removed.
  if (p.empty() || p == "." || p == "/") return OkStatus();
  auto exists = templatesFs_->Exists(p);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto is_dir = templatesFs_->IsDir(p);
    if (!is_dir) return std::unexpected(is_dir.error());
    if (*is_dir) return OkStatus();
    // A file stands where a directory is needed: the later source wins.
    if (auto st = templatesFs_->RemoveAll(p); !st) return st;
  }
  // Parents are made first: for /a/b the call recurses to /a, which stops at the root and is
  // created, and only then is /a/b made.
  if (auto st = mkdirAllOverride(fs::Dir(p), mode); !st) return st;
  return templatesFs_->Mkdir(p, mode);
}

}  // namespace nuvra::config
