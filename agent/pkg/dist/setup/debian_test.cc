/*
 * Runs the provider against a scratch host root in which apt-get, gpg, curl, docker and systemctl
 * are stubs that record their calls, then compares command lines, files, modes and log text.
 * DebianTest supplies the provider and the apt-get stubs; the fixtures for the archive switch, the
 * keys and the runtimes add their own. The provider is made on the first call of Debian(), so a
 * test sets the platform before that call. One test hands dry runs to the real apt-get, and the
 * key tests run the real gpg.
 */
#include "agent/pkg/dist/setup/debian.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/pkg/dist/setup/test_util.h"

namespace nuvra::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A test key pair's public part (ed25519 with an encryption subkey), and
// the same followed by a second, unrelated key.
constexpr const char* kTestKeyFingerprint = "229A214AD37E736C5A8A55B068306C3C75EB6378";
// Because of the subkey, gpg lists two fingerprints for this single key; the import has to count
// the primary one alone.
constexpr const char* kTestKey = R"(-----BEGIN PGP PUBLIC KEY BLOCK-----

mDMEayOdZBYJKwYBBAHaRw8BAQdA8HOOwtK3QN8puD9RqW4ws7h8KV0Ut7pylkcF
elGymY20LE51dnJhIFRlc3QgUmVwb3NpdG9yeSA8cmVwb0BleGFtcGxlLmludmFs
aWQ+iJAEExYIADgWIQQimiFK035zbFqKVbBoMGw8detjeAUCayOdZAIbAwULCQgH
AgYVCgkICwIEFgIDAQIeAQIXgAAKCRBoMGw8detjeMiWAQDzRRKWgyjzxvpJXjz3
BfZgaM9vZuXNoANB6Lx+IrQHiQD/dkNOJ8dynWxjuBAWLotPqTmMqLQiPrMThyUV
hEVWFwq4OARrI51kEgorBgEEAZdVAQUBAQdAa9x7tBSIRqZPQuHigEML1JSmwE1s
aOXsq4C0aGaywyMDAQgHiHgEGBYIACAWIQQimiFK035zbFqKVbBoMGw8detjeAUC
ayOdZAIbDAAKCRBoMGw8detjeLG7AQDyiq15Ld/vZQxq7qpnmB7uTaHKpqJ5Lf3r
ZlVOgzoW8QEAwm7w6vY1zMxZxT7e+JOfdNUxClGpV+OtlkJXfmBrTQo=
=r+kN
-----END PGP PUBLIC KEY BLOCK-----
)";
// Holds the expected key along with a stranger, so a check that merely looked for the right
// fingerprint would accept it.
constexpr const char* kTwoKeys = R"(-----BEGIN PGP PUBLIC KEY BLOCK-----

mDMEayOdZBYJKwYBBAHaRw8BAQdA8HOOwtK3QN8puD9RqW4ws7h8KV0Ut7pylkcF
elGymY20LE51dnJhIFRlc3QgUmVwb3NpdG9yeSA8cmVwb0BleGFtcGxlLmludmFs
aWQ+iJAEExYIADgWIQQimiFK035zbFqKVbBoMGw8detjeAUCayOdZAIbAwULCQgH
AgYVCgkICwIEFgIDAQIeAQIXgAAKCRBoMGw8detjeMiWAQDzRRKWgyjzxvpJXjz3
BfZgaM9vZuXNoANB6Lx+IrQHiQD/dkNOJ8dynWxjuBAWLotPqTmMqLQiPrMThyUV
hEVWFwq4OARrI51kEgorBgEEAZdVAQUBAQdAa9x7tBSIRqZPQuHigEML1JSmwE1s
aOXsq4C0aGaywyMDAQgHiHgEGBYIACAWIQQimiFK035zbFqKVbBoMGw8detjeAUC
ayOdZAIbDAAKCRBoMGw8detjeLG7AQDyiq15Ld/vZQxq7qpnmB7uTaHKpqJ5Lf3r
ZlVOgzoW8QEAwm7w6vY1zMxZxT7e+JOfdNUxClGpV+OtlkJXfmBrTQqYMwRrI51k
FgkrBgEEAdpHDwEBB0D9LY0+4cgkgH+DZCaVA9KJLFz2M2Gbm9B6MfYS35pdmrQZ
T3RoZXIgPG9AZXhhbXBsZS5pbnZhbGlkPoiQBBMWCAA4FiEEFn5kEY+ToabNarAg
2XBxI/fAQvIFAmsjnWQCGwMFCwkIBwIGFQoJCAsCBBYCAwECHgECF4AACgkQ2XBx
I/fAQvKo/QEAyErPgT3Fw6wwI/AjrQeGWuRwP+DkoE2Oyl94ix8wErAA+waE3u5I
tLKP4jKhRm2Bb9tXVFrI83KsQwzVeUzlMfYI
=y6ak
-----END PGP PUBLIC KEY BLOCK-----
)";

// Has to repeat aptInstall's argument order exactly and ends in a space, so "-s" or the names can
// follow. The env prefix is absent because the stub is started by env and records its own
// arguments.
constexpr const char* kInstall =
    "apt-get install -o Dpkg::Options::=--force-overwrite -y --no-install-recommends ";

// Base of the other fixtures here. GoogleTest makes a new fixture object for each test, so the
// cached provider does not carry over.
class DebianTest : public test::HostTest {
 protected:
  DebianPlatformProvider& Debian() {
    if (provider_ == nullptr) provider_ = Provider();
    // Tests call methods that PlatformProvider does not show, hence the cast. As a reference cast
    // it throws if the platform led to a different provider.
    return dynamic_cast<DebianPlatformProvider&>(*provider_);
  }
  // apt-get as a stub running body; it fails loudly unless it was started
  // non-interactively.
  void AptGet(const std::string& body) {
    // A later call puts a new body in place, which is how tests change apt's behaviour halfway.
    // Status 90 differs from the codes the tests expect, so it stands out in a failure.
    stubs_.Stub(
        "apt-get",
        "[ \"$DEBIAN_FRONTEND\" = noninteractive ] || { echo interactive >&2; exit 90; }\n" + body);
  }
  // apt-get whose dry runs report the given names as unknown.
  void AptGetMissing(const std::string& names) {
    // The spaces around the names make the match a whole word. Names are unknown just when the
    // command is install with "-s", so a real install of the same name succeeds. All arguments are
    // looked at before exiting with 100, so one run can report several.
    AptGet("missing=' " + names + " '\n" + R"(rc=0
for a in "$@"; do
  case "$missing" in *" $a "*) [ "$1" = install ] && case " $* " in *" -s "*) echo "E: Unable to locate package $a" >&2; rc=100 ;; esac ;; esac
done
exit $rc)");
  }
  std::vector<std::string> Apt() { return stubs_.Calls("apt-get"); }

  std::unique_ptr<PlatformProvider> provider_;
};

// ---- packages ----

TEST_F(DebianTest, InstallDropsWhatTheDryRunCannotFind) {
  // The unknown name is given twice below, to cover duplicates in both the warning and the
  // removal.
  AptGetMissing("nosuch");
  // An empty request succeeds without even a dry run.
  ASSERT_TRUE(Debian().installPackage(false, {}));
  EXPECT_THAT(Apt(), IsEmpty());

  testutil::LogCapture logs(log::kWarn);
  ASSERT_TRUE(Debian().installPackage(false, {"curl", "nosuch", "git", "nosuch"}));
  // The dry run gets the full list with duplicates; the real run gets what is left, in the
  // original order.
  EXPECT_THAT(Apt(), ElementsAre(std::string(kInstall) + "-s curl nosuch git nosuch",
                                 std::string(kInstall) + "curl git"));
  // The text is compared as logged, spelling included, so it changes together with the message in
  // installPackage.
  EXPECT_THAT(logs.Text(),
              HasSubstr("The fallowing packages are missing and will not be installed: [nosuch "
                        "nosuch]"));

  // Nothing left to install runs nothing more.
  stubs_.ClearCalls();
  ASSERT_TRUE(Debian().installPackage(false, {"nosuch"}));
  EXPECT_THAT(Apt(), ElementsAre(std::string(kInstall) + "-s nosuch"));

  // Strict: no dry run, and the unknown name fails the install.
  stubs_.ClearCalls();
  // Fails on the name itself, with or without "-s", and prints nothing to standard error.
  AptGet("case \" $* \" in *\" nosuch \"*) exit 100 ;; esac");
  auto strict = Debian().installPackage(true, {"curl", "nosuch"});
  ASSERT_FALSE(strict);
  // apt's status comes through as it is, without a wrapping message.
  EXPECT_EQ(strict.error().text(), "exit status 100");
  EXPECT_THAT(Apt(), ElementsAre(std::string(kInstall) + "curl nosuch"));
}

// Puts shell syntax into configured package names. ${IFS} stands in for a space, so the first name
// would create a file if a shell expanded it.
TEST_F(DebianTest, PackageNamesNeverReachAShell) {
  AptGet("exit 0");
  config::Current()->SetMerge("nuvra^setup^packages^install",
                              Value(std::vector<std::string>{"x;touch${IFS}" + Path("pwned"),
                                                             "$(touch " + Path("p2") + ")"}));
  // Strict, so no dry run can drop the odd names before the real install.
  ASSERT_TRUE(Debian().InstallPackages(true));
  EXPECT_FALSE(Exists("pwned"));
  EXPECT_FALSE(Exists("p2"));
  // Shows that the names did reach apt-get, unexpanded; without this, the missing files might just
  // mean that the packages were left out.
  EXPECT_THAT(Apt(), testing::Contains(HasSubstr(" x;touch${IFS}" + Path("pwned") + " $(touch ")));
}

TEST_F(DebianTest, RealAptDryRunIsUnderstood) {
  // The real apt-get for dry runs only, reading the host's package state
  // and keeping its caches in the test's directory; anything else is
  // recorded and not run.
  const std::string cache = stubs_.Scratch() + "/apt-cache";
  // apt expects this directory below its cache directory.
  std::filesystem::create_directories(cache + "/archives/partial");
  // Hands over to the real apt-get as soon as it meets "-s"; a call without it ends in exit 0. The
  // options remove the need for locks and keep caches and logs out of the system's directories.
  AptGet(
      "for a in \"$@\"; do [ \"$a\" = -s ] && exec /usr/bin/apt-get -o Debug::NoLocking=1 "
      "-o Dir::Cache='" +
      cache + "' -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o Dir::Log='" + cache +
      "' \"$@\"; done\nexit 0");
  testutil::LogCapture logs(log::kWarn);
  // Guards the wording that missingPackages searches for: the stubs print that text themselves and
  // would not notice a change in apt.
  ASSERT_TRUE(Debian().installPackage(false, {"ca-certificates", "nuvra-no-such-package"}));
  EXPECT_THAT(logs.Text(),
              HasSubstr("The fallowing packages are missing and will not be installed: "
                        "[nuvra-no-such-package]"));
  // The last call is the real install, with the unknown name gone.
  EXPECT_EQ(Apt().back(), std::string(kInstall) + "ca-certificates");
}

TEST_F(DebianTest, StandardPackagesOnAFreshHost) {
  // Unknown to dry runs alone. Its install is still expected below, since optional packages go
  // without a dry run.
  AptGetMissing("glusterfs-client");
  config::Current()->SetMerge("nuvra^setup^packages^remove",
                              Value(std::vector<std::string>{"snapd", "^lxd.*"}));
  // "^git$" removes just git, while the unanchored "nvme" also catches nvme-cli; both are absent
  // from the expected calls.
  config::Current()->SetMerge("nuvra^setup^packages^exclude_regexp",
                              Value(std::vector<std::string>{"^git$", "nvme"}));
  config::Current()->SetMerge("nuvra^setup^packages^install",
                              Value(std::vector<std::string>{"jq"}));
  ASSERT_TRUE(Debian().InstallPackages(false));
  // The base group without nvme-cli and with the configured jq at the end.
  const std::string base =
      "ca-certificates conntrack e2fsprogs ebtables ethtool iptables ipset kmod curl socat "
      "util-linux gawk jq";
  // The required order: purge, transport group, refresh, base group, with a dry run before each of
  // the two installs.
  std::vector<std::string> want = {"apt-get -y purge snapd ^lxd.*",
                                   std::string(kInstall) + "-s apt-transport-https ca-certificates",
                                   std::string(kInstall) + "apt-transport-https ca-certificates",
                                   "apt-get -y update",
                                   std::string(kInstall) + "-s " + base,
                                   std::string(kInstall) + base};
  // Optional packages come one to a call and without "-s"; git is missing because of the exclude
  // pattern.
  for (const char* optional : {"openssh-client", "lsscsi", "glusterfs-client", "nfs-common",
                               "open-iscsi", "ceph-common", "cifs-utils", "strongswan"}) {
    want.push_back(std::string(kInstall) + optional);
  }
  EXPECT_EQ(Apt(), want);
}

TEST_F(DebianTest, StrictInstallationStopsAtARequiredGroup) {
  // The transport group fails, so neither the refresh nor the base group follows. No purge shows
  // up either, because an empty removal list starts nothing.
  AptGet("case \" $* \" in *\" apt-transport-https \"*) exit 100 ;; esac");
  auto transport = Debian().InstallPackages(true);
  ASSERT_FALSE(transport);
  EXPECT_THAT(Apt(), ElementsAre(std::string(kInstall) + "apt-transport-https ca-certificates"));

  stubs_.ClearCalls();
  // conntrack occurs in the base group alone, so the transport group and the refresh pass before
  // this failure.
  AptGet("case \" $* \" in *\" conntrack \"*) exit 100 ;; esac");
  ASSERT_FALSE(Debian().InstallPackages(true));
  EXPECT_EQ(Apt().size(), 3u) << "transport, update, base; no optional package";

  // Without strict both are logged and the optional packages follow; a
  // failing optional package is skipped.
  stubs_.ClearCalls();
  // The stub also fails the base group's dry run, but silently. No name is found missing, so the
  // full group goes to the real install, fails there and is logged.
  AptGet("case \" $* \" in *\" conntrack \"*|*\" lsscsi \"*) exit 100 ;; esac");
  testutil::LogCapture logs(log::kWarn);
  ASSERT_TRUE(Debian().InstallPackages(false));
  EXPECT_THAT(logs.Text(), HasSubstr("Error while installing packages: exit status 100"));
  // The tab after the newline comes from the logger; the provider's format has the newline alone.
  EXPECT_THAT(logs.Text(),
              HasSubstr("Error while installing package lsscsi: exit status 100\n\tContinuing..."));
  // strongswan is last in the optional list, so reaching it shows that the failure of lsscsi did
  // not stop the loop.
  EXPECT_EQ(Apt().back(), std::string(kInstall) + "strongswan");
}

TEST_F(DebianTest, UpgradeRunsBothAndJoinsTheirErrors) {
  // "-y" is $1 and the subcommand $2. Two different codes show that the second command runs after
  // the first has failed, and in which order the errors are joined.
  AptGet("[ \"$2\" = upgrade ] && exit 100\n[ \"$2\" = dist-upgrade ] && exit 101\nexit 0");
  auto st = Debian().UpgradePackages();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "[\"exit status 100\",\"exit status 101\"]");
  EXPECT_THAT(Apt(), ElementsAre("apt-get -y upgrade", "apt-get -y dist-upgrade"));
}

TEST_F(DebianTest, UninstallPurgesAndRemovesTheSources) {
  // Status 100 comes from a purge that ran to its end, so removePackage clears it and the files
  // are deleted.
  AptGet("exit 100");  // a failing purge is no failure
  Write("etc/default/docker", "DOCKER_OPTS=\n");
  Write("etc/apt/sources.list.d/docker.list", "deb x y z\n");
  Debian().UninstallPackages();
  EXPECT_THAT(Apt(), ElementsAre("apt-get -y purge lxc-docker docker.io docker-ce docker-engine"));
  EXPECT_FALSE(Exists("etc/default/docker"));
  EXPECT_FALSE(Exists("etc/apt/sources.list.d/docker.list"));

  // A purge that cannot run at all keeps the files.
  Write("etc/default/docker", "DOCKER_OPTS=\n");
  // env is the first word of the command line, so without its stub the purge cannot start. Err
  // stays set and the method returns before deleting anything.
  std::filesystem::remove(stubs_.Dir() + "/env");
  Debian().UninstallPackages();
  EXPECT_TRUE(Exists("etc/default/docker"));
}

// ---- package lists and the end-of-life archive ----

class EOLTest : public DebianTest {
 protected:
  // The base set-up comes first because the stubs and the host root must exist before anything is
  // written. The platform is replaced here, before a test makes its provider.
  void SetUp() override {
    DebianTest::SetUp();
    system::Platform ubuntu = test::DebianPlatform();
    ubuntu.OsDistro = "Ubuntu";
    ubuntu.OsPseudoname = "cosmic";
    ubuntu.OsRevision = "18.10";
    system::SetHostPlatformForTesting(ubuntu);
    // apt-get update succeeds on the source lists named in the scratch
    // file "works", by their host path; like apt it follows the switch
    // file unless the command line names a list.
    AptGet(std::string("list=") + Path("etc/apt/sources.list") + "\n" + R"(
explicit=
for a in "$@"; do case "$a" in Dir::Etc::SourceList=*) list=${a#Dir::Etc::SourceList=}; explicit=1 ;; esac; done
if [ -z "$explicit" ] && [ -s )" +
           Path("etc/apt/apt.conf.d/70-nuvra-eol") +
           R"( ]; then list=${list}.eol; fi
grep -qx "$list" ')" +
           stubs_.Scratch() + R"(/works')");
    // The first three lines cover the forms the mirror pattern must catch: plain archive, country
    // mirror and security. The last is a foreign host that has to stay.
    Write("etc/apt/sources.list",
          "deb http://archive.ubuntu.com/ubuntu cosmic main\n"
          "deb http://de.archive.ubuntu.com/ubuntu cosmic-updates main\n"
          "deb http://security.ubuntu.com/ubuntu cosmic-security main\n"
          "deb http://ppa.launchpad.net/x/y/ubuntu cosmic main\n");
  }
  // Writes full host paths, one to a line, because the stub's grep -x compares whole lines. An
  // empty argument leaves an empty file, so every update fails with grep's status 1.
  void Works(const std::vector<std::string>& lists) {
    std::string text;
    for (const auto& l : lists) text += Path(l) + "\n";
    testutil::WriteFile(stubs_.Scratch() + "/works", text);
  }
};

TEST_F(EOLTest, SwitchesToTheArchiveAndBack) {
  // The ordinary list fails and the copy works: the first update exits with 1, the retry on the
  // copy passes, and the switch is written.
  Works({"etc/apt/sources.list.eol"});
  ASSERT_TRUE(Debian().UpdatePackages());
  EXPECT_EQ(Read("etc/apt/sources.list.eol"),
            "deb http://old-releases.ubuntu.com/ubuntu cosmic main\n"
            "deb http://old-releases.ubuntu.com/ubuntu cosmic-updates main\n"
            "deb http://old-releases.ubuntu.com/ubuntu cosmic-security main\n"
            "deb http://ppa.launchpad.net/x/y/ubuntu cosmic main\n");
  // The switch names the path without the test's root, since apt on the host would read it.
  EXPECT_EQ(Read("etc/apt/apt.conf.d/70-nuvra-eol"),
            "Dir::Etc { SourceList \"/etc/apt/sources.list.eol\";};");
  EXPECT_EQ(Mode("etc/apt/apt.conf.d/70-nuvra-eol"), 0644u);
  EXPECT_THAT(
      Apt(), ElementsAre("apt-get -y update", "apt-get -o Dir::Etc::SourceList=" +
                                                  Path("etc/apt/sources.list.eol") + " -y update"));

  // Switched: the copy follows edits of the source list.
  stubs_.ClearCalls();
  // Changes the original while the switch is in force; the copy must be rebuilt from it before apt
  // runs.
  Write("etc/apt/sources.list", "deb http://archive.ubuntu.com/ubuntu cosmic universe\n");
  ASSERT_TRUE(Debian().UpdatePackages());
  EXPECT_EQ(Read("etc/apt/sources.list.eol"),
            "deb http://old-releases.ubuntu.com/ubuntu cosmic universe\n");
  // One call is enough: the stub follows the switch file to the copy, which still works.
  EXPECT_THAT(Apt(), ElementsAre("apt-get -y update"));

  // The ordinary mirrors work again: back to the ordinary state.
  stubs_.ClearCalls();
  // The copy now fails, so the plain update, which follows the switch, exits with 1 and the retry
  // names the original list.
  Works({"etc/apt/sources.list"});
  ASSERT_TRUE(Debian().UpdatePackages());
  EXPECT_FALSE(Exists("etc/apt/apt.conf.d/70-nuvra-eol"));
  EXPECT_FALSE(Exists("etc/apt/sources.list.eol"));
  EXPECT_THAT(Apt(), ElementsAre("apt-get -y update",
                                 "apt-get -o Dir::Etc::SourceList=" + Path("etc/apt/sources.list") +
                                     " -y update"));
}

TEST_F(EOLTest, FailingRetryLeavesTheCopyWithoutSwitch) {
  // Neither list works, so the result joins the statuses of both attempts.
  Works({});
  auto st = Debian().UpdatePackages();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "[\"exit status 1\",\"exit status 1\"]");
  EXPECT_TRUE(Exists("etc/apt/sources.list.eol"));
  // The host must not be moved to an archive that has just failed, so the copy is left without a
  // switch.
  EXPECT_FALSE(Exists("etc/apt/apt.conf.d/70-nuvra-eol"));
}

TEST_F(EOLTest, NoSourceListNoRetry) {
  Works({});
  // An empty list counts as a missing one.
  Write("etc/apt/sources.list", "");
  // Leftovers of an earlier switch, with content, so their removal below is the work of the
  // refresh.
  Write("etc/apt/apt.conf.d/70-nuvra-eol",
        "Dir::Etc { SourceList \"/etc/apt/sources.list.eol\";};");
  Write("etc/apt/sources.list.eol", "deb http://old-releases.ubuntu.com/ubuntu cosmic main\n");
  auto st = Debian().UpdatePackages();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Error updating packages (will not re-try with old-releases repositories because "
            "there is no original source list file \"/etc/apt/sources.list\"): exit status 1");
  EXPECT_FALSE(Exists("etc/apt/apt.conf.d/70-nuvra-eol"));
  EXPECT_FALSE(Exists("etc/apt/sources.list.eol"));
  // The removal happened before this update, which therefore ran on the ordinary configuration,
  // and no retry followed.
  EXPECT_THAT(Apt(), ElementsAre("apt-get -y update"));

  // A switch file that cannot be removed is the error.
  std::filesystem::create_directories(Path("etc/apt/apt.conf.d/70-nuvra-eol/x"));
  // A directory with an entry now sits at the switch's path, so removal fails with something other
  // than "does not exist". The source list is still empty, so the removal is attempted again.
  auto stuck = Debian().UpdatePackages();
  ASSERT_FALSE(stuck);
  EXPECT_THAT(stuck.error().text(), HasSubstr("Error while updating packages: "));
}

TEST_F(EOLTest, DebianGoesThroughTheRetryToo) {
  // Replaces the Ubuntu platform from SetUp before Debian() makes the provider.
  system::SetHostPlatformForTesting(test::DebianPlatform());
  Write("etc/apt/sources.list", "deb http://deb.debian.org/debian bookworm main\n");
  Works({"etc/apt/sources.list.eol"});
  testutil::LogCapture logs(log::kWarn);
  ASSERT_TRUE(Debian().UpdatePackages());
  EXPECT_THAT(logs.Text(),
              HasSubstr("Will try EOL package repos even though the distribution is not Ubuntu "
                        "(\"Debian\")"));
  // No Debian host matches the mirror pattern, so the copy is identical; the retry passes because
  // the stub accepts the copy's path.
  EXPECT_EQ(Read("etc/apt/sources.list.eol"), Read("etc/apt/sources.list"));
}

// ---- repository keys ----

class KeyTest : public DebianTest {
 protected:
  void SetUp() override {
    DebianTest::SetUp();
    // The real gpg, with every call recorded.
    stubs_.Stub("gpg", "exec /usr/bin/gpg \"$@\"");
    // What the curl stub delivers. Tests overwrite it to serve extra keys or nothing.
    testutil::WriteFile(stubs_.Scratch() + "/served", kTestKey);
    // Walks the arguments to find the file after "-o" and copies the served key there. An empty
    // served file gives 22, curl's status for an HTTP error under "-f".
    stubs_.Stub("curl",
                "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                "[ -s '" +
                    stubs_.Scratch() +
                    "/served' ] || exit 22\n"
                    "cp '" +
                    stubs_.Scratch() + "/served' \"$out\"");
  }
  // Gives the keyring as a plain path; the file ends up below the test's root.
  Status Import() {
    return Debian().addGpgKeyFromURL("https://repo.example.com/gpg", kTestKeyFingerprint,
                                     "/etc/apt/keyrings/test.gpg");
  }
  // The fingerprints gpg reads in the stored keyring.
  std::vector<std::string> Stored() {
    // Uses a gpg home of its own, which the calling test creates first. The call goes through the
    // gpg stub and is recorded like the provider's.
    exe::Output out = exe::Context().Execute(
        exe::Cmd{.Args = {"gpg", "--batch", "--homedir", stubs_.Scratch() + "/gh", "--show-keys",
                          "--with-colons", Path("etc/apt/keyrings/test.gpg")}});
    return primaryKeyFingerprints(out.Stdout);
  }
  // The checks of the keyring itself.
  size_t Checks() {
    // Counts gpg calls that end in the stored keyring's path, which leaves out checks of a
    // downloaded file. A call of Stored() ends the same way, so clear the recorded calls between
    // the two.
    size_t n = 0;
    for (const auto& c : stubs_.Calls("gpg "))
      n += c.ends_with("--show-keys --with-colons " + Path("etc/apt/keyrings/test.gpg"));
    return n;
  }
};

TEST_F(KeyTest, FetchedCheckedAndStoredForItsRepositoryOnly) {
  std::filesystem::create_directories(stubs_.Scratch() + "/gh");
  ::chmod((stubs_.Scratch() + "/gh").c_str(), 0700);
  ASSERT_TRUE(Import());
  EXPECT_THAT(Stored(), ElementsAre(kTestKeyFingerprint));
  EXPECT_EQ(Mode("etc/apt/keyrings/test.gpg"), 0644u);
  // The directory did not exist before; the import makes it and leaves it readable to everyone.
  EXPECT_EQ(Mode("etc/apt/keyrings"), 0755u);
  EXPECT_THAT(Read("etc/apt/keyrings/test.gpg"), Not(HasSubstr("BEGIN PGP"))) << "binary keyring";
  // The download goes to a temporary directory whose name varies, hence the pattern. "--" ends the
  // options, so the address cannot be taken for one.
  EXPECT_THAT(
      stubs_.Calls("curl"),
      ElementsAre(testing::MatchesRegex("curl -fsSL -o .*/key -- https://repo.example.com/gpg")));
  // Neither apt-key nor the shared trusted.gpg may be used, because a key there would be accepted
  // for other repositories too.
  EXPECT_THAT(stubs_.Calls("apt-key"), IsEmpty());
  EXPECT_FALSE(Exists("etc/apt/trusted.gpg"));

  // Present: one check, no import.
  stubs_.ClearCalls();
  ASSERT_TRUE(Import());
  // Drops to one check because the first look at the keyring already finds the expected
  // fingerprint.
  EXPECT_EQ(Checks(), 1u);
  EXPECT_THAT(stubs_.Calls("curl"), IsEmpty());
}

TEST_F(KeyTest, ForeignOrExtraKeysAreNeverStored) {
  // The served file does contain the expected key; the second one is what makes it unacceptable.
  testutil::WriteFile(stubs_.Scratch() + "/served", kTwoKeys);
  testutil::LogCapture logs(log::kWarn);
  auto st = Import();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Fatal: docker repository key import from https://repo.example.com/gpg failed after "
            "3 iterations");
  EXPECT_FALSE(Exists("etc/apt/keyrings/test.gpg"));
  // A rejected file leaves the keyring absent, so each of the four rounds downloads again.
  EXPECT_EQ(stubs_.Calls("curl").size(), 4u);
  EXPECT_THAT(logs.Text(), HasSubstr("not exactly the key " + std::string(kTestKeyFingerprint)));

  // A key that never arrives: four imports, and a check after each.
  stubs_.ClearCalls();
  testutil::WriteFile(stubs_.Scratch() + "/served", "");
  ASSERT_FALSE(Import());
  EXPECT_EQ(stubs_.Calls("curl").size(), 4u);
  // One check before the first import and one after each of the four.
  EXPECT_EQ(Checks(), 5u);

  // A fetch that cannot run at all ends the import at once.
  stubs_.ClearCalls();
  std::filesystem::remove(stubs_.Dir() + "/curl");
  auto noCurl = Import();
  ASSERT_FALSE(noCurl);
  // A missing program will not appear by trying again, so this error is returned as it is, without
  // further rounds.
  EXPECT_THAT(noCurl.error().text(), HasSubstr("executable file not found"));
  EXPECT_EQ(Checks(), 1u);
}

TEST_F(KeyTest, FingerprintsOfPrimaryKeysOnly) {
  // An fpr record belongs to the pub or sub record before it. AAAA and CCCC follow pub and are
  // kept, BBBB follows sub and is dropped, and the uid line between them changes nothing.
  EXPECT_THAT(
      primaryKeyFingerprints("pub:-:255:22:68306C3C75EB6378:1:::-:::scESC:::::ed25519:::0:\n"
                             "fpr:::::::::AAAA:\n"
                             "uid:-::::1::X::Name::::::::::0:\n"
                             "sub:-:255:18:D5B1:1::::::e:::::cv25519::\n"
                             "fpr:::::::::BBBB:\n"
                             "pub:-:255:22:X:1:::-:::scESC:::::ed25519:::0:\n"
                             "fpr:::::::::CCCC:\n"),
      ElementsAre("AAAA", "CCCC"));
  EXPECT_THAT(primaryKeyFingerprints(""), IsEmpty());
}

// ---- runtimes ----

class RuntimeTest : public DebianTest {
 protected:
  void SetUp() override {
    DebianTest::SetUp();
    // Dry runs succeed, so no package is found missing unless a test replaces this stub.
    AptGet("exit 0");
    stubs_.FakeSystemctl({"docker", "containerd"}, {});
    // Succeeds for "docker info" and fails for other subcommands; tests that need Docker's version
    // install their own stub.
    stubs_.Stub("docker", "[ \"$1\" = info ]");
    stubs_.Stub("ctr");
    // The Docker CE key is already in its keyring.
    Write("etc/apt/keyrings/nuvra-docker.gpg", "key");
    // Answers with Docker's fingerprint whatever file it is asked about, so the dummy keyring
    // passes the check and no download is needed.
    stubs_.Stub("gpg",
                std::string("echo 'pub:-:4096:1:8D81803C0EBFCD88:1:::-:::scESC::::::23::0:'\n"
                            "echo 'fpr:::::::::") +
                    kDockerCEKeyFingerprint + ":'");
    // Planted so that the tests can see the installers clear it away.
    Write("etc/systemd/system/docker.service.d/70-nuvra-override.conf", "[Service]\n");
  }
  // Call before the first Debian(). The revision stays that of the default Debian platform, so a
  // test that depends on it has to set it as well.
  void Release(const std::string& distro, const std::string& codeName) {
    system::Platform p = test::DebianPlatform();
    p.OsDistro = distro;
    p.OsPseudoname = codeName;
    system::SetHostPlatformForTesting(p);
  }
};

TEST_F(RuntimeTest, DockerCEFromItsRepository) {
  ASSERT_TRUE(Debian().InstallDockerCE());
  EXPECT_FALSE(Exists("etc/systemd/system/docker.service.d/70-nuvra-override.conf"));
  // Distribution and code name appear in lower case, in the address as well as in the suite.
  EXPECT_EQ(Read("etc/apt/sources.list.d/docker.list"),
            "deb [arch=amd64 signed-by=/etc/apt/keyrings/nuvra-docker.gpg] "
            "https://download.docker.com/linux/debian bookworm stable");
  // The refresh must come after the source list is written and before the dry run, or apt would
  // report docker-ce as unknown.
  EXPECT_THAT(Apt(), ElementsAre("apt-get -y purge ^docker-engine.* ^docker\\.io.* ^lxc-docker.*",
                                 "apt-get -y update", std::string(kInstall) + "-s docker-ce",
                                 std::string(kInstall) + "docker-ce"));
  EXPECT_THAT(updates_->calls, ElementsAre("docker systemd overlay2 -"));
  EXPECT_TRUE(stubs_.Running("docker"));
}

TEST_F(RuntimeTest, SkippedRepositories) {
  SetupOptions().SkipNonStandardPackageRepositories = true;
  ASSERT_TRUE(Debian().InstallDockerCE());
  EXPECT_FALSE(Exists("etc/apt/sources.list.d/docker.list"));
  // With repositories skipped, not even the key already in place is checked.
  EXPECT_THAT(stubs_.Calls("gpg"), IsEmpty());
  // No refresh either, as no source was added; the purge still happens.
  EXPECT_THAT(Apt(), ElementsAre("apt-get -y purge ^docker-engine.* ^docker\\.io.* ^lxc-docker.*",
                                 std::string(kInstall) + "-s docker-ce",
                                 std::string(kInstall) + "docker-ce"));
}

TEST_F(RuntimeTest, LegacyRelease) {
  // Becomes the release key "ubuntu-wily", one of the legacy four.
  Release("Ubuntu", "wily");
  Write("etc/apt/keyrings/nuvra-docker-legacy.gpg", "key");
  // The stub from SetUp answers with the CE fingerprint, which would not pass for the legacy
  // keyring.
  stubs_.Stub("gpg", std::string("echo 'pub:-:4096:1:X:1:::-:::scESC::::::23::0:'\n"
                                 "echo 'fpr:::::::::") +
                         kLegacyDockerKeyFingerprint + ":'");
  ASSERT_TRUE(Debian().InstallDockerCE());
  EXPECT_EQ(Read("etc/apt/sources.list.d/docker.list"),
            "deb [signed-by=/etc/apt/keyrings/nuvra-docker-legacy.gpg] "
            "https://apt.dockerproject.org/repo ubuntu-wily main");
  // docker-ce is purged here and docker-engine spared, the reverse of the CE branch.
  EXPECT_EQ(Apt().front(), "apt-get -y purge ^docker-ce.* ^docker\\.io.* ^lxc-docker.*");
  EXPECT_EQ(Apt().back(), std::string(kInstall) + "bridge-utils docker-engine");

  stubs_.ClearCalls();
  updates_->calls.clear();
  // Put back because InstallDockerCE has just removed it.
  Write("etc/systemd/system/docker.service.d/70-nuvra-override.conf", "[Service]\n");
  auto containerd = Debian().InstallContainerdCE();
  ASSERT_FALSE(containerd);
  EXPECT_EQ(containerd.error().text(), "No containerd support in ubuntu-wily");
  // The refusal comes before the purge, so apt is not called at all.
  EXPECT_THAT(Apt(), IsEmpty());
  EXPECT_THAT(updates_->calls, IsEmpty());
  // Clearing the service configuration comes before the refusal, so the file goes even though the
  // call fails.
  EXPECT_FALSE(Exists("etc/systemd/system/docker.service.d/70-nuvra-override.conf"));
}

TEST_F(RuntimeTest, DistributionPackagesAndContainerdCE) {
  config::Current()->SetMerge("nuvra^setup^docker^os^install",
                              Value(std::vector<std::string>{"docker-compose"}));
  ASSERT_TRUE(Debian().InstallDockerOS());
  // The configured package follows the built-in one in the same request.
  EXPECT_THAT(Apt(), ElementsAre("apt-get -y purge ^docker-engine.* ^docker-ce.* ^lxc-docker.*",
                                 std::string(kInstall) + "-s docker.io docker-compose",
                                 std::string(kInstall) + "docker.io docker-compose"));

  stubs_.ClearCalls();
  ASSERT_TRUE(Debian().InstallContainerdOS());
  EXPECT_EQ(Apt().back(), std::string(kInstall) + "containerd");
  EXPECT_EQ(updates_->calls.back(), "containerd systemd overlay2 -");

  stubs_.ClearCalls();
  ASSERT_TRUE(Debian().InstallContainerdCE());
  // The purge names the distribution's containerd too, which the previous step had installed.
  EXPECT_THAT(Apt(), ElementsAre("apt-get -y purge ^docker-engine.* ^docker\\.io.* "
                                 "^lxc-docker.* ^containerd.*",
                                 "apt-get -y update", std::string(kInstall) + "-s containerd.io",
                                 std::string(kInstall) + "containerd.io"));

  testutil::LogCapture logs(log::kError);
  auto ee = Debian().InstallDockerEE();
  ASSERT_FALSE(ee);
  EXPECT_EQ(ee.error().text(), "Docker EE is not supported out of the box yet, use 'custom'");
  EXPECT_THAT(logs.Text(), HasSubstr("Docker EE is not supported out of the box yet"));

  // A package that cannot be installed is the edition's failure.
  AptGet("case \" $* \" in *\" -s \"*) exit 0 ;; *\" docker.io \"*) exit 100 ;; esac");
  // The stub lets the dry run pass and fails the real install. The purge is not affected, since
  // its patterns do not contain docker.io as a word of its own.
  EXPECT_FALSE(Debian().InstallDockerOS());
}

// ---- NVIDIA ----

TEST_F(RuntimeTest, NvidiaRepositoriesAndPackages) {
  Release("Ubuntu", "bionic");
  // Reads back the platform Release() has just set, to change the revision alone.
  system::Platform p = system::GetHostPlatform(exe::Context());
  p.OsRevision = "18.04.5 LTS";
  system::SetHostPlatformForTesting(p);
  stubs_.Stub("gpg", "exit 2");  // no key reaches a keyring: ignored
  stubs_.Stub("curl", "exit 22");
  // The version that the runtime package has to match.
  stubs_.Stub("docker", "echo 19.03.12");
  // The newest row, 3.1.4-1, does not mention Docker's version, and 19.03.5 does not contain
  // "19.03.12". Neither the highest version nor the first "+docker" row is right by itself; the
  // third row has to be picked.
  stubs_.Stub("apt-cache",
              "printf ' nvidia-container-runtime | 3.1.4-1 | x\\n "
              "nvidia-container-runtime | 2.0.0+docker19.03.5-1 | x\\n "
              "nvidia-container-runtime | 2.0.0+docker19.03.12-1 | x\\n'");
  stubs_.Stub("uname", "echo 5.4.0-42-generic");
  testutil::LogCapture logs(log::kDebug);
  ASSERT_TRUE(Debian().InstallNvidia());
  // From "18.04.5 LTS": the pattern keeps "18.04", and the dot is then removed.
  EXPECT_THAT(logs.Text(), HasSubstr("Ubuntu revision string: 1804"));
  EXPECT_EQ(Read("etc/apt/sources.list.d/cuda.list"),
            "deb [signed-by=/etc/apt/keyrings/nuvra-cuda.gpg] "
            "https://developer.download.nvidia.com/compute/cuda/repos/ubuntu1804/x86_64 /");
  EXPECT_EQ(Read("etc/apt/sources.list.d/nvidia-docker.list"),
            "deb [signed-by=/etc/apt/keyrings/nuvra-nvidia-container-toolkit.gpg] "
            "https://nvidia.github.io/libnvidia-container/ubuntu18.04.5 LTS/$(ARCH) /\n"
            "deb [signed-by=/etc/apt/keyrings/nuvra-nvidia-container-toolkit.gpg] "
            "https://nvidia.github.io/nvidia-container-runtime/ubuntu18.04.5 LTS/$(ARCH) /\n"
            "deb [signed-by=/etc/apt/keyrings/nuvra-nvidia-container-toolkit.gpg] "
            "https://nvidia.github.io/nvidia-docker/ubuntu18.04.5 LTS/$(ARCH) /");
  // The runtime is pinned with "=", and the kernel packages carry the release that uname printed.
  EXPECT_EQ(Apt().back(), std::string(kInstall) +
                              "cuda-drivers nvidia-container-runtime=2.0.0+docker19.03.12-1 "
                              "kernel-devel-5.4.0-42-generic kernel-headers-5.4.0-42-generic");
  EXPECT_EQ(stubs_.Calls("curl").size(), 8u) << "four rounds for each of the two keys";
}

TEST_F(RuntimeTest, NvidiaWithoutDockerOrKernelRelease) {
  SetupOptions().SkipNonStandardPackageRepositories = true;
  // Without a version from Docker the lookup yields nothing, and the bare package name is used.
  stubs_.Stub("docker", "exit 1");
  // Succeeds but prints nothing, so no kernel package can be named and none is requested.
  stubs_.Stub("uname", "exit 0");
  testutil::LogCapture logs(log::kError);
  ASSERT_TRUE(Debian().InstallNvidia());
  EXPECT_THAT(logs.Text(), HasSubstr("Could not get docker version: "));
  EXPECT_EQ(Apt().back(), std::string(kInstall) + "cuda-drivers nvidia-container-runtime");
  EXPECT_FALSE(Exists("etc/apt/sources.list.d/cuda.list"));
}

// ---- image preparation and time ----

TEST_F(DebianTest, PrepareImage) {
  AptGet("exit 0");
  // Content for both directories, so that finding them empty afterwards proves the globs were
  // expanded; is_empty also requires the directories to exist still.
  Write("var/lib/apt/lists/deb.debian.org_Packages", "x");
  Write("var/cache/debconf/config.dat", "x");
  ASSERT_TRUE(Debian().PrepareImage());
  EXPECT_THAT(Apt(), ElementsAre("apt-get clean -y"));
  EXPECT_TRUE(std::filesystem::is_empty(Path("var/lib/apt/lists")));
  EXPECT_TRUE(std::filesystem::is_empty(Path("var/cache/debconf")));
  EXPECT_EQ(Read("etc/iscsi/initiatorname.iscsi"), "GenerateName=yes\n");
  EXPECT_EQ(Mode("etc/iscsi/initiatorname.iscsi"), 0644u);

  AptGet("exit 100");
  auto failed = Debian().PrepareImage();
  ASSERT_FALSE(failed);
  // A single error comes through as it is; the bracketed list form appears when two are joined.
  EXPECT_EQ(failed.error().text(), "exit status 100");
  EXPECT_EQ(Read("etc/iscsi/initiatorname.iscsi"), "GenerateName=yes\n");
}

TEST_F(DebianTest, TimeSyncThroughTimesyncd) {
  stubs_.FakeSystemctl({"systemd-timesyncd"}, {});
  // The setting starts out commented out, as in a stock file, and must end up active.
  Write("etc/systemd/timesyncd.conf", "[Time]\n#NTP=\n");
  Debian().SetupTimeSync({"ntp1.example.com", "10.0.0.5"});
  EXPECT_THAT(Read("etc/systemd/timesyncd.conf"), HasSubstr("NTP=ntp1.example.com 10.0.0.5"));
  // The forced restart shows up as a stop followed by a start; enabling comes last.
  EXPECT_THAT(stubs_.Calls("systemctl"),
              ElementsAre("systemctl stop systemd-timesyncd", "systemctl start systemd-timesyncd",
                          "systemctl enable systemd-timesyncd"));

  // Every failure is only logged.
  stubs_.FakeSystemctl({}, {});
  // A non-empty directory takes the place of the configuration file, so it cannot be written, and
  // systemctl now knows no units. Both the first and the second step fail, and the second is still
  // tried.
  std::filesystem::remove_all(Path("etc/systemd"));
  std::filesystem::create_directories(Path("etc/systemd/timesyncd.conf/x"));
  testutil::LogCapture logs(log::kInfo);
  Debian().SetupTimeSync({});
  EXPECT_THAT(logs.Text(), HasSubstr("Failed to configure systemd-timesyncd service: "));
  EXPECT_THAT(logs.Text(), HasSubstr("Failed to restart systemd-timesyncd: "));
  EXPECT_TRUE(Debian().SetupNetwork());
}

}  // namespace
}  // namespace nuvra::setup
