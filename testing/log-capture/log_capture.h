#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/log/log.h"

namespace nuvra::testutil {

// Collects the lines every logger writes while the object lives, instead of
// standard error, optionally at another level (restored afterwards).
class LogCapture {
 public:
  explicit LogCapture(std::optional<int> level = std::nullopt)
      : file_(std::tmpfile()), previous_(log::LogLevel.load()) {
    if (file_ == nullptr) std::abort();
    log::SetStderrForTesting(::fileno(file_));
    if (level) log::LogLevel.store(*level);
  }
  ~LogCapture() {
    log::LogLevel.store(previous_);
    log::SetStderrForTesting(-1);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far, without their line breaks.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = Text();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // Everything written so far.
  std::string Text() const {
    std::string out;
    const int fd = ::fileno(file_);
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  FILE* file_;
  int previous_;
};

}  // namespace nuvra::testutil
