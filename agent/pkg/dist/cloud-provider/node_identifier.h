#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nuvra::config {
class Config;
}

namespace nuvra::cloud_provider {

// The node identifier file <nuvra^fixed^var_lib_dir>/nuvra/nuvra-node-identifier,
// read and written through the configuration's file system. Read and Write
// are the operations of the same names of Config, kept here for the
// providers' callers.

// The file's content trimmed of white space; a missing file gives "".
[[nodiscard]] Result<std::string> ReadLocalNodeIdentifier(const config::Config& config);
// Writes the identifier without a line break (directory 0755, file 0644).
[[nodiscard]] Status WriteLocalNodeIdentifier(const config::Config& config,
                                              std::string_view identifier);

}  // namespace nuvra::cloud_provider
