/*
 * Drives TemplateSet through whole loads and checks the outcome by reading the set back. The
 * fixture builds archives with the system's tar and gzip in a temporary directory, and the
 * sources' two callbacks record merged defaults and hand out the test's inline entries. A typical
 * test fills the directory, calls loadAssets once, then compares contents, digests or the exact
 * error text, with the built-in templates as reference. Since loadAssets keeps what it wrote
 * before a failure, tests that load more than once mostly build a new TemplateSet for it.
 */
#include "agent/pkg/config/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "agent/gen/templates/templates.h"
#include "ormel/ormel.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::config {
namespace {

using testutil::WriteFile;

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The rows with ".." show that climbing stops at the root instead of failing. In
// /templates/../../../x the first ".." takes back templates, the other two have nothing left to
// remove, and /x remains.
TEST(NormalizeAbsPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"templates/a", "/templates/a"},
      {"/templates/a", "/templates/a"},
      {"./templates/a", "/templates/a"},
      {"templates//addons/./x.yaml", "/templates/addons/x.yaml"},
      {"templates/addons/", "/templates/addons"},
      {"../x", "/x"},
      {"../../etc/passwd", "/etc/passwd"},
      {"/templates/../../../x", "/x"},
      {"templates/a/../b", "/templates/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeAbsPath(c.in), c.want) << c.in;
}

// Runs a shell command line built from test-owned paths; returns its output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the shell's wait status, 0 only for a normal exit with code 0; in a pipeline that
  // is the last command's status. The check is an EXPECT because a gtest ASSERT cannot be used in
  // a function that returns a value.
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

// Gives each test its own empty extension directory and a fresh set that reads archives from the
// operating system. The callbacks hold the fixture's this pointer, so they see the members as they
// are when loadAssets runs, not as they were in SetUp.
class ExtensionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    ext_ = root_ / "extensions";
    stdfs::create_directories(ext_);
    // Collects the documents in call order without parsing them, so a test can check both the text
    // and the order in which archives delivered it.
    sources_.MergeDefaults = [this](std::string_view doc) -> Status {
      merged_.emplace_back(doc);
      return OkStatus();
    };
    // Copies inline_ at the time of the call; a test may therefore assign it at any point before
    // loadAssets.
    sources_.InlineExtensions = [this] { return inline_; };
  }

  // Builds <ext>/<archive> with tar and gzip from files given by member name;
  // links: name -> target (symbolic).
  void MakeArchive(const std::string& archive, const std::map<std::string, std::string>& files,
                   const std::map<std::string, std::string>& symlinks = {},
                   const std::string& tarFlags = "") {
    // The staging directory carries the archive's name and is emptied first, so no file from
    // another archive can slip in.
    stdfs::path stage = root_ / ("stage-" + archive);
    stdfs::remove_all(stage);
    std::string members;
    // The map iterates in byte order of the names, and that becomes the member order in the tar.
    // Tests that depend on what comes first choose names to suit, such as a-first, b-second,
    // c-third; "./templates" comes before "templates" because '.' is less than 't'.
    for (const auto& [name, content] : files) {
      WriteFile(stage / name, content);
      members += " '" + name + "'";
    }
    for (const auto& [name, target] : symlinks) {
      stdfs::create_directories((stage / name).parent_path());
      stdfs::create_symlink(target, stage / name);
      members += " '" + name + "'";
    }
    // out.tar is overwritten by each call and serves only as input for gzip. The archive's name
    // does not influence its format, so even x.zip is really a gzipped tar and can only be passed
    // over because of its name.
    Shell("tar -cf '" + (root_ / "out.tar").string() + "' " + tarFlags + " -C '" + stage.string() +
          "'" + members);
    Shell("gzip -c '" + (root_ / "out.tar").string() + "' > '" + (ext_ / archive).string() + "'");
  }

  std::string Sha256sum(const stdfs::path& p) {
    std::string out = Shell("sha256sum '" + p.string() + "'");
    // sha256sum prints 64 hex digits, then the file name; only the digits are kept, in the
    // lower-case form the set reports.
    return out.substr(0, 64);
  }

  // Declared before the paths and the set, so it is destroyed after them.
  testutil::TempDir tmp_{"nuvra-assets"};
  stdfs::path root_;
  stdfs::path ext_;
  AssetSources sources_;
  std::vector<std::string> merged_;
  std::vector<InlineExtension> inline_;
  TemplateSet set_;
};

TEST_F(ExtensionsTest, MissingDirectoryLeavesTheBuiltinSet) {
  // A directory that does not exist counts as having no archives; it is no error.
  ASSERT_TRUE(set_.loadAssets((root_ / "nope").string(), sources_));
  EXPECT_TRUE(set_.ExtensionFilesSha256().empty());
  auto names = set_.AssetNames();
  auto builtin = gen_templates::AssetNames();
  // Compared as sets because the two lists may be ordered differently; the order of the walk is
  // checked separately below.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            std::set<std::string>(builtin.begin(), builtin.end()));
  for (const std::string& n : builtin)
    EXPECT_EQ(set_.Asset(n).value(), gen_templates::Asset(n).value());
  // Walk order: each directory's entries by name, so "cni" before "cni-calico".
  auto cni = std::find(names.begin(), names.end(), "templates/network/cni/default.yaml");
  auto calico = std::find(names.begin(), names.end(), "templates/network/cni-calico/default.yaml");
  ASSERT_NE(cni, names.end());
  ASSERT_NE(calico, names.end());
  // Sorting whole paths would give the opposite result, since '-' (0x2d) comes before '/' (0x2f)
  // and cni-calico/default.yaml would precede cni/default.yaml. Comparing entry names within the
  // directory puts the shorter "cni" first.
  EXPECT_LT(cni, calico);
  EXPECT_TRUE(merged_.empty());
}

TEST_F(ExtensionsTest, ReadingOperationsNormaliseNames) {
  const fs::Time now = fs::Time(std::chrono::seconds(1700000000));
  // A fixed clock makes the modification time exact. It is declared before the set because the
  // in-memory file system is given a pointer to it and must not outlive it.
  testutil::FakeClock clock(now);
  TemplateSet set(fs::NewMemFs(&clock), fs::NewOsFs());
  ASSERT_TRUE(set.loadAssets("", sources_));
  const std::string builtin = gen_templates::Asset("templates/default.yaml").value();
  for (const char* n : {"templates/default.yaml", "/templates/default.yaml",
                        "templates/./default.yaml", "templates//default.yaml"}) {
    EXPECT_EQ(set.Asset(n).value(), builtin) << n;
    EXPECT_EQ(set.AssetString(n).value(), builtin) << n;
  }
  auto missing = set.Asset("templates/nope.yaml");
  ASSERT_FALSE(missing);
  // The text names the cleaned absolute path, not the name the caller passed.
  EXPECT_EQ(missing.error().text(), "open /templates/nope.yaml: file does not exist");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));

  auto top = set.AssetDir("templates");
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, gen_templates::AssetDir("templates").value()) << "sorted in byte order";
  EXPECT_FALSE(set.AssetDir("templates/default.yaml"));
  EXPECT_FALSE(set.AssetDir("templates/nope"));
  EXPECT_EQ(
      set.AssetDir("/templates/network/").value(),
      (std::vector<std::string>{"cni", "cni-calico", "cni-canal", "cni-flannel", "cni-weave"}));

  auto info = set.AssetInfo("/templates/default.yaml");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name(), "default.yaml");
  EXPECT_EQ(info->Size(), static_cast<int64_t>(builtin.size()));
  EXPECT_EQ(info->Mode(), 0600u);
  EXPECT_EQ(info->ModTime(), now);
  EXPECT_FALSE(info->IsDir());
  auto dir = set.AssetInfo("templates/network");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->IsDir());
  EXPECT_EQ(dir->Mode(), fs::kModeDir | 0700);
  EXPECT_FALSE(set.AssetInfo("templates/nope"));
}

TEST_F(ExtensionsTest, WithoutOverlayTheBuiltinFunctionsAnswer) {
  // With a null overlay, names reach the built-in lookup uncleaned. The leading "/" that the
  // overlay accepts therefore makes the lookup fail here, and the error has the built-in wording.
  TemplateSet set(nullptr, fs::NewOsFs());
  EXPECT_EQ(set.Asset("templates/default.yaml").value(),
            gen_templates::Asset("templates/default.yaml").value());
  EXPECT_EQ(set.Asset("/templates/default.yaml").error().text(),
            "Asset /templates/default.yaml not found");
  EXPECT_EQ(set.AssetNames(), gen_templates::AssetNames());
  // The built-in information reports size 0 although the file has content; the real length is
  // available only from an overlay.
  EXPECT_EQ(set.AssetInfo("templates/default.yaml")->Size(), 0);
  EXPECT_THAT(set.AssetDir("").value(), ElementsAre("templates"));
}

TEST_F(ExtensionsTest, OverrideAdditionAndDefaultsMerge) {
  // The three members cover the three outcomes: replacing a built-in file, adding a new one, and
  // defaults to merge. The defaults are written with a leading "./" to show that they are
  // recognised after the name is cleaned.
  MakeArchive("my-ext.tgz", {{"templates/dns/coredns/default.yaml", "replaced: true\n"},
                             {"templates/addons/extra.yaml", "kind: Extra\n"},
                             {"./templates/default.yaml", "log:\n  verbose: true\n"}});
  ASSERT_TRUE(set_.loadAssets(ext_.string(), sources_));
  EXPECT_EQ(set_.Asset("templates/dns/coredns/default.yaml").value(), "replaced: true\n");
  EXPECT_EQ(set_.Asset("templates/addons/extra.yaml").value(), "kind: Extra\n");
  EXPECT_THAT(merged_, ElementsAre("log:\n  verbose: true\n"));
  EXPECT_EQ(set_.Asset("templates/default.yaml").value(),
            gen_templates::Asset("templates/default.yaml").value())
      << "an archive's defaults are merged, not stored";
  EXPECT_EQ(set_.AssetInfo("templates/addons")->Mode(), fs::kModeDir | 0700);
  // Overlay files are 0600 whatever mode the tar header recorded.
  EXPECT_EQ(set_.AssetInfo("templates/addons/extra.yaml")->Mode(), 0600u);
  ASSERT_EQ(set_.ExtensionFilesSha256().size(), 1u);
  EXPECT_EQ(set_.ExtensionFilesSha256().at("my-ext.tgz"), Sha256sum(ext_ / "my-ext.tgz"));
}

TEST_F(ExtensionsTest, ArchivesApplyInByteOrderThenInlineEntries) {
  // b.tgz is created before a.tgz so that creation order and byte order differ. Both carry x.yaml
  // with different text, which makes the surviving content show which archive came last.
  MakeArchive("b.tgz", {{"templates/addons/x.yaml", "from b\n"},
                        {"templates/addons/b.yaml", "b\n"},
                        {"templates/default.yaml", "b: 1\n"}});
  MakeArchive("a.tgz", {{"templates/addons/x.yaml", "from a\n"},
                        {"templates/addons/a.yaml", "a\n"},
                        {"templates/default.yaml", "a: 1\n"}});
  // Ignored: wrong case, another kind, a directory with an archive's name.
  MakeArchive("x.TGZ", {{"templates/addons/upper.yaml", "no\n"}});
  MakeArchive("x.zip", {{"templates/addons/zip.yaml", "no\n"}});
  // Were this directory opened as an archive, or searched for more archives, the load would fail,
  // because the file inside it is not gzip.
  stdfs::create_directories(ext_ / "y.tgz");
  WriteFile(ext_ / "y.tgz" / "inner.tgz", "not even gzip");
  WriteFile(ext_ / "README", "notes");

  ASSERT_TRUE(set_.loadAssets(ext_.string(), sources_));
  EXPECT_EQ(set_.Asset("templates/addons/x.yaml").value(), "from b\n");
  EXPECT_EQ(set_.Asset("templates/addons/a.yaml").value(), "a\n");
  EXPECT_EQ(set_.Asset("templates/addons/b.yaml").value(), "b\n");
  EXPECT_THAT(merged_, ElementsAre("a: 1\n", "b: 1\n"));
  EXPECT_FALSE(set_.Asset("templates/addons/upper.yaml"));
  EXPECT_FALSE(set_.Asset("templates/addons/zip.yaml"));
  std::vector<std::string> keys;
  for (const auto& [k, _] : set_.ExtensionFilesSha256()) keys.push_back(k);
  // The digests are held in a sorted map, so this shows which archives were read, not in what
  // order; the merged documents above show the order.
  EXPECT_THAT(keys, ElementsAre("a.tgz", "b.tgz"));

  // An inline entry replaces both archives' file.
  inline_ = {{"x", "/templates/addons/x.yaml", "inline\n"}};
  // A new set keeps the result of the first load out of this one.
  TemplateSet again;
  ASSERT_TRUE(again.loadAssets(ext_.string(), sources_));
  EXPECT_EQ(again.Asset("templates/addons/x.yaml").value(), "inline\n");
}

TEST_F(ExtensionsTest, SymbolicLinkToAnArchiveIsFollowed) {
  MakeArchive("real.tar.gz", {{"templates/addons/r.yaml", "r\n"}});
  stdfs::create_directories(root_ / "elsewhere");
  stdfs::rename(ext_ / "real.tar.gz", root_ / "elsewhere" / "real.tar.gz");
  // The link's own name decides whether it is an archive and is the key of the digest, while the
  // digest covers the target's bytes. The target lies outside the extension directory, so it
  // cannot be picked up a second time.
  stdfs::create_symlink(root_ / "elsewhere" / "real.tar.gz", ext_ / "linked.tgz");
  ASSERT_TRUE(set_.loadAssets(ext_.string(), sources_));
  EXPECT_EQ(set_.Asset("templates/addons/r.yaml").value(), "r\n");
  EXPECT_EQ(set_.ExtensionFilesSha256().at("linked.tgz"),
            Sha256sum(root_ / "elsewhere" / "real.tar.gz"));
}

TEST_F(ExtensionsTest, ArchivesAreReadThroughTheGivenFileSystem) {
  MakeArchive("m.tgz", {{"templates/addons/m.yaml", "m\n"}});
  std::ifstream in(ext_ / "m.tgz", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Holds the archive only in memory, under a path the test never creates on disk. Finding it
  // shows that both listing and reading go through the file system given to SetFs, which has to be
  // called before loadAssets.
  auto other = fs::NewMemFs();
  ASSERT_TRUE(other->MkdirAll("/etc/nuvra/extensions", 0755));
  ASSERT_TRUE(other->WriteFile("/etc/nuvra/extensions/m.tgz", bytes, 0600));
  set_.SetFs(other);
  ASSERT_TRUE(set_.loadAssets("/etc/nuvra/extensions", sources_));
  EXPECT_EQ(set_.Asset("templates/addons/m.yaml").value(), "m\n");
  EXPECT_EQ(set_.ExtensionFilesSha256().at("m.tgz"), Sha256sum(ext_ / "m.tgz"));
}

TEST_F(ExtensionsTest, DamagedGzipHeaderFailsWithBothMessages) {
  MakeArchive("a.tgz", {{"templates/addons/a.yaml", "a\n"}});
  // The bad archive sits between two good ones by name, so one load shows both that a.tgz stays
  // applied and that c.tgz is never reached.
  WriteFile(ext_ / "b.tgz", "this is no gzip stream at all");
  MakeArchive("c.tgz", {{"templates/addons/c.yaml", "c\n"}});
  auto st = set_.loadAssets(ext_.string(), sources_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Error loading templates from extension tarballs in \"" + ext_.string() +
                "\": Cannot process file \"" + (ext_ / "b.tgz").string() +
                "\" as gzip encoded while loading template overrides: gzip: invalid header");
  EXPECT_EQ(set_.Asset("templates/addons/a.yaml").value(), "a\n") << "earlier archives stay";
  EXPECT_FALSE(set_.Asset("templates/addons/c.yaml")) << "later archives are not read";

  // An empty file ends before any header byte, which gives plain EOF. The other content is the
  // gzip magic and the deflate method, 3 bytes of a header that takes at least 10, so the end
  // comes in the middle of it.
  for (const auto& [content, cause] : std::vector<std::pair<std::string, std::string>>{
           {"", "EOF"}, {"\x1f\x8b\x08", "unexpected EOF"}}) {
    stdfs::remove(ext_ / "b.tgz");
    WriteFile(ext_ / "b.tgz", content);
    TemplateSet set;
    auto again = set.loadAssets(ext_.string(), sources_);
    ASSERT_FALSE(again);
    // The ": " is part of the match because "unexpected EOF" also ends in "EOF"; without it the
    // two causes could not be told apart.
    EXPECT_THAT(again.error().text(), ::testing::EndsWith(": " + cause));
  }
}

TEST_F(ExtensionsTest, TruncatedArchiveAppliesNothingOfItsLaterMembers) {
  // The second member is incompressible, so cutting the file in half cuts
  // into it.
  std::string noise = Shell("head -c 200000 /dev/urandom | base64 -w0");
  MakeArchive("cut.tgz", {{"templates/addons/a-first.yaml", "first\n"},
                          {"templates/addons/b-second.yaml", noise},
                          {"templates/addons/c-third.yaml", "third\n"}});
  auto size = stdfs::file_size(ext_ / "cut.tgz");
  stdfs::resize_file(ext_ / "cut.tgz", size / 2);
  auto st = set_.loadAssets(ext_.string(), sources_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(),
              HasSubstr("Error loading templates from extension tarballs in \"" + ext_.string() +
                        "\": Cannot process file \"" + (ext_ / "cut.tgz").string() +
                        "\" as tar.gz encoded while loading template overrides: "));
  EXPECT_EQ(set_.Asset("templates/addons/a-first.yaml").value(), "first\n");
  EXPECT_FALSE(set_.Asset("templates/addons/b-second.yaml")) << "no partial member";
  EXPECT_FALSE(set_.Asset("templates/addons/c-third.yaml"));
  // An archive that fails part way leaves no digest, even though its first member was applied.
  EXPECT_TRUE(set_.ExtensionFilesSha256().empty());
}

TEST_F(ExtensionsTest, UnpackedSizeIsCapped) {
  // Zeros compress to almost nothing: the archive files are small, what they
  // unpack to is not.
  const size_t part = 13 << 20;
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string cause;
  } cases[] = {
      {"one member over its cap",
       {{"templates/addons/a.yaml", "a\n"},
        {"templates/addons/big.yaml", std::string(kMaxExtensionMemberSize + 1, '\0')}},
       "templates/addons/big.yaml: content larger than 16777216 bytes"},
      {"members over the archive's cap together",
       {{"templates/addons/1.yaml", std::string(part, '\0')},
        {"templates/addons/2.yaml", std::string(part, '\0')},
        {"templates/addons/3.yaml", std::string(part, '\0')},
        {"templates/addons/4.yaml", std::string(part, '\0')},
        {"templates/addons/5.yaml", std::string(part, '\0')}},
       "templates/addons/5.yaml: content larger than " +
           std::to_string(kMaxExtensionContentSize - 4 * part) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(ext_);
    stdfs::create_directories(ext_);
    MakeArchive("big.tgz", c.files);
    // Makes sure the archive file itself is small, so that the refusal can only come from the
    // unpacked size.
    ASSERT_LT(stdfs::file_size(ext_ / "big.tgz"), 1u << 20);
    TemplateSet set;
    auto st = set.loadAssets(ext_.string(), sources_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Error loading templates from extension tarballs in \"" +
                                     ext_.string() + "\": Cannot process file \"" +
                                     (ext_ / "big.tgz").string() +
                                     "\" as tar.gz encoded while loading template overrides: " +
                                     c.cause);
  }
  // At the member cap exactly, the member is taken.
  stdfs::remove_all(ext_);
  stdfs::create_directories(ext_);
  // Together with the first case above, which is one byte larger and refused, this fixes the cap
  // as inclusive.
  MakeArchive("edge.tgz", {{"templates/addons/edge.yaml", std::string(kMaxExtensionMemberSize, 'e')}});
  TemplateSet set;
  ASSERT_TRUE(set.loadAssets(ext_.string(), sources_));
  EXPECT_EQ(set.Asset("templates/addons/edge.yaml").value().size(), size_t{kMaxExtensionMemberSize});
}

TEST_F(ExtensionsTest, GzipOfSomethingElseIsNoTarArchive) {
  // The gzip layer is valid, so the error must speak of tar.gz and not of gzip. 2000 bytes exceed
  // one 512-byte tar block, which means the reader gets a full header block and has to reject its
  // contents.
  WriteFile(root_ / "plain.txt", std::string(2000, 'x'));
  Shell("gzip -c '" + (root_ / "plain.txt").string() + "' > '" + (ext_ / "p.tgz").string() + "'");
  auto st = set_.loadAssets(ext_.string(), sources_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("as tar.gz encoded while loading template overrides: "));
}

TEST_F(ExtensionsTest, LongNamesAndTrailingBytes) {
  // The name has 17 + 120 + 5 = 142 characters, more than the 100-byte name field of a tar header.
  // Its last part alone is 125 long, so splitting at a "/" does not help either and tar must store
  // the name in an extra record.
  const std::string long_name = "templates/addons/" + std::string(120, 'n') + ".yaml";
  MakeArchive("long.tgz", {{long_name, "long\n"}});
  // Bytes after the compressed stream count in the digest.
  std::ofstream(ext_ / "long.tgz", std::ios::binary | std::ios::app) << "trailing bytes";
  ASSERT_TRUE(set_.loadAssets(ext_.string(), sources_));
  EXPECT_EQ(set_.Asset(long_name).value(), "long\n");
  EXPECT_EQ(set_.ExtensionFilesSha256().at("long.tgz"), Sha256sum(ext_ / "long.tgz"));
}

TEST_F(ExtensionsTest, LinksAreSkipped) {
  stdfs::path stage = root_ / "links";
  WriteFile(stage / "templates/addons/real.yaml", "real\n");
  // tar stores the second name it meets for the same file as a link entry. real.yaml must
  // therefore come first on the command line, or hard.yaml would be the one stored with content.
  stdfs::create_hard_link(stage / "templates/addons/real.yaml",
                          stage / "templates/addons/hard.yaml");
  stdfs::create_symlink("real.yaml", stage / "templates/addons/soft.yaml");
  Shell("tar -czf '" + (ext_ / "links.tgz").string() + "' -C '" + stage.string() +
        "' templates/addons/real.yaml templates/addons/hard.yaml templates/addons/soft.yaml");
  std::string listing = Shell("tar -tvzf '" + (ext_ / "links.tgz").string() + "'");
  // Confirms that tar really wrote a hard link ("link to") and a symbolic link ("->"), so the
  // checks below are about link entries.
  ASSERT_THAT(listing, HasSubstr("link to")) << listing;
  ASSERT_THAT(listing, HasSubstr("->")) << listing;
  ASSERT_TRUE(set_.loadAssets(ext_.string(), sources_));
  const auto addons = set_.AssetDir("templates/addons").value();
  EXPECT_THAT(addons, Contains("real.yaml"));
  EXPECT_THAT(addons, Not(Contains("hard.yaml")));
  EXPECT_THAT(addons, Not(Contains("soft.yaml")));
}

TEST_F(ExtensionsTest, MemberNamesNeverLeaveTheOverlay) {
  stdfs::path stage = root_ / "escape";
  WriteFile(stage / "templates/addons/evil.yaml", "evil\n");
  WriteFile(stage / "abs.yaml", "abs\n");
  // tar normally strips a leading "/" and "../" from member names; -P keeps them. The transforms
  // produce the names, as no such files need to exist in the staging directory.
  Shell("tar -czf '" + (ext_ / "escape.tgz").string() + "' -P -C '" + stage.string() +
        "' --transform 's,^templates,../../../templates,' --transform 's,^abs,/templates/abs,'"
        " templates/addons/evil.yaml abs.yaml");
  std::string listing = Shell("tar -tzf '" + (ext_ / "escape.tgz").string() + "' -P");
  ASSERT_THAT(listing, HasSubstr("../../../templates/addons/evil.yaml")) << listing;
  ASSERT_THAT(listing, HasSubstr("/templates/abs.yaml")) << listing;
  ASSERT_TRUE(set_.loadAssets(ext_.string(), sources_));
  // The three ".." stop at the overlay's root, so ../../../templates/addons/evil.yaml is stored as
  // /templates/addons/evil.yaml.
  EXPECT_EQ(set_.Asset("templates/addons/evil.yaml").value(), "evil\n");
  EXPECT_EQ(set_.Asset("templates/abs.yaml").value(), "abs\n");
  EXPECT_FALSE(stdfs::exists("/templates"));
  EXPECT_FALSE(stdfs::exists(root_ / "templates"));
}

TEST_F(ExtensionsTest, FileBlockingADirectoryIsReplaced) {
  // One directory cannot hold templates/x as both a file and a directory, hence two stages packed
  // into one archive.
  stdfs::path s1 = root_ / "s1", s2 = root_ / "s2";
  WriteFile(s1 / "templates/x", "a file first\n");
  WriteFile(s2 / "templates/x/y.yaml", "then a directory\n");
  const std::string tar = (root_ / "t.tar").string();
  Shell("tar -cf '" + tar + "' -C '" + s1.string() + "' templates/x");
  // Appending with -r works only on an uncompressed tar, so gzip runs last. The order matters: the
  // file has to be in the overlay before the member that needs a directory in its place.
  Shell("tar -rf '" + tar + "' -C '" + s2.string() + "' templates/x/y.yaml");
  Shell("gzip -c '" + tar + "' > '" + (ext_ / "t.tgz").string() + "'");
  ASSERT_TRUE(set_.loadAssets(ext_.string(), sources_));
  EXPECT_TRUE(set_.AssetInfo("templates/x")->IsDir());
  EXPECT_EQ(set_.Asset("templates/x/y.yaml").value(), "then a directory\n");
}

// The reverse of the previous case: a directory gives way to nothing, since replacing it would
// drop the files below it.
TEST_F(ExtensionsTest, FileMeetingADirectoryFailsTheArchive) {
  MakeArchive("d.tgz", {{"templates/addons/before.yaml", "before\n"}});
  stdfs::path stage = root_ / "s";
  WriteFile(stage / "templates/network", "a file where the set has a directory\n");
  WriteFile(stage / "templates/zz.yaml", "after\n");
  Shell("tar -czf '" + (ext_ / "e.tgz").string() + "' -C '" + stage.string() +
        "' templates/network templates/zz.yaml");
  auto st = set_.loadAssets(ext_.string(), sources_);
  ASSERT_FALSE(st);
  // A failed write to the overlay carries only the directory prefix; the "Cannot process file"
  // part belongs to archives that cannot be decoded.
  EXPECT_EQ(st.error().text(), "Error loading templates from extension tarballs in \"" +
                                   ext_.string() + "\": open /templates/network: is a directory");
  EXPECT_TRUE(set_.AssetInfo("templates/network")->IsDir());
  EXPECT_TRUE(set_.Asset("templates/network/cni/default.yaml")) << "the directory keeps its files";
  EXPECT_FALSE(set_.Asset("templates/zz.yaml")) << "later members are not applied";
  EXPECT_EQ(set_.Asset("templates/addons/before.yaml").value(), "before\n");
}

TEST_F(ExtensionsTest, ArchiveDefaultsMergeIntoTheRegistry) {
  // With "^" as delimiter, nested keys are addressed as log^verbose, and a dot inside a key would
  // not split it.
  auto reg =
      ormel::NewWithOptions({ormel::Ormel::KeyPreserveCase(), ormel::Ormel::KeyDelimiter("^")});
  reg->SetConfigType("yaml");
  ASSERT_TRUE(reg->ReadConfig(gen_templates::MustAsset("templates/default.yaml")));
  const size_t before = reg->AllKeys().size();
  MakeArchive("a.tgz", {{"./templates/default.yaml", R"(
log:
  verbose: true
node_ordinal: "3"
cluster:
  network:
    provider: "cni-weave"
my_extension:
  enabled: true
)"}});
  MakeArchive("b.tgz", {{"templates/default.yaml", "my_extension:\n  enabled: false\n"}});
  sources_.MergeDefaults = [&](std::string_view doc) { return reg->MergeConfig(doc); };
  ASSERT_TRUE(set_.loadAssets(ext_.string(), sources_));
  EXPECT_TRUE(reg->GetBool("log^verbose"));
  EXPECT_EQ(reg->GetString("cluster^network^provider"), "cni-weave");
  EXPECT_EQ(reg->Get("node_ordinal"), Value(-1)) << "text over an integer is dropped";
  EXPECT_EQ(reg->Get("my_extension^enabled"), Value(false)) << "the later archive wins";
  // Only my_extension^enabled is new. The other keys of a.tgz already exist in the built-in
  // defaults, and b.tgz just changes the value a.tgz added.
  EXPECT_EQ(reg->AllKeys().size(), before + 1);
}

TEST_F(ExtensionsTest, DefaultsMergeFailureEndsTheLoad) {
  MakeArchive("m.tgz", {{"templates/default.yaml", ": not yaml"}, {"templates/zz.yaml", "z\n"}});
  // Fails whatever text it is given, so the test does not depend on a YAML parser. The callback's
  // error comes back with only the directory prefix in front.
  sources_.MergeDefaults = [](std::string_view) -> Status {
    return std::unexpected(Error("yaml: bad document"));
  };
  auto st = set_.loadAssets(ext_.string(), sources_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Error loading templates from extension tarballs in \"" +
                                   ext_.string() + "\": yaml: bad document");
}

TEST_F(ExtensionsTest, WithoutExtensionDirectoryArchivesAreNotRead) {
  MakeArchive("a.tgz", {{"templates/addons/a.yaml", "a\n"}});
  inline_ = {{"k", "templates/addons/inline.yaml", "i\n"}};
  // An empty directory name turns off the archive step alone; the inline entries are still
  // applied.
  ASSERT_TRUE(set_.loadAssets("", sources_));
  EXPECT_FALSE(set_.Asset("templates/addons/a.yaml"));
  EXPECT_EQ(set_.Asset("templates/addons/inline.yaml").value(), "i\n");
  EXPECT_TRUE(set_.ExtensionFilesSha256().empty());
}

TEST_F(ExtensionsTest, InlineEntries) {
  Value ext = Value::MakeMap();
  // This entry and a_entry clean to the same path although only one has the leading "/". The
  // values are set out of key order to show that the result is sorted.
  ext["b_entry"]["path"] = "/templates/manifests/extra.manifest";
  ext["b_entry"]["content"] = "{{ .templated }}";
  ext["a_entry"]["path"] = "templates/manifests/extra.manifest";
  ext["a_entry"]["content"] = "first";
  // "/", "." and a missing path all clean to the root, which cannot be a file. Such entries are
  // passed over, and the load still succeeds.
  ext["c_root"]["path"] = "/";
  ext["c_root"]["content"] = "x";
  ext["d_dot"]["path"] = ".";
  // Cleans to templates/default.yaml. Unlike the same member in an archive, the inline entry is
  // neither stored nor merged, as the unchanged asset and the empty merged_ show.
  ext["e_defaults"]["path"] = "//templates/./default.yaml";
  ext["e_defaults"]["content"] = "nope: 1";
  ext["f_nopath"]["content"] = "x";
  ext["g_number"]["path"] = "templates/n.txt";
  ext["g_number"]["content"] = 42;
  ext["h_up"]["path"] = "../up.txt";
  ext["h_up"]["content"] = "up";
  inline_ = InlineExtensionsFromValue(ext);
  // Unusable entries are still listed here; they are dropped only when the set loads them.
  ASSERT_EQ(inline_.size(), 8u);
  EXPECT_EQ(inline_[0].key, "a_entry");
  EXPECT_EQ(inline_[5].path, "");

  ASSERT_TRUE(set_.loadAssets("", sources_));
  EXPECT_EQ(set_.Asset("templates/manifests/extra.manifest").value(), "{{ .templated }}")
      << "the later key wins, and contents are never rendered";
  EXPECT_EQ(set_.Asset("templates/default.yaml").value(),
            gen_templates::Asset("templates/default.yaml").value());
  EXPECT_EQ(set_.Asset("templates/n.txt").value(), "42");
  EXPECT_EQ(set_.Asset("up.txt").value(), "up");
  EXPECT_TRUE(merged_.empty());
}

TEST_F(ExtensionsTest, InlineEntryOntoADirectoryFails) {
  inline_ = {{"k", "/templates//network/", "x"}};
  auto st = set_.loadAssets("", sources_);
  ASSERT_FALSE(st);
  // The message gives the cleaned path twice, first without the leading "/" as a template name,
  // then with it as the overlay's own error has it.
  EXPECT_EQ(st.error().text(),
            "Error loading and saving template \"templates/network\" from configuration: "
            "open /templates/network: is a directory");
}

TEST(TemplateSetDeathTest, MustAssetEndsTheProcess) {
  TemplateSet set;
  // Empty callbacks are allowed: without them there are no inline entries and no defaults to
  // merge.
  ASSERT_TRUE(set.loadAssets("", {}));
  EXPECT_EQ(set.MustAsset("/templates/default.yaml"), set.Asset("templates/default.yaml").value());
  EXPECT_EQ(set.MustAssetString("templates/default.yaml"),
            set.Asset("templates/default.yaml").value());
  // EXPECT_EXIT runs the call in a child process and matches its standard error, so the test
  // process survives. The message keeps the name as passed, while the inner error shows the
  // cleaned path.
  EXPECT_EXIT(set.MustAsset("templates/x"), ::testing::ExitedWithCode(2),
              HasSubstr("asset: Asset(templates/x): open /templates/x: file does not exist"));
}

}  // namespace
}  // namespace nuvra::config
