/*
 * Checks the service controller at two levels. ScriptTest compares the script text handed to a
 * Recorder, which catches any change to a template. StubTest and the StubHost tests run the
 * scripts under real bash with stub init tools that log their calls, which shows the tool each
 * kind of host leads to and how its exit status comes back. A StubHost owns its directory and its
 * log, so the stubs must be installed before an operation runs and the log read after it.
 */
#include "agent/pkg/dist/system/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/pkg/dist/system/test_util.h"
#include "agent/pkg/exe/process.h"

namespace nuvra::system {
namespace {

using test::Recorder;
using test::Reply;
using test::TempDir;

// --- the scripts, through a recording runner ---------------------------------

const std::string kControl =
    "#!/bin/bash\n"
    "SRV='docker'\n"
    "CMD='%s'\n"
    "if which systemctl &>/dev/null; then\n"
    "  systemctl \"${CMD}\" \"${SRV}\"\n"
    "elif which initctl &>/dev/null && initctl status \"${SRV}\" &>/dev/null; then\n"
    "  initctl \"${CMD}\" \"${SRV}\"\n"
    "else\n"
    "  service \"${SRV}\" \"${CMD}\"\n"
    "fi";

// Fills the one placeholder in a copy and leaves kControl as it is: Control("stop") holds the line
// CMD='stop'.
std::string Control(const std::string& command) {
  std::string s = kControl;
  s.replace(s.find("%s"), 2, command);
  return s;
}

// call performs one operation, and scripts lists the texts it must send, in order; a forced
// restart sends two.
struct ScriptCase {
  std::string name;
  std::function<void(const Controller&)> call;
  std::vector<std::string> scripts;
};

class ScriptTest : public ::testing::TestWithParam<ScriptCase> {};

// The Recorder has no replies, so the operations fail here and their results are dropped; only the
// text counts. The forced restart also shows that start is sent although stop has failed.
TEST_P(ScriptTest, ExactScripts) {
  Recorder rec;
  const Controller c = NewServiceController(rec.Context());
  GetParam().call(c);
  EXPECT_EQ(rec.scripts, GetParam().scripts);
}

// The expected texts are written out in full, so a change to a template has to be repeated here on
// purpose. The trailing lambda supplies the test names, which gtest requires to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Operations, ScriptTest,
    ::testing::Values(
        ScriptCase{"Start",
                   [](const Controller& c) { (void)c.ServiceStart("docker"); },
                   {Control("start")}},
        ScriptCase{
            "Stop", [](const Controller& c) { (void)c.ServiceStop("docker"); }, {Control("stop")}},
        ScriptCase{"Restart",
                   [](const Controller& c) { (void)c.ServiceRestart("docker"); },
                   {Control("restart")}},
        ScriptCase{"ForceRestart",
                   [](const Controller& c) { (void)c.ServiceForceRestart("docker"); },
                   {Control("stop"), Control("start")}},
        ScriptCase{
            "Status",
            [](const Controller& c) { (void)c.ServiceStatus("docker"); },
            {"#!/bin/bash\n"
             "SRV='docker'\n"
             "if which systemctl &>/dev/null; then\n"
             "  systemctl status \"${SRV}\"\n"
             "elif which initctl &>/dev/null && initctl status \"${SRV}\" &>/dev/null; then\n"
             "  initctl status \"${SRV}\" | grep running\n"
             "else\n"
             "  service \"${SRV}\" status\n"
             "fi"}},
        ScriptCase{"Enable",
                   [](const Controller& c) { (void)c.ServiceEnable("docker"); },
                   {"if which systemctl 2>/dev/null; then systemctl enable docker; fi"}},
        ScriptCase{"Disable",
                   [](const Controller& c) { (void)c.ServiceDisable("docker"); },
                   {"if which systemctl 2>/dev/null; then systemctl disable docker; fi"}},
        ScriptCase{"DaemonReload",
                   [](const Controller& c) { (void)c.DaemonReload(); },
                   {"#!/bin/bash\n"
                    "if which systemctl &>/dev/null; then\n"
                    "\tsystemctl daemon-reload || true\n"
                    "fi\n"
                    "if which initctl &>/dev/null; then\n"
                    "\tinitctl reload-configuration || true\n"
                    "fi"}},
        ScriptCase{"ResetFailedStates",
                   [](const Controller& c) { (void)c.ResetFailedStates(); },
                   {"\n"
                    "    if which systemctl 2>/dev/null; then\n"
                    "      systemctl reset-failed || true\n"
                    "    fi"}},
        ScriptCase{"IsServiceInstalled",
                   [](const Controller& c) { (void)c.IsServiceInstalled("docker"); },
                   {"#!/bin/bash\n"
                    "SRV='docker'\n"
                    "if which systemctl &>/dev/null; then\n"
                    "  [[ ${SRV} != *.service ]] && SRV=${SRV}.service;\n"
                    "  systemctl list-unit-files | awk '{print $1}' | grep -i ^${SRV}$ | wc -l\n"
                    "elif which initctl &>/dev/null && initctl status \"${SRV}\" &>/dev/null; "
                    "then\n"
                    "# initctl status shows that service exists, so print 1 to stdout\n"
                    "  echo 1\n"
                    "else\n"
                    "  chkconfig --list | awk '{print $1}' | grep -i ^${SRV}$ | wc -l\n"
                    "fi"}}),
    [](const auto& info) { return info.param.name; });

// Start, stop, restart, reload and reset hand the runner's error back untouched, while the others
// put the operation and the service name in front of it. DaemonReload fails here even though its
// script ignores failing tools, because here the script as a whole failed.
TEST(ControllerTest, RunnerErrorsAsReturned) {
  Recorder rec;  // answers nothing: every script fails with "exit status 127"
  const Controller c(rec.Context());
  EXPECT_EQ(c.ServiceStart("docker").error().text(), "exit status 127");
  EXPECT_EQ(c.ServiceStop("docker").error().text(), "exit status 127");
  EXPECT_EQ(c.ServiceRestart("docker").error().text(), "exit status 127");
  // Stop has failed as well, but this error is the one from start.
  EXPECT_EQ(c.ServiceForceRestart("docker").error().text(), "exit status 127");
  EXPECT_EQ(c.DaemonReload().error().text(), "exit status 127");
  EXPECT_EQ(c.ResetFailedStates().error().text(), "exit status 127");
  EXPECT_EQ(c.ServiceStatus("docker").error().text(),
            "Error checking service \"docker\" status: exit status 127");
  EXPECT_EQ(c.ServiceEnable("docker").error().text(),
            "Error enabling service \"docker\": exit status 127");
  EXPECT_EQ(c.ServiceDisable("docker").error().text(),
            "Error disabling service \"docker\": exit status 127");
  EXPECT_EQ(c.IsServiceInstalled("docker").error().text(),
            "Error checking if service \"docker\" is installed: exit status 127");
}

TEST(ControllerTest, InstalledCount) {
  // Only the exact output "0" means not installed. A count above one is possible because the match
  // ignores letter case.
  for (const auto& [out, want] : std::vector<std::pair<std::string, bool>>{
           {"0", false}, {"1", true}, {"2", true}, {"", true}}) {
    Recorder rec;
    const Controller c(rec.Context());
    (void)c.IsServiceInstalled("x");
    // The call before this one is made just to learn the exact script, which then becomes the key
    // for the canned reply. That saves repeating the template here.
    rec.replies[rec.scripts.at(0)] = Reply{out};
    auto installed = c.IsServiceInstalled("x");
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(*installed, want) << "output " << out;
  }
}

// --- the scripts under bash, against stub init tools ---------------------------

// A private bin directory: the few real tools the scripts use, plus stub
// init tools that append their arguments to a log. Commands run with this
// directory as their only PATH, so the host's own systemctl is never found.
class StubHost {
 public:
  StubHost() : bin_(dir_.path() + "/bin"), log_(dir_.path() + "/calls.log") {
    std::filesystem::create_directories(bin_);
    // The first directory that holds the tool wins, and a tool found in neither is left out
    // without a message; the scripts would then fail when they call it.
    for (const char* tool : {"bash", "which", "awk", "grep", "wc"}) {
      for (const char* d : {"/usr/bin/", "/bin/"}) {
        const std::string real = std::string(d) + tool;
        if (std::filesystem::exists(real)) {
          // canonical follows chains of links, which awk often is, so the new link points at the
          // program itself.
          std::filesystem::create_symlink(std::filesystem::canonical(real), bin_ + "/" + tool);
          break;
        }
      }
    }
  }

  // A stub program: logs "name args...", then runs body.
  void Stub(const std::string& name, const std::string& body) const {
    const std::string path = bin_ + "/" + name;
    // The name and the log path are written in now, while $* is expanded when the stub runs. The
    // call is logged ahead of the body, so a stub that exits with an error still leaves its line.
    // The stream is a temporary, so the file is complete and closed by the end of this statement.
    std::ofstream(path) << "#!/bin/bash\necho \"" << name << " $*\" >> '" << log_ << "'\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  exe::Context Context() const {
    exe::Context ctx;
    const std::string path = "PATH=" + bin_;
    // path is captured by copy because the function outlives this call inside the returned
    // context.
    ctx.WithRunFunc([path](exe::Process& p) {
      // Puts env in front, so that "bash ..." becomes "/usr/bin/env PATH=<bin> bash ...". env is
      // named by its full path, then looks for bash in the private directory and passes that PATH
      // on to whatever the script starts.
      p.Args.insert(p.Args.begin(), {"/usr/bin/env", path});
      return exe::RunProcess(p);
    });
    return ctx;
  }

  // The stub calls since the last Calls().
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    // Emptying the log lets the next check see only the calls of its own operation. If nothing was
    // called there is no file: the loop reads no line, the removal has no effect and the result is
    // empty.
    std::filesystem::remove(log_);
    return calls;
  }

 private:
  // dir_ comes first because the constructor derives the other two members from its path.
  TempDir dir_;
  std::string bin_;
  std::string log_;
};

// A heading and four units. nuvra.service and NUVRA.service differ only in case, which makes a
// count of 2 possible, and nuvra-agent.service shares their prefix, which an unanchored match
// would also count. The doubled backslashes leave \n for the stub's printf to turn into line
// breaks.
const char* kUnitFiles =
    "printf 'UNIT FILE STATE\\ndocker.service enabled\\nnuvra.service enabled\\n"
    "NUVRA.service disabled\\nnuvra-agent.service enabled\\n'";

// Stubs for each kind of host. fail: the control commands exit non-zero.
void SystemdHost(const StubHost& h, bool fail) {
  // Listing the unit files succeeds even when fail is set; the other systemctl commands then exit
  // with 3.
  h.Stub("systemctl", std::string("if [[ $1 == list-unit-files ]]; then ") + kUnitFiles +
                          "; exit 0; fi\n" + (fail ? "exit 3" : "exit 0"));
  // The other two tools exist as well, so the logged calls prove that systemctl is preferred.
  // initctl is still expected in the reload, which tries both.
  h.Stub("service", "exit 0");
  h.Stub("initctl", "exit 0");
}

void UpstartHost(const StubHost& h, bool fail) {
  // There is no systemctl here. The status query is answered before fail comes into play, so fail
  // changes how start and stop end but not the script's choice of upstart. Jobs other than docker
  // are unknown, which is what sends them on to the service command.
  h.Stub("initctl",
         "if [[ $1 == status ]]; then\n"
         "  [[ $2 == docker ]] || { echo \"initctl: Unknown job: $2\" >&2; exit 1; }\n"
         "  echo \"docker start/running, process 42\"; exit 0\n"
         "fi\n" +
             std::string(fail ? "exit 3" : "exit 0"));
  h.Stub("service", "exit 0");
  h.Stub("chkconfig", "echo 'docker 0:off 1:off 2:on'");
}

void SysvHost(const StubHost& h, bool fail) {
  // With neither systemctl nor initctl in the directory, the scripts reach their last branch.
  h.Stub("service", fail ? "echo failed >&2; exit 1" : "exit 0");
  h.Stub("chkconfig", "echo 'docker 0:off 1:off 2:on'; echo 'sshd 0:off 1:off 2:on'");
}

using Op = std::function<std::string(const Controller&)>;

// Reduces an outcome to one string, so that success and the exact error text fit in the same
// column of the table.
std::string Text(const Status& s) { return s ? "ok" : s.error().text(); }

// Gives the operations names that the table can refer to, each one acting on docker where it takes
// a service. The lookup uses at, which throws on an unknown name, so a misspelt entry fails its
// test.
const std::map<std::string, Op>& Ops() {
  static const std::map<std::string, Op> ops = {
      {"start", [](const Controller& c) { return Text(c.ServiceStart("docker")); }},
      {"stop", [](const Controller& c) { return Text(c.ServiceStop("docker")); }},
      {"restart", [](const Controller& c) { return Text(c.ServiceRestart("docker")); }},
      {"force-restart", [](const Controller& c) { return Text(c.ServiceForceRestart("docker")); }},
      {"status", [](const Controller& c) { return Text(c.ServiceStatus("docker")); }},
      {"enable", [](const Controller& c) { return Text(c.ServiceEnable("docker")); }},
      {"disable", [](const Controller& c) { return Text(c.ServiceDisable("docker")); }},
      {"daemon-reload", [](const Controller& c) { return Text(c.DaemonReload()); }},
      {"reset-failed", [](const Controller& c) { return Text(c.ResetFailedStates()); }},
      {"installed",
       [](const Controller& c) {
         auto r = c.IsServiceInstalled("docker");
         // Folds three outcomes into one string: "true", "false" or the error text.
         return r ? (*r ? std::string("true") : std::string("false")) : r.error().text();
       }},
  };
  return ops;
}

// host installs the stubs and is given fail. calls is the complete log expected from running op,
// and result is the string that op returns.
struct StubCase {
  std::string name;
  std::function<void(const StubHost&, bool)> host;
  bool fail;
  std::string op;
  std::vector<std::string> calls;
  std::string result;
};

class StubTest : public ::testing::TestWithParam<StubCase> {};

TEST_P(StubTest, CallsAndResult) {
  const StubCase& c = GetParam();
  StubHost h;
  // The stubs have to be in place first, since the script looks for its tools when it runs.
  c.host(h, c.fail);
  const Controller controller(h.Context());
  // The operation runs inside this check, so the log must be read after it.
  EXPECT_EQ(Ops().at(c.op)(controller), c.result);
  EXPECT_EQ(h.Calls(), c.calls);
}

using V = std::vector<std::string>;
const auto kSystemd = SystemdHost;
const auto kUpstart = UpstartHost;
const auto kSysv = SysvHost;

// Upstart logs open with "initctl status docker" wherever the script first asks whether the job
// exists. The status operation therefore shows that line twice, and a forced restart asks again
// before start because it is two separate scripts. Enable, disable and reset-failed leave the log
// empty without systemctl and still succeed. In SystemdForceRestartFails the start is tried
// although the stop exited with 3.
INSTANTIATE_TEST_SUITE_P(
    InitSystems, StubTest,
    ::testing::Values(
        // systemd
        StubCase{"SystemdStart", kSystemd, false, "start", V{"systemctl start docker"}, "ok"},
        StubCase{"SystemdStop", kSystemd, false, "stop", V{"systemctl stop docker"}, "ok"},
        StubCase{"SystemdRestart", kSystemd, false, "restart", V{"systemctl restart docker"}, "ok"},
        StubCase{"SystemdForceRestart", kSystemd, false, "force-restart",
                 V{"systemctl stop docker", "systemctl start docker"}, "ok"},
        StubCase{"SystemdStatus", kSystemd, false, "status", V{"systemctl status docker"}, "ok"},
        StubCase{"SystemdEnable", kSystemd, false, "enable", V{"systemctl enable docker"}, "ok"},
        StubCase{"SystemdDisable", kSystemd, false, "disable", V{"systemctl disable docker"}, "ok"},
        StubCase{"SystemdDaemonReload", kSystemd, false, "daemon-reload",
                 V{"systemctl daemon-reload", "initctl reload-configuration"}, "ok"},
        StubCase{"SystemdResetFailed", kSystemd, false, "reset-failed", V{"systemctl reset-failed"},
                 "ok"},
        StubCase{"SystemdInstalled", kSystemd, false, "installed", V{"systemctl list-unit-files"},
                 "true"},
        StubCase{"SystemdStartFails", kSystemd, true, "start", V{"systemctl start docker"},
                 "exit status 3"},
        StubCase{"SystemdForceRestartFails", kSystemd, true, "force-restart",
                 V{"systemctl stop docker", "systemctl start docker"}, "exit status 3"},
        StubCase{"SystemdStatusFails", kSystemd, true, "status", V{"systemctl status docker"},
                 "Error checking service \"docker\" status: exit status 3"},
        StubCase{"SystemdEnableFails", kSystemd, true, "enable", V{"systemctl enable docker"},
                 "Error enabling service \"docker\": exit status 3"},
        StubCase{"SystemdDisableFails", kSystemd, true, "disable", V{"systemctl disable docker"},
                 "Error disabling service \"docker\": exit status 3"},
        StubCase{"SystemdDaemonReloadIgnoresFailure", kSystemd, true, "daemon-reload",
                 V{"systemctl daemon-reload", "initctl reload-configuration"}, "ok"},
        StubCase{"SystemdResetFailedIgnoresFailure", kSystemd, true, "reset-failed",
                 V{"systemctl reset-failed"}, "ok"},
        // upstart, knowing docker
        StubCase{"UpstartStart", kUpstart, false, "start",
                 V{"initctl status docker", "initctl start docker"}, "ok"},
        StubCase{"UpstartForceRestart", kUpstart, false, "force-restart",
                 V{"initctl status docker", "initctl stop docker", "initctl status docker",
                   "initctl start docker"},
                 "ok"},
        StubCase{"UpstartStatus", kUpstart, false, "status",
                 V{"initctl status docker", "initctl status docker"}, "ok"},
        StubCase{"UpstartEnableDoesNothing", kUpstart, false, "enable", V{}, "ok"},
        StubCase{"UpstartDisableDoesNothing", kUpstart, false, "disable", V{}, "ok"},
        StubCase{"UpstartDaemonReload", kUpstart, false, "daemon-reload",
                 V{"initctl reload-configuration"}, "ok"},
        StubCase{"UpstartResetFailedDoesNothing", kUpstart, false, "reset-failed", V{}, "ok"},
        StubCase{"UpstartInstalled", kUpstart, false, "installed", V{"initctl status docker"},
                 "true"},
        StubCase{"UpstartStartFails", kUpstart, true, "start",
                 V{"initctl status docker", "initctl start docker"}, "exit status 3"},
        // SysV
        StubCase{"SysvStart", kSysv, false, "start", V{"service docker start"}, "ok"},
        StubCase{"SysvStop", kSysv, false, "stop", V{"service docker stop"}, "ok"},
        StubCase{"SysvRestart", kSysv, false, "restart", V{"service docker restart"}, "ok"},
        StubCase{"SysvStatus", kSysv, false, "status", V{"service docker status"}, "ok"},
        StubCase{"SysvEnableDoesNothing", kSysv, false, "enable", V{}, "ok"},
        StubCase{"SysvDaemonReloadSucceeds", kSysv, false, "daemon-reload", V{}, "ok"},
        StubCase{"SysvInstalled", kSysv, false, "installed", V{"chkconfig --list"}, "true"},
        StubCase{"SysvForceRestartOfStoppedService", kSysv, false, "force-restart",
                 V{"service docker stop", "service docker start"}, "ok"},
        StubCase{"SysvStartFails", kSysv, true, "start", V{"service docker start"},
                 "exit status 1"},
        StubCase{"SysvStatusFails", kSysv, true, "status", V{"service docker status"},
                 "Error checking service \"docker\" status: exit status 1"}),
    [](const auto& info) { return info.param.name; });

// The choice between upstart and SysV is made for each service, not once for the host: initctl is
// installed, but does not know this job.
TEST(StubHostTest, UpstartWithoutTheJobFallsBackToSysv) {
  StubHost h;
  UpstartHost(h, false);
  const Controller c(h.Context());
  EXPECT_TRUE(c.ServiceStart("ntp").has_value());
  // The extra parentheses keep the commas of the list from being taken as separate macro
  // arguments. Reading the log also empties it for the next check.
  EXPECT_EQ(h.Calls(), (V{"initctl status ntp", "service ntp start"}));
  EXPECT_TRUE(c.ServiceStatus("ntp").has_value());
  EXPECT_EQ(h.Calls(), (V{"initctl status ntp", "service ntp status"}));
  auto installed = c.IsServiceInstalled("ntp");
  ASSERT_TRUE(installed.has_value());
  EXPECT_FALSE(*installed);  // chkconfig lists docker only
  EXPECT_EQ(h.Calls(), (V{"initctl status ntp", "chkconfig --list"}));
}

TEST(StubHostTest, UpstartStatusWithoutRunningIsAnError) {
  StubHost h;
  // This stub exits with zero whatever it is asked, so the script settles on upstart. The line it
  // prints lacks "running", grep finds nothing, and its exit status of 1 becomes the result.
  h.Stub("initctl", "echo \"docker stop/waiting\"");
  const Controller c(h.Context());
  EXPECT_EQ(Text(c.ServiceStatus("docker")),
            "Error checking service \"docker\" status: exit status 1");
}

TEST(StubHostTest, SystemdInstalledMatchesTheWholeUnitNameInAnyCase) {
  StubHost h;
  SystemdHost(h, false);
  const Controller c(h.Context());
  // A name without the suffix gets ".service" appended, so "nuvra" and "nuvra.service" ask for the
  // same unit. "Docker" matches docker.service because case is ignored. "agent" and "nuvr" are
  // only parts of listed names and must not match.
  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{
           {"nuvra", true},  // nuvra.service and NUVRA.service: a count of 2
           {"nuvra.service", true},
           {"Docker", true},
           {"nuvra-agent", true},
           {"agent", false},
           {"nuvr", false},
           {"absent", false}}) {
    auto installed = c.IsServiceInstalled(name);
    ASSERT_TRUE(installed.has_value()) << name;
    EXPECT_EQ(*installed, want) << name;
  }
}

TEST(StubHostTest, MissingBashIsReportedByEveryOperation) {
  // A runner whose PATH holds nothing at all: bash itself cannot be found.
  exe::Context ctx;
  ctx.WithRunFunc([](exe::Process& p) {
    // env is found by its full path and then cannot find bash, which it reports with exit status
    // 127.
    p.Args.insert(p.Args.begin(), {"/usr/bin/env", "PATH=/nonexistent"});
    return exe::RunProcess(p);
  });
  const Controller c(ctx);
  // One operation that passes the error on unchanged and one that wraps it are enough to show both
  // forms. The second must be an error and not "false", since no count was ever printed.
  EXPECT_EQ(Text(c.ServiceStart("docker")), "exit status 127");
  EXPECT_EQ(Ops().at("installed")(c),
            "Error checking if service \"docker\" is installed: exit status 127");
}

}  // namespace
}  // namespace nuvra::system
