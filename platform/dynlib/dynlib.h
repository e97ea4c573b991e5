#pragma once

#include <mutex>

// A shared library opened on first use. The executable's start-up then
// pays nothing for a library (and the libraries it needs in turn) that a
// run may never call: no loading, no relocation, no constructors.
//
// The stand-in definitions of a library's entry points live beside this
// file; each binds its target on its first call.

namespace nuvra::dynlib {

class Library {
 public:
  explicit constexpr Library(const char* soname) : soname_(soname) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The address of a symbol of the library. A library or symbol that
  // cannot be had ends the process (text on standard error, status 2), as
  // the dynamic loader would have ended it at start-up.
  void* Symbol(const char* name);

 private:
  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;  // set once under opened_
};

}  // namespace nuvra::dynlib

// Defines the C function `name` with return type `ret`, parameters
// `params` and the argument list `args`, forwarding to the library's own.
#define NUVRA_DYNLIB_FORWARD(library, ret, name, params, args)                        \
  extern "C" ret name params {                                                      \
    static const auto target = reinterpret_cast<ret(*) params>((library).Symbol(#name)); \
    return target args;                                                             \
  }
