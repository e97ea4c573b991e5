/*
 * Gives stores a default shared read, sorts errors by kind or text, checks keys and converts
 * entity tags. The key checks build on one another: first the characters, then the shape of the
 * path, then, for a key that must name an object, that it is neither empty nor ends in a slash.
 * The first check that fails ends the run with its own message. The only state kept is the single
 * not-exist error.
 */
#include "common/pkg/object-store/object_store.h"

#include "base/unicode.h"
#include "common/pkg/util/util.h"
#include "platform/fs/path.h"

namespace nuvra::object_store {

const Error& ErrNotExist() {
  static const Error err("file does not exist", ErrorKind::kNotExist);
  return err;
}

Result<SharedObject> ObjectStore::GetSharedObject(const std::string& key) {
  auto got = GetObject(key);
  if (!got) return std::unexpected(got.error());
  // Only a conditional read comes back without a record.
  if (!got->Info) return std::unexpected(ErrNotExist());
  // Both parts are moved out of the answer, so got must not be read after this.
  return SharedObject{std::move(*got->Info),
                      std::make_shared<const std::string>(std::move(got->Content))};
}

bool IsNotExist(const Error& err) { return err.Is(ErrorKind::kNotExist); }

bool IsPermission(const Error& err) {
  return err.text().find("Authorization error") != std::string::npos;
}

namespace {

// The characters of a key: a NUL byte would end the path the kernel sees
// early; bytes that are not UTF-8 make names that a JSON listing cannot
// carry; control characters (line breaks above all) make names that logs,
// headers and terminals show as something else.
Status validBytes(std::string_view key) {
  if (key.find('\0') != std::string_view::npos) {
    return std::unexpected(
        Error("Path error: NUL bytes are not allowed in the path", ErrorKind::kInvalid));
  }
  if (!ValidUTF8(key)) {
    return std::unexpected(Error("Path error: the path is not valid UTF-8", ErrorKind::kInvalid));
  }
  // DecodeRune moves pos past the character it reads, so the loop has no step of its own. Code
  // points are tested, not bytes: "Å" is stored as C3 85 and passes, while U+0085 is refused.
  for (size_t pos = 0; pos < key.size();) {
    const char32_t r = DecodeRune(key, pos);
    if (r < 0x20 || (r >= 0x7f && r < 0xa0)) {
      return std::unexpected(
          Error("Path error: control characters are not allowed in the path", ErrorKind::kInvalid));
    }
  }
  return OkStatus();
}

}  // namespace

Status isValidRelPath(std::string_view key) {
  if (key.empty()) return OkStatus();
  if (auto st = validBytes(key); !st) return st;
  if (key.front() == '/') {
    return std::unexpected(
        Error("Path error: absolute paths are not allowed", ErrorKind::kInvalid));
  }
  std::string cleaned = fs::Clean(key);
  // Clean drops a trailing slash; without putting it back, "a/b/" would fail the comparison below.
  if (key.back() == '/') cleaned += '/';
  // This and the parent test must precede the comparison, since "." and "../x" are already clean
  // and would pass it. "a/.." ends here too, as it cleans to ".".
  if (cleaned == "." || cleaned == "./") {
    return std::unexpected(
        Error("Path error: dot segment is not allowed in the path", ErrorKind::kInvalid));
  }
  // The slash matters: a name such as "..a" is allowed.
  if (cleaned == ".." || cleaned.starts_with("../")) {
    return std::unexpected(
        Error("Path error: paths leading to the parent dir are not allowed", ErrorKind::kInvalid));
  }
  if (cleaned == key) return OkStatus();
  return std::unexpected(
      Error("Path error: double slash, parent dirs, etc are not allowed", ErrorKind::kInvalid));
}

Status isValidObjectKey(std::string_view key) {
  if (auto st = isValidRelPath(key); !st) return st;
  if (key.empty()) {
    return std::unexpected(Error("Path error: empty key is not allowed", ErrorKind::kInvalid));
  }
  if (key.back() == '/') {
    return std::unexpected(
        Error("Path error: a key ending with a slash names no object", ErrorKind::kInvalid));
  }
  return OkStatus();
}

bool namesObject(std::string_view key) { return !key.empty() && key.back() != '/'; }

std::string sha256sum(std::string_view content) { return util::ChecksumSha256(content); }

std::string unquoteETag(std::optional<std::string_view> tag) {
  if (!tag) return "";
  std::string_view t = TrimSpace(*tag);
  if (t.starts_with('"')) t.remove_prefix(1);
  if (t.ends_with('"')) t.remove_suffix(1);
  return std::string(t);
}

std::string unquoteETag(const std::string& tag) {
  // The explicit optional selects the other overload; passing tag itself would make this function
  // call itself.
  return unquoteETag(tag.empty() ? std::nullopt : std::optional<std::string_view>(tag));
}

std::string quoteETag(const std::string& tag) {
  if (tag.empty() || tag.front() == '"' || tag.starts_with("W/")) return tag;
  return '"' + tag + '"';
}

}  // namespace nuvra::object_store
