/*
 * Checks the fstab rewriting, the tmpfs set-up and removal, module loading and the tool checks,
 * largely against a Recorder that answers commands by their exact text from replies and lists what
 * was run in scripts. A command without a reply has to fail for these tests to hold, so leaving
 * one out is how a test says "not mounted" or "not installed". Where real tools must show the
 * effect, the test works in a mount namespace and reports status 77 when its first mount there
 * fails.
 */
#include "agent/pkg/dist/system/host_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <filesystem>
#include <fstream>

#include "agent/pkg/dist/system/test_util.h"
#include "agent/pkg/utils/strings.h"
#include "testing/testutil/mount_namespace.h"
#include "testing/testutil/scoped_env.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::system {
namespace {

using testutil::ReadFile;

using test::Recorder;
using test::Reply;
using test::TempDir;

// One call of switchTmpfsFstabEntry; want is the whole resulting table, so stray line feeds count
// as failures too.
struct FstabCase {
  std::string name;
  std::string content;
  std::string dir;
  bool add;
  std::string want;
};

TEST(SwitchTmpfsFstabEntry, Table) {
  // The tail of an added entry, from the blank after the directory to its line feed. A replaced
  // last line that had no line feed gets none, so that case spells its result out.
  const std::string e = " tmpfs defaults,mode=0755\n";
  // Adding trims the line feeds at the end, then writes one, the entry and another, hence the
  // leading line feed when the table was empty. Removing "tmpfs /d x\na\n tmpfs /d\n" drops the
  // first entry but keeps its line feed, giving "\n", then "\na\n"; the last entry takes back the
  // line feed before it and leaves its own, so "\na\n" remains.
  const std::vector<FstabCase> cases = {
      {"empty dir unchanged", "a\n", "", true, "a\n"},
      {"missing file", "", "/etc/nuvra/safe", true, "\ntmpfs /etc/nuvra/safe" + e},
      {"last line without feed", "proc /proc proc defaults", "/d", true,
       "proc /proc proc defaults\ntmpfs /d" + e},
      {"trailing feeds collapse", "x\n\n\n", "/d", true, "x\ntmpfs /d" + e},
      {"blank escaped", "", "/srv/my dir", true, "\ntmpfs /srv/my\\040dir" + e},
      {"tab escaped", "", "/a\tb", true, "\ntmpfs /a\\011b" + e},
      {"present stays", "x\n  tmpfs\t/d tmpfs defaults,mode=0755 0 0\n", "/d", true,
       "x\n  tmpfs\t/d tmpfs defaults,mode=0755 0 0\n"},
      {"operator's own options stay", "tmpfs /d tmpfs size=64m\n", "/d", true,
       "tmpfs /d tmpfs size=64m\n"},
      {"plain defaults replaced", "a\ntmpfs /d tmpfs defaults\nb\n", "/d", true,
       "a\ntmpfs /d" + e + "b\n"},
      {"plain defaults with dump and pass replaced", "  tmpfs\t/d  tmpfs defaults 0 0", "/d", true,
       "tmpfs /d tmpfs defaults,mode=0755"},
      {"plain defaults of a deeper dir stays", "tmpfs /d/sub tmpfs defaults\n", "/d", true,
       "tmpfs /d/sub tmpfs defaults\ntmpfs /d" + e},
      {"longer path is no entry", "tmpfs /dd tmpfs defaults\n", "/d", true,
       "tmpfs /dd tmpfs defaults\ntmpfs /d" + e},
      {"remove middle", "a\ntmpfs /d tmpfs defaults\nb\n", "/d", false, "a\nb\n"},
      {"remove last", "a\ntmpfs /d tmpfs defaults,mode=0755\n", "/d", false, "a\n"},
      {"remove leaves deeper", "tmpfs /d/sub tmpfs defaults\n", "/d", false,
       "tmpfs /d/sub tmpfs defaults\n"},
      {"remove every entry", "tmpfs /d x\na\n tmpfs /d\n", "/d", false, "\na\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(switchTmpfsFstabEntry(c.content, c.dir, c.add), c.want) << c.name;
  }
}

TEST(EnsureDirTmpfs, WritesEntryAndMountsWhenNoTmpfs) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/safe dir";
  const std::string fstab = tmp.path() + "/fstab";
  // A file in the directory's place is replaced by the directory.
  std::ofstream(dir) << "x";
  Recorder rec;
  // The findmnt probe has no reply and so fails, which leads to the mount. The key holds the
  // directory unquoted because mount gets it as an argument of its own, not through a shell.
  rec.replies["mount -o mode=0755 " + dir] = Reply{};
  ASSERT_TRUE(EnsureDirTmpfs(rec.Context(), dir, fstab));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  // The blank is written as \040 in the table, where a bare one would end the field, while the
  // mount command gets the real path.
  EXPECT_EQ(ReadFile(fstab), "\ntmpfs " + tmp.path() + "/safe\\040dir tmpfs defaults,mode=0755\n");
  ASSERT_EQ(rec.scripts.size(), 2u);
  EXPECT_EQ(rec.scripts[1], "mount -o mode=0755 " + dir);
}

TEST(EnsureDirTmpfs, MountedAlreadyAndMountFailure) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/safe";
  const std::string fstab = tmp.path() + "/fstab";
  // The probe succeeds when grep finds a line beginning with tmpfs; EnsureDirTmpfs then skips the
  // mount and goes on to chmod.
  const std::string probe = Sprintf(
      "findmnt --list --noheadings -o SOURCE,TARGET '%s' | grep '^tmpfs' &> /dev/null", dir);
  Recorder mounted;
  mounted.replies[probe] = Reply{};
  ASSERT_TRUE(EnsureDirTmpfs(mounted.Context(), dir, fstab));
  EXPECT_EQ(mounted.scripts.size(), 1u);
  // Run again: no second entry, and the unchanged file is not rewritten.
  struct stat before {};
  ASSERT_EQ(::stat(fstab.c_str(), &before), 0);
  ASSERT_TRUE(EnsureDirTmpfs(mounted.Context(), dir, fstab));
  EXPECT_EQ(ReadFile(fstab), "\ntmpfs " + dir + " tmpfs defaults,mode=0755\n");
  struct stat after {};
  ASSERT_EQ(::stat(fstab.c_str(), &after), 0);
  // Replacing the table by a rename would give it another inode, so an equal number shows that the
  // write was skipped.
  EXPECT_EQ(after.st_ino, before.st_ino);

  Recorder failing;
  failing.replies["mount -o mode=0755 " + dir] = Reply{.Fail = "exit status 32"};
  auto s = EnsureDirTmpfs(failing.Context(), dir, fstab);
  ASSERT_FALSE(s);
  // A failed mount returns the runner's error as it is, without the standard error that modprobe
  // puts in front.
  EXPECT_EQ(s.error().text(), "exit status 32");
}

TEST(EnsureDirTmpfs, FstabReplacedWholeKeepingItsModeAndDirQuoted) {
  TempDir tmp;
  // The quote, the blank and the "$(" would each change the meaning of an unquoted shell word. The
  // probe is a shell script and needs the quoted form; mount takes the raw path.
  const std::string dir = tmp.path() + "/it's $(safe)";
  const std::string fstab = tmp.path() + "/fstab";
  testutil::WriteFile(fstab, "proc /proc proc defaults 0 0\n");
  // 0600 differs from the 0644 that writeFstab asks for, so finding it again below shows that the
  // existing file's mode won.
  ASSERT_EQ(::chmod(fstab.c_str(), 0600), 0);
  const std::string quoted = utils::QuoteArgumentForShell(dir);
  Recorder rec;
  rec.replies["mount -o mode=0755 " + dir] = Reply{};
  ASSERT_TRUE(EnsureDirTmpfs(rec.Context(), dir, fstab));
  EXPECT_EQ(rec.scripts, (std::vector<std::string>{"findmnt --list --noheadings -o SOURCE,TARGET " +
                                                       quoted + " | grep '^tmpfs' &> /dev/null",
                                                   "mount -o mode=0755 " + dir}));
  EXPECT_EQ(ReadFile(fstab), "proc /proc proc defaults 0 0\ntmpfs " + tmp.path() +
                                 "/it's\\040$(safe) tmpfs defaults,mode=0755\n");
  struct stat st {};
  ASSERT_EQ(::stat(fstab.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The two are the directory and the table: no temporary file of the atomic write stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()),
                          std::filesystem::directory_iterator()),
            2);
}

// The real mount tools in a private mount namespace whose /etc/fstab is a
// temporary file: the secrets' tmpfs has its mode from the moment it is
// mounted, whatever the table held before, and one mounted earlier with
// the mode of a bare tmpfs (1777) is put right.
TEST(EnsureDirTmpfs, TheMountHasItsModeRightAway) {
  struct Case {
    std::string name;
    std::string fstab;  // "<dir>" stands for the directory
    bool mountedBefore;
    std::string want;
  };
  const std::string entry = "tmpfs <dir> tmpfs defaults,mode=0755\n";
  const std::vector<Case> cases = {
      {"no entry", "proc /proc proc defaults 0 0\n", false,
       "proc /proc proc defaults 0 0\n" + entry},
      {"the plain entry of earlier versions", "tmpfs <dir> tmpfs defaults 0 0\n", false, entry},
      {"mounted at boot from the plain entry", "tmpfs <dir> tmpfs defaults\n", true, entry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.path() + "/srv/kubernetes";
    // The search starts from the beginning after each replacement, so dir must not contain "<dir>"
    // itself or the loop would not end.
    auto withDir = [&](std::string text) {
      for (size_t at; (at = text.find("<dir>")) != std::string::npos;) text.replace(at, 5, dir);
      return text;
    };
    const std::string fstab = tmp.Write("fstab", withDir(c.fstab));
    // The body reports through its return value: 0 is success, 77 means the bind mount failed, and
    // each other number names the step that went wrong.
    const int status = testutil::InMountNamespace([&] {
      // Being a mount point, /etc/fstab cannot be replaced by a rename, so this also takes
      // writeFstab through its EBUSY branch, which rewrites the table in place.
      if (::mount(fstab.c_str(), "/etc/fstab", nullptr, MS_BIND, nullptr) != 0) return 77;
      if (c.mountedBefore) {
        std::filesystem::create_directories(dir);
        // With a bare tmpfs already there the probe succeeds and no mount follows, so chmod alone
        // has to turn 1777 into 0755. The check after it makes sure that the case really starts
        // from 1777.
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) != 0) return 3;
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 07777) != 01777) return 4;
      }
      // The real mount is given just the directory and finds the source and type in /etc/fstab,
      // which is why the entry has to be written before mounting.
      if (!EnsureDirTmpfs(exe::Context(), dir, "/etc/fstab")) return 5;
      struct statfs fsInfo {};
      // The mode alone would prove little, as a plain directory can have 0755 too; the file system
      // type shows that something was mounted.
      if (::statfs(dir.c_str(), &fsInfo) != 0 || fsInfo.f_type != 0x01021994) return 6;
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0) return 7;
      return (st.st_mode & 07777) == 0755 ? 0 : 8;
    });
    ASSERT_NE(status, 77) << "mount namespaces are not available";
    EXPECT_EQ(status, 0);
    // The in-place rewrite went through the bind mount to this same file, so the result can be
    // read at its own path.
    EXPECT_EQ(ReadFile(fstab), withDir(c.want));
  }
}

TEST(RemoveDirTmpfs, UnmountsAndRemovesTheEntryTryingBoth) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/safe";
  const std::string fstab = tmp.path() + "/fstab";
  const std::string list = "findmnt --list -o TARGET --noheadings --submounts '" + dir + "'";
  // The entry for the directory below has to survive: after the matched path a blank or the line's
  // end must follow, and here "/sub" does.
  const std::string table = "a\ntmpfs " + dir + " tmpfs defaults\ntmpfs " + dir + "/sub x\n";

  // Mounted, with a mount below it: deepest first, then the entry goes.
  testutil::WriteFile(fstab, table);
  ASSERT_EQ(::chmod(fstab.c_str(), 0640), 0);
  Recorder mounted;
  // The listing names the parent first, and the unmounts expected below run in the opposite order,
  // since a mount with another one below it is busy.
  mounted.replies[list] = Reply{.Stdout = dir + "\n" + dir + "/sub"};
  mounted.replies["umount -f '" + dir + "/sub'"] = Reply{};
  mounted.replies["umount -f '" + dir + "'"] = Reply{};
  ASSERT_TRUE(RemoveDirTmpfs(mounted.Context(), dir, fstab));
  EXPECT_EQ(mounted.scripts, (std::vector<std::string>{list, "umount -f '" + dir + "/sub'",
                                                       "umount -f '" + dir + "'"}));
  EXPECT_EQ(ReadFile(fstab), "a\ntmpfs " + dir + "/sub x\n");
  struct stat st {};
  ASSERT_EQ(::stat(fstab.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Nothing mounted: the listing's failure, and the entry still goes.
  testutil::WriteFile(fstab, table);
  Recorder idle;
  idle.replies[list] = Reply{.Fail = "exit status 1"};
  // The failed unmount does not stop the table from being edited. With a single failure the joined
  // error is just that failure's text.
  auto s = RemoveDirTmpfs(idle.Context(), dir, fstab);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "exit status 1");
  EXPECT_EQ(ReadFile(fstab), "a\ntmpfs " + dir + "/sub x\n");

  // No fstab: only the unmount's result; none is created.
  std::filesystem::remove(fstab);
  EXPECT_EQ(RemoveDirTmpfs(idle.Context(), dir, fstab).error().text(), "exit status 1");
  EXPECT_FALSE(std::filesystem::exists(fstab));

  // An fstab that cannot be read: both failures.
  std::filesystem::create_directory(fstab);
  // Reading a directory fails with another kind of error than "does not exist", so it is reported
  // instead of being taken for a missing table. Two failures come back as a bracketed list, the
  // unmount's first.
  s = RemoveDirTmpfs(idle.Context(), dir, fstab);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "[\"exit status 1\",\"read " + fstab + ": is a directory\"]");
}

TEST(LoadKernelModules, JoinsRequiredFailuresNewestFirstAndOnlyWarnsOptional) {
  Recorder rec;
  rec.replies["modprobe br_netfilter"] = Reply{.Fail = "exit status 1"};
  rec.replies["modprobe overlay"] = Reply{.Fail = "exit status 2"};
  rec.replies["sysctl net.bridge.bridge-nf-call-iptables=1"] = Reply{};
  ormel::Ormel cfg;
  auto s = LoadKernelModules(rec.Context(), cfg);
  ASSERT_FALSE(s);
  // br_netfilter fails first with "exit status 1"; overlay's text and a line feed are then wrapped
  // around it, giving "exit status 2\n: exit status 1". The five optional modules fail as well,
  // having no reply, yet leave no trace in the error.
  EXPECT_EQ(s.error().text(), "exit status 2\n: exit status 1");
  EXPECT_EQ(rec.scripts.size(), 8u);  // two, the setting, five optional, no custom

  Recorder ok;
  // The optional modules still have no reply here, so success also shows that their failures are
  // not returned.
  for (const char* m : {"br_netfilter", "overlay", "extra"})
    ok.replies[std::string("modprobe ") + m] = Reply{};
  ok.replies["sysctl net.bridge.bridge-nf-call-iptables=1"] = Reply{};
  ormel::Ormel custom;
  custom.Set("nuvra^setup^kernel_modules", Value(Value::List{Value("extra")}));
  EXPECT_TRUE(LoadKernelModules(ok.Context(), custom));
  // Custom modules are loaded after the optional ones, so the configured name is the last command.
  EXPECT_EQ(ok.scripts.back(), "modprobe extra");
}

// Module names from the configuration (it may come from the seeder's
// manifest) reach modprobe as one argument each, and only names a module
// can have: programs of a private search path record what they were given,
// in a private mount namespace whose /run is a fresh tmpfs, where an
// injected command would leave its file.
TEST(LoadKernelModules, ACustomModuleNameIsOneArgumentAndNeverShellText) {
  TempDir tmp;
  const std::string bin = tmp.path() + "/bin";
  const std::string calls = tmp.path() + "/calls";
  for (const char* tool : {"modprobe", "sysctl"}) {
    testutil::WriteFile(bin + "/" + tool,
                        "#!/bin/sh\nprintf '%s|' \"$(basename \"$0\")\" \"$@\" >> '" + calls +
                            "'\necho >> '" + calls + "'\n");
    std::filesystem::permissions(bin + "/" + tool, std::filesystem::perms::owner_all);
  }
  // The private directory comes first, so its programs hide the real ones; the others are still
  // needed for tools such as basename.
  testutil::ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
  const std::string injected = "/run/INJ";
  struct Case {
    std::string name;
    bool valid;
  };
  // The refused names cover shell syntax, a leading "-" that modprobe would read as an option, a
  // blank, the empty name, a path and 65 characters, one over the limit. The accepted ones hold
  // the two punctuation marks allowed, "_" and "-".
  const std::vector<Case> cases = {
      {"dummy; touch " + injected, false},
      {"$(touch " + injected + ")", false},
      {"`touch " + injected + "`", false},
      {"dummy\ntouch " + injected, false},
      {"-r", false},
      {"a b", false},
      {"", false},
      {"../x", false},
      {std::string(65, 'm'), false},
      {"nf_conntrack", true},
      {"fs-overlay", true},
  };
  const int status = testutil::InMountNamespaceThread([&] {
    if (::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) return 77;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Starting without the file keeps the record to this case's calls; the required modules
      // create it again before any custom name is looked at.
      std::filesystem::remove(calls);
      ormel::Ormel cfg;
      cfg.Set("nuvra^setup^kernel_modules", Value(Value::List{Value(c.name)}));
      auto s = LoadKernelModules(exe::Context(), cfg);
      EXPECT_FALSE(std::filesystem::exists(injected));
      const std::string recorded = ReadFile(calls);
      if (c.valid) {
        EXPECT_TRUE(s) << s.error().text();
        EXPECT_THAT(recorded, ::testing::EndsWith("modprobe|" + c.name + "|\n"));
      } else {
        EXPECT_FALSE(s);
        if (!s) {
          EXPECT_THAT(s.error().text(), ::testing::HasSubstr("invalid kernel module name"));
        }
        // The standard modules were loaded; the bad name reached nothing.
        EXPECT_THAT(recorded, ::testing::HasSubstr("modprobe|overlay|\n"));
        // An empty name would be found in any text, so for it the search is for "modprobe||", the
        // line an empty argument would leave.
        EXPECT_EQ(recorded.find(c.name.empty() ? "modprobe||" : c.name), std::string::npos);
      }
    }
    return 0;
  });
  ASSERT_NE(status, 77) << "mount namespaces are not available";
  EXPECT_EQ(status, 0);
}

TEST(ToolChecks, AskWhichForEachProgram) {
  Recorder rec;
  rec.replies["which socat"] = Reply{};
  rec.replies["which git"] = Reply{};
  // One context serves all the checks, so scripts collects their commands in call order for the
  // comparison at the end.
  exe::Context ctx = rec.Context();
  EXPECT_TRUE(CheckSocatInstalled(ctx));
  EXPECT_TRUE(CheckGitInstalled(ctx));
  EXPECT_FALSE(CheckGlusterInstalled(ctx));
  EXPECT_FALSE(CheckNFSInstalled(ctx));
  EXPECT_FALSE(CheckISCSIInstalled(ctx));
  EXPECT_FALSE(CheckCephInstalled(ctx));
  EXPECT_EQ(rec.scripts,
            (std::vector<std::string>{"which socat", "which git", "which mount.glusterfs",
                                      "which mount.nfs", "which iscsiadm", "which rbd"}));
}

}  // namespace
}  // namespace nuvra::system
