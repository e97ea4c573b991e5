#pragma once

#include <memory>

#include "agent/pkg/utils/os_abstraction.h"
#include "platform/fs/fs.h"

namespace nuvra::utils {

// Binds all five operations of set to the file system fsys (stat, remove,
// make directories, read and write a whole file) and returns set.
OSAbstraction& SetAferoFs(OSAbstraction& set, std::shared_ptr<fs::Fs> fsys);

}  // namespace nuvra::utils
