#include "base/must.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace nuvra {

void MustFail(std::string_view text) {
  std::cout.flush();
  std::fflush(nullptr);
  std::string line = "panic: ";
  line.append(text);
  line += '\n';
  // One write, so that the text is not split by lines of other threads.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(2);
}

}  // namespace nuvra
