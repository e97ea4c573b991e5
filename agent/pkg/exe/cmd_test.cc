/*
 * Checks what the command records turn into when read through ICmd: the argument vector, the text
 * for the log, and, for the kinds that carry a password, the bytes and the terminal flag of
 * standard input. No program is started. ICmd keeps a pointer to the record, so the records are
 * locals that outlive the table of cases built from them. The last test covers the kind whose
 * args() changes its own record.
 */
#include "agent/pkg/exe/cmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvra::exe {
namespace {

using Args = std::vector<std::string>;

struct Case {
  const char* name;
  ICmd cmd;
  Args args;
  std::string message;
};

TEST(Cmd, ArgumentVectorsAndMessages) {
  const Bash bash{.Script = "echo hi\necho there"};
  const Cmd plain{.Args = {"ls", "-l", "/tmp"}};
  const Cmd withMessage{.Args = {"ls"}, .Message = "listing"};
  const DockerRun runBare{.Image = "busybox"};
  // Every field is set, so each optional flag shows up and its place can be checked: --config
  // before run, Options just before the image, RunCmd after it.
  const DockerRun runFull{.Config = "/cfg",
                          .Volume = {"/a:/a", "/b:/b:ro"},
                          .Privileged = true,
                          .AutoRm = true,
                          .Daemon = true,
                          .Name = "n1",
                          .Network = "host",
                          .Pid = "host",
                          .Image = "img:1",
                          .Options = {"--entrypoint", "sh"},
                          .RunCmd = {"-c", "true"}};
  const DockerLogin login{.Config = "/var/lib/kubelet",
                          .Registry = "reg:5000",
                          .Username = "bob",
                          .Password = "s3cr:t"};
  const DockerLogin loginAnon{.Registry = "reg"};
  const CtrRun ctrFull{.Mount = {"type=bind,src=/a,dst=/a,options=rbind"},
                       .Privileged = true,
                       .AutoRm = true,
                       .Daemon = true,
                       .Name = "job",
                       .Namespace = "k8s.io",
                       .Image = "img:2",
                       .Options = {"--net-host"},
                       .RunCmd = {"cp", "/x", "/a"}};
  // Cred is cut at its first colon, index 3 here: the user is bob and the password pa:ss, with its
  // own colon kept.
  const CtrPull pull{.Image = "reg/img:3", .Namespace = "k8s.io", .Cred = "bob:pa:ss"};
  const CtrPull pullUserOnly{.Image = "img", .Cred = "bob"};
  const CtrPull pullAnon{.Image = "img"};

  const std::vector<Case> cases = {
      {"bash", bash, {"bash", "-c", "echo hi\necho there"}, "/bin/bash: echo hi\necho there"},
      {"cmd without message", plain, {"ls", "-l", "/tmp"}, "command: ls -l /tmp"},
      {"cmd with message", withMessage, {"ls"}, "listing"},
      {"docker run bare", runBare, {"docker", "run", "busybox"}, "docker run busybox"},
      {"docker run full",
       runFull,
       {"docker",   "--config",     "/cfg", "run",   "--rm", "--volume",     "/a:/a",  "--volume",
        "/b:/b:ro", "--network",    "host", "--pid", "host", "--privileged", "--name", "n1",
        "--detach", "--entrypoint", "sh",   "img:1", "-c",   "true"},
       "docker --config /cfg run --rm --volume /a:/a --volume /b:/b:ro --network host --pid host "
       "--privileged --name n1 --detach --entrypoint sh img:1 -c true"},
      // The password goes to standard input, never into the vector or the log.
      {"docker login",
       login,
       {"docker", "--config", "/var/lib/kubelet", "login", "--username", "bob", "--password-stdin",
        "reg:5000"},
       "docker --config /var/lib/kubelet login --username bob --password-stdin reg:5000"},
      {"docker login anonymous", loginAnon, {"docker", "login", "reg"}, "docker login reg"},
      {"ctr run full",
       ctrFull,
       {"ctr", "--namespace", "k8s.io", "run", "--rm", "--mount",
        "type=bind,src=/a,dst=/a,options=rbind", "--privileged", "--detach", "--net-host", "img:2",
        "job", "cp", "/x", "/a"},
       "ctr --namespace k8s.io run --rm --mount type=bind,src=/a,dst=/a,options=rbind --privileged "
       "--detach --net-host img:2 job cp /x /a"},
      // Only the user name: ctr reads the password from a terminal.
      {"ctr pull keeps the password off the command line",
       pull,
       {"ctr", "--namespace", "k8s.io", "image", "pull", "--user", "bob", "reg/img:3"},
       "ctr --namespace k8s.io image pull --user bob reg/img:3"},
      {"ctr pull user only",
       pullUserOnly,
       {"ctr", "image", "pull", "--user", "bob", "img"},
       "ctr image pull --user bob img"},
      {"ctr pull anonymous", pullAnon, {"ctr", "image", "pull", "img"}, "ctr image pull img"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cmd.args(), c.args);
    EXPECT_EQ(c.cmd.message(), c.message);
  }
  // docker login gets the password as it is, without the line feed that CtrPull adds to end the
  // line typed at ctr's prompt.
  EXPECT_EQ(ICmd(login).stdinData(), "s3cr:t");
  EXPECT_EQ(ICmd(loginAnon).stdinData(), "");
  // DockerLogin has no stdinTerminal(), so ICmd fills in false for it.
  EXPECT_FALSE(ICmd(login).stdinTerminal());
  // The password after the first colon, typed on a terminal; a user
  // without one answers the prompt with an empty line.
  EXPECT_EQ(ICmd(pull).stdinData(), "pa:ss\n");
  EXPECT_TRUE(ICmd(pull).stdinTerminal());
  EXPECT_EQ(ICmd(pullUserOnly).stdinData(), "\n");
  EXPECT_TRUE(ICmd(pullUserOnly).stdinTerminal());
  // Without a user there is no --user flag and so no password to send: both the bytes and the
  // terminal are left out.
  EXPECT_EQ(ICmd(pullAnon).stdinData(), "");
  EXPECT_FALSE(ICmd(pullAnon).stdinTerminal());
}

TEST(Cmd, OtherOperations) {
  const Bash bash{.Script = "x", .CopyStreams = true, .Dir = "/d", .Env = {"A=1"}};
  const Cmd cmd{.Args = {"x"}, .Dir = "/e", .NoTrimOut = true};
  const CtrPull pull{.Image = "i", .CopyStreams = true};
  EXPECT_TRUE(ICmd(bash).copyStreams());
  EXPECT_EQ(ICmd(bash).dir(), "/d");
  EXPECT_EQ(ICmd(bash).env(), Args{"A=1"});
  EXPECT_FALSE(ICmd(bash).noTrimOut());
  EXPECT_TRUE(ICmd(cmd).noTrimOut());
  EXPECT_EQ(ICmd(cmd).dir(), "/e");
  EXPECT_TRUE(ICmd(pull).copyStreams());
  // The temporary record lives until the end of the full expression, long enough for the call; an
  // ICmd kept in a variable would be left pointing at a dead record.
  EXPECT_FALSE(ICmd(DockerRun{.Image = "i"}).copyStreams());
  EXPECT_EQ(ICmd(DockerRun{.Image = "i"}).dir(), "");
}

TEST(Cmd, UnnamedCtrRunGetsOneTimeUUID) {
  CtrRun run{.Image = "img", .RunCmd = {"true"}};
  const Args args = ICmd(run).args();
  // With no namespace or flags set, the vector is ctr, run, img, the name, true, which puts the
  // name at index 3.
  ASSERT_EQ(args.size(), 5u);
  const std::string& name = args[3];
  EXPECT_EQ(run.Name, name);
  // 8-4-4-4-12 lower-case hex, version digit 1.
  ASSERT_EQ(name.size(), 36u);
  for (size_t i = 0; i < name.size(); ++i) {
    // The groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23; 32 digits and 4
    // dashes make 36.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(name[i], '-');
    } else {
      EXPECT_TRUE((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')) << name;
    }
  }
  // Index 14 opens the third group, just past the dash at 13, where a UUID carries its version.
  EXPECT_EQ(name[14], '1');
  EXPECT_EQ(args[4], "true");
  // Later calls keep the name.
  EXPECT_EQ(ICmd(run).args(), args);
  // message() builds the vector again, so the texts agree only because the first call stored the
  // name in the record.
  EXPECT_EQ(ICmd(run).message(), "ctr run img " + name + " true");

  CtrRun other{.Image = "img"};
  EXPECT_NE(ICmd(other).args()[3], name);
}

}  // namespace
}  // namespace nuvra::exe
