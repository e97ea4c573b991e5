#include "agent/pkg/exe/cmd.h"

#include <uuid/uuid.h>

#include <string_view>
#include <utility>

namespace nuvra::exe {

namespace {

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

void AddIf(std::vector<std::string>& v, std::string_view flag, const std::string& value) {
  if (value.empty()) return;
  v.emplace_back(flag);
  v.push_back(value);
}

void AddAll(std::vector<std::string>& v, const std::vector<std::string>& items) {
  v.insert(v.end(), items.begin(), items.end());
}

// Version 1: the container names stay unique per host and sort by time.
std::string NewTimeUUID() {
  uuid_t id;
  uuid_generate_time(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// The user and the password of "user:password" (a user name holds no
// colon; the password may).
std::pair<std::string, std::string> SplitCred(const std::string& cred) {
  const size_t colon = cred.find(':');
  if (colon == std::string::npos) return {cred, ""};
  return {cred.substr(0, colon), cred.substr(colon + 1)};
}

}  // namespace

std::vector<std::string> Bash::args() const { return {"bash", "-c", Script}; }

std::string Bash::message() const { return "/bin/bash: " + Script; }

std::string Cmd::message() const {
  if (!Message.empty()) return Message;
  return "command: " + Join(Args);
}

std::vector<std::string> DockerRun::args() const {
  std::vector<std::string> v{"docker"};
  AddIf(v, "--config", Config);
  v.emplace_back("run");
  if (AutoRm) v.emplace_back("--rm");
  for (const auto& vol : Volume) {
    v.emplace_back("--volume");
    v.push_back(vol);
  }
  AddIf(v, "--network", Network);
  AddIf(v, "--pid", Pid);
  if (Privileged) v.emplace_back("--privileged");
  AddIf(v, "--name", Name);
  if (Daemon) v.emplace_back("--detach");
  AddAll(v, Options);
  v.push_back(Image);
  AddAll(v, RunCmd);
  return v;
}

std::string DockerRun::message() const { return Join(args()); }

std::vector<std::string> DockerLogin::args() const {
  std::vector<std::string> v{"docker"};
  AddIf(v, "--config", Config);
  v.emplace_back("login");
  AddIf(v, "--username", Username);
  if (!Password.empty()) v.emplace_back("--password-stdin");
  v.push_back(Registry);
  return v;
}

// The password never appears in the argument vector, so the vector itself is
// the safe form to show.
std::string DockerLogin::message() const { return Join(args()); }

std::vector<std::string> CtrRun::args() const {
  if (Name.empty()) Name = NewTimeUUID();
  std::vector<std::string> v{"ctr"};
  AddIf(v, "--namespace", Namespace);
  v.emplace_back("run");
  if (AutoRm) v.emplace_back("--rm");
  for (const auto& m : Mount) {
    v.emplace_back("--mount");
    v.push_back(m);
  }
  if (Privileged) v.emplace_back("--privileged");
  if (Daemon) v.emplace_back("--detach");
  AddAll(v, Options);
  v.push_back(Image);
  v.push_back(Name);
  AddAll(v, RunCmd);
  return v;
}

std::string CtrRun::message() const { return Join(args()); }

std::vector<std::string> CtrPull::args() const {
  std::vector<std::string> v{"ctr"};
  AddIf(v, "--namespace", Namespace);
  v.emplace_back("image");
  v.emplace_back("pull");
  AddIf(v, "--user", SplitCred(Cred).first);
  v.push_back(Image);
  return v;
}

// The user name is shown so that a log reader can tell which credential
// was tried; the password is never on the command line.
std::string CtrPull::message() const { return Join(args()); }

std::string CtrPull::stdinData() const {
  auto [user, password] = SplitCred(Cred);
  if (user.empty()) return {};
  return password + "\n";
}

bool CtrPull::stdinTerminal() const { return !SplitCred(Cred).first.empty(); }

}  // namespace nuvra::exe
