#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "platform/fs/fs.h"

// Replacing several files of one directory together, so that after a crash
// at any moment the directory holds all of them as they were or all of them
// as they were to become, never a mix: what a component reads as one set
// (a key and its certificate, the node's secret files) stays one set.
//
// The directory itself is never removed or renamed, since programs (and
// the bind mounts of running containers) may hold it by path: the new files
// are staged in a directory beside it, ".<name>.nuvra-stage", which is
// renamed to ".<name>.nuvra-ready" once every file in it is complete and on
// disk. That rename is the moment of the change: a stage found later is
// dropped, a ready directory is moved in file by file (each a rename, with
// the list of names kept beside them) and then dropped by way of
// ".<name>.nuvra-done". FinishReplaceFiles does that for a crash's
// leftovers, and every replacement does it first.
namespace nuvra::fs {

// One file of a set: its content and its permission bits.
struct SetFile {
  std::string Content;
  FileMode Mode = 0600;

  friend bool operator==(const SetFile&, const SetFile&) = default;
};

struct ReplaceOptions {
  // The set is the directory's whole content: every other entry goes.
  bool RemoveOthers = false;
  // The mode of the directory when it has to be made (with its parents).
  FileMode DirMode = 0700;
};

// Replaces the named files of dir by the set (names must be plain file
// names; a bad name is refused before anything is written). On failure
// before the change, dir is as it was; after it, the next replacement or
// FinishReplaceFiles completes it.
[[nodiscard]] Status ReplaceFiles(Fs& fsys, const std::string& dir,
                                  const std::map<std::string, SetFile>& files,
                                  const ReplaceOptions& options = {});

// Completes a replacement of dir that a crash interrupted after its change,
// and drops one interrupted before it. Nothing to do is no error.
[[nodiscard]] Status FinishReplaceFiles(Fs& fsys, const std::string& dir);

}  // namespace nuvra::fs
