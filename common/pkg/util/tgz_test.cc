/*
 * Tests the archive code against real tools and against bytes made by hand. Archives from MakeTgz
 * are listed, unpacked and tested by tar and gzip, then read back; an archive written by tar is
 * read the other way. ReadAll drives the reader as a caller should, with Next before each
 * ReadContent. The last tests feed it input that is not gzip, too large or damaged.
 */
#include "common/pkg/util/tgz.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/pkg/util/tgz_testing.h"
#include "testing/fake-apiserver/pki.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::util {
namespace {

using ::testing::HasSubstr;

struct Member {
  std::string Name;
  int TypeFlag;
  std::string Content;
  friend bool operator==(const Member&, const Member&) = default;
};

// Stops at the first error and drops the members read so far. The limit holds for each entry, not
// for their sum.
Result<std::vector<Member>> ReadAll(std::string_view bytes, int64_t limit = 1 << 20) {
  auto r = TgzReader::Open(bytes);
  if (!r) return std::unexpected(r.error());
  std::vector<Member> out;
  for (;;) {
    auto e = r->Next();
    if (!e) return std::unexpected(e.error());
    if (!*e) return out;
    auto content = r->ReadContent(limit);
    if (!content) return std::unexpected(content.error());
    out.push_back({(*e)->Name, (*e)->TypeFlag, *content});
  }
}

// Gives -1 when the program could not be run at all, which no caller takes for success.
int Exec(const std::vector<std::string>& argv, std::string* out) {
  auto rc = fake_apiserver::RunProgram(argv, out);
  EXPECT_TRUE(rc.has_value()) << rc.error().text();
  return rc ? *rc : -1;
}

TEST(Tgz, WrittenArchiveAsTarSeesIt) {
  testutil::TempDir dir;
  // The extra 700 milliseconds must vanish: the listing below shows 22:13:20, the whole second.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                    std::chrono::milliseconds(700);
  auto bytes = MakeTgz({{"./a.key", "secret\n"}, {"./b.crt", ""}}, 0600, when);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  const std::string path = dir.Write("p.tgz", *bytes);

  std::string out;
  // tar prints local time, so the zone is fixed to make the expected text hold on any machine.
  ASSERT_EQ(Exec({"env", "TZ=UTC", "tar", "--numeric-owner", "--full-time", "-tvzf", path}, &out),
            0)
      << out;
  EXPECT_THAT(out, HasSubstr("-rw------- 0/0               7 2023-11-14 22:13:20 ./a.key"));
  EXPECT_THAT(out, HasSubstr("-rw------- 0/0               0 2023-11-14 22:13:20 ./b.crt"));
  // Without --numeric-owner tar shows the owner and group names.
  ASSERT_EQ(Exec({"tar", "-tvzf", path}, &out), 0);
  EXPECT_THAT(out, HasSubstr("root/root"));

  // With -p the mode comes from the archive and not from the umask, so the check below sees what
  // was written.
  ASSERT_EQ(Exec({"tar", "-xpzf", path, "-C", dir.path()}, &out), 0) << out;
  EXPECT_EQ(dir.Read("a.key"), "secret\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Nothing after the gzip stream: gzip itself finds no trailing garbage.
  ASSERT_EQ(Exec({"gzip", "-t", path}, &out), 0) << out;

  auto back = ReadAll(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, (std::vector<Member>{{"./a.key", '0', "secret\n"}, {"./b.crt", '0', ""}}));
}

TEST(Tgz, ReadsWhatTarWrites) {
  testutil::TempDir dir;
  dir.Write("src/ca.crt", "CA\n");
  dir.Write("src/sub/x", "x");
  ASSERT_EQ(::symlink("ca.crt", (dir / "src/link").c_str()), 0);
  std::string out;
  // Sorting fixes the entry order, which would otherwise follow the directory. The archive lies
  // outside src, so it does not pack itself.
  ASSERT_EQ(Exec({"tar", "--sort=name", "-czf", dir / "t.tgz", "-C", dir / "src", "."}, &out), 0)
      << out;
  auto back = ReadAll(dir.Read("t.tgz"));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Directories and the link come back with empty content.
  EXPECT_EQ(*back, (std::vector<Member>{{"./", '5', ""},
                                        {"./ca.crt", '0', "CA\n"},
                                        {"./link", '2', ""},
                                        {"./sub/", '5', ""},
                                        {"./sub/x", '0', "x"}}));
}

TEST(Tgz, NotGzip) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The three cases stop at successive checks: no bytes, two correct bytes of a header that needs
  // ten, and a plain tar that is long enough but starts with the wrong bytes.
  for (const Case& c : std::vector<Case>{
           {"", "EOF"},
           {"\x1f\x8b", "unexpected EOF"},
           {tgztest::TarFile("a", "b") + tgztest::TarEnd(), "gzip: invalid header"},
       }) {
    auto r = TgzReader::Open(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Tgz, ContentAboveTheLimitIsRefused) {
  // Declared in the header, with the content never there.
  const std::string declared =
      tgztest::Gzip(tgztest::TarHeader("big", '0', 1ULL << 33) + std::string(512, 'x'));
  // The error must be about the size and not about missing data, which shows that the header is
  // tested before the content is read.
  auto r = ReadAll(declared, 1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "content larger than 1048576 bytes");

  // Really there.
  const std::string real =
      tgztest::Gzip(tgztest::TarFile("big", std::string((1 << 20) + 1, 'y')) + tgztest::TarEnd());
  r = ReadAll(real, 1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "content larger than 1048576 bytes");
  // The limit is inclusive: 1048577 bytes fail at 1048576 and pass at 1048577.
  EXPECT_TRUE(ReadAll(real, (1 << 20) + 1).has_value());
}

TEST(Tgz, DamagedStreams) {
  const std::string good =
      tgztest::Gzip(tgztest::TarFile("a", std::string(4000, 'a')) + tgztest::TarEnd());
  ASSERT_TRUE(ReadAll(good).has_value());
  // Cut anywhere after the gzip header: some read fails, none crashes.
  for (size_t keep : {size_t{12}, good.size() / 2, good.size() - 9}) {
    auto r = ReadAll(good.substr(0, keep));
    EXPECT_FALSE(r.has_value()) << keep;
  }
  // A header whose checksum is wrong.
  std::string header = tgztest::TarHeader("a", '0', 0);
  // The checksum was summed with 'a' as the name, so changing that byte leaves it off by one.
  header[0] = 'b';
  auto r = ReadAll(tgztest::Gzip(header + tgztest::TarEnd()));
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace nuvra::util
