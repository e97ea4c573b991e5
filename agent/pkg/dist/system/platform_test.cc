/*
 * Checks host detection and the support check of the platform module against scripted hosts. The
 * detection tests pair a table of command replies, keyed by the exact script, with release files
 * in a temporary tree, then compare the resulting Platform with the wanted one. The support tests
 * start from a hand-built Platform and invented memory and disk sizes, and read the outcome from
 * captured log lines and from the process-wide condition gauges. With skip the check warns and
 * returns, so those tests look at what it left behind; the paths that end the process run as death
 * tests expecting status 2.
 */
#include "agent/pkg/dist/system/platform.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/pkg/dist/system/test_util.h"
#include "agent/pkg/metrics/collectors.h"

namespace nuvra::system {
namespace {

using test::LogCapture;
using test::Recorder;
using test::Reply;
using test::TempDir;

// Reads one entry of the gauge the check writes to. The gauge outlives a single test, so a value
// seen here may come from an earlier one unless the test sets it or runs the stage that does.
// Conditions about the whole host use an empty id, while disk pressure uses the path as id.
double Condition(const std::string& condition, const std::string& id = "") {
  return metrics::AgentCondition().WithLabelValues({condition, id}).Value();
}
void SetCondition(const std::string& condition, const std::string& id, double v) {
  metrics::AgentCondition().WithLabelValues({condition, id}).Set(v);
}

// Counts lines, not occurrences: the comparison yields 0 or 1 per line, so a line holding the text
// twice still adds one.
size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// --- detection ---------------------------------------------------------------

const char* kDebianOsRelease =
    "PRETTY_NAME=\"Debian GNU/Linux 9 (stretch)\"\nNAME=\"Debian GNU/Linux\"\n"
    "VERSION_ID=\"9\"\nVERSION=\"9 (stretch)\"\nID=debian\n";
// The release number and code name here agree with the lsb-release file of the same fixture, while
// that host's debian_version says "buster/sid". A revision of 18.04 therefore shows that
// debian_version did not decide the field.
const char* kUbuntuOsRelease =
    "NAME=\"Ubuntu\"\nVERSION=\"18.04.6 LTS (Bionic Beaver)\"\nID=ubuntu\nID_LIKE=debian\n"
    "VERSION_ID=\"18.04\"\nVERSION_CODENAME=bionic\n";
const char* kCentOsRelease =
    "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\n"
    "VERSION_ID=\"7\"\n";

// One host to detect. The keys of lsb are the option strings, such as "-cs", which the test
// appends to "lsb_release " to form the script it answers. The name becomes part of the test's
// name, so it must be unique and made of letters, digits or underscores.
struct DetectCase {
  std::string name;
  std::map<std::string, std::string> files;  // fixture tree, by absolute path
  std::map<std::string, std::string> lsb;    // lsb_release answers; empty: not installed
  bool systemd = true;
  Platform want;
};

// Builds the expected record for a Linux host. The kernel, machine and architecture are fixed and
// must match the uname replies given in FromFixtureTree, or its comparisons fail. OsRHeL8 keeps
// its default of false.
Platform Linux(std::string family, std::string distro, std::string pseudo, std::string revision,
               std::string init = "systemd") {
  Platform p;
  p.Os = "linux";
  p.OsKernel = "5.10.0-28-amd64";
  p.OsMachine = "x86_64";
  p.Architecture = "amd64";
  p.OsDistroBasedOn = std::move(family);
  p.OsDistro = std::move(distro);
  p.OsPseudoname = std::move(pseudo);
  p.OsRevision = std::move(revision);
  p.OsInit = std::move(init);
  return p;
}

// The rows pin which source wins when several disagree. DebianWithoutLsb takes 9.13 from
// debian_version over VERSION_ID 9, CentOS7 takes 7.9.2009 from the release line over VERSION_ID
// 7, and OpenSuseLeapWithLsbRelease takes the name "openSUSE" from the command over the file's
// "openSUSE Leap". UnitedLinux carries both a SuSE and a UnitedLinux file and gets its name from
// the latter, brackets included.
std::vector<DetectCase> DetectCases() {
  return {
      {"DebianWithoutLsb",
       {{"/etc/debian_version", "9.13\n"}, {"/etc/os-release", kDebianOsRelease}},
       {},
       true,
       Linux("debian", "Debian", "Debian", "9.13")},
      {"DebianWithLsbRelease",
       {{"/etc/debian_version", "9.13\n"}, {"/etc/os-release", kDebianOsRelease}},
       {{"-cs", "stretch"}, {"-is", "Debian"}, {"-rs", "9.13"}},
       false,
       Linux("debian", "Debian", "stretch", "9.13", "")},
      {"UbuntuFromLsbReleaseFile",
       {{"/etc/debian_version", "buster/sid\n"},
        {"/etc/lsb-release",
         "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=18.04\nDISTRIB_CODENAME=bionic\n"
         "DISTRIB_DESCRIPTION=\"Ubuntu 18.04.6 LTS\"\n"},
        {"/etc/os-release", kUbuntuOsRelease}},
       {},
       true,
       Linux("debian", "Ubuntu", "bionic", "18.04")},
      {"UbuntuWithLsbRelease",
       {},
       {{"-cs", "jammy"}, {"-is", "Ubuntu"}, {"-rs", "22.04"}},
       true,
       Linux("debian", "Ubuntu", "jammy", "22.04")},
      {"CentOS7",
       {{"/etc/system-release", "CentOS Linux release 7.9.2009 (Core)\n"},
        {"/etc/redhat-release", "CentOS Linux release 7.9.2009 (Core)\n"},
        {"/etc/os-release", kCentOsRelease}},
       {},
       true,
       Linux("fedora", "CentOS Linux", "Core", "7.9.2009")},
      {"Rhel8RedhatReleaseOnly",
       {{"/etc/redhat-release", "Red Hat Enterprise Linux release 8.2 (Ootpa)\n"},
        {"/etc/os-release",
         "NAME=\"Red Hat Enterprise "
         "Linux\"\nID=\"rhel\"\nID_LIKE=\"fedora\"\nVERSION_ID=\"8.2\"\n"}},
       {},
       true,
       Linux("fedora", "Red Hat Enterprise Linux", "Ootpa", "8.2")},
      {"Fedora",
       {{"/etc/system-release", "Fedora release 38 (Thirty Eight)\n"},
        {"/etc/os-release", "NAME=\"Fedora Linux\"\nID=fedora\nVERSION_ID=38\n"}},
       {},
       true,
       Linux("fedora", "Fedora", "Thirty Eight", "38")},
      {"AmazonLinux2",
       {{"/etc/system-release", "Amazon Linux release 2 (Karoo)\n"},
        {"/etc/os-release",
         "NAME=\"Amazon Linux\"\nVERSION=\"2\"\nID=\"amzn\"\nID_LIKE=\"centos rhel fedora\"\n"
         "VERSION_ID=\"2\"\n"}},
       {},
       true,
       Linux("fedora", "Amazon Linux", "Karoo", "2")},
      // Without a code name in parentheses the whole line stands as code name.
      {"AmazonLinuxAmi",
       {{"/etc/system-release", "Amazon Linux AMI release 2018.03\n"}},
       {},
       false,
       Linux("fedora", "Amazon Linux AMI", "Amazon Linux AMI release 2018.03", "2018.03", "")},
      {"Sles12WithSuseRelease",
       {{"/etc/SuSE-release",
         "SUSE Linux Enterprise Server 12 (x86_64)\nVERSION = 12\nPATCHLEVEL = 4\n"},
        {"/etc/os-release",
         "NAME=\"SLES\"\nVERSION=\"12-SP4\"\nVERSION_ID=\"12.4\"\nID=\"sles\"\nID_LIKE="
         "\"suse\"\n"}},
       {},
       true,
       Linux("suse", "SLES", "", "12.4")},
      {"Sles15OsReleaseOnly",
       {{"/etc/os-release",
         "NAME=\"SLES\"\nVERSION=\"15\"\nVERSION_ID=\"15\"\nID=\"sles\"\nID_LIKE=\"suse\"\n"}},
       {},
       true,
       Linux("suse", "SLES", "", "15")},
      // ID_LIKE lists more than one relative: the first known family wins.
      {"OpenSuseTumbleweed",
       {{"/etc/os-release",
         "NAME=\"openSUSE Tumbleweed\"\n# VERSION=\"20231201\"\nID=\"opensuse-tumbleweed\"\n"
         "ID_LIKE=\"opensuse suse\"\nVERSION_ID=\"20231201\"\n"}},
       {},
       true,
       Linux("suse", "openSUSE Tumbleweed", "", "20231201")},
      {"OpenSuseLeapWithLsbRelease",
       {{"/etc/os-release",
         "NAME=\"openSUSE Leap\"\nVERSION=\"15.5\"\nID=\"opensuse-leap\"\n"
         "ID_LIKE=\"suse opensuse\"\nVERSION_ID=\"15.5\"\n"}},
       {{"-cs", "n/a"}, {"-is", "openSUSE"}, {"-rs", "15.5"}},
       true,
       Linux("suse", "openSUSE", "n/a", "15.5")},
      {"UnknownFamilyKeptAsNamed",
       {{"/etc/os-release", "NAME='Arch Linux'\nID=arch\nBUILD_ID=rolling\n"}},
       {},
       true,
       Linux("arch", "Arch Linux", "", "")},
      {"Mandrake",
       {{"/etc/mandrake-release", "Mandrake Linux release 10.1 (Community) for i586\n"}},
       {},
       false,
       Linux("mandrake", "", "Community for i586", "10.1", "")},
      {"UnitedLinux",
       {{"/etc/SuSE-release", "SuSE SLES-8 (i386)\nVERSION = 8.1\n"},
        {"/etc/UnitedLinux-release", "UnitedLinux 1.0 (i586)\nVERSION = 1.0\n"}},
       {},
       false,
       Linux("suse", "[UnitedLinux 1.0 (i586)]", "", "", "")},
  };
}

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, FromFixtureTree) {
  const DetectCase& c = GetParam();
  TempDir root;
  // The leading slash is dropped so that "/etc/os-release" is written as "etc/os-release" below
  // the temporary root, where the rooted file access looks for it.
  for (const auto& [path, content] : c.files) root.Write(path.substr(1), content);
  Recorder rec;
  rec.replies = {
      {"uname", {"Linux"}},
      {"uname -r", {"5.10.0-28-amd64"}},
      {"uname -m", {"x86_64"}},
      {"systemctl status -- -.mount", c.systemd ? Reply{"active"} : Reply{"", "exit status 1"}}};
  // With no lsb answers even the bare "lsb_release" script stays unanswered and fails, which is
  // how a host without the tool appears. Otherwise the bare call succeeds with a notice that must
  // not end up in a field.
  if (!c.lsb.empty()) {
    rec.replies["lsb_release"] = {"No LSB modules are available."};
    for (const auto& [flag, out] : c.lsb) rec.replies["lsb_release " + flag] = {out};
  }
  const utils::OSAbstraction files = test::RootedFiles(root.path());
  const Platform p = DetectHostPlatform(rec.Context(), &files);
  // The comparison covers the whole record, so a field filled by mistake fails the case too;
  // String() supplies the readable form of what was detected.
  EXPECT_EQ(p, c.want) << p.String();
  // Detection leaves this flag alone even for the 8.2 host in the table, because
  // AssertPlatformSupported is what sets it.
  EXPECT_FALSE(p.OsRHeL8);
}

INSTANTIATE_TEST_SUITE_P(Hosts, DetectTest, ::testing::ValuesIn(DetectCases()),
                         [](const auto& info) { return info.param.name; });

TEST(DetectTest, LsbReleaseAnswersAllLeaveTheReleaseFilesUnread) {
  Recorder rec;
  rec.replies = {{"uname", {"Linux"}},
                 {"uname -r", {"4.15.0"}},
                 {"uname -m", {"x86_64"}},
                 {"lsb_release", {""}},
                 {"lsb_release -cs", {"bionic"}},
                 {"lsb_release -is", {"Ubuntu"}},
                 {"lsb_release -rs", {"18.04"}}};
  // Both file functions record the path before failing, so an empty list proves that no lookup was
  // made through them, not merely that none succeeded.
  utils::OSAbstraction files;
  std::vector<std::string> looked;
  files.OSStat = [&](const std::string& p) -> Result<fs::FileInfo> {
    looked.push_back(p);
    return std::unexpected(Error("unexpected", ErrorKind::kNotExist));
  };
  files.IoutilReadFile = [&](const std::string& p) -> Result<std::string> {
    looked.push_back(p);
    return std::unexpected(Error("unexpected"));
  };
  const Platform p = DetectHostPlatform(rec.Context(), &files);
  EXPECT_TRUE(looked.empty());
  EXPECT_EQ(p.OsDistroBasedOn, "debian");
  EXPECT_EQ(p.OsInit, "");  // the init probe is unanswered, so it failed
  // The exact order matters: uname comes first because its answer decides what follows, the bare
  // lsb_release call tests for the tool before the three queries, and the init probe closes the
  // sequence.
  const std::vector<std::string> want = {
      "uname",           "uname -r",        "uname -m",        "lsb_release",
      "lsb_release -cs", "lsb_release -is", "lsb_release -rs", "systemctl status -- -.mount"};
  EXPECT_EQ(rec.scripts, want);
}

// The tool is present but "-cs" has no reply, so one query fails between two that succeed. The
// failure must neither end the process nor discard the other answers; just the code name falls
// through to the release files.
TEST(DetectTest, SingleFailingLsbProbeLeavesItsFieldToTheFiles) {
  TempDir root;
  root.Write("etc/debian_version", "9.4\n");
  Recorder rec;
  rec.replies = {
      {"uname", {"Linux"}},  {"uname -r", {"4.9.0"}},         {"uname -m", {"x86_64"}},
      {"lsb_release", {""}}, {"lsb_release -is", {"Debian"}}, {"lsb_release -rs", {"9.4"}}};
  const utils::OSAbstraction files = test::RootedFiles(root.path());
  const Platform p = DetectHostPlatform(rec.Context(), &files);
  EXPECT_EQ(p.OsDistro, "Debian");
  EXPECT_EQ(p.OsRevision, "9.4");
  EXPECT_EQ(p.OsPseudoname, "Debian");  // from the Debian fallback, not lsb_release
}

// Systems other than Linux: "FreeBSD" has no mapping of its own and is lowercased, and SunOS takes
// its architecture from "uname -p". The machine reply is the meaningless "m", so a result of
// "amd64" cannot have been copied from it.
TEST(DetectTest, OtherKernels) {
  struct Case {
    std::string uname;
    std::string os;
    std::string arch;
  };
  for (const Case& c : std::vector<Case>{{"Darwin", "mac", "amd64"},
                                         {"WindowsNT", "windows", "amd64"},
                                         {"SunOS", "solaris", "sparc"},
                                         {"FreeBSD", "freebsd", "amd64"}}) {
    Recorder rec;
    rec.replies = {
        {"uname", {c.uname}}, {"uname -r", {"1.0"}}, {"uname -m", {"m"}}, {"uname -p", {"sparc"}}};
    utils::OSAbstraction nothing;
    nothing.OSStat = [](const std::string&) -> Result<fs::FileInfo> {
      return std::unexpected(Error("no", ErrorKind::kNotExist));
    };
    const Platform p = DetectHostPlatform(rec.Context(), &nothing);
    EXPECT_EQ(p.Os, c.os) << c.uname;
    EXPECT_EQ(p.Architecture, c.arch) << c.uname;
    EXPECT_EQ(p.OsDistro, "") << c.uname;
    // The init probe is still the last command on these systems, so it does not depend on the host
    // being Linux.
    EXPECT_EQ(rec.scripts.back(), "systemctl status -- -.mount");
  }
}

// The second reply carries an error instead of output. "uname -m" needs no reply because the
// process is expected to end at "uname -r", with the probe's own error text on standard error.
TEST(DetectDeathTest, FailingMustProbeEndsTheProcess) {
  // The threadsafe style starts the test binary anew and runs this test from its beginning in the
  // child, so the setup before EXPECT_EXIT takes place there as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Recorder rec;
  rec.replies = {{"uname", {"Linux"}}, {"uname -r", {"", "exit status 7"}}};
  EXPECT_EXIT(DetectHostPlatform(rec.Context()), ::testing::ExitedWithCode(2), "exit status 7");
}

TEST(DetectDeathTest, UnreadableReleaseFileEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir root;
  root.Write("etc/system-release", "Fedora release 38 (Thirty Eight)\n");
  Recorder rec;
  rec.replies = {{"uname", {"Linux"}}, {"uname -r", {"6.5"}}, {"uname -m", {"x86_64"}}};
  // Stat keeps working through the rooted tree, so the release file is found, and just the read is
  // replaced. The replacement receives the path as detection asked for it, which is why the
  // expected message names /etc/system-release and not the temporary directory.
  utils::OSAbstraction files = test::RootedFiles(root.path());
  // The death test runs this body again in a child that ends without
  // destructors: the child removes its own tree once the file was found.
  files.IoutilReadFile = [&root](const std::string& p) -> Result<std::string> {
    std::error_code ec;
    std::filesystem::remove_all(root.path(), ec);
    return std::unexpected(Error::Errno(EACCES, "open", p));
  };
  EXPECT_EXIT(DetectHostPlatform(rec.Context(), &files), ::testing::ExitedWithCode(2),
              "open /etc/system-release: permission denied");
}

TEST(PlatformTest, StringHasNineLines) {
  Platform p = Linux("debian", "Debian", "stretch", "9.13");
  // Set to true so that a tenth line, or a changed one, would show if String() began to print this
  // flag.
  p.OsRHeL8 = true;
  EXPECT_EQ(p.String(),
            "OS: linux\nOsKernel: 5.10.0-28-amd64\nOsMachine: x86_64\nArchitecture: amd64\n"
            "OsDistroBasedOn: debian\nOsDistro: Debian\nOsPseudoname: stretch\nOsRevision: 9.13\n"
            "OsInit: systemd");
}

// The record is cached for the whole process, so the test clears it first, lest an earlier
// detection answer instead of the recorder, and clears it again at the end so that later tests do
// not inherit a "mac" host.
TEST(PlatformTest, HostPlatformIsDetectedOnce) {
  SetHostPlatformForTesting(std::nullopt);
  Recorder rec;
  rec.replies = {{"uname", {"Darwin"}}, {"uname -r", {"22.1"}}, {"uname -m", {"arm64"}}};
  Platform first = GetHostPlatform(rec.Context());
  // Changing the returned copy must not reach the cached record: the second call still has to
  // report "mac", and must do so without running another script.
  first.Os = "changed";
  const size_t runs = rec.scripts.size();
  const Platform second = GetHostPlatform(rec.Context());
  EXPECT_EQ(rec.scripts.size(), runs);
  EXPECT_EQ(second.Os, "mac");
  SetHostPlatformForTesting(std::nullopt);
}

// An empty configuration yields the two default directories; a configured value replaces its
// default unchanged.
TEST(PlatformTest, ConfiguredDirectories) {
  EXPECT_EQ(getDockerDiskPath(*test::NewConfig({})), "/var/lib/docker");
  EXPECT_EQ(GetEtcdDiskPath(*test::NewConfig({})), "/mnt/master-pd");
  auto cfg = test::NewConfig(
      {{"nuvra^docker^config^data-root", "/data/docker"}, {"etcd_storage^path", "/data/etcd"}});
  EXPECT_EQ(getDockerDiskPath(*cfg), "/data/docker");
  EXPECT_EQ(GetEtcdDiskPath(*cfg), "/data/etcd");
}

// --- support check -----------------------------------------------------------

constexpr uint64_t kMiB = 1 << 20;

// Invents a host from sizes in MiB. The total is one byte short of the next MiB, so Sizes(4096,
// 10239) must still be judged as 10239 MiB, whereas rounding up would let it pass a 10240 MiB
// minimum.
HostStats Sizes(uint64_t memoryMiB, uint64_t diskMiB) {
  HostStats s;
  s.TotalMemory = [=]() -> Result<uint64_t> { return memoryMiB * kMiB; };
  s.DiskUsage = [=](const std::string& path) -> Result<utils::DiskUsage> {
    utils::DiskUsage u;
    u.Path = path;
    u.Total = diskMiB * kMiB + (kMiB - 1);  // partial MiB are not counted
    // Free space is zero on purpose: the cases that pass show that the check measures the file
    // system's total size, not what is left of it.
    u.Free = 0;
    return u;
  };
  return s;
}

struct SupportCase {
  std::string distro;
  std::string revision;
  std::string pseudo;
  bool supported;
  bool rhel8;
};

class SupportTest : public ::testing::TestWithParam<SupportCase> {};

TEST_P(SupportTest, Distribution) {
  const SupportCase& c = GetParam();
  Platform p = Linux("", c.distro, c.pseudo, c.revision);
  // Starting from the opposite of the wanted value catches a check that leaves the flag as it
  // found it.
  p.OsRHeL8 = !c.rhel8;  // the check sets it either way
  auto cfg = test::NewConfig({});
  // Both sizes lie well above the minimums of 2048 and 10240 MiB, so a supported host passes these
  // stages without a warning.
  const HostStats big = Sizes(4096, 20480);
  LogCapture logs;
  p.AssertPlatformSupported(*cfg, true, &big);
  EXPECT_EQ(Condition("platform_unsupported"), c.supported ? 0 : 1);
  EXPECT_EQ(p.OsRHeL8, c.rhel8);
  const std::string message =
      "platform linux " + c.distro + " " + c.revision + " is not supported yet";
  EXPECT_EQ(CountContaining(logs.Lines(), message), c.supported ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, SupportTest,
    ::testing::Values(SupportCase{"Ubuntu", "18.04", "bionic", true, false},
                      SupportCase{"Ubuntu", "15.10", "wily", true, false},
                      SupportCase{"Ubuntu", "15.04", "vivid", false, false},
                      SupportCase{"Ubuntu", "20.04", "focal", false, false},
                      SupportCase{"CentOS Linux", "7.4.1708", "Core", false, false},
                      SupportCase{"CentOS Linux", "7.5.1804", "Core", true, false},
                      SupportCase{"CentOS", "7.10", "Core", true, false},
                      SupportCase{"Red Hat Enterprise Linux", "8.0", "Ootpa", false, true},
                      SupportCase{"Red Hat Enterprise Linux", "8.2", "Ootpa", true, true},
                      SupportCase{"RedHatEnterpriseServer", "7.6", "Maipo", true, false},
                      SupportCase{"SLES", "12.3", "", false, false},
                      SupportCase{"SLES", "12.4", "", true, false},
                      SupportCase{"SLES", "15", "", true, false},
                      SupportCase{"SLES", "15.1", "", false, false},
                      SupportCase{"Debian", "9.13", "stretch", true, false},
                      SupportCase{"Debian", "9.13", "Debian", false, false},
                      SupportCase{"Amazon Linux", "2", "Karoo", true, false},
                      SupportCase{"Fedora", "38", "Thirty Eight", false, false},
                      SupportCase{"openSUSE Leap", "15.5", "", false, false}));

TEST(SupportCheckTest, UnsupportedWithSkipWarnsOnceAndTestsNothingElse) {
  // The value 7 is one the check does not write, so finding it afterwards proves that the memory
  // and disk stages did not run. The tiny sizes and the 2.6.32 kernel would each add a warning if
  // their stages were reached, which the single log line rules out.
  SetCondition("memory_pressure", "", 7);
  SetCondition("disk_space_pressure", "/var/lib/docker", 7);
  Platform p = Linux("fedora", "Fedora", "Thirty Eight", "38");
  p.OsKernel = "2.6.32";
  const HostStats tiny = Sizes(1, 1);
  LogCapture logs;
  p.AssertPlatformSupported(*test::NewConfig({}), true, &tiny);
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN: "), std::string::npos);
  EXPECT_NE(lines[0].find("platform linux Fedora 38 is not supported yet"), std::string::npos);
  EXPECT_EQ(Condition("memory_pressure"), 7);
  EXPECT_EQ(Condition("disk_space_pressure", "/var/lib/docker"), 7);
}

TEST(SupportCheckDeathTest, UnsupportedWithoutSkipEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Platform p = Linux("fedora", "Fedora", "Thirty Eight", "38");
  // No sizes are passed, which would mean those of the real machine, but the process ends at the
  // distribution stage before they matter.
  EXPECT_EXIT(p.AssertPlatformSupported(*test::NewConfig({}), false), ::testing::ExitedWithCode(2),
              "platform linux Fedora 38 is not supported yet");
}

// Pins the memory limit as inclusive: exactly 2048 MiB passes, 2047 warns. The first block also
// leaves the disk at exactly 10240 MiB, so both limits are tested at their edge. Each block has
// its own capture, so lines from one cannot count in the other.
TEST(SupportCheckTest, MemoryThreshold) {
  auto cfg = test::NewConfig({{"nuvra^docker^config^data-root", "/data/docker"}});
  Platform p = Linux("debian", "Debian", "stretch", "9.13");
  {
    const HostStats enough = Sizes(2048, 10240);
    LogCapture logs;
    p.verifyMinimumSystemRequirements(*cfg, true, &enough);
    EXPECT_TRUE(logs.Lines().empty());
    EXPECT_EQ(Condition("memory_pressure"), 0);
    EXPECT_EQ(Condition("disk_space_pressure", "/data/docker"), 0);
  }
  {
    const HostStats tooLittle = Sizes(2047, 10240);
    LogCapture logs;
    p.verifyMinimumSystemRequirements(*cfg, true, &tooLittle);
    const auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("for normal system operation, a minimum of 2048 MiB of memory is "
                            "required. The current amount of memory is 2047 MiB"),
              std::string::npos);
    EXPECT_EQ(Condition("memory_pressure"), 1);
  }
}

TEST(SupportCheckTest, DiskThreshold) {
  auto cfg = test::NewConfig({{"nuvra^docker^config^data-root", "/data/docker"}});
  Platform p = Linux("debian", "Debian", "stretch", "9.13");
  LogCapture logs;
  // One MiB below the disk minimum with ample memory, so the single expected line can come from
  // the disk stage alone. The gauge entry carries the configured directory, not the default one.
  const HostStats small = Sizes(4096, 10239);
  p.verifyMinimumSystemRequirements(*cfg, true, &small);
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("for normal system operation, a minimum of 10240 MiB of disk space is "
                    "required in /data/docker. The current amount of disk space is 10239 MiB"),
      std::string::npos);
  EXPECT_EQ(Condition("disk_space_pressure", "/data/docker"), 1);
}

// Uses the real file system with a directory that does not exist, so the size comes from the
// nearest existing parent, while the gauge and the message keep the path that was asked for. A
// minimum of 0 cannot fail. A minimum of 2^40 MiB, which is 2^60 bytes, is far more than a test
// machine offers, so the gauge turns from 0 to 1.
TEST(SupportCheckTest, RealDiskUsageOfADirectoryNotYetMade) {
  TempDir dir;
  const std::string path = dir.path() + "/not/yet/made";
  Platform p;
  EXPECT_TRUE(CheckDiskSpaceAndAddMetric(p, path, 0, true).has_value());
  EXPECT_EQ(Condition("disk_space_pressure", path), 0);
  LogCapture logs;
  EXPECT_TRUE(CheckDiskSpaceAndAddMetric(p, path, uint64_t{1} << 40, true).has_value());
  EXPECT_EQ(Condition("disk_space_pressure", path), 1);
  EXPECT_EQ(CountContaining(logs.Lines(), "MiB of disk space is required in " + path), 1u);
}

// Skip softens a value that is too low, not one that is unknown: with skip set, a failed read
// still ends the process. One size fails at a time while the other is ample, so the expected text
// identifies the read that failed.
TEST(SupportCheckDeathTest, UnreadableSizesEndTheProcessEvenWithSkip) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Platform p = Linux("debian", "Debian", "stretch", "9.13");
  HostStats noMemory = Sizes(4096, 20480);
  noMemory.TotalMemory = []() -> Result<uint64_t> { return std::unexpected(Error("no meminfo")); };
  EXPECT_EXIT(p.verifyMinimumSystemRequirements(*test::NewConfig({}), true, &noMemory),
              ::testing::ExitedWithCode(2), "no meminfo");
  HostStats noDisk = Sizes(4096, 20480);
  noDisk.DiskUsage = [](const std::string&) -> Result<utils::DiskUsage> {
    return std::unexpected(Error("no statfs"));
  };
  // The cast discards a result marked nodiscard; the process is expected to end before there is
  // one.
  EXPECT_EXIT((void)CheckDiskSpaceAndAddMetric(p, "/x", 1, true, &noDisk),
              ::testing::ExitedWithCode(2), "no statfs");
}

TEST(SupportCheckTest, KernelVersion) {
  struct Case {
    std::string kernel;
    std::string message;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"3.10.0-1160.el7.x86_64", ""},
      {"3.10", ""},
      {"5.10.0-28-amd64", ""},
      {"4.19.0.1", ""},
      {"v4.4+build", ""},
      {"3.9.11",
       "current Linux kernel version is '3.9.11', but minimum '3.10' version is required"},
      {"2.6.32-754.el6.x86_64",
       "current Linux kernel version is '2.6.32-754.el6.x86_64', but minimum '3.10' version is "
       "required"},
      {"linux", "could not create current version: 'Invalid Semantic Version'"},
      {"", "could not create current version: 'Invalid Semantic Version'"},
  };
  for (const Case& c : cases) {
    Platform p;
    p.OsKernel = c.kernel;
    LogCapture logs;
    p.checkKernelVersion(true);
    const auto lines = logs.Lines();
    if (c.message.empty()) {
      EXPECT_TRUE(lines.empty()) << c.kernel;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.kernel;
      EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    }
  }
}

// With skip, a warning from one stage does not stop the next. Too little memory and an old kernel
// give two lines in that order, and the disk stage between them passes silently but still writes 0
// to its gauge.
TEST(SupportCheckTest, SupportedHostRunsEveryStage) {
  Platform p = Linux("fedora", "CentOS Linux", "Core", "7.9.2009");
  p.OsKernel = "3.9.0";
  const HostStats sizes = Sizes(1024, 20480);
  LogCapture logs;
  p.AssertPlatformSupported(*test::NewConfig({}), true, &sizes);
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("MiB of memory is required"), std::string::npos);
  EXPECT_NE(lines[1].find("current Linux kernel version is '3.9.0'"), std::string::npos);
  EXPECT_EQ(Condition("platform_unsupported"), 0);
  EXPECT_EQ(Condition("memory_pressure"), 1);
  EXPECT_EQ(Condition("disk_space_pressure", "/var/lib/docker"), 0);
}

}  // namespace
}  // namespace nuvra::system
