#include "platform/dynlib/dynlib.h"

#include <dlfcn.h>

#include <string>

#include "base/must.h"

namespace nuvra::dynlib {

void* Library::Symbol(const char* name) {
  std::call_once(opened_, [this] {
    // Global, so that the library and those it needs resolve as they would
    // had the executable been linked with it.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_GLOBAL);
    if (handle_ == nullptr) MustFail(std::string("cannot load ") + soname_ + ": " + ::dlerror());
  });
  void* symbol = ::dlsym(handle_, name);
  if (symbol == nullptr) MustFail(std::string("cannot find ") + name + " in " + soname_);
  return symbol;
}

}  // namespace nuvra::dynlib
