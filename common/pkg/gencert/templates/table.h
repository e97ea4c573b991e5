#pragma once

#include <cstddef>

#include "agent/gen/templates/table.h"

// The table that the build generates from files/. Only the functions of
// templates.h read it.
namespace nuvra::gencert::templates::internal {

// Names are "files/<name>".
using gen_templates::internal::EmbeddedFile;
using gen_templates::internal::FindFile;

// kFileCount entries sorted by name in byte order, then one empty entry.
extern const EmbeddedFile kFiles[];
extern const size_t kFileCount;

}  // namespace nuvra::gencert::templates::internal
