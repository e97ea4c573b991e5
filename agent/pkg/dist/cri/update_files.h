#pragma once

#include <map>
#include <string>

#include "agent/pkg/dist/cri/config_controller.h"

namespace nuvra::cri {

// Writes each file (path to content) whose content differs byte for byte
// from what is on disk, with mode 0644 and its missing parent directories
// (0755); a missing file counts as empty. Each file is replaced in one step,
// so the runtime never reads half of one. Unchanged files are not touched at
// all. Processing stops at the first failure; files rewritten before it stay.
UpdateResult updateFiles(const std::map<std::string, std::string>& files);

}  // namespace nuvra::cri
