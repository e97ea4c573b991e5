/*
 * Puts the merged dockerd configuration in place for the init system that runs docker: systemd
 * first, and the environment files of Upstart or SysV scripts if that fails. Both writers follow
 * the same path: take out what an earlier run added, work out the switches dockerd really gets,
 * load the file they name, let prepareDockerdConfiguration merge, and hand complete file contents
 * to updateFiles. Taking out the old additions first is what lets the agent run again and again
 * without its switches piling up.
 */
#include "agent/pkg/dist/cri/docker_config_files.h"

#include <map>
#include <set>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cri/docker_config.h"
#include "agent/pkg/dist/cri/update_files.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/strings.h"
#include "agent/pkg/utils/systemd.h"
#include "base/format.h"
#include "base/unicode.h"
#include "common/pkg/util/errors.h"
#include "ormel/ormel.h"
#include "platform/fs/fs.h"

namespace nuvra::cri {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::New(kLogTag);
  return instance;
}

Value toValue(const utils::EnvMap& env) {
  Value::Map m;
  for (const auto& [k, v] : env) m.emplace(k, Value(v));
  return Value(std::move(m));
}

// A set is logged as a map from name to true.
Value toValue(const std::set<std::string>& set) {
  Value::Map m;
  for (const auto& name : set) m.emplace(name, Value(true));
  return Value(std::move(m));
}

std::string_view trimRightSpace(std::string_view s) {
  while (!s.empty() && std::string_view(" \t\n\v\f\r").find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
  }
  return s;
}

// The search goes on at the same position because the text behind the match has moved up to it.
// from must not be empty, or the loop would never end.
void replaceAll(std::string& s, std::string_view from) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) {
    s.erase(at, from.size());
  }
}

// The value of an assignment in a file that a shell sources, as one word
// that the shell reads back unchanged and that can run nothing. Plain words
// stay as they are.
std::string shellValue(std::string_view value) {
  // One character outside the plain set has the whole value quoted. "--log-level=info" stays as it
  // is, while a blank between two switches or a "$" leads to quoting.
  for (char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("_-.,:/=+@%").find(c) != std::string_view::npos;
    if (!plain) return utils::QuoteArgumentForShell(value);
  }
  return std::string(value);
}

// The arguments of the unit's command line without the agent's own
// variable, which an earlier run put there.
std::vector<std::string> withoutNuvraOptions(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    std::string cleaned = arg;
    replaceAll(cleaned, std::string("$") + kNuvraDockerOptions);
    replaceAll(cleaned, std::string("${") + kNuvraDockerOptions + "}");
    // An argument that was nothing but the variable disappears, but one that was empty from the
    // start is kept, since it is the host's.
    if (cleaned.empty() && cleaned != arg) continue;
    out.push_back(std::move(cleaned));
  }
  return out;
}

// Where an assignment that begins at line first ends (one past its last
// line): a quoted value may run over several lines.
size_t assignmentEnd(const std::vector<std::string_view>& lines, size_t first) {
  std::string_view line = lines[first];
  bool assignment = false;
  for (const char* name : kSysVDockerEnvVars) {
    assignment |= line.starts_with(std::string(name) + "=");
  }
  if (!assignment) return first + 1;
  char quote = 0;
  for (size_t i = first; i < lines.size(); ++i) {
    std::string_view text = lines[i];
    if (i == first) text.remove_prefix(text.find('=') + 1);
    for (size_t p = 0; p < text.size(); ++p) {
      const char c = text[p];
      // Tested before the backslash, because a shell takes a backslash inside single quotes
      // literally: there it must not hide the closing quote.
      if (quote == '\'') {
        if (c == '\'') quote = 0;
      } else if (c == '\\') {
        // Skips the escaped character, so that \" inside double quotes does not end the value.
        ++p;
      } else if (quote == '"') {
        if (c == '"') quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      }
    }
    if (quote == 0) return i + 1;
  }
  // An unclosed quote is not of the agent's making: leave every line alone.
  return first + 1;
}

}  // namespace

// Keeps a switch in one piece when systemd splits the value of an unquoted variable at blanks: a b
// becomes 'a b', and it's becomes 'it\'s'. A word without special characters comes back unchanged.
std::string quoteSystemDWord(std::string_view word) {
  if (word.find_first_of(" \t\n\r\v\f'\"\\") == std::string_view::npos) return std::string(word);
  // systemd takes a backslash as an escape also inside single quotes.
  std::string out = "'";
  for (char c : word) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string cleanupNuvraAdditionsToSysVDockerEnvVarFile(std::string_view content) {
  content = trimRightSpace(content);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t end = content.find('\n', start);
    lines.push_back(content.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < lines.size();) {
    const size_t end = assignmentEnd(lines, i);
    bool ours = false;
    for (size_t j = i; j < end; ++j) {
      // The agent's path is a sure mark, since prepareDockerdConfiguration adds the switch naming
      // that file on every run. One hit drops the assignment with all its lines; dropping just the
      // line with the path could leave half a quoted value behind.
      ours |= lines[j].find(kDockerNuvraDaemonJSON) != std::string_view::npos;
    }
    for (size_t j = i; j < end && !ours; ++j) {
      out += lines[j];
      out += '\n';
    }
    i = end;
  }
  // Trimming the end keeps the file from growing, as the SysV writer puts a blank line in front of
  // its assignments on each run.
  return std::string(trimRightSpace(out));
}

UpdateResult DockerConfigController::UpdateConfigs(const std::string& cgroupDriver,
                                                   const std::string& storageDriver, bool nvidia) {
  auto cfg = config::Current();
  if (!cfg) return {false, Error("no configuration is loaded")};
  UpdateResult systemd = updateConfigsSystemD(ctx_, *cfg, cgroupDriver, storageDriver, nvidia);
  // Any systemd error leads to the second writer, not just a missing systemd. If that one
  // succeeds, the systemd error is not returned.
  if (!systemd.Err) return systemd;
  UpdateResult sysv = updateConfigsUpstartSysV(ctx_, *cfg, cgroupDriver, storageDriver, nvidia);
  if (!sysv.Err) return sysv;
  return {systemd.Changed || sysv.Changed, util::AppendErrors(systemd.Err, sysv.Err)};
}

UpdateResult updateConfigsSystemD(const exe::Context& ctx, const config::Config& cfg,
                                  const std::string& cgroupDriver, const std::string& storageDriver,
                                  bool nvidia) {
  utils::LoadedEnv loaded = utils::LoadSystemDServiceEnvVars(ctx, "docker", {kNuvraDockerEnvFile});
  if (loaded.Err) return {false, loaded.Err};
  utils::EnvMap& env = loaded.Env;
  logger().Debugf("Docker systemd service env vars loaded: %v", toValue(env));

  // Emptied because options below starts from the variable's value: the switches of an earlier run
  // would otherwise be followed by the new ones.
  if (auto own = env.find(kNuvraDockerOptions); own != env.end() && !own->second.empty()) {
    own->second.clear();
    logger().Warnf(
        "Docker configuration is unexpected, %q environment variable is defined in dockerd "
        "service Environment or EnvironmentFile properties. This may indicate a configuration "
        "issue.",
        kNuvraDockerOptions);
  }

  auto exec = utils::GetSystemDServiceExecStart("docker");
  if (!exec) return {false, exec.error()};
  logger().Debugf("Docker systemd service ExecStart read: %v, %v, %v", exec->Path, exec->Args,
                  exec->IgnoreFailure);
  if (exec->Path.empty()) {
    // A drop-in built on nothing would leave docker without a command.
    return {false, Error("the docker service has no ExecStart")};
  }

  // The agent's variable is taken out here and added once at the end of the new ExecStart, so it
  // stands there a single time however often this runs.
  const std::vector<std::string> cleaned = withoutNuvraOptions(exec->Args);
  logger().Debugf("Docker systemd service ExecStart cleaned from %q env var: %v",
                  kNuvraDockerOptions, cleaned);
  // The names have to be collected before the substitution below, which replaces the references by
  // their values.
  const utils::ExecEnvVars referenced = utils::CollectSystemDExecEnvVars(cleaned);
  logger().Debugf("Docker systemd service ExecStart env var entries collected: %v",
                  referenced.ordered);
  const std::vector<std::string> effective = utils::InterpretSystemDExecSlice(cleaned, env);
  logger().Debugf("Docker systemd service ExecStart command line after substitution: %q",
                  effective);
  const DockerdSwitches used = collectDockerdSwitches(effective);
  logger().Debugf(
      "Docker systemd service ExecStart switches used and daemon.json config file path: %v, %q",
      toValue(used.Switches), used.ConfigFile);

  // If the unit already refers to DOCKER_OPTIONS or OPTIONS, that variable is extended and
  // ExecStart can stay as it is. DOCKER_OPTIONS wins when both are there.
  std::string optionsVar = kNuvraDockerOptions;
  for (const char* name : {"DOCKER_OPTIONS", "OPTIONS"}) {
    if (referenced.names.contains(name)) {
      optionsVar = name;
      break;
    }
  }
  logger().Debugf("Docker systemd service will be configured via env var %q", optionsVar);

  auto existing = loadOriginalDockerJSONConfig(used.ConfigFile);
  if (!existing) return {false, existing.error()};
  logger().Debugf("Docker original json config map loaded: %v", Value(*existing));

  const DockerdConfiguration dockerd = prepareDockerdConfiguration(
      cfg, used, *existing, referenced.names.contains("DOCKER_STORAGE_OPTIONS"), cgroupDriver,
      storageDriver, nvidia);

  std::string dropIn = cfg.MustAssetString(kDockerDropInTemplate);
  if (optionsVar == kNuvraDockerOptions) {
    std::vector<std::string> args = cleaned;
    args.push_back(std::string("$") + kNuvraDockerOptions);
    // The empty ExecStart= clears the unit's command first. Without it systemd would see a second
    // command, which it refuses for services that are not of type oneshot.
    dropIn += "\nExecStart=\n" +
              utils::GenerateSystemDServiceExecStart(exec->Path, args, exec->IgnoreFailure) + "\n";
  }

  // The host's value comes first and the agent's switches follow, so the agent's --config-file
  // stays last. With no host value, TrimSpace below removes the leading blank.
  std::string options;
  if (auto it = env.find(optionsVar); it != env.end()) options = it->second;
  for (const auto& sw : dockerd.Switches) options += " " + quoteSystemDWord(sw);
  // systemd reads a single-quoted value of an environment file as a shell
  // would: literally, line breaks included.
  const std::string envFile = optionsVar + "=" + shellValue(TrimSpace(options)) + "\n";

  return updateFiles({{kDockerNuvraDaemonJSON, dockerd.Document},
                      {kDockerDropInPath, dropIn},
                      {kNuvraDockerEnvFile, envFile}});
}

UpdateResult updateConfigsUpstartSysV(const exe::Context& ctx, const ormel::Ormel& cfg,
                                      const std::string& cgroupDriver,
                                      const std::string& storageDriver, bool nvidia) {
  auto osFs = fs::NewOsFs();
  std::vector<std::pair<std::string, std::string>> found;
  utils::EnvMap collected;
  for (const char* path : kSysVDockerEnvFiles) {
    auto content = osFs->ReadFile(path);
    if (!content) {
      if (content.error().Is(ErrorKind::kNotExist)) continue;
      return {false, content.error()};
    }
    // Cleaned before the shell evaluates it, so the variables hold the host's values and not the
    // switches of the last run.
    std::string cleaned = cleanupNuvraAdditionsToSysVDockerEnvVarFile(*content);
    auto vars = utils::LoadEnvVarsFromShellScript(ctx, cleaned);
    if (!vars) return {false, vars.error()};
    for (const char* name : kSysVDockerEnvVars) {
      // The files are read in the order of kSysVDockerEnvFiles, and a variable set in a later one
      // replaces the value from an earlier one.
      if (auto it = vars->find(name); it != vars->end()) collected[name] = it->second;
    }
    found.emplace_back(path, std::move(cleaned));
  }
  logger().Debugf("Docker Upstart/SysV service original environment variables collected: %v",
                  toValue(collected));

  // There is no unit to read a command line from, so one is made up of references to the
  // variables. Substituting them splits their values into arguments just as for systemd.
  std::vector<std::string> references;
  for (const char* name : kSysVDockerEnvVars) references.push_back(std::string("$") + name);
  const DockerdSwitches used =
      collectDockerdSwitches(utils::InterpretSystemDExecSlice(references, collected));
  logger().Debugf(
      "Docker Upstart/SysV service switches used and daemon.json config file path: %v, %q",
      toValue(used.Switches), used.ConfigFile);

  auto existing = loadOriginalDockerJSONConfig(used.ConfigFile);
  if (!existing) return {false, existing.error()};
  logger().Debugf("Docker original json config map loaded: %v", Value(*existing));

  // The false stands for the storage options reference, which is looked for on a systemd unit's
  // command line and has no counterpart here.
  const DockerdConfiguration dockerd =
      prepareDockerdConfiguration(cfg, used, *existing, false, cgroupDriver, storageDriver, nvidia);

  std::string switches;
  for (const auto& sw : dockerd.Switches) switches += " " + sw;
  std::map<std::string, std::string> files = {{kDockerNuvraDaemonJSON, dockerd.Document}};
  for (auto& [path, cleaned] : found) {
    // The host's own lines stay above. A shell that sources the file takes the last assignment, so
    // those added here win, and they begin with the host's value.
    std::string content = std::move(cleaned) + "\n\n";
    for (const char* name : kSysVDockerEnvVars) {
      // A variable that no file sets starts out empty here, so every file found gets an assignment
      // for each name, with the same values.
      const std::string value = collected[name] + switches;
      content += std::string(name) + "=" + shellValue(TrimSpace(value)) + "\n";
    }
    files.emplace(path, std::move(content));
  }
  return updateFiles(files);
}

}  // namespace nuvra::cri
