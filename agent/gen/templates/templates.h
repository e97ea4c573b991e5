#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs/fs.h"

// The built-in template set, compiled into the executable from the
// templates/ tree. Names are the set's paths ("templates/default.yaml"),
// "/"-separated, without a leading "/"; a "\" in a name counts as "/".
// Readers normally go through the overlay of the configuration instead, which
// extensions may change; these functions see the built-in files only.
namespace nuvra::gen_templates {

// The content of the file with exactly that name (no cleaning). Unknown
// name: "Asset <name> not found".
[[nodiscard]] Result<std::string> Asset(std::string_view name);
// The same as text.
[[nodiscard]] Result<std::string> AssetString(std::string_view name);
// Asset, or the end of the process (status 2) with
// "asset: Asset(<name>): <error>". For files the set always holds.
std::string MustAsset(std::string_view name);
std::string MustAssetString(std::string_view name);

// The file's information: its full path as name, size 0, mode 0 and the Unix
// epoch for every file (the build records no sizes or times). Unknown name:
// "AssetInfo <name> not found".
[[nodiscard]] Result<fs::FileInfo> AssetInfo(std::string_view name);

// Every path of the set (sorted, although callers must not rely on order).
std::vector<std::string> AssetNames();

// The base names of the entries of a directory of the set, files and
// directories alike (sorted). The empty name lists the root, whose one entry
// is "templates". A missing directory, a file, or an empty path element
// (leading, trailing or doubled "/") gives "Asset <name> not found".
[[nodiscard]] Result<std::vector<std::string>> AssetDir(std::string_view name);

// The SHA-256 of a file's content recorded when the set was built, in
// lower-case hex; empty for an unknown name.
std::string_view AssetDigest(std::string_view name);

}  // namespace nuvra::gen_templates
