/*
 * Keeps a whole tree of files in one sorted map from normalized absolute path to node, so a
 * directory's descendants are found by scanning the keys that start with its path and a slash.
 * Path-taking methods first normalize the path, then lock the mutex, shared for reads and
 * exclusive for changes, and only then touch the map. Lstat takes no lock because it forwards to
 * Stat, and CheckParent relies on the caller's lock. The mutex is not recursive, so a method
 * holding it must not call another that locks.
 */
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"

namespace nuvra::fs {
namespace {

// Texts of the in-memory errors, in the words the operating system's layer
// would use.
constexpr std::string_view kNotExistText = "file does not exist";
constexpr std::string_view kExistText = "file already exists";

// The text is for people, while callers such as Exists and MkdirAll decide by kind. A failure they
// must recognize therefore needs its kind passed here, as the default is kOther.
Error PathError(std::string_view op, std::string_view path, std::string_view what,
                ErrorKind kind = ErrorKind::kOther) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += what;
  return Error(std::move(text), kind);
}

Error NotExist(std::string_view op, std::string_view path) {
  return PathError(op, path, kNotExistText, ErrorKind::kNotExist);
}

class MemFs final : public Fs {
 public:
  // The root is created here because every later insertion checks for a parent. Now() can be used
  // in the body since clock_ is already bound, and the clock is held by reference, not owned.
  explicit MemFs(const Clock* clock) : clock_(clock != nullptr ? *clock : SystemClock()) {
    nodes_["/"] = Node{true, {}, 0755, Now()};
  }

  using Fs::WriteFile;
  Status WriteFile(std::string_view path, std::string_view data, FileMode perm,
                   const WriteOptions& options) override {
    std::string p = Norm(path);
    std::unique_lock lock(mu_);
    auto it = nodes_.find(p);
    if (it != nodes_.end()) {
      if (options.exclusive)
        return std::unexpected(PathError("open", p, kExistText, ErrorKind::kExist));
      if (it->second.dir) return std::unexpected(PathError("open", p, "is a directory"));
      // Only content and time change on an overwrite. The node's permissions stay as they were,
      // and perm is ignored, as with an existing file on the operating system.
      it->second.data.assign(data);
      it->second.mtime = Now();
      return OkStatus();
    }
    // The check comes after the lookup, so an existing entry is reported as such, and before the
    // insertion, so no node is added without a parent directory.
    if (auto st = CheckParent("open", p); !st) return st;
    nodes_[p] = Node{false, std::string(data), perm & kModePerm, Now()};
    return OkStatus();
  }

  Status Mkdir(std::string_view path, FileMode perm) override {
    std::string p = Norm(path);
    std::unique_lock lock(mu_);
    if (nodes_.contains(p))
      return std::unexpected(PathError("mkdir", p, kExistText, ErrorKind::kExist));
    if (auto st = CheckParent("mkdir", p); !st) return st;
    nodes_[p] = Node{true, {}, perm & kModePerm, Now()};
    return OkStatus();
  }

  Status RemoveAll(std::string_view path) override {
    std::string p = Norm(path);
    std::unique_lock lock(mu_);
    // The added slash limits the scan to real descendants: for "/t/a" the prefix "/t/a/" matches
    // "/t/a/b" but not "/t/a-sibling". The root already ends in a slash and gets none.
    std::string prefix = p == "/" ? p : p + "/";
    // The root itself always stays.
    auto it = p == "/" ? nodes_.upper_bound(prefix) : nodes_.lower_bound(prefix);
    while (it != nodes_.end() && it->first.starts_with(prefix)) {
      it = nodes_.erase(it);
    }
    // The entry itself does not match the prefix and goes separately. Erasing an absent key does
    // nothing, which is why a missing path succeeds.
    if (p != "/") nodes_.erase(p);
    return OkStatus();
  }

  Status Chmod(std::string_view path, FileMode mode) override {
    std::string p = Norm(path);
    std::unique_lock lock(mu_);
    auto it = nodes_.find(p);
    if (it == nodes_.end()) return std::unexpected(NotExist("chmod", p));
    // The mask drops type bits, so a mode taken from Stat can be passed back without turning a
    // file into a directory.
    it->second.perm = mode & kModePerm;
    return OkStatus();
  }

  Result<FileInfo> Stat(std::string_view path) override {
    std::string p = Norm(path);
    std::shared_lock lock(mu_);
    auto it = nodes_.find(p);
    if (it == nodes_.end()) return std::unexpected(NotExist("open", p));
    return InfoOf(it->first, it->second);
  }

  // Nodes are only files or directories, so there is no link to treat differently.
  Result<FileInfo> Lstat(std::string_view path) override { return Stat(path); }

  Result<std::string> ReadFile(std::string_view path) override {
    std::string p = Norm(path);
    std::shared_lock lock(mu_);
    auto it = nodes_.find(p);
    if (it == nodes_.end()) return std::unexpected(NotExist("open", p));
    if (it->second.dir) return std::unexpected(PathError("read", p, "is a directory"));
    return it->second.data;
  }

  Result<std::vector<FileInfo>> ReadDir(std::string_view path) override {
    std::string p = Norm(path);
    std::shared_lock lock(mu_);
    auto it = nodes_.find(p);
    if (it == nodes_.end()) return std::unexpected(NotExist("open", p));
    if (!it->second.dir) return std::unexpected(PathError("readdir", p, "not a directory"));
    std::string prefix = p == "/" ? p : p + "/";
    // Children sort by name because their keys share the prefix; deeper
    // entries in between are skipped.
    std::vector<FileInfo> out;
    // upper_bound steps past the key equal to the prefix, which exists only for "/", so the root
    // does not list itself.
    for (auto c = nodes_.upper_bound(prefix); c != nodes_.end() && c->first.starts_with(prefix);
         ++c) {
      // A further slash after the prefix marks a deeper entry. With "/w/", searching from index 3
      // finds one in "/w/a/e" and skips it, but none in "/w/a-", which is listed.
      if (c->first.find('/', prefix.size()) != std::string::npos) continue;
      out.push_back(InfoOf(c->first, c->second));
    }
    return out;
  }

  Status Rename(std::string_view from, std::string_view to) override {
    std::string f = Norm(from), t = Norm(to);
    const std::string pair = f + " " + t;
    std::unique_lock lock(mu_);
    auto src = nodes_.find(f);
    if (src == nodes_.end()) return std::unexpected(NotExist("rename", pair));
    // Renaming an existing entry to itself succeeds. This must come before the replacement step,
    // which would otherwise erase the source as its own target.
    if (f == t) return OkStatus();
    // A directory cannot move below itself, as its new parent would be part of what moves. The
    // added slash still lets "/a" become "/ab".
    if (src->second.dir && (t.starts_with(f + "/") || f == "/")) {
      return std::unexpected(PathError("rename", pair, "invalid argument"));
    }
    if (auto st = CheckParent("rename", t); !st) return st;
    if (auto dst = nodes_.find(t); dst != nodes_.end()) {
      if (dst->second.dir && !src->second.dir) {
        return std::unexpected(PathError("rename", pair, "file exists"));
      }
      if (!dst->second.dir && src->second.dir) {
        return std::unexpected(PathError("rename", pair, "not a directory"));
      }
      auto child = nodes_.upper_bound(t + "/");
      if (dst->second.dir && child != nodes_.end() && child->first.starts_with(t + "/")) {
        return std::unexpected(PathError("rename", pair, "directory not empty"));
      }
      // Erasing from a map leaves other iterators and nodes intact, so the source is unaffected.
      nodes_.erase(dst);
    }
    // The entry and everything below it move to the new name.
    std::vector<std::pair<std::string, Node>> moved;
    const std::string below = f + "/";
    // Nodes are taken out of the map first and inserted after the scan, so the loop does not meet
    // its own results. erase returns the next position, which replaces the usual increment.
    for (auto it = nodes_.lower_bound(below); it != nodes_.end() && it->first.starts_with(below);) {
      // Only the leading path is exchanged: moving "/r/tree" to "/r/empty" cuts 7 characters from
      // "/r/tree/sub/f" and gives "/r/empty/sub/f".
      moved.emplace_back(t + it->first.substr(f.size()), std::move(it->second));
      it = nodes_.erase(it);
    }
    moved.emplace_back(t, std::move(nodes_.at(f)));
    nodes_.erase(f);
    for (auto& [path, node] : moved) nodes_[path] = std::move(node);
    return OkStatus();
  }

  // Nothing here outlives the process, so only the existence and type of the directory are
  // checked.
  Status SyncDir(std::string_view dir) override {
    std::string p = Norm(dir);
    std::shared_lock lock(mu_);
    auto it = nodes_.find(p);
    if (it == nodes_.end()) return std::unexpected(NotExist("open", p));
    if (!it->second.dir) return std::unexpected(PathError("open", p, "not a directory"));
    return OkStatus();
  }

 private:
  // For a directory, data stays empty. The type is held in dir alone, and perm carries just
  // permission bits; InfoOf joins the two into a mode.
  struct Node {
    bool dir = false;
    std::string data;
    FileMode perm = 0;
    Time mtime{};
  };

  // Gives each entry a single key whatever spelling the caller used: "templates/x.yaml" and
  // "/templates//./x.yaml" both become "/templates/x.yaml". An empty path becomes the root.
  static std::string Norm(std::string_view path) {
    if (!path.empty() && path[0] == '/') return Clean(path);
    std::string rooted = "/";
    rooted += path;
    return Clean(rooted);
  }

  // Builds an independent value, so the result stays valid after the lock is released and the node
  // changes.
  static FileInfo InfoOf(const std::string& path, const Node& n) {
    return FileInfo(Base(path), n.dir ? 0 : static_cast<int64_t>(n.data.size()),
                    (n.dir ? kModeDir : 0) | n.perm, n.mtime);
  }

  // Requires mu_ held.
  Status CheckParent(std::string_view op, const std::string& p) const {
    auto parent = nodes_.find(Dir(p));
    if (parent == nodes_.end()) return std::unexpected(NotExist(op, p));
    if (!parent->second.dir) return std::unexpected(PathError(op, p, "not a directory"));
    return OkStatus();
  }

  Time Now() const { return clock_.Now(); }

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Node, std::less<>> nodes_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Fs> NewMemFs(const Clock* clock) { return std::make_shared<MemFs>(clock); }

}  // namespace nuvra::fs
