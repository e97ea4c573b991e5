#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "common/pkg/object-store/object_store.h"

namespace nuvra::object_store {

// The prefix of the temporary files of writes in progress (or left behind by
// interrupted ones); a file whose name begins with it is never an object.
inline constexpr std::string_view kTempPrefix = "~tmp";

// Replaces the file at path in one step: missing directories are made with
// mode 0700, the content goes to a new "~tmp<name><digits>" file beside the
// target with mode 0600 and modTime as its modification time, is flushed to
// disk and renamed over the target, and the directory is flushed too. On
// failure the previous file is untouched and the temporary file removed; a
// crash at any point leaves the old or the new file, never a part of one.
[[nodiscard]] Status writeFileAtomically(const std::string& path, std::string_view content,
                                         Time modTime);

// Removes the temporary files below dir that no write of this process can
// still be making: those last changed before the oldest write in progress
// began (before now when none is), as a crash leaves them. Other files stay.
[[nodiscard]] Status removeStaleTempFiles(const std::string& dir);

// Creates dir and its missing parents with the given mode.
[[nodiscard]] Status mkdirAll(const std::string& dir, mode_t mode);

}  // namespace nuvra::object_store
