# Turns the templates/ tree into a C++ source holding every file's bytes and
# a table of the files sorted by path, for package agent/gen/templates.
#
# Run in script mode:
#   cmake -DROOT=<source dir> -DOUTPUT=<generated .cc> -P embed_templates.cmake
#
# Another embedded set names its tree (-DTREE=, relative to ROOT; file names
# keep it as their first element), the header that declares its table
# (-DHEADER=) and the table's namespace (-DNAMESPACE=).
#
# The output depends on the tree's content only (no times, no host paths), and
# it is rewritten only when that content changed, so an unchanged tree does
# not rebuild the package.
if(NOT ROOT OR NOT OUTPUT)
  message(FATAL_ERROR "embed_templates.cmake needs -DROOT=... and -DOUTPUT=...")
endif()

if(NOT TREE)
  set(TREE templates)
endif()
if(NOT HEADER)
  set(HEADER agent/gen/templates/table.h)
endif()
if(NOT NAMESPACE)
  set(NAMESPACE nuvra::gen_templates::internal)
endif()

file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/${TREE}/*)
list(SORT _files)

set(_arrays "")
set(_table "")
set(_index 0)
foreach(_rel ${_files})
  file(READ ${ROOT}/${_rel} _hex HEX)
  file(SHA256 ${ROOT}/${_rel} _digest)
  file(SIZE ${ROOT}/${_rel} _size)
  # A string literal of \xNN escapes, 16 bytes a line. Every byte is escaped,
  # so no escape can swallow the character after it. (CMake's expressions
  # have no counted repetition, hence the 32 dots.)
  string(REGEX REPLACE "(................................)" "\\1\n" _bytes "${_hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _bytes "${_bytes}")
  string(REPLACE "\n" "\"\n\"" _bytes "${_bytes}")
  string(APPEND _arrays "// ${_rel}\nconst char kData${_index}[] =\n\"${_bytes}\";\n\n")
  string(REPLACE "\\" "\\\\" _name "${_rel}")
  string(REPLACE "\"" "\\\"" _name "${_name}")
  string(APPEND _table "    {\"${_name}\", {kData${_index}, ${_size}}, \"${_digest}\"},\n")
  math(EXPR _index "${_index} + 1")
endforeach()

set(_text "// Generated from the ${TREE}/ tree by cmake/embed_templates.cmake; do not edit.

#include <cstddef>

#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {

${_arrays}}  // namespace

// Sorted by name in byte order.
const EmbeddedFile kFiles[] = {
${_table}    {{}, {}, {}},
};
const size_t kFileCount = ${_index};

}  // namespace ${NAMESPACE}
")

set(_old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE ${OUTPUT} "${_text}")
endif()
