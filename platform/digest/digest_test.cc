/*
 * Checks the digests against three kinds of evidence: fixed hex values, byte layouts put together
 * by hand from single digests, and the output of sha256sum and openssl, which must therefore be
 * installed where the tests run. The digests over files are compared with the in-memory ones for
 * the same content, so the layout tests cover both. Files live in a TempDir made by each test that
 * needs them.
 */
#include "platform/digest/digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/testutil/temp_dir.h"

namespace nuvra::digest {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

// The first word of a tool's output.
std::string Tool(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  // An empty result matches no digest, so a tool that cannot be started fails the comparison.
  if (f == nullptr) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  // Both tools print the digest first and the file name after a blank. With neither blank nor line
  // break, substr keeps the whole output.
  return out.substr(0, out.find_first_of(" \n"));
}

// Turns each pair of digits into one byte, "61" into "a". An odd last digit is ignored, and a pair
// that does not start with a hex digit makes stoi throw.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The start value is fixed, so the same n gives the same bytes on every call; the tests below rely
// on this to name a file's content again. The unsigned arithmetic wraps at 32 bits by definition.
std::string Pseudo(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very few
    // steps.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// These literals do not pass through any helper here, so they also catch a change that would alter
// a digest and its hand-built expectation alike.
TEST(Digest, FixedVectors) {
  EXPECT_EQ(DoubleSha256SumSliceStr({"abc"}),
            "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
  EXPECT_EQ(DoubleSha256SumSliceStr({}), kEmptySha256);
  EXPECT_EQ(DoubleSha256SumMapStr({{"a", "abc"}}),
            "6b3d0417ae51c716ef18a066a59bfd967947014d550282b698161a228219dd79");
  EXPECT_EQ(DoubleSha256SumMapStr({}), kEmptySha256);
  EXPECT_EQ(Sha256Sum(""), kEmptySha256);
  EXPECT_EQ(Sha256Sum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, HmacSha256) {
  // RFC 4231, test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, MapLayout) {
  // b (content x) and a (empty): 61, digest of "", NUL, 62, digest of x, NUL.
  const std::string outer = "61" + std::string(kEmptySha256) + std::string(1, '\0') + "62" +
                            Sha256Sum("x") + std::string(1, '\0');
  std::map<std::string, std::string> files;
  // Inserted against name order, to show that only the sorted order counts.
  files["b"] = "x";
  files["a"] = "";
  EXPECT_EQ(DoubleSha256SumMapStr(files), Sha256Sum(outer));
  // Renaming changes the digest though the content stays.
  EXPECT_NE(DoubleSha256SumMapStr({{"c", "x"}, {"a", ""}}), DoubleSha256SumMapStr(files));
  // Names are ordered by bytes: 0xC3 (start of é) comes after "z".
  std::map<std::string, std::string> utf{{"\xc3\xa9", "1"}, {"z", "2"}};
  // "z" is the byte 7a and é is c3 a9. Compared as signed characters, c3 would be negative and
  // come first, which would change the digest.
  const std::string want =
      "7a" + Sha256Sum("2") + std::string(1, '\0') + "c3a9" + Sha256Sum("1") + std::string(1, '\0');
  EXPECT_EQ(DoubleSha256SumMapStr(utf), Sha256Sum(want));
}

TEST(Digest, SliceLayout) {
  // The explicit length keeps the leading zero byte of the last item, which a plain literal would
  // lose along with all that follows it.
  const std::vector<std::string> items = {"one", "", std::string("\0bin", 4)};
  std::string outer;
  // The list layout takes raw digests, so the hex is turned back into 32 bytes for each item.
  for (const auto& i : items) outer += Unhex(Sha256Sum(i));
  EXPECT_EQ(DoubleSha256SumSlice(items), Sha256Sum(outer));
}

TEST(Digest, FilesAgreeWithTheTools) {
  TempDir tmp;
  // The sizes include an empty file and both neighbours of 1024. With pieces of 262144 bytes,
  // 300001 needs a second, partly filled one, and 1 << 20 fills exactly four.
  for (size_t size : {0, 1, 1023, 1024, 1025, 65536, 300001, 1 << 20}) {
    SCOPED_TRACE(size);
    const std::string path = tmp.Write("f" + std::to_string(size), Pseudo(size));
    FileDigest d = Sha256SumFile(path);
    EXPECT_FALSE(d.Err);
    EXPECT_EQ(d.Sum, Tool("sha256sum " + path));
    EXPECT_EQ(d.Sum, Tool("openssl dgst -sha256 -r " + path));
  }
}

TEST(Digest, UnreadableFileGivesEmptyDigestAndError) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string path;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"missing", tmp.path() + "/missing",
       "open " + tmp.path() + "/missing: no such file or directory"},
      {"empty path", "", "open : no such file or directory"},
      {"directory", tmp.path(), "read " + tmp.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileDigest d = Sha256SumFile(c.path);
    EXPECT_EQ(d.Sum, kEmptySha256);
    ASSERT_TRUE(d.Err);
    EXPECT_EQ(d.Err->text(), c.err);
  }
  // Callers can test the kind of the error as well as its text.
  EXPECT_TRUE(Sha256SumFile(tmp.path() + "/missing").Err->Is(ErrorKind::kNotExist));
}

TEST(Digest, FileSlice) {
  TempDir tmp;
  const std::string a = tmp.Write("a", "alpha");
  const std::string b = tmp.Write("b", Pseudo(5000));
  const std::string missing = tmp.path() + "/missing";

  Result<FileSliceDigest> r = DoubleSha256SumFileSlice(false, {a, b});
  ASSERT_TRUE(r) << r.error().text();
  // The outer parentheses keep the comma between the braces from splitting the macro's arguments.
  EXPECT_EQ(r->Sums, (std::vector<std::string>{Sha256Sum("alpha"), Sha256Sum(Pseudo(5000))}));
  EXPECT_EQ(r->Sum, DoubleSha256SumSliceStr({"alpha", Pseudo(5000)}));

  Result<FileSliceDigest> ignored = DoubleSha256SumFileSlice(true, {missing, b});
  ASSERT_TRUE(ignored);
  // The missing file keeps its place in the list, so the readable one stays at index 1.
  EXPECT_EQ(ignored->Sums[0], kEmptySha256);
  EXPECT_EQ(ignored->Sum, DoubleSha256SumSliceStr({"", Pseudo(5000)}));

  Result<FileSliceDigest> failed = DoubleSha256SumFileSlice(false, {missing, b});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "open " + missing + ": no such file or directory");
}

TEST(Digest, FileMap) {
  TempDir tmp;
  const std::string x = tmp.Write("x", "xx");
  const std::string y = tmp.Write("y", "");
  const std::string missing = tmp.path() + "/missing";

  Result<FileMapDigest> r = DoubleSha256SumFileMap(false, {{"second", y}, {"first", x}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Sum, DoubleSha256SumMapStr({{"first", "xx"}, {"second", ""}}));
  EXPECT_EQ(r->Sums.at("first"), Sha256Sum("xx"));
  EXPECT_EQ(r->Sums.at("second"), kEmptySha256);

  // A missing file counts as an entry with empty content; its name still enters the digest.
  Result<FileMapDigest> ignored = DoubleSha256SumFileMap(true, {{"first", x}, {"gone", missing}});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->Sum, DoubleSha256SumMapStr({{"first", "xx"}, {"gone", ""}}));
  EXPECT_EQ(ignored->Sums.at("gone"), kEmptySha256);

  // The first file is readable, yet the failure of the second leaves no partial result.
  EXPECT_FALSE(DoubleSha256SumFileMap(false, {{"first", x}, {"gone", missing}}));
}

}  // namespace
}  // namespace nuvra::digest
