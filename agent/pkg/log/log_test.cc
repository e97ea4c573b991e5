/*
 * Checks the text that loggers put on standard error and into an added file, and the errors they
 * return. Each test makes a LogCapture before it logs, then compares the captured text once the
 * date and time have been replaced by a fixed word. The output file and the level belong to the
 * whole process, so a test that depends on either sets it itself. The AddOutput tests use real
 * files and directories under a temporary one, because modes and open failures come from the
 * kernel.
 */
#include "agent/pkg/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/log-capture/log_capture.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::log {
namespace {

using testutil::LogCapture;

// Replaces the leading date and time, which the tests cannot know.
std::string StripStamps(const std::string& text) {
  // The stamp counts only at the start of the text or right after a line break, so a date inside a
  // message would stay. Group 1 holds that break and is put back by the replacement.
  static const std::regex stamp(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(text, stamp, "$1STAMP ");
}

TEST(Logger, LineFormat) {
  struct Case {
    const char* name;
    int level;
    std::function<void(const Logger&)> log;
    std::string want;  // with FILE and LINE placeholders in debug mode
  };
  const Logger l = New("config");
  // Info and Debug hand their text on unformatted, hence the surviving "%d", while the calls
  // ending in f go through Sprintf. A tab follows each break in the message, even a final one:
  // "a\n" becomes "a\n\t" and then gets the writer's own break.
  const std::vector<Case> cases = {
      {"info", kInfo, [](const Logger& l) { l.Info("hello"); }, "STAMP <config> INFO: hello\n"},
      {"percent stays literal", kInfo, [](const Logger& l) { l.Info("100% done %d"); },
       "STAMP <config> INFO: 100% done %d\n"},
      {"formatted", kInfo, [](const Logger& l) { l.Warnf("%d of %q", 3, "x"); },
       "STAMP <config> WARN: 3 of \"x\"\n"},
      {"multi-line", kInfo, [](const Logger& l) { l.Infof("a\nb"); },
       "STAMP <config> INFO: a\n\tb\n"},
      {"trailing break", kInfo, [](const Logger& l) { l.Info("a\n"); },
       "STAMP <config> INFO: a\n\t\n"},
      {"debug hidden at info", kInfo, [](const Logger& l) { l.Debugf("x %d", 1); }, ""},
      {"debug shown", kDebug, [](const Logger& l) { l.Debug("d"); },
       "STAMP <config> DEBUG: (FILE:LINE) d\n"},
      {"info carries call site in debug", kDebug, [](const Logger& l) { l.Info("i\nj"); },
       "STAMP <config> INFO: (FILE:LINE) i\n\tj\n"},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    // Set after the capture is made, so that the case's level is the one in force when its call
    // runs.
    LogLevel = c.level;
    c.log(l);
    std::string got = StripStamps(cap.Text());
    // Matches only this file's name. If the location were taken inside log.h instead of at the
    // calling lambda, the placeholder would not appear and the debug cases would fail.
    static const std::regex site(R"(\([^():]*log_test\.cc:\d+\))");
    got = std::regex_replace(got, site, "(FILE:LINE)");
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Logger, ErrorReturnsPlainMessage) {
  LogCapture cap;
  const Logger l = New("t");
  // The returned error keeps the bare break; the tab is added only to the logged copy.
  nuvra::Error e = l.Errorf("line1\nline2 %s", "x");
  EXPECT_EQ(e.text(), "line1\nline2 x");
  nuvra::Error e2 = l.Error("50% %s");
  EXPECT_EQ(e2.text(), "50% %s");
  EXPECT_EQ(StripStamps(cap.Text()),
            "STAMP <t> ERROR: line1\n\tline2 x\nSTAMP <t> ERROR: 50% %s\n");
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  LogCapture cap;
  const Logger l = New("mt");
  std::vector<std::thread> threads;
  const std::string payload(300, 'x');
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; the logger and the payload are shared by
    // reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) l.Infof("%d %s", t, payload);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(cap.Text());
  std::string line;
  int count = 0;
  // One digit is enough for the thread numbers 0 to 7. A torn or merged line fails this match, and
  // a lost one shows in the count of 1600.
  static const std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} <mt> INFO: \d x{300})");
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(count, 8 * 200);
}

TEST(PlainLogger, PrefixBeforeTheStampWhateverTheLevelAndNotIntoFiles) {
  // At kError the INFO announcement made by AddOutput is dropped, so the capture holds nothing but
  // the plain lines.
  LogCapture cap(kError);
  testutil::TempDir scratch("nuvra-plainlog");
  const std::string file = scratch.path() + "/agent.log";
  ASSERT_TRUE(AddOutput(file).has_value());
  const PlainLogger l = NewPlain("vcdutil ");
  l.Printf("GetDisk: diskName=%s", "m1-data-disk");
  // One trailing break is removed before the writer adds its own, so no blank line follows. The
  // break inside the next message gets no tab, unlike in Logger.
  l.Print("Disk attached to /dev/x: \n");
  l.Print("a\nb");
  static const std::regex stamp(R"(vcdutil \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_EQ(std::regex_replace(cap.Text(), stamp, "vcdutil STAMP "),
            "vcdutil STAMP GetDisk: diskName=m1-data-disk\n"
            "vcdutil STAMP Disk attached to /dev/x: \n"
            "vcdutil STAMP a\nb\n");
  std::ifstream in(file);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str().find("vcdutil"), std::string::npos);
}

TEST(Logger, AddOutput) {
  LogCapture cap;
  testutil::TempDir scratch("nuvra-addoutput");
  const std::filesystem::path dir = scratch.path();
  // An existing directory keeps its mode; the ones made here get 0755.
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0775);
  const std::string path = (dir / "sub" / "deeper" / "setup.log").string();
  // Under this mask a new directory would come out as 0700, so 0755 below proves that the mode is
  // set explicitly after creation.
  const mode_t old_mask = ::umask(0077);
  ASSERT_TRUE(AddOutput(path).has_value());
  ::umask(old_mask);
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir), 0775u);
  EXPECT_EQ(mode(dir / "sub"), 0755u);
  EXPECT_EQ(mode(dir / "sub" / "deeper"), 0755u);
  // Nor is the file's own directory changed when it exists.
  ASSERT_TRUE(AddOutput((dir / "direct.log").string()).has_value());
  EXPECT_EQ(mode(dir), 0775u);
  // Each announcement is written before the switch, so it goes to the file in use until then. This
  // one lands in direct.log, and reopening path appends, which keeps the line about direct.log
  // ahead of "after".
  ASSERT_TRUE(AddOutput(path).has_value());
  New("x").Info("after");
  std::ifstream in(path);
  std::stringstream file;
  file << in.rdbuf();
  // The announcement of a newer file still reaches the older one.
  EXPECT_EQ(StripStamps(file.str()), "STAMP <logger> INFO: Log output is duplicated to " +
                                         (dir / "direct.log").string() +
                                         "\nSTAMP <x> INFO: after\n");
  EXPECT_EQ(StripStamps(cap.Text()), "STAMP <logger> INFO: Log output is duplicated to " + path +
                                         "\nSTAMP <logger> INFO: Log output is duplicated to " +
                                         (dir / "direct.log").string() +
                                         "\nSTAMP <logger> INFO: Log output is duplicated to " +
                                         path + "\nSTAMP <x> INFO: after\n");
}

TEST(Logger, AddOutputFailureKeepsStandardError) {
  LogCapture cap;
  // A regular file where a directory is needed makes both steps fail.
  testutil::TempDir tmp("nuvra-notdir");
  const std::string name = tmp.Write("file");
  const std::string path = name + "/d/x.log";
  // A failed directory step only ends the directory loop and the open is still tried, so two
  // errors are logged and the one returned is that of the open.
  auto st = AddOutput(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "open " + path + ": not a directory");
  const std::string text = StripStamps(cap.Text());
  EXPECT_NE(text.find("<logger> ERROR: Cannot create a directory for a log file \"" + path),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<logger> ERROR: Cannot open a log file \"" + path + "\": open " + path +
                      ": not a directory\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<logger> INFO: Logging settings unchanged\n"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::log
