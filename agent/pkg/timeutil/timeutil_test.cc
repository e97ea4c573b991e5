/*
 * Runs both setup functions on real files in a temporary directory and compares what they leave
 * with the expected text. Fixture points a Host at that directory and gives the three cloud checks
 * fixed answers, so the machine's own cloud does not matter. block() builds the expected chrony
 * block, to which tests add the old lines that should survive. Two tests also hand the result to
 * chronyd, which therefore has to be installed.
 */
#include "agent/pkg/timeutil/timeutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/pkg/exe/context.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::timeutil {
namespace {

using testutil::TempDir;

enum class Cloud { kNone, kAWS, kAzure, kGoogle };

struct Fixture {
  TempDir dir;
  Host host;
  int googleProbes = 0;

  explicit Fixture(Cloud cloud) {
    host.chronyConf = dir / "chrony.conf";
    host.timesyncdConf = dir / "timesyncd.conf";
    host.isAWSCloud = [cloud] { return cloud == Cloud::kAWS; };
    host.isAzureCloud = [cloud] { return cloud == Cloud::kAzure; };
    // The lambda counts through the this pointer, so a Fixture must stay where it was built; a
    // copy of host would still count into this object.
    host.isGoogleCloud = [this, cloud] {
      ++googleProbes;
      return cloud == Cloud::kGoogle;
    };
  }
};

// Spells out the line format apart from the code under test, so a change to that format has to be
// made here as well. The last newline is the blank line after the end marker.
std::string block(const std::vector<std::string>& prefer, const std::vector<std::string>& normal) {
  std::string out = std::string(kChronyStartMarker) + "\n";
  for (const auto& s : prefer) out += "server " + s + " iburst prefer\n";
  for (const auto& s : normal) out += "server " + s + " iburst\n";
  return out + kChronyEndMarker + "\n\n";
}

const std::vector<std::string> kDebianPool = {"0.debian.pool.ntp.org", "1.debian.pool.ntp.org",
                                              "2.debian.pool.ntp.org", "3.debian.pool.ntp.org"};

TEST(TimeSync, ServersByCloud) {
  struct Case {
    std::string name;
    Cloud cloud;
    std::vector<std::string> servers;
    std::string chrony;
    std::string ntp, fallback;
    // Google checks expected in one setup call: 0 where an earlier cloud check already said yes.
    int googleProbes;
  };
  const std::string pool =
      "0.debian.pool.ntp.org 1.debian.pool.ntp.org 2.debian.pool.ntp.org "
      "3.debian.pool.ntp.org";
  const std::vector<Case> cases = {
      {"no cloud", Cloud::kNone, {}, block(kDebianPool, {}), pool, pool, 1},
      {"AWS", Cloud::kAWS, {}, block({kAWSTimeServer}, kDebianPool), kAWSTimeServer, pool, 0},
      {"AWS with servers",
       Cloud::kAWS,
       {"a", "b"},
       block({"a", "b"}, {kAWSTimeServer}),
       "a b",
       pool,
       0},
      {"Azure", Cloud::kAzure, {}, block(kDebianPool, {}), pool, pool, 0},
      {"Compute Engine",
       Cloud::kGoogle,
       {},
       block({kGoogleTimeServer}, kDebianPool),
       kGoogleTimeServer,
       pool,
       1},
      {"an empty server is skipped",
       Cloud::kNone,
       {"", "a"},
       block({"a"}, kDebianPool),
       "a",
       pool,
       1},
  };
  for (const Case& c : cases) {
    Fixture f(c.cloud);
    f.dir.Write("chrony.conf", "");
    f.dir.Write("timesyncd.conf", "[Time]\n");
    ASSERT_TRUE(SetupChrony("Debian GNU/Linux", c.servers, f.host)) << c.name;
    EXPECT_EQ(f.dir.Read("chrony.conf"), c.chrony) << c.name;
    ASSERT_TRUE(SetupTimesyncd("Debian GNU/Linux", c.servers, f.host)) << c.name;
    EXPECT_EQ(f.dir.Read("timesyncd.conf"),
              "[Time]\nNTP=" + c.ntp + "\nFallbackNTP=" + c.fallback + "\n")
        << c.name;
    // Each of the two setup calls picks its servers anew, so the count doubles: 2 for "no cloud",
    // 0 for Azure.
    EXPECT_EQ(f.googleProbes, 2 * c.googleProbes) << c.name;
  }
}

TEST(TimeSync, PoolZoneByDistribution) {
  // Lower-case "debian" falls back to the plain pool because the prefixes are compared with case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Debian GNU/Linux", "0.debian.pool.ntp.org"},
      {"Ubuntu", "0.ubuntu.pool.ntp.org"},
      {"RedHat", "0.rhel.pool.ntp.org"},
      {"Red Hat Enterprise Linux Server", "0.rhel.pool.ntp.org"},
      {"CentOS Linux", "0.centos.pool.ntp.org"},
      {"Fedora", "0.fedora.pool.ntp.org"},
      {"SLES", "0.opensuse.pool.ntp.org"},
      {"openSUSE Leap", "0.opensuse.pool.ntp.org"},
      {"Amazon Linux", "0.pool.ntp.org"},
      {"debian", "0.pool.ntp.org"},
  };
  for (const auto& [distro, first] : cases) {
    const auto pool = poolServers(distro);
    ASSERT_EQ(pool.size(), 4u);
    EXPECT_EQ(pool[0], first) << distro;
    // Swapping the leading digit turns "0.debian.pool.ntp.org" into "3.debian.pool.ntp.org", the
    // last of the four.
    EXPECT_EQ(pool[3], "3" + first.substr(1)) << distro;
  }
}

TEST(Chrony, KeepsWhatIsNotAServerLine) {
  Fixture f(Cloud::kNone);
  // The earlier block and the loose server line have to go. The pool line stays, and so does the
  // server line with a tab, which the pattern does not match. The last line has no newline here
  // and gains one.
  f.dir.Write("chrony.conf", "# comment\n" + block({"old"}, {"older"}) +
                                 "server user.example iburst\n"
                                 "pool 2.debian.pool.ntp.org iburst\n"
                                 "  server\tindented.example\n"
                                 "driftfile /var/lib/chrony/chrony.drift\n"
                                 "makestep 1 3");
  ::chmod(f.host.chronyConf.c_str(), 0640);
  ASSERT_TRUE(SetupChrony("Debian", {"a.example"}, f.host));
  // The new block goes to the top, so the comment that stood before the old block now follows it.
  const std::string want = block({"a.example"}, kDebianPool) +
                           "# comment\n"
                           "pool 2.debian.pool.ntp.org iburst\n"
                           "  server\tindented.example\n"
                           "driftfile /var/lib/chrony/chrony.drift\n"
                           "makestep 1 3\n";
  EXPECT_EQ(f.dir.Read("chrony.conf"), want);
  struct stat st {};
  ASSERT_EQ(::stat(f.host.chronyConf.c_str(), &st), 0);
  // The mask drops the file type bits. 0640 differs from the 0644 set in the write options, so a
  // match shows that the old mode was kept.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A second run changes no byte, and chrony accepts the file.
  ASSERT_TRUE(SetupChrony("Debian", {"a.example"}, f.host));
  EXPECT_EQ(f.dir.Read("chrony.conf"), want);
  // With -p, chronyd prints the configuration it parsed and exits, so no daemon is left running.
  exe::Output out =
      exe::NewContext().Execute(exe::Cmd{.Args = {"chronyd", "-p", "-f", f.host.chronyConf}});
  ASSERT_FALSE(out.Err) << out.Err->text() << out.Stderr;
  EXPECT_NE(out.Stdout.find("server a.example iburst prefer"), std::string::npos) << out.Stdout;
  // Nothing but the file itself is left in its directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(TimeSync, RefusesNamesThatCouldAddDirectives) {
  Fixture f(Cloud::kNone);
  f.dir.Write("chrony.conf", "driftfile /var/lib/chrony/chrony.drift\n");
  f.dir.Write("timesyncd.conf", "[Time]\n");
  // Written unfiltered, the second name would add the line "allow all" to chrony's file. The last
  // one holds U+00A0 in UTF-8, which is white space but not a control character.
  const std::vector<std::string> servers = {
      "good.example", "bad.example\nallow all", "two words", "tab\tx", "del\x7f", "nbsp\xc2\xa0x"};
  testutil::LogCapture logs;
  ASSERT_TRUE(SetupChrony("Debian", servers, f.host));
  EXPECT_EQ(f.dir.Read("chrony.conf"),
            block({"good.example"}, kDebianPool) + "driftfile /var/lib/chrony/chrony.drift\n");
  ASSERT_TRUE(SetupTimesyncd("Debian", servers, f.host));
  // The section line and the NTP line take 7 + 17 = 24 bytes; the 25th, the F of FallbackNTP,
  // shows that nothing follows the one accepted name.
  EXPECT_EQ(f.dir.Read("timesyncd.conf").substr(0, 25), "[Time]\nNTP=good.example\nF");
  EXPECT_NE(logs.Text().find("WARN: NTP server name \"two words\" holds white space or a control "
                             "character; it is skipped"),
            std::string::npos)
      << logs.Text();
  exe::Output out =
      exe::NewContext().Execute(exe::Cmd{.Args = {"chronyd", "-p", "-f", f.host.chronyConf}});
  EXPECT_FALSE(out.Err) << out.Stderr;
}

TEST(TimeSync, MissingFilesFailAndLeaveNothing) {
  Fixture f(Cloud::kNone);
  testutil::LogCapture logs;
  auto chrony = SetupChrony("Debian", {}, f.host);
  ASSERT_FALSE(chrony);
  EXPECT_EQ(chrony.error().text(), "open " + f.host.chronyConf + ": no such file or directory");
  EXPECT_NE(logs.Text().find("ERROR: Cannot open file " + f.host.chronyConf), std::string::npos);
  auto timesyncd = SetupTimesyncd("Debian", {}, f.host);
  ASSERT_FALSE(timesyncd);
  // Here the open error comes wrapped in the logged message, trailing space included, while the
  // chrony path returns it bare.
  EXPECT_EQ(timesyncd.error().text(), "Cannot load '" + f.host.timesyncdConf + "': open " +
                                          f.host.timesyncdConf + ": no such file or directory ");
  // The chrony run creates its temporary file before it opens the old one, so an empty directory
  // shows that the temporary file was removed.
  EXPECT_TRUE(std::filesystem::is_empty(f.dir.path()));
}

TEST(Timesyncd, KeepsEveryLineItDoesNotOwn) {
  Fixture f(Cloud::kAWS);
  // Holds a key to replace (NTP), a key to add (FallbackNTP, present only as a comment) and an NTP
  // key in another section that must not change.
  const std::string before =
      "#  This file is part of systemd.\n"
      "\n"
      "[Time]\n"
      "#NTP=\n"
      "#FallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n"
      "NTP=old.example\n"
      "#RootDistanceMaxSec=5\n"
      "PollIntervalMinSec=32\n"
      "\n"
      "[Extra]\n"
      "NTP=not.ours\n";
  f.dir.Write("timesyncd.conf", before);
  ::chmod(f.host.timesyncdConf.c_str(), 0600);
  ASSERT_TRUE(SetupTimesyncd("Ubuntu", {}, f.host));
  // NTP changes in place; FallbackNTP goes after the section's last entry, ahead of the blank line
  // before [Extra].
  EXPECT_EQ(f.dir.Read("timesyncd.conf"),
            "#  This file is part of systemd.\n"
            "\n"
            "[Time]\n"
            "#NTP=\n"
            "#FallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n"
            "NTP=169.254.169.123\n"
            "#RootDistanceMaxSec=5\n"
            "PollIntervalMinSec=32\n"
            "FallbackNTP=0.ubuntu.pool.ntp.org 1.ubuntu.pool.ntp.org 2.ubuntu.pool.ntp.org "
            "3.ubuntu.pool.ntp.org\n"
            "\n"
            "[Extra]\n"
            "NTP=not.ours\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.host.timesyncdConf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace nuvra::timeutil
