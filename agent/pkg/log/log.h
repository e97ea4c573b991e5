#pragma once

#include <atomic>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace nuvra::log {

inline constexpr int kError = 0;
inline constexpr int kWarn = 1;
inline constexpr int kInfo = 2;
inline constexpr int kDebug = 3;

// The process-wide level: a message of level L is written when L <= LogLevel.
// Set by the configuration loader only (INFO, or DEBUG in verbose mode).
extern std::atomic<int> LogLevel;

// A format text together with the place in the source that passed it, so
// that the variadic logging calls can report their caller's file and line.
struct FormatAt {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> FormatAt(
      const S& s, std::source_location where = std::source_location::current())
      : text(s), loc(where) {}
  std::string_view text;
  std::source_location loc;
};

// Logger carries only its tag; copies are free and need no clean-up. All
// loggers write through one process-wide line writer.
class Logger {
 public:
  std::string Tag;

  void Debug(FormatAt text) const { Write(kDebug, text.loc, text.text); }
  void Info(FormatAt text) const { Write(kInfo, text.loc, text.text); }
  void Warn(FormatAt text) const { Write(kWarn, text.loc, text.text); }
  // Logs at ERROR and returns a plain error with exactly the text.
  nuvra::Error Error(FormatAt text) const {
    Write(kError, text.loc, text.text);
    return nuvra::Error(std::string(text.text));
  }

  template <class... A>
  void Debugf(FormatAt format, const A&... args) const {
    if (kDebug > LogLevel.load(std::memory_order_relaxed)) return;
    Write(kDebug, format.loc, Sprintf(format.text, args...));
  }
  template <class... A>
  void Infof(FormatAt format, const A&... args) const {
    if (kInfo > LogLevel.load(std::memory_order_relaxed)) return;
    Write(kInfo, format.loc, Sprintf(format.text, args...));
  }
  template <class... A>
  void Warnf(FormatAt format, const A&... args) const {
    if (kWarn > LogLevel.load(std::memory_order_relaxed)) return;
    Write(kWarn, format.loc, Sprintf(format.text, args...));
  }
  template <class... A>
  nuvra::Error Errorf(FormatAt format, const A&... args) const {
    std::string msg = Sprintf(format.text, args...);
    Write(kError, format.loc, msg);
    return nuvra::Error(std::move(msg));
  }
  // The same for callers that only log: nothing to drop.
  void LogError(FormatAt text) const { Write(kError, text.loc, text.text); }
  template <class... A>
  void LogErrorf(FormatAt format, const A&... args) const {
    Write(kError, format.loc, Sprintf(format.text, args...));
  }

 private:
  void Write(int level, const std::source_location& loc, std::string_view msg) const;
};

inline Logger New(std::string tag) { return Logger{std::move(tag)}; }

// A logger of a package that reports its progress whatever the configured
// level: every line goes to standard error alone (not to a file added by
// AddOutput) as the prefix, the local date and time and the message, with a
// line break added where the message has none.
class PlainLogger {
 public:
  std::string Prefix;

  void Print(std::string_view text) const;
  template <class... A>
  void Printf(std::string_view format, const A&... args) const {
    Print(Sprintf(format, args...));
  }
};

inline PlainLogger NewPlain(std::string prefix) { return PlainLogger{std::move(prefix)}; }

// Duplicates every later line into the file at path (standard error keeps
// receiving them). Returns the open failure; the destination is then
// unchanged.
Status AddOutput(const std::string& path);

// For tests: sends lines to the given descriptor instead of standard error
// (-1 restores standard error) and drops any file added by AddOutput.
void SetStderrForTesting(int fd);

}  // namespace nuvra::log
