#pragma once

// Helpers shared by this package's tests only.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/pkg/exe/context.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/os_abstraction.h"
#include "base/error.h"
#include "ormel/ormel.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::system::test {

// The answer of the recording runner to one bash script.
struct Reply {
  std::string Stdout{};
  std::optional<std::string> Fail{};  // the run's error text; none: exit status 0
};

// Records every command run through its Context (a bash script as its
// script, a program run as its arguments joined by blanks) and answers from
// a table; a command the table lacks fails as bash does for an unknown
// command.
class Recorder {
 public:
  std::map<std::string, Reply> replies;
  std::vector<std::string> scripts;

  exe::Context Context() {
    exe::Context ctx;
    ctx.WithRunFunc([this](exe::Process& p) -> Status {
      std::string script;
      if (p.Args.size() == 3 && p.Args[0] == "bash" && p.Args[1] == "-c") {
        script = p.Args[2];
      } else {
        for (const std::string& a : p.Args) script += (script.empty() ? "" : " ") + a;
      }
      scripts.push_back(script);
      auto it = replies.find(script);
      if (it == replies.end()) return std::unexpected(Error("exit status 127"));
      p.Stdout = it->second.Stdout;
      if (it->second.Fail) return std::unexpected(Error(*it->second.Fail));
      return OkStatus();
    });
    return ctx;
  }
};

// A private temporary directory, removed with everything in it.
using testutil::TempDir;

// File operations that see root as "/": the host's own files stay out of
// reach of the code under test.
inline utils::OSAbstraction RootedFiles(const std::string& root) {
  utils::OSAbstraction real = utils::Safe(nullptr);
  utils::OSAbstraction out;
  out.OSStat = [=](const std::string& p) { return real.OSStat(root + p); };
  out.OSRemove = [=](const std::string& p) { return real.OSRemove(root + p); };
  out.OSMkdirAll = [=](const std::string& p, fs::FileMode m) {
    return real.OSMkdirAll(root + p, m);
  };
  out.IoutilReadFile = [=](const std::string& p) { return real.IoutilReadFile(root + p); };
  out.IoutilWriteFile = [=](const std::string& p, std::string_view d, fs::FileMode m) {
    return real.IoutilWriteFile(root + p, d, m);
  };
  return out;
}

using testutil::LogCapture;

// A configuration with the system's key layout ("^"-joined, case kept).
inline std::unique_ptr<ormel::Ormel> NewConfig(const std::map<std::string, std::string>& values) {
  auto cfg =
      ormel::NewWithOptions({ormel::Ormel::KeyDelimiter("^"), ormel::Ormel::KeyPreserveCase()});
  for (const auto& [k, v] : values) cfg->Set(k, Value(v));
  return cfg;
}

}  // namespace nuvra::system::test
