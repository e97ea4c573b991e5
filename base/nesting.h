#pragma once

namespace nuvra {

// How deep the readers of outside documents (YAML, JSON, TOML, HCL, the
// registry's dotted keys) let lists and maps nest. A deeper document fails
// with "... the document nests more than 499 levels deep" instead of
// exhausting the stack of a reader, a writer or a Value's destructor. The
// YAML parser's own guard sets the figure: 499 levels read, 500 do not.
inline constexpr int kMaxNesting = 499;

}  // namespace nuvra
