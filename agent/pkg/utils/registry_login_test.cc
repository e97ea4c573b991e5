/*
 * Checks the login, retry and translation code without starting a process: a fake runner is put
 * into the execution context, takes each command in turn and answers with a scripted outcome. A
 * test queues the outcomes in the order it expects the commands, makes one call, then compares the
 * recorded arguments and standard input with what should have run. The number of recorded commands
 * matters as much as the result, because it shows which logins or pulls were skipped. The
 * translation test needs no runner and compares whole argument lists.
 */
#include "agent/pkg/utils/registry_login.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/pkg/log/log.h"
#include "testing/log-capture/log_capture.h"

namespace nuvra::utils {
namespace {

// Records every command and answers from a queue of outcomes (exit status,
// stdout, stderr); an empty queue answers success.
struct FakeRunner {
  struct Outcome {
    int status = 0;
    std::string out{}, err{};
  };
  std::vector<std::vector<std::string>> args;
  std::vector<std::string> stdins;
  std::deque<Outcome> outcomes;

  exe::Context Context() {
    exe::Context ctx;
    // The function keeps a pointer to this fake, so the fake has to outlive the context and must
    // not be moved.
    ctx.WithRunFunc([this](exe::Process& p) -> Status {
      // Recorded before the outcome is chosen, so failed commands are in the lists as well;
      // args[i] and stdins[i] belong to the same command.
      args.push_back(p.Args);
      stdins.push_back(p.Stdin);
      Outcome o;
      if (!outcomes.empty()) {
        o = outcomes.front();
        outcomes.pop_front();
      }
      // Output is set even for a failure, since the error messages under test quote it.
      p.Stdout = o.out;
      p.Stderr = o.err;
      if (o.status != 0) return std::unexpected(Error("exit status " + std::to_string(o.status)));
      return {};
    });
    return ctx;
  }
  // Joins each command's words with single spaces for easy comparison; a word that itself holds a
  // space is not marked, so args remains the exact record.
  std::vector<std::string> Programs() const {
    std::vector<std::string> out;
    for (const auto& a : args) {
      std::string line;
      for (const auto& w : a) line += (line.empty() ? "" : " ") + w;
      out.push_back(line);
    }
    return out;
  }
};

using testutil::LogCapture;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches would count too: "aa"
  // occurs twice in "aaa".
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Only passed through: the fake runner does not look at a time limit.
const Duration kLimit{600 * Duration::kSecond};

// The rows cover the ways to a domain: none given, the alias, an explicit default, "localhost"
// with and without a port, and a dotted host. A tag's colon, as in "nginx:1.25", must not turn the
// name into a registry.
TEST(SplitDockerDomainTest, Table) {
  struct Case {
    std::string in, domain, rest;
  } cases[] = {
      {"nginx", "docker.io", "library/nginx"},
      {"nginx:1.25", "docker.io", "library/nginx:1.25"},
      {"team/app", "docker.io", "team/app"},
      {"index.docker.io/app", "docker.io", "library/app"},
      {"docker.io/team/app", "docker.io", "team/app"},
      {"localhost/app", "localhost", "app"},
      {"localhost:5000/app", "localhost:5000", "app"},
      {"registry.example/a/b:1", "registry.example", "a/b:1"},
  };
  for (const auto& c : cases) {
    auto [d, r] = splitDockerDomain(c.in);
    EXPECT_EQ(d, c.domain) << c.in;
    EXPECT_EQ(r, c.rest) << c.in;
  }
}

// The third record has no user name, which must give a login command without the user name and
// password options.
DockerLoginParams ThreeRegistries() {
  return {"/var/lib/kubelet",
          {{"r1.example", "u1", "p1"}, {"r2.example", "u2", "p2"}, {"r3.example", "", ""}}};
}

TEST(DockerLoginTest, JoinsFailuresInOrderAndWarnsForEach) {
  FakeRunner fake;
  // The middle login succeeds, which shows that neither a failure nor a success ends the loop.
  fake.outcomes = {{1, "o1", "e1"}, {0}, {2, "o3", "e3"}};
  auto ctx = fake.Context();
  LogCapture logs;
  auto s = DockerLogin(ctx, ThreeRegistries(), kLimit);
  ASSERT_FALSE(s);
  ASSERT_EQ(s.error().members().size(), 2u);
  EXPECT_EQ(s.error().members()[0].text(),
            "Cannot execute 'docker login' command for registry: 'r1.example'; stdout 'o1', "
            "stderr 'e1': exit status 1");
  EXPECT_EQ(s.error().members()[1].text(),
            "Cannot execute 'docker login' command for registry: 'r3.example'; stdout 'o3', "
            "stderr 'e3': exit status 2");
  const std::string text = logs.Text();
  // The text ends in a space where the joined error has a colon, so just the warnings are counted:
  // one for each failure, against three announcements.
  EXPECT_EQ(Count(text, "WARN: Cannot execute 'docker login' command for registry "), 2);
  EXPECT_EQ(Count(text, "<systemdutils> INFO: Performing 'docker login' command for registry: "),
            3);
  ASSERT_EQ(fake.args.size(), 3u);
  EXPECT_EQ(fake.Programs()[0],
            "docker --config /var/lib/kubelet login --username u1 --password-stdin r1.example");
  EXPECT_EQ(fake.stdins[0], "p1");
  EXPECT_EQ(fake.Programs()[2], "docker --config /var/lib/kubelet login r3.example");
}

TEST(DockerLoginTest, NoRecordsRunsNothing) {
  FakeRunner fake;
  auto ctx = fake.Context();
  EXPECT_TRUE(DockerLogin(ctx, {"/x", {}}, kLimit));
  EXPECT_TRUE(fake.args.empty());
}

TEST(DockerRunWithLoginTest, LogsInEverywhereAndReturnsTheSecondRun) {
  FakeRunner fake;
  // Run, three logins, run: the first failure has nothing to do with credentials and still starts
  // the logins, and the refused second login leaves no trace in the result.
  fake.outcomes = {{125, "", "no space left"}, {0}, {1}, {0}, {0, "second out", ""}};
  auto ctx = fake.Context();
  exe::DockerRun run;
  run.Image = "busybox";
  auto out = DockerRunWithLogin(ctx, run, ThreeRegistries(), kLimit);
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Stdout, "second out");
  EXPECT_EQ(fake.args.size(), 5u);
}

TEST(DockerRunWithLoginTest, BothRunsFail) {
  FakeRunner fake;
  // One failed login of three makes the middle one of the three joined errors; the two good logins
  // add nothing.
  fake.outcomes = {{1, "a", "b"}, {1}, {0}, {0}, {2, "c", "d"}};
  auto ctx = fake.Context();
  exe::DockerRun run;
  run.Image = "busybox";
  auto out = DockerRunWithLogin(ctx, run, ThreeRegistries(), kLimit);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Stdout, "c");
  const auto& m = out.Err->members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].text(),
            "Cannot execute 'docker run' command for image: 'busybox'; stdout 'a', stderr 'b': "
            "exit status 1");
  EXPECT_TRUE(m[1].text().starts_with("Docker loggin error: Cannot execute 'docker login'"));
  EXPECT_EQ(m[2].text(),
            "Cannot execute 'docker run' command for image: 'busybox'; stdout 'c', stderr 'd': "
            "exit status 2");
}

exe::CtrRun CtrRunOf(const std::string& image) {
  exe::CtrRun run;
  run.Image = image;
  run.Namespace = "k8s.io";
  // A fixed name makes the arguments of the first and the second run comparable.
  run.Name = "fixed";
  return run;
}

TEST(CtrRunWithLoginTest, DefaultDomainRecordFitsABareImage) {
  FakeRunner fake;
  fake.outcomes = {{1}, {0}, {0}};
  auto ctx = fake.Context();
  // "busybox" has the domain "docker.io", so the first record is passed over without a pull.
  DockerLoginParams params{"/x", {{"other.example", "o", "op"}, {"docker.io", "u", "p"}}};
  auto out = CtrRunWithLogin(ctx, CtrRunOf("busybox"), params, kLimit);
  EXPECT_FALSE(out.Err);
  ASSERT_EQ(fake.args.size(), 3u);
  const auto pulls = fake.Programs()[1];
  EXPECT_NE(pulls.find("pull"), std::string::npos) << pulls;
  EXPECT_NE(pulls.find("--user u "), std::string::npos) << pulls;
  EXPECT_EQ(pulls.find("--user o "), std::string::npos) << pulls;
  // The password is typed, never an argument.
  EXPECT_EQ(fake.stdins[1], "p\n");
}

TEST(CtrRunWithLoginTest, SecondFittingRecordOnlyAfterTheFirstFails) {
  FakeRunner fake;
  // Run fails, pull as "a" fails, pull as "b" works, run works; "c" would fit too, but a fifth
  // command would break the count below.
  fake.outcomes = {{1}, {1}, {0}, {0}};
  auto ctx = fake.Context();
  DockerLoginParams params{"/x", {{"*", "a", "1"}, {"", "b", "2"}, {"", "c", "3"}}};
  auto out = CtrRunWithLogin(ctx, CtrRunOf("reg.example/app"), params, kLimit);
  EXPECT_FALSE(out.Err);
  ASSERT_EQ(fake.args.size(), 4u);
  EXPECT_NE(fake.Programs()[1].find("--user a "), std::string::npos);
  EXPECT_EQ(fake.stdins[1], "1\n");
  EXPECT_NE(fake.Programs()[2].find("--user b "), std::string::npos);
  EXPECT_EQ(fake.stdins[2], "2\n");
  // The retried run keeps the container's name.
  EXPECT_EQ(fake.args[0], fake.args[3]);
}

TEST(CtrRunWithLoginTest, AllFittingPullsFailNoAnonymousPull) {
  FakeRunner fake;
  // Both records fit and both pulls fail; a pull without credentials would be a fifth command.
  fake.outcomes = {{1}, {1}, {1}, {1}};
  auto ctx = fake.Context();
  DockerLoginParams params{"/x", {{"reg.example", "a", "1"}, {"*", "b", "2"}}};
  auto out = CtrRunWithLogin(ctx, CtrRunOf("reg.example/app"), params, kLimit);
  ASSERT_TRUE(out.Err);
  ASSERT_EQ(fake.args.size(), 4u);
  const auto& m = out.Err->members();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_TRUE(m[0].text().starts_with("Cannot execute 'ctr run' command for image: "));
  EXPECT_TRUE(m[1].text().starts_with("Cannot execute 'ctr pull' command for image: "));
  EXPECT_TRUE(m[2].text().starts_with("Cannot execute 'ctr pull' command for image: "));
  EXPECT_TRUE(m[3].text().starts_with("Cannot execute 'ctr run' command for image: "));
}

TEST(CtrRunWithLoginTest, NoFittingRecordPullsOnceWithoutCredentials) {
  FakeRunner fake;
  fake.outcomes = {{1}, {0}, {0}};
  auto ctx = fake.Context();
  // The only record is for another domain, so the pull goes out with an empty credential and no
  // user option.
  DockerLoginParams params{"/x", {{"other.example", "a", "1"}}};
  auto out = CtrRunWithLogin(ctx, CtrRunOf("reg.example/app"), params, kLimit);
  EXPECT_FALSE(out.Err);
  ASSERT_EQ(fake.args.size(), 3u);
  EXPECT_NE(fake.Programs()[1].find("pull"), std::string::npos);
  EXPECT_EQ(fake.Programs()[1].find("--user"), std::string::npos) << fake.Programs()[1];
}

TEST(CtrRunFromDockerRunTest, EveryPartHasItsCounterpart) {
  using Strings = std::vector<std::string>;
  // "Z" has to vanish, "ro" has to be found behind it, and an empty host part is passed on as an
  // empty src.
  exe::DockerRun run{.Volume = {"/tmp:/tmp:Z", "/h:/c:Z,ro", ":/gone"},
                     .AutoRm = true,
                     .Network = "host",
                     .Image = "etcd:test",
                     .Options = {"-e", "ETCDCTL_API=3", "-e", "A=b c"},
                     .RunCmd = {"etcdctl", "member", "list"}};
  exe::CtrRun ctr = CtrRunFromDockerRun(run);
  ctr.Name = "n";
  EXPECT_EQ(ctr.args(), (Strings{"ctr",
                                 "--namespace",
                                 "k8s.io",
                                 "run",
                                 "--rm",
                                 "--mount",
                                 "type=bind,src=/tmp,dst=/tmp,options=rbind:rw",
                                 "--mount",
                                 "type=bind,src=/h,dst=/c,options=rbind:ro",
                                 "--mount",
                                 "type=bind,src=,dst=/gone,options=rbind:rw",
                                 "--net-host",
                                 "--env",
                                 "ETCDCTL_API=3",
                                 "--env",
                                 "A=b c",
                                 "etcd:test",
                                 "n",
                                 "etcdctl",
                                 "member",
                                 "list"}));

  // ctr has no entrypoint of its own: the command names the program.
  run = exe::DockerRun{.Volume = {"/opt:/host/opt:rw"},
                       .Privileged = true,
                       .Image = "hyperkube:v1",
                       .Options = {"--entrypoint", "/bin/sh"},
                       .RunCmd = {"-c", "echo hi"}};
  // The entrypoint moves in front of "-c", and "rw" gives the same mount as a volume without
  // options.
  ctr = CtrRunFromDockerRun(run);
  ctr.Name = "n";
  EXPECT_EQ(ctr.args(), (Strings{"ctr", "--namespace", "k8s.io", "run", "--mount",
                                 "type=bind,src=/opt,dst=/host/opt,options=rbind:rw",
                                 "--privileged", "hyperkube:v1", "n", "/bin/sh", "-c", "echo hi"}));
}

}  // namespace
}  // namespace nuvra::utils
