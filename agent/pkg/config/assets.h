#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "platform/fs/fs.h"

namespace nuvra::config {

// What an extension archive may unpack to: members are held whole, and a
// small gzip stream can unpack to any size.
inline constexpr int64_t kMaxExtensionMemberSize = 16LL << 20;
inline constexpr int64_t kMaxExtensionContentSize = 64LL << 20;

// The absolute, cleaned form of a template-set path: "/" is put in front of a
// relative path, then repeated "/" collapse, "." and ".." resolve (nothing
// climbs above "/") and a trailing "/" goes. templates//addons/./x.yaml gives
// /templates/addons/x.yaml, "" gives "/", ../x gives /x.
std::string normalizeAbsPath(std::string_view path);

// Whether a file of the extension directory is read as an extension archive
// (".tar.gz" or ".tgz").
bool IsExtensionArchiveName(std::string_view name);

// One entry of the configuration key "extensions": a template file given
// inline.
struct InlineExtension {
  std::string key;
  std::string path;
  std::string content;
};

// The entries of the value stored at "extensions", in byte order of their
// keys, with "path" and "content" read as text (absent or non-text values as
// "", numbers and booleans in their text form).
std::vector<InlineExtension> InlineExtensionsFromValue(const Value& extensions);

// What loading the template set needs of the configuration being loaded.
struct AssetSources {
  // Merges the YAML text of an archive's templates/default.yaml into the
  // configuration, over what is loaded so far. Empty: such members are
  // skipped.
  std::function<Status(std::string_view document)> MergeDefaults;
  // The inline extensions in byte order of their keys, read after the
  // archives are applied. Empty: none.
  std::function<std::vector<InlineExtension>()> InlineExtensions;
};

// The template set as a configuration sees it: the built-in files copied
// into an in-memory tree (the overlay) that extension archives and inline
// extensions then change. The reading operations accept names with or
// without a leading "/" and clean them; a set without an overlay answers
// from the built-in files instead.
class TemplateSet {
 public:
  // An empty overlay; extension archives are read from the operating system.
  TemplateSet();
  // overlay may be null (answers come from the built-in set); os is where
  // extension archives are listed and read.
  TemplateSet(std::shared_ptr<fs::Fs> overlay, std::shared_ptr<fs::Fs> os);

  // The file's content. A missing file gives the overlay's not-exist error
  // ("open /templates/x: file does not exist").
  [[nodiscard]] Result<std::string> Asset(std::string_view name) const;
  [[nodiscard]] Result<std::string> AssetString(std::string_view name) const;
  // Asset, or the end of the process (status 2) with
  // "asset: Asset(<name>): <error>".
  std::string MustAsset(std::string_view name) const;
  std::string MustAssetString(std::string_view name) const;
  // Base names of a directory's entries in byte order; a missing path or a
  // file is an error.
  [[nodiscard]] Result<std::vector<std::string>> AssetDir(std::string_view name) const;
  // Base name, size, mode (0600 for files, directory and 0700 for
  // directories), time of writing.
  [[nodiscard]] Result<fs::FileInfo> AssetInfo(std::string_view name) const;
  // Every regular file without the leading "/", depth first from "/" with
  // each directory's entries in byte order. A failing walk ends the process
  // (status 2).
  std::vector<std::string> AssetNames() const;

  // Fills the overlay: the built-in files, then the archives *.tar.gz and
  // *.tgz of extensionDir in byte order of their names (none when
  // extensionDir is empty), then the inline extensions. Each later source
  // replaces an earlier one file by file. The first failure is returned;
  // what was written before it stays.
  [[nodiscard]] Status loadAssets(std::string_view extensionDir, const AssetSources& sources);

  // Archive base name to the lower-case hex SHA-256 of the archive file, for
  // the archives of the last loadAssets.
  const std::map<std::string, std::string>& ExtensionFilesSha256() const {
    return extensionsSha256_;
  }
  const std::shared_ptr<fs::Fs>& templatesFs() const { return templatesFs_; }
  // Where extension archives are listed and read from (the configuration's
  // file system).
  void SetFs(std::shared_ptr<fs::Fs> os) { fs_ = std::move(os); }

 private:
  Status loadAssetsFromBindata();
  Status loadExtensionsFromDir(std::string_view dir, const AssetSources& sources);
  Result<std::string> loadAssetsFromExtensionTgz(const std::string& path,
                                                 const AssetSources& sources);
  Status loadInlineExtensions(const AssetSources& sources);
  Status writeFileOverride(std::string_view path, std::string_view data);
  Status mkdirAllOverride(std::string_view path, fs::FileMode mode);

  std::shared_ptr<fs::Fs> templatesFs_;
  std::shared_ptr<fs::Fs> fs_;
  std::map<std::string, std::string> extensionsSha256_;
};

}  // namespace nuvra::config
