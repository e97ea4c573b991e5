#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/exe/context.h"
#include "base/error.h"
#include "base/value.h"

namespace nuvra::utils {

using EnvMap = std::map<std::string, std::string>;

// The bus that the unit properties are read from: empty (the default) is
// the system bus; otherwise a D-Bus address such as "unix:path=/run/x".
// The shared connection is dropped and reopened on the next read.
void SetSystemBusAddress(std::string address);

// A property of the unit "<service>.service" from interface
// org.freedesktop.systemd1.Service, as a dynamic value (arrays and structs
// become lists, strings and object paths strings, numbers integers).
[[nodiscard]] Result<Value> GetSystemDServiceProperty(std::string_view service,
                                                      std::string_view property);

struct ExecStart {
  std::string Path;
  std::vector<std::string> Args;  // the first is the program's own name
  bool IgnoreFailure = false;     // systemd's "-" prefix
};

// The first ExecStart entry; empty values when there is none.
[[nodiscard]] Result<ExecStart> GetSystemDServiceExecStart(std::string_view service);
// "NAME=value" texts.
[[nodiscard]] Result<std::vector<std::string>> GetSystemDServiceEnvironment(
    std::string_view service);
// The paths of the environment files, in order.
[[nodiscard]] Result<std::vector<std::string>> GetSystemDServiceEnvironmentFile(
    std::string_view service);

struct LoadedEnv {
  EnvMap Env;
  std::optional<Error> Err;
};
// The service's Environment entries, then the variables of each of its
// environment files (except those in skip), a later value winning. When
// only the list of environment files cannot be read, Env holds the
// Environment entries and Err says why the rest is missing; on any other
// failure Env is empty.
[[nodiscard]] LoadedEnv LoadSystemDServiceEnvVars(const exe::Context& ctx, std::string_view service,
                                                  const std::vector<std::string>& skip);
// The variables that sourcing the file, or running the script, exports in
// an empty environment.
[[nodiscard]] Result<EnvMap> LoadEnvVarsFromShellFile(const exe::Context& ctx,
                                                      std::string_view path);
[[nodiscard]] Result<EnvMap> LoadEnvVarsFromShellScript(const exe::Context& ctx,
                                                        std::string_view script);

// Splits at the first "=": the name trimmed, the value unchanged.
std::pair<std::string, std::string> ParseEnvVar(std::string_view text);

struct ExecEnvVars {
  std::set<std::string> names;
  std::vector<std::string> ordered;  // first appearance order, no repeats
};
ExecEnvVars CollectSystemDExecEnvVars(const std::vector<std::string>& args);

// systemd's expansion: "$NAME" as a whole argument becomes the words of the
// value; "${NAME}" inside an argument is replaced by the value.
std::vector<std::string> InterpretSystemDExecSlice(const std::vector<std::string>& args,
                                                   const EnvMap& env);
std::string SubstituteEnvVarsInSystemDExecArg(std::string_view arg, const EnvMap& env);

// The words of a command line, with quotes and backslash escapes.
std::vector<std::string> ParseSystemDExecString(std::string_view text);

// An "ExecStart=" line that runs path with args.
std::string GenerateSystemDServiceExecStart(std::string_view path,
                                            const std::vector<std::string>& args,
                                            bool ignoreFailure);

}  // namespace nuvra::utils
