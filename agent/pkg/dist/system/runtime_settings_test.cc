/*
 * Checks the host probes for the cgroup driver, the Docker storage driver and NVIDIA support
 * against a faked host, looking both at the answer and, in many tests, at the exact commands run.
 * A test builds its configuration, lets a Recorder or its own run function answer the commands,
 * and passes a file abstraction where host files matter. The platform and the remembered NVIDIA
 * answer are shared by the whole process, so the fixture sets and clears them around each of its
 * tests. Tests that loop over cases reset the shared state they depend on inside the loop as well.
 */
#include "agent/pkg/dist/system/runtime_settings.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/pkg/dist/system/platform.h"
#include "agent/pkg/dist/system/test_util.h"
#include "testing/testutil/mount_namespace.h"

namespace nuvra::system {
namespace {

using test::LogCapture;
using test::Recorder;
using test::Reply;
using test::TempDir;

// Sets just the four fields these tests vary; whatever else Platform holds keeps its default. The
// parameters are the function's own copies, so they can be moved into place.
Platform Host(std::string os, std::string distro, std::string revision, std::string init) {
  Platform p;
  p.Os = std::move(os);
  p.OsDistro = std::move(distro);
  p.OsRevision = std::move(revision);
  p.OsInit = std::move(init);
  return p;
}

// Starts each test on a systemd Ubuntu 18.04 host with no NVIDIA answer remembered. A test that
// needs another host overrides the platform in its own body.
class RuntimeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHostPlatformForTesting(Host("linux", "Ubuntu", "18.04", "systemd"));
    // The device answer outlives the test that caused it. Without this reset a test could be
    // handed an earlier test's answer and its lspci reply would never be asked for.
    ResetNvidiaStatusForTesting();
  }
  void TearDown() override {
    SetHostPlatformForTesting(std::nullopt);
    ResetNvidiaStatusForTesting();
  }
};

// --- cgroup driver -------------------------------------------------------------

TEST_F(RuntimeSettingsTest, CgroupDriver) {
  // value is the configured override, init the host's init system and want the resulting driver.
  struct Case {
    std::string value;
    std::string init;
    std::string want;
  };
  // A named driver wins over the init system, so "cgroupfs" stays on a systemd host. "Auto" and
  // "yes" are not known values and resolve as "auto" does: "systemd" under systemd, "cgroupfs"
  // with no init system. The empty value is not treated as unknown: it gives an empty answer even
  // on a systemd host.
  const std::vector<Case> cases = {
      {"systemd", "", "systemd"},
      {"cgroupfs", "systemd", "cgroupfs"},
      {"auto", "systemd", "systemd"},
      {"auto", "", "cgroupfs"},
      {"Auto", "systemd", "systemd"},
      {"yes", "", "cgroupfs"},
      {"", "systemd", ""},
  };
  for (const Case& c : cases) {
    SetHostPlatformForTesting(Host("linux", "Debian", "9", c.init));
    Recorder rec;
    auto cfg = test::NewConfig({{"nuvra^features^cgroup_driver_override", c.value}});
    EXPECT_EQ(CalculateCgroupDriver(rec.Context(), *cfg), c.want) << c.value << "/" << c.init;
    // The answer comes from the configuration and the platform alone, so no command may be run.
    EXPECT_TRUE(rec.scripts.empty());
  }
}

// --- storage driver ------------------------------------------------------------

constexpr const char* kWithOverlay = "nodev\tsysfs\nnodev\ttmpfs\n\text4\nnodev\toverlay\n\txfs\n";
// overlayfs_x begins with "overlay", so a plain substring search would take this host for one that
// has overlay. The probe has to compare the whole name.
constexpr const char* kWithoutOverlay = "nodev\tsysfs\n\text4\n\txfs\nnodev\toverlayfs_x\n";

// Points Docker's data root at a path that does not exist yet, so a test can tell from its
// presence whether the probe got as far as creating it.
class StorageDriverTest : public RuntimeSettingsTest {
 protected:
  // /proc/filesystems comes from the fixture; everything else is the host's
  // own under the temporary directory.
  utils::OSAbstraction Files(std::string filesystems) {
    utils::OSAbstraction files;
    // Just the reads are replaced. Reading another path is an error, so a probe that starts to
    // consult a further file fails the test instead of picking up the real host's state.
    files.IoutilReadFile = [filesystems](const std::string& p) -> Result<std::string> {
      if (p == "/proc/filesystems") return filesystems;
      return std::unexpected(Error("unexpected read of " + p));
    };
    return files;
  }
  std::unique_ptr<ormel::Ormel> Config(const std::string& storage) {
    return test::NewConfig(
        {{"nuvra^fixed^docker_storage", storage}, {"nuvra^docker^config^data-root", dataRoot_}});
  }

  // dir_ has to stay ahead of dataRoot_, whose initialiser reads its path: members are initialised
  // in the order of their declaration.
  TempDir dir_;
  std::string dataRoot_ = dir_.path() + "/lib/docker";
};

// Values other than the exact word "auto" are handed back unchanged, the empty string and "Auto"
// included. This differs from the cgroup setting, where an unknown value follows the host.
TEST_F(StorageDriverTest, ConfiguredValueWithoutProbing) {
  for (const std::string v : {"overlay", "", "devicemapper", "Auto"}) {
    Recorder rec;
    // The configuration is a temporary that lives until the end of this statement, which is long
    // enough for the call.
    auto driver = CalculateDockerStorageDriver(rec.Context(), *Config(v), nullptr);
    ASSERT_TRUE(driver.has_value());
    EXPECT_EQ(*driver, v);
    EXPECT_TRUE(rec.scripts.empty());
    // Creating the directory belongs to the probe, so a configured value must leave the disk
    // untouched.
    EXPECT_FALSE(std::filesystem::exists(dataRoot_));
  }
}

// The file list offers overlay here, yet the answer is empty: away from Linux the platform decides
// before the kernel's list can.
TEST_F(StorageDriverTest, NotLinux) {
  SetHostPlatformForTesting(Host("mac", "", "", ""));
  Recorder rec;
  const auto files = Files(kWithOverlay);
  EXPECT_EQ(CalculateDockerStorageDriver(rec.Context(), *Config("auto"), &files).value(), "");
}

// Follows the decision step by step: overlay in the kernel's list, then the filesystem type of the
// data directory, then, for xfs alone, the mount point and its ftype. The first step that settles
// the answer ends the probe, which the expected command lists make visible.
TEST_F(StorageDriverTest, Probes) {
  // These strings are both the keys of the canned replies and the expected commands, so a changed
  // option or order of options fails the test.
  const std::string stat = "stat -f -c %T -- " + dataRoot_;
  const std::string df = "findmnt -n -o TARGET --target " + dataRoot_;
  const std::string xfsInfo = "xfs_info /srv";
  // fsType is what stat prints and info what xfs_info prints. They are empty in the cases that
  // never get that far. scripts is the complete list of commands in order.
  struct Case {
    std::string name;
    std::string filesystems;
    std::string fsType;
    std::string info;
    std::string want;
    std::vector<std::string> scripts;
  };
  // The xfs cases differ only in the ftype text. Blanks around the equals sign are accepted, so
  // "ftype = 1" gives overlay2. "ftype=10" starts with "ftype=1" but is another number, so it
  // gives devicemapper.
  const std::vector<Case> cases = {
      {"NoOverlay", kWithoutOverlay, "", "", "devicemapper", {}},
      {"Ext4", kWithOverlay, "ext2/ext3", "", "overlay2", {stat}},
      {"XfsWithoutFileTypes",
       kWithOverlay,
       "xfs",
       "naming   =version 2              bsize=4096   ascii-ci=0, ftype=0",
       "devicemapper",
       {stat, df, xfsInfo}},
      {"XfsWithFileTypes",
       kWithOverlay,
       "xfs",
       "naming   =version 2              bsize=4096   ascii-ci=0, ftype = 1",
       "overlay2",
       {stat, df, xfsInfo}},
      {"XfsWithFtype10", kWithOverlay, "xfs", "ftype=10", "devicemapper", {stat, df, xfsInfo}},
  };
  for (const Case& c : cases) {
    // A directory left by the previous case would hide a probe that no longer creates it.
    std::filesystem::remove_all(dataRoot_);
    Recorder rec;
    // findmnt answers /srv, and xfs_info is expected with /srv: it is asked about the mount point,
    // not about the data directory below it.
    rec.replies = {{stat, {c.fsType}}, {df, {"/srv"}}, {xfsInfo, {c.info}}};
    const auto files = Files(c.filesystems);
    auto driver = CalculateDockerStorageDriver(rec.Context(), *Config("auto"), &files);
    ASSERT_TRUE(driver.has_value()) << c.name << ": " << driver.error().text();
    EXPECT_EQ(*driver, c.want) << c.name;
    EXPECT_EQ(rec.scripts, c.scripts) << c.name;
    // The data directory is made before it is measured.
    EXPECT_EQ(std::filesystem::is_directory(dataRoot_), !c.scripts.empty()) << c.name;
  }
}

// Breaks one step of the probe in each block. The step's own error must come back; a failed probe
// does not fall back to devicemapper.
TEST_F(StorageDriverTest, Failures) {
  const std::string stat = "stat -f -c %T -- " + dataRoot_;
  const std::string df = "findmnt -n -o TARGET --target " + dataRoot_;
  {
    Recorder rec;
    utils::OSAbstraction files;
    files.IoutilReadFile = [](const std::string& p) -> Result<std::string> {
      return std::unexpected(Error::Errno(ENOENT, "open", p));
    };
    EXPECT_EQ(CalculateDockerStorageDriver(rec.Context(), *Config("auto"), &files).error().text(),
              "open /proc/filesystems: no such file or directory");
  }
  {
    Recorder rec;
    // The second part of a reply is the command's error, the first its output.
    rec.replies = {{stat, {"", "exit status 1"}}};
    const auto files = Files(kWithOverlay);
    EXPECT_EQ(CalculateDockerStorageDriver(rec.Context(), *Config("auto"), &files).error().text(),
              "exit status 1");
  }
  {
    Recorder rec;
    // stat and findmnt succeed, which leaves the failure to the third command.
    rec.replies = {{stat, {"xfs"}}, {df, {"/srv"}}, {"xfs_info /srv", {"", "exit status 2"}}};
    const auto files = Files(kWithOverlay);
    EXPECT_EQ(CalculateDockerStorageDriver(rec.Context(), *Config("auto"), &files).error().text(),
              "exit status 2");
  }
  {
    // The data directory cannot be made: a file stands in its way.
    test::TempDir other;
    const std::string blocked = other.Write("file", "x") + "/docker";
    Recorder rec;
    const auto files = Files(kWithOverlay);
    auto cfg = test::NewConfig(
        {{"nuvra^fixed^docker_storage", "auto"}, {"nuvra^docker^config^data-root", blocked}});
    auto driver = CalculateDockerStorageDriver(rec.Context(), *cfg, &files);
    ASSERT_FALSE(driver.has_value());
    // The directory is created ahead of stat, so a failure there leaves the command list empty.
    EXPECT_TRUE(rec.scripts.empty());
  }
}

// Every path is one argument of its program, never shell text; the real
// programs on an xfs data directory whose mount point holds blanks and
// shell characters (the probe's commands are answered for real in a
// private mount namespace, xfs_info by a stand-in that checks it got the
// mount point whole).
TEST_F(StorageDriverTest, PathsWithBlanksAndShellCharactersStayWhole) {
  // In a shell the $(...) and the backquotes would run commands, the blanks would split the path,
  // and the quotes and the final backslash would upset the quoting around it. One name covers all
  // of these.
  const std::string mountPoint = dir_.path() + "/a $(touch x) `y` \"z\" \\";
  // Lies below the mount point and does not exist yet, so the probe has to create it there and
  // findmnt has to name the mount above it.
  const std::string root = mountPoint + "/lib docker";
  auto cfg = test::NewConfig(
      {{"nuvra^fixed^docker_storage", "auto"}, {"nuvra^docker^config^data-root", root}});
  const auto files = Files(kWithOverlay);
  exe::Context ctx;
  ctx.WithRunFunc([&](exe::Process& p) -> Status {
    // The data directory is reported on xfs; the mount point is asked of
    // the real findmnt.
    const bool shell = p.Args[0] == "bash";
    // A shell command carries its text in Args[2], and the first word names the program: "stat -f
    // ..." gives "stat". Without a blank, find returns npos and substr keeps the whole text.
    const std::string program = shell ? p.Args[2].substr(0, p.Args[2].find(' ')) : p.Args[0];
    if (program == "stat") {
      p.Stdout = "xfs";
      return {};
    }
    // The reply carries the check on to the final answer: ftype=1 leads to overlay2 and ftype=0 to
    // devicemapper, so a split or expanded path shows up as the wrong driver.
    if (program == "xfs_info") {
      // Only an argument vector hands the mount point over whole.
      p.Stdout = !shell && p.Args.size() == 2 && p.Args[1] == mountPoint ? "ftype=1" : "ftype=0";
      return {};
    }
    return exe::RunProcess(p);
  });
  // mount needs an existing directory as its target.
  std::filesystem::create_directories(mountPoint);
  Result<std::string> driver = std::string();
  // The mount is made inside the callback so that it stays within the private namespace. The
  // verdict comes back as a number: 77 when the mount fails, 1 for an error or another driver, 0
  // for overlay2.
  const int status = testutil::InMountNamespace([&] {
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, nullptr) != 0) return 77;
    driver = CalculateDockerStorageDriver(ctx, *cfg, &files);
    return driver && *driver == "overlay2" ? 0 : 1;
  });
  ASSERT_NE(status, 77) << "mount namespaces are not available";
  EXPECT_EQ(status, 0);
  // Had a shell seen the path, $(touch x) would have left a file x in its working directory.
  EXPECT_FALSE(std::filesystem::exists("x"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/x"));
}

// Runs the real stat on a real directory; only the kernel's filesystem list is canned.
TEST_F(StorageDriverTest, RealStatOfATemporaryDirectory) {
  const auto files = Files(kWithOverlay);
  std::vector<std::string> seen;
  exe::Context ctx;
  ctx.WithRunFunc([&seen](exe::Process& p) {
    seen.push_back(p.Args.front());
    return exe::RunProcess(p);
  });
  auto driver = CalculateDockerStorageDriver(ctx, *Config("auto"), &files);
  ASSERT_TRUE(driver.has_value()) << driver.error().text();
  // Commands after stat are run for xfs alone. There the answer depends on how the filesystem was
  // made, so the test cannot predict it.
  if (seen.size() > 1) GTEST_SKIP() << "the temporary directory is on xfs";
  EXPECT_EQ(*driver, "overlay2");
}

// --- PCI devices and NVIDIA ------------------------------------------------------

const std::string kLspci = "lspci -nn -m -d 10de:*:*";
// Three devices of one vendor, of which the middle one, an audio device, has to be filtered out.
// Each line gives slot, class, vendor and device in that order, followed by the revision and two
// subsystem fields, which are empty strings in the last line.
const std::string kNvidiaLines =
    "3b:00.0 \"3D controller [0302]\" \"NVIDIA Corporation [10de]\" \"GV100GL [Tesla V100 SXM2 "
    "16GB] [1db1]\" -ra1 \"NVIDIA Corporation [10de]\" \"Device [1212]\"\n"
    "3b:00.1 \"Audio device [0403]\" \"NVIDIA Corporation [10de]\" \"Device [10f0]\" -ra1 "
    "\"NVIDIA Corporation [10de]\" \"Device [1212]\"\n"
    "00:02.0 \"VGA compatible controller [0300]\" \"NVIDIA Corporation [10de]\" \"GK107 "
    "[GeForce GT 640] [0fc1]\" -ra1 \"\" \"\"";

TEST(ExtractQuotedStringsTest, Fields) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // A quote opens a field only at the field's start and only if a closing quote follows. The
  // unterminated one is therefore split at the blank with its quote kept, and the quotes inside
  // a"b c"d join nothing. An empty pair still counts as a field, so later fields keep their
  // positions.
  const std::vector<Case> cases = {
      {"00:02.0 \"VGA [0300]\" -r01 \"\" x", {"00:02.0", "\"VGA [0300]\"", "-r01", "\"\"", "x"}},
      {"  a\t b  ", {"a", "b"}},
      {"\"unterminated field", {"\"unterminated", "field"}},
      {"a\"b c\"d", {"a\"b", "c\"d"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extractQuotedStrings(c.line), c.want) << c.line;
}

// The command narrows by vendor only, so the restriction to display controllers is applied to its
// output: three lines go in and two devices come out.
TEST(FindPCIDevicesTest, DisplayControllersOnly) {
  Recorder rec;
  rec.replies = {{kLspci, {kNvidiaLines}}};
  auto devices = FindPCIDevices(rec.Context(), "10de", "*", "*");
  ASSERT_TRUE(devices.has_value()) << devices.error().text();
  // Written in PCIDevice's member order, vendor first, while lspci prints the class first.
  // Mixed-up fields would show here.
  const std::vector<PCIDevice> want = {
      {"\"NVIDIA Corporation [10de]\"", "\"3D controller [0302]\"",
       "\"GV100GL [Tesla V100 SXM2 16GB] [1db1]\""},
      {"\"NVIDIA Corporation [10de]\"", "\"VGA compatible controller [0300]\"",
       "\"GK107 [GeForce GT 640] [0fc1]\""},
  };
  EXPECT_EQ(*devices, want);
  EXPECT_EQ(rec.scripts, std::vector<std::string>{kLspci});
}

// Keeps three outcomes apart: no output is a success with an empty list, a line with too few
// fields is an error, and so is a command that fails.
TEST(FindPCIDevicesTest, EmptyAndBadOutput) {
  Recorder rec;
  // The second reply has slot, class and vendor but no device. Its key also pins the order of the
  // filter: vendor "8086", device "*" and class "0300" become 8086:*:0300.
  rec.replies = {{kLspci, {""}}, {"lspci -nn -m -d 8086:*:0300", {"00:02.0 \"VGA\" \"Intel\""}}};
  auto none = FindPCIDevices(rec.Context(), "10de", "*", "*");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(FindPCIDevices(rec.Context(), "8086", "*", "0300").error().text(),
            "Parse lspci output failed: too few values in the string '00:02.0 \"VGA\" \"Intel\"'");
  EXPECT_EQ(FindPCIDevices(rec.Context(), "1002", "*", "*").error().text(),
            "Could not execute 'lspci': 'exit status 127' (stdout: '', stderr: '')");
}

TEST_F(RuntimeSettingsTest, NvidiaDevicesAreAskedForOnce) {
  Recorder rec;
  rec.replies = {{kLspci, {kNvidiaLines}}};
  {
    // The inner scope ends this capture before the next one starts, so the second call's log is
    // looked at by itself.
    LogCapture logs;
    EXPECT_TRUE(NvidiaDevicesAvailable(rec.Context()));
    const auto lines = logs.Lines();
    // One heading plus a line for each of the two controllers; the audio device is not listed.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("INFO: "), std::string::npos);
    EXPECT_NE(lines[0].find("The following 2 Nvidia 3D controllers were found:"),
              std::string::npos);
    EXPECT_NE(lines[1].find("vendor: \"NVIDIA Corporation [10de]\", class: \"3D controller "
                            "[0302]\", device: \"GV100GL [Tesla V100 SXM2 16GB] [1db1]\""),
              std::string::npos);
  }
  LogCapture logs;
  // With no replies left, a second lspci would fail, so a true answer can only be the remembered
  // one.
  rec.replies.clear();
  EXPECT_TRUE(NvidiaDevicesAvailable(rec.Context()));
  EXPECT_EQ(rec.scripts.size(), 1u);
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(RuntimeSettingsTest, FailedLspciIsRememberedAsNoDevice) {
  Recorder rec;
  {
    LogCapture logs;
    EXPECT_FALSE(NvidiaDevicesAvailable(rec.Context()));
    const auto lines = logs.Lines();
    // The function returns a plain bool, so this warning is the one place where the caller's log
    // shows why the answer is false.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN: "), std::string::npos);
    EXPECT_NE(lines[0].find("Could not find PCI devices: 'Could not execute 'lspci': 'exit "
                            "status 127' (stdout: '', stderr: '')'"),
              std::string::npos);
  }
  // lspci would now report two controllers. A false answer with the command count still at one
  // shows that the failure was stored, not retried.
  rec.replies = {{kLspci, {kNvidiaLines}}};
  EXPECT_FALSE(NvidiaDevicesAvailable(rec.Context()));
  EXPECT_EQ(rec.scripts.size(), 1u);
}

TEST_F(RuntimeSettingsTest, NvidiaSetupNeeded) {
  // devices is what lspci reports, assume the caller's assumeDevices argument.
  struct Case {
    std::string enable;
    std::string distro;
    std::string revision;
    bool devices;
    bool assume;
    bool want;
  };
  // With "auto" a device must be found or assumed and the distribution must qualify: CentOS 7.9
  // does and 8.2 does not, Ubuntu 16.04 and 18.04 do in either letter case and 20.04 does not.
  // "true" skips both conditions, as on Debian 12 without devices. "false" and the unknown "yes"
  // both mean no.
  const std::vector<Case> cases = {
      {"auto", "CentOS Linux", "7.9.2009", false, false, false},
      {"auto", "CentOS Linux", "7.9.2009", true, false, true},
      {"auto", "CentOS Linux", "7.9.2009", false, true, true},
      {"auto", "CentOS Linux", "8.2.2004", true, false, false},
      {"auto", "Red Hat Enterprise Linux Server", "7.6", true, false, true},
      {"auto", "RHEL", "7.6", true, false, true},
      {"auto", "Ubuntu", "18.04", true, false, true},
      {"auto", "ubuntu", "16.04", true, false, true},
      {"auto", "Ubuntu", "20.04", true, false, false},
      {"auto", "Debian", "9.13", true, false, false},
      {"true", "Debian", "12", false, false, true},
      {"false", "Ubuntu", "18.04", true, false, false},
      {"yes", "Ubuntu", "18.04", true, false, false},
  };
  for (const Case& c : cases) {
    SetHostPlatformForTesting(Host("linux", c.distro, c.revision, "systemd"));
    // Without this the first case's lspci answer would decide the cases after it.
    ResetNvidiaStatusForTesting();
    Recorder rec;
    if (c.devices)
      rec.replies = {{kLspci, {kNvidiaLines}}};
    else
      rec.replies = {{kLspci, {""}}};
    auto cfg = test::NewConfig({{"nuvra^features^nvidia_devices^enable", c.enable}});
    LogCapture logs;
    EXPECT_EQ(NvidiaCheckSoftwareSetupNeeded(rec.Context(), *cfg, c.assume), c.want)
        << c.enable << " " << c.distro << " " << c.revision;
  }
}

TEST_F(RuntimeSettingsTest, NvidiaEnableInRuntime) {
  // Needs a shell for the command substitution: modprobe turns the alias into a module name, which
  // modinfo then looks up.
  const std::string modinfo = "modinfo \"$(modprobe --resolve-alias nvidia)\"";
  struct Case {
    std::string name;
    std::string enable;
    bool devices;
    bool runtimeFile;
    bool module;
    bool want;
    std::vector<std::string> scripts;
  };
  // The checks go from device to runtime file to module and stop at the first that fails, so
  // NoRuntimeFile never reaches modinfo. "true", "false" and the unknown "on" are settled without
  // a command, which is why ForcedOn holds on a bare host.
  const std::vector<Case> cases = {
      {"AllPresent", "auto", true, true, true, true, {kLspci, modinfo}},
      {"NoDevice", "auto", false, true, true, false, {kLspci}},
      {"NoRuntimeFile", "auto", true, false, true, false, {kLspci}},
      {"NoModule", "auto", true, true, false, false, {kLspci, modinfo}},
      {"ForcedOn", "true", false, false, false, true, {}},
      {"Off", "false", true, true, true, false, {}},
      {"Unknown", "on", true, true, true, false, {}},
  };
  for (const Case& c : cases) {
    ResetNvidiaStatusForTesting();
    // A new root for each case, so that the runtime file written for one is not found by the next.
    TempDir root;
    if (c.runtimeFile) root.Write("usr/bin/nvidia-container-runtime", "#!/bin/sh\n");
    const utils::OSAbstraction files = test::RootedFiles(root.path());
    Recorder rec;
    rec.replies = {{kLspci, {c.devices ? kNvidiaLines : ""}}};
    // When left out, the Recorder fails the modinfo script, which counts as a missing module.
    if (c.module) rec.replies[modinfo] = {"filename: /lib/modules/nvidia.ko"};
    auto cfg = test::NewConfig({{"nuvra^features^nvidia_devices^enable", c.enable}});
    LogCapture logs;
    EXPECT_EQ(NvidiaCheckEnableInRuntime(rec.Context(), *cfg, &files), c.want) << c.name;
    EXPECT_EQ(rec.scripts, c.scripts) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::system
