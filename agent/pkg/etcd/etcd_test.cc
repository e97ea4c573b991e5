// etcdctl, backup and restore: the container description read from
// manifests, the command lines given to each runtime, and the whole round
// against a real etcd member started from the rendered manifest, with
// etcdctl in a container of a local etcd image run by Debian's containerd.
#include "agent/pkg/etcd/etcd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cri/test_util.h"
#include "agent/pkg/dist/kubelet/rendered_node_test_util.h"
#include "agent/pkg/dist/kubelet/test_util.h"
#include "platform/fs/path.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/busybox_image.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::etcd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Strings = std::vector<std::string>;
using testutil::LogCapture;
using testutil::TempDir;

// A pod with the etcd container and volumes the kubelet's manifest has.
constexpr const char* kManifest = R"(apiVersion: v1
kind: Pod
spec:
  containers:
  - name: etcd
    image: etcd:old
    env:
    - name: DATA_DIRECTORY
      value: /var/etcd/data
    - name: ETCDCTL_CACERT
      value: /srv/kubernetes/current/ca.crt
    - name: ETCDCTL_CERT
      value: /srv/kubernetes/current/etcdclient.crt
    - name: ETCDCTL_KEY
      value: /srv/kubernetes/current/etcdclient.key
    - name: MEMBER_NAME
      value: etcd0
    volumeMounts:
    - name: secrets
      mountPath: /srv/kubernetes
    - name: data
      mountPath: /var/etcd
  volumes:
  - name: secrets
    hostPath:
      path: /srv/kubernetes
  - name: data
    hostPath:
      path: /mnt/master-pd/etcd
)";

// The current configuration for the test, restored after it.
class EtcdTest : public ::testing::Test {
 protected:
  // config::Current() is shared by the whole process and the controller reads it afresh in its
  // calls, so the previous one is kept here and put back in TearDown. Without that, one test's
  // is_master or storage path would carry over into the next.
  void SetUp() override { previous_ = config::Current(); }
  void TearDown() override { config::SetCurrent(previous_); }

  // A node with its cluster configuration and etcd storage below dir_.
  void configure(const std::string& extra, const std::string& manifest = kManifest) {
    // The path has to match what manifestPath builds from the configuration: cluster_config_dir is
    // set to dir_/etc below, and "/manifests/etcd.manifest" is appended to it.
    dir_.Write("etc/manifests/etcd.manifest", manifest);
    const std::string base = "nuvra:\n  fixed: {cluster_config_dir: \"" + (dir_ / "etc") +
                             "\"}\n  docker_image: {etcd: \"etcd:test\"}\n"
                             "etcd_storage: {path: \"" +
                             (dir_ / "data") + "\"}\n";
    // Tests pass is_master through extra. With an empty extra no master is configured, which is
    // enough for newEtcdctlCommandTemplate because it takes its manifest path and image as
    // arguments and does not check the role.
    config::SetCurrent(kubelet::test::LoadConfig({base, extra}));
  }

  // A runner that records each command; fail makes every run fail after
  // writing partial output where the command names a snapshot file.
  exe::Context recorder(bool fail = false) {
    exe::Context ctx;
    // The function holds a pointer to the fixture, so the returned context may only be used while
    // the test is running.
    ctx.WithRunFunc([this, fail](exe::Process& p) -> Status {
      runs_.push_back(p.Args);
      // The save command ends in "snapshot", "save", file, so the word sits three places from the
      // end: with four arguments that is index 1. The size test comes first because the
      // subtraction is unsigned and would wrap around for a shorter command.
      if (p.Args.size() > 2 && p.Args[p.Args.size() - 3] == "snapshot") {
        // The last argument is a path inside the container, but the private directory is mounted
        // under the same path as on the host, so the fake can write to it directly.
        testutil::WriteFile(p.Args.back(), "partial");
      }
      // cp is really run, whatever fail says, because the restore tests look at the copied file
      // and at cp's own error output.
      if (p.Args[0] == "cp") return exe::RunProcess(p);
      p.Stdout = "out line 1\nout line 2";
      p.Stderr = "err";
      if (fail) return std::unexpected(Error("exit status 1"));
      return OkStatus();
    });
    return ctx;
  }

  TempDir dir_;
  // Commands of successive controllers add up here, so a test that counts the runs of one step has
  // to clear it first.
  std::vector<Strings> runs_;
  std::shared_ptr<config::Config> previous_;
};

TEST_F(EtcdTest, DescriptionFromTheManifest) {
  configure("");
  LogCapture logs;
  auto run = newEtcdctlCommandTemplate(dir_ / "etc/manifests/etcd.manifest", "etcd:test");
  ASSERT_TRUE(run);
  EXPECT_EQ(logs.Text(), "");
  EXPECT_TRUE(run->AutoRm);
  EXPECT_EQ(run->Image, "etcd:test");
  EXPECT_EQ(run->Network, "host");
  // The host's /tmp is never shared with the container, let alone
  // relabelled for it.
  EXPECT_THAT(run->Volume,
              ElementsAre("/srv/kubernetes:/srv/kubernetes", "/mnt/master-pd/etcd:/var/etcd"));
  // The order is fixed: ETCDCTL_API comes first, then the four variables sorted by name, since
  // they are kept in a std::map. MEMBER_NAME is in the manifest but not among those four, so it is
  // dropped.
  EXPECT_THAT(run->Options,
              ElementsAre("-e", "ETCDCTL_API=3", "-e", "DATA_DIRECTORY=/var/etcd/data", "-e",
                          "ETCDCTL_CACERT=/srv/kubernetes/current/ca.crt", "-e",
                          "ETCDCTL_CERT=/srv/kubernetes/current/etcdclient.crt", "-e",
                          "ETCDCTL_KEY=/srv/kubernetes/current/etcdclient.key"));
}

TEST_F(EtcdTest, DescriptionEdgeCases) {
  struct Case {
    std::string name;
    std::string manifest;
    bool built;
    // A part of the expected log text; empty means that nothing at all may be logged.
    std::string log;
    Strings volumes;
    // Empty means that the options are not compared. The volumes, in contrast, are compared
    // whenever a description is built, even when the expected list is empty.
    Strings options;
  };
  // The first two cases pin down that the last match wins. The second etcd container replaces the
  // first, so "first" never shows up, and in it the later ETCDCTL_KEY replaces "a" with "c".
  // Volume v is listed twice and /h replaces /old; with the mount path "/b:Z,ro" this gives
  // "/h:/b:Z,ro". A mount without a volume is only logged and keeps an empty host part, ":/a",
  // whereas a field of the wrong type rejects the whole manifest.
  const std::vector<Case> cases = {
      {"the later etcd container, names that are not text passed over",
       "spec:\n  containers:\n  - name: etcd\n    env: [{name: ETCDCTL_KEY, value: first}]\n"
       "  - name: [x]\n  - name: etcd\n    env:\n    - {name: ETCDCTL_KEY, value: a}\n"
       "    - {name: OTHER, value: b}\n    - {name: ETCDCTL_KEY, value: c}\n",
       true,
       "",
       {},
       {"-e", "ETCDCTL_API=3", "-e", "DATA_DIRECTORY=", "-e", "ETCDCTL_CACERT=", "-e",
        "ETCDCTL_CERT=", "-e", "ETCDCTL_KEY=c"}},
      {"a mount without its volume, mount options kept",
       "spec:\n  containers:\n  - name: etcd\n    volumeMounts:\n"
       "    - {name: gone, mountPath: /a}\n    - {name: v, mountPath: '/b:Z,ro'}\n"
       "  volumes:\n  - {name: v, hostPath: {path: /old}}\n  - {name: v, hostPath: {path: /h}}\n",
       true,
       "Etcd manifest seem to be incorrect: the volume for mount point gone is missing",
       {":/a", "/h:/b:Z,ro"},
       {}},
      {"no etcd container",
       "spec:\n  containers:\n  - name: other\n",
       false,
       "Cannot find etcd container in etcd pod config",
       {},
       {}},
      {"not YAML", "spec: [unclosed\n", false, "Cannot parse etcd config (", {}, {}},
      {"containers not a list",
       "spec:\n  containers: {name: etcd}\n",
       false,
       "Cannot parse etcd config (",
       {},
       {}},
      {"env value not text",
       "spec:\n  containers:\n  - name: etcd\n    env:\n"
       "    - {name: ETCDCTL_KEY, valueFrom: {secretKeyRef: {name: x}}}\n",
       false,
       "Cannot parse etcd config (",
       {},
       {}},
      {"mount path not text",
       "spec:\n  containers:\n  - name: etcd\n    volumeMounts: [{name: v, mountPath: [1]}]\n",
       false,
       "Cannot parse etcd config (",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("m.yaml", c.manifest);
    LogCapture logs;
    auto run = newEtcdctlCommandTemplate(dir_ / "m.yaml", "img");
    EXPECT_EQ(run.has_value(), c.built);
    if (c.log.empty()) {
      EXPECT_EQ(logs.Text(), "");
    } else {
      EXPECT_THAT(logs.Text(), HasSubstr(c.log));
    }
    // The rejected cases end here: there is no description to look into, and reading the empty
    // optional would be undefined.
    if (!run) continue;
    EXPECT_EQ(run->Volume, c.volumes);
    if (!c.options.empty()) {
      EXPECT_EQ(run->Options, c.options);
    }
  }
}

TEST_F(EtcdTest, EtcdctlOnEachRuntime) {
  for (const std::string runtime : {"docker", "containerd"}) {
    SCOPED_TRACE(runtime);
    runs_.clear();
    configure("is_master: true\nnuvra: {setup: {runtime_fallback_order: \"" + runtime + "\"}}\n");
    LogCapture logs;
    EXPECT_EQ(NewEtcdController(recorder()).RunEtcdctl({"member", "list", "-w", "json"}), 0);
    ASSERT_EQ(runs_.size(), 1u);
    const Strings& args = runs_[0];
    if (runtime == "docker") {
      // Seven arguments are the three words of the command and two pairs of --volume and its
      // value. Both mounts come from the manifest, in its order; RunEtcdctl adds none of its own.
      EXPECT_THAT(
          Strings(args.begin(), args.begin() + 7),
          ElementsAre("docker", "run", "--rm", "--volume", "/srv/kubernetes:/srv/kubernetes",
                      "--volume", "/mnt/master-pd/etcd:/var/etcd"));
    } else {
      EXPECT_THAT(Strings(args.begin(), args.begin() + 5),
                  ElementsAre("ctr", "--namespace", "k8s.io", "run", "--rm"));
      // Only the presence of the flag is checked, not its place among the other options.
      EXPECT_THAT(args, ::testing::Contains("--net-host"));
    }
    // The last five are etcdctl and its four arguments, passed on unchanged and in order on both
    // runtimes, with nothing after them.
    EXPECT_THAT(Strings(args.end() - 5, args.end()),
                ElementsAre("etcdctl", "member", "list", "-w", "json"));
    EXPECT_THAT(logs.Text(), HasSubstr("Command stdout:\n"));
    EXPECT_THAT(logs.Text(), HasSubstr("out line 2"));
    EXPECT_THAT(logs.Text(), HasSubstr("Command stderr:\n"));
  }
}

TEST_F(EtcdTest, FailuresAreReported) {
  configure("is_master: true\n");
  // etcdctl's own exit status comes back; a run that did not end on its
  // own counts as 1.
  for (const auto& [failure, status] : std::vector<std::pair<std::string, int>>{
           {"exit status 1", 1}, {"exit status 3", 3}, {"signal: killed", 1}}) {
    SCOPED_TRACE(failure);
    LogCapture logs;
    exe::Context ctx;
    ctx.WithRunFunc(
        [&failure](exe::Process&) -> Status { return std::unexpected(Error(failure)); });
    // "exit status 3" comes back as 3. "signal: killed" carries no exit status, so runEtcdctl
    // falls back to kNotRun, which is 1.
    EXPECT_EQ(NewEtcdController(ctx).RunEtcdctl({"member", "list"}), status);
    EXPECT_THAT(logs.Text(), HasSubstr("Cannot run etcdctl in docker: " + failure));
  }
  // A failed snapshot run leaves neither the target nor the partial file.
  runs_.clear();
  {
    LogCapture logs;
    // The recorder fails the very first run, which is the health check. MustBackup returns there,
    // so the save command is never given and one run is recorded.
    EXPECT_FALSE(NewEtcdController(recorder(true)).MustBackup(dir_ / "backup.db"));
    ASSERT_EQ(runs_.size(), 1u) << "no snapshot of a member that is not healthy";
    EXPECT_THAT(Strings(runs_[0].end() - 2, runs_[0].end()), ElementsAre("endpoint", "health"));
  }
  runs_.clear();
  {
    LogCapture logs;
    int n = 0;
    exe::Context ctx = recorder();
    ctx.WithRunFunc([&](exe::Process& p) -> Status {
      runs_.push_back(p.Args);
      // The first run is the health check and has to succeed for the second, the save, to be
      // reached. That one leaves a partial file behind and then fails.
      if (n++ == 0) return OkStatus();
      testutil::WriteFile(p.Args.back(), "partial");
      return std::unexpected(Error("exit status 1"));
    });
    EXPECT_FALSE(NewEtcdController(ctx).MustBackup(dir_ / "backup.db"));
    ASSERT_EQ(runs_.size(), 2u);
    // The path is taken from the recorded command because the directory name is random. Both file
    // and directory must be gone by now, since SnapshotDir removes them when MustBackup returns.
    const std::string written = runs_[1].back();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "backup.db"));
    EXPECT_FALSE(std::filesystem::exists(written));
    EXPECT_FALSE(std::filesystem::exists(fs::Dir(written)));
    // "Error moving snapshot" is logged only after a rename that was tried and failed. Together
    // with the absent backup.db this shows that the partial file was not handed on.
    EXPECT_THAT(logs.Text(), Not(HasSubstr("moving")));
  }
  // The manifest is gone: nothing runs.
  runs_.clear();
  std::filesystem::remove(dir_ / "etc/manifests/etcd.manifest");
  {
    LogCapture logs;
    EXPECT_EQ(NewEtcdController(recorder()).RunEtcdctl({"member", "list"}), 1);
    EXPECT_THAT(logs.Text(), HasSubstr("Cannot prepare environment for etcdctl"));
    EXPECT_THAT(runs_, IsEmpty());
  }
}

TEST_F(EtcdTest, NotAMaster) {
  configure("is_master: false\n");
  LogCapture logs;
  // The manifest is in place and valid, so the refusals come from the role alone. RunEtcdctl and
  // MustBackup meet the check in runEtcdctl; MustRestore has its own, before it looks at the
  // target or runs cp.
  EXPECT_EQ(NewEtcdController(recorder()).RunEtcdctl({"member", "list"}), 1);
  EXPECT_FALSE(NewEtcdController(recorder()).MustBackup(dir_ / "backup.db"));
  EXPECT_FALSE(NewEtcdController(recorder()).MustRestore(dir_ / "backup.db"));
  EXPECT_THAT(runs_, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "backup.db"));
  EXPECT_THAT(logs.Text(), HasSubstr("Node is not a master"));
}

TEST_F(EtcdTest, BackupMovesTheSnapshotFromAPrivateDirectory) {
  configure("is_master: true\n");
  // An existing backup shows that a successful run replaces the file rather than refusing it.
  dir_.Write("backup.db", "old backup");
  exe::Context ctx;
  std::string seenDir;
  unsigned seenMode = 0;
  ctx.WithRunFunc([&](exe::Process& p) -> Status {
    runs_.push_back(p.Args);
    if (p.Args.back() == "health") return OkStatus();
    // The directory has to be examined during the run: it is removed before MustBackup returns, so
    // the test could not read its mode afterwards.
    seenDir = fs::Dir(p.Args.back());
    struct stat st {};
    EXPECT_EQ(::stat(seenDir.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits along with the permissions, so the
    // comparison with 0700 also fails if one of those is set.
    seenMode = st.st_mode & 07777;
    testutil::WriteFile(p.Args.back(), "snapshot");
    return OkStatus();
  });
  EXPECT_TRUE(NewEtcdController(ctx).MustBackup(dir_ / "backup.db"));
  EXPECT_EQ(dir_.Read("backup.db"), "snapshot");
  EXPECT_EQ(seenMode, 0700u);
  EXPECT_FALSE(std::filesystem::exists(seenDir));
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_THAT(runs_[1], ::testing::Contains(seenDir + ":" + seenDir + ":Z"));
  // The range stops before the last argument, the snapshot path, whose directory part differs from
  // run to run.
  EXPECT_THAT(Strings(runs_[1].end() - 3, runs_[1].end() - 1), ElementsAre("snapshot", "save"));
}

TEST_F(EtcdTest, RestoreStagesOnceAndCopiesTheExactFile) {
  configure("is_master: true\n");
  // cp does not create missing parent directories, so the etcd directory below the storage path
  // must exist before anything can be staged.
  ASSERT_TRUE(std::filesystem::create_directories(dir_ / "data/etcd"));
  // Quotes, a command substitution, spaces and a semicolon would be split or expanded by a shell.
  // The name must reach cp as one unchanged argument.
  const std::string source = dir_ / "snap 'a' $(x) ;b.db";
  testutil::WriteFile(source, "snapshot one");
  {
    LogCapture logs;
    EXPECT_TRUE(NewEtcdController(recorder()).MustRestore(source));
    EXPECT_THAT(logs.Text(), HasSubstr("Scheduled database restore from " + source));
    EXPECT_THAT(logs.Text(), HasSubstr("Restart the nuvra/kubernetes services"));
    EXPECT_THAT(logs.Text(), HasSubstr("Cluster will be inoperational unless you restore all "
                                       "other nodes from the same file"));
  }
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_THAT(runs_[0],
              ElementsAre("cp", "--no-clobber", "--", source, dir_ / "data/etcd/restore.db"));
  EXPECT_EQ(dir_.Read("data/etcd/restore.db"), "snapshot one");

  testutil::WriteFile(dir_ / "other.db", "snapshot two");
  {
    LogCapture logs;
    // The refusal comes from the check of the target, before any cp. It matters that it is
    // reported: cp --no-clobber alone would keep the first snapshot, but the caller could take the
    // second one as scheduled.
    EXPECT_FALSE(NewEtcdController(recorder()).MustRestore(dir_ / "other.db"));
    EXPECT_THAT(logs.Text(), HasSubstr("is already staged"));
    EXPECT_THAT(logs.Text(), Not(HasSubstr("Scheduled")));
  }
  EXPECT_EQ(dir_.Read("data/etcd/restore.db"), "snapshot one");

  // A source that cannot be copied leaves nothing staged.
  std::filesystem::remove(dir_ / "data/etcd/restore.db");
  {
    LogCapture logs;
    EXPECT_FALSE(NewEtcdController(recorder()).MustRestore(dir_ / "missing.db"));
    // The error in parentheses is the status of the real cp; its stderr follows on the next line
    // and names the source.
    EXPECT_THAT(logs.Text(),
                HasSubstr("Cannot copy restore snapshot to destination: (exit status 1)"));
    EXPECT_THAT(logs.Text(), HasSubstr("missing.db"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/etcd/restore.db"));
}

// The member of a rendered single-master node, containerd started in the
// member's own network namespace on a private root, and the etcd image
// made from Debian's etcdctl imported into it: the containers that the
// controller runs with host networking meet the member on the manifest's
// own addresses.
class EtcdRound : public kubelet::test::EtcdMember {
 protected:
  void SetUp() override {
    // Saved before anything that can end SetUp early. GoogleTest calls TearDown even after a fatal
    // failure here, and it would then install an empty pointer as the current configuration.
    previous_ = config::Current();
    REQUIRE_SANDBOX();
    kubelet::test::EtcdMember::SetUp();
    // A failed ASSERT in the base class returns only from the base's SetUp, so the failure has to
    // be checked for here before its network is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(image_.ok()) << "needs /bin/busybox (busybox-static) and /usr/bin/etcdctl";
    const std::string mainFile = runtime_.Write(
        "containerd.toml", cri::test::ContainerdMainFile(
                               runtime_, "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]"));
    ASSERT_TRUE(containerd_.Start(
        {"nsenter", "--net=" + network_.NetPath(), "containerd", "--config", mainFile},
        runtime_ / "containerd.log"));
    // The wait also ends when containerd has died, so as not to sit out the 60 seconds. Its result
    // alone therefore does not mean success, and Running() is asked once more below.
    const bool up =
        testutil::WaitFor([&] { return !containerd_.Running() || !client({"version"}).Err; },
                          std::chrono::seconds(60));
    ASSERT_TRUE(up && containerd_.Running()) << testutil::ReadFile(runtime_ / "containerd.log");
    // Images are kept per namespace in containerd. The controller's ctr command runs in k8s.io and
    // would not find an image imported elsewhere.
    exe::Output imported = client({"--namespace", "k8s.io", "images", "import", image_.Archive()});
    ASSERT_FALSE(imported.Err) << imported.Stderr;

    cfg_->SetMerge("nuvra^docker_image^etcd", Value(kImage));
    cfg_->SetMerge("nuvra^setup^runtime_fallback_order", Value("containerd"));
    config::SetCurrent(cfg_);
  }
  void TearDown() override {
    config::SetCurrent(previous_);
    // containerd was started last and lives in the base's network namespace, so it is stopped
    // before the base tears its own parts down.
    containerd_.Stop();
    kubelet::test::EtcdMember::TearDown();
  }

  exe::Output client(Strings args) const {
    args.insert(args.begin(), {"ctr", "--address", runtime_ / "containerd.sock"});
    return cri::test::RunCommand(args);
  }

  // The agent's command runner, its ctr pointed at the private socket.
  exe::Context runner() const {
    exe::Context ctx;
    ctx.WithRunFunc([this](exe::Process& p) {
      // The command is wrapped, not changed: "ctr ..." becomes "/usr/bin/env
      // CONTAINERD_ADDRESS=<socket> ctr ...", and ctr takes its default address from that
      // variable. The cp of a restore passes through here too and ignores it.
      p.Args.insert(p.Args.begin(),
                    {"/usr/bin/env", "CONTAINERD_ADDRESS=" + (runtime_ / "containerd.sock")});
      return exe::RunProcess(p);
    });
    return ctx;
  }

  static constexpr const char* kImage = "nuvra.test/etcd:3";
  // Debian's etcdctl as /bin/etcdctl, with the libraries its loader needs.
  static std::string etcdctlTree(const TempDir& dir) {
    const std::string root = dir / "tree";
    // ldd prints lines such as "libc.so.6 => /lib/libc.so.6 (0x...)"; grep keeps the parts that
    // begin with a slash, and each file is copied to the same path below the root. cp -L follows
    // symbolic links, so the tree holds real files instead of links that lead nowhere inside the
    // container.
    const std::string script = "set -e; mkdir -p '" + root + "/bin'; cp -L /usr/bin/etcdctl '" +
                               root +
                               "/bin/'; for f in $(ldd /usr/bin/etcdctl | grep -o '/[^ ]*'); do "
                               "mkdir -p \"" +
                               root + "$(dirname \"$f\")\"; cp -L \"$f\" \"" + root + "$f\"; done";
    // The parentheses make the redirection cover the whole script. On failure a path that does not
    // exist is returned, for SetUp to report through image_.ok().
    return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0 ? root : "/nonexistent";
  }
  // Must stay declared before image_: members are initialized in the order of their declaration,
  // and image_ is built from this directory.
  TempDir tree_{"nuvra-etcdctl-tree"};
  testutil::BusyboxImage image_{kImage, etcdctlTree(tree_)};
  // Declared before containerd_, so it is destroyed after it and the daemon's files outlive the
  // daemon object.
  TempDir runtime_{"nuvra-etcd-ctr"};
  testutil::Daemon containerd_;
  std::shared_ptr<config::Config> previous_;
};

TEST_F(EtcdRound, EtcdctlBackupAndRestoreThroughTheContainer) {
  // log_ is a full path while Read wants one relative to the root, so the root and the slash after
  // it are cut off: for a root of 6 characters, substr(7).
  ASSERT_TRUE(start()) << root_.Read(log_.substr(root_.path().size() + 1));
  const Controller controller = NewEtcdController(runner());
  {
    LogCapture logs;
    EXPECT_EQ(controller.RunEtcdctl({"member", "list"}), 0);
    EXPECT_THAT(logs.Text(), HasSubstr("etcd0, https://127.0.0.1:2380")) << logs.Text();
    // etcdctl's own status comes back through the container run (a key
    // missing from get is a bad argument to it).
    EXPECT_EQ(controller.RunEtcdctl({"get"}), 128);
  }
  // "before" is written ahead of the backup and "after" behind it, so the value read at the end
  // tells whether the member came up from the snapshot or from its old data.
  ASSERT_EQ(ctl({"put", "key", "before"}).first, 0);
  const std::string backup = root_ / "backups/etcd.db";
  std::filesystem::create_directories(root_ / "backups");
  {
    LogCapture logs;
    ASSERT_TRUE(controller.MustBackup(backup)) << logs.Text();
  }
  std::string status;
  // etcdctl on the host reads the file itself, which shows that a usable snapshot has left the
  // container and not just some file.
  auto rc = kubelet::test::run({"etcdctl", "snapshot", "status", backup}, &status);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0) << status;
  ASSERT_EQ(ctl({"put", "key", "after"}).first, 0);
  etcd_.Stop();

  // Against a stopped member the backup fails and writes nothing.
  const std::string missed = root_ / "backups/missed.db";
  {
    LogCapture logs;
    EXPECT_FALSE(controller.MustBackup(missed));
    EXPECT_THAT(logs.Text(), HasSubstr("Cannot run etcdctl in docker: "));
  }
  EXPECT_FALSE(std::filesystem::exists(missed));

  {
    LogCapture logs;
    EXPECT_TRUE(controller.MustRestore(backup));
    // missed does not exist, yet the message is about the staged snapshot: the target is checked
    // before the source is touched.
    EXPECT_FALSE(controller.MustRestore(missed)) << "a second snapshot is refused";
    EXPECT_THAT(logs.Text(), HasSubstr("is already staged"));
  }
  // The member restores the staged snapshot at its next start.
  ASSERT_TRUE(start()) << root_.Read(log_.substr(root_.path().size() + 1));
  auto got = ctl({"get", "key", "--print-value-only"});
  EXPECT_EQ(got.second, "before\n");
  // The start uses up the staged file. Were it left there, the next MustRestore would be refused.
  EXPECT_FALSE(exists("data/etcd/restore.db"));
  etcd_.Stop();
}

}  // namespace
}  // namespace nuvra::etcd
