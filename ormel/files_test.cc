/*
 * Runs the registry against files: finding a configuration by name and directory, choosing its
 * parser, replacing or merging the loaded layer, and writing settings back. A test usually creates
 * its input with Write under a temporary directory and points a registry there, by SetConfigFile
 * or by SetConfigName and AddConfigPath. It then checks the values, the file chosen or the error.
 * Many error texts are compared in full, so rewording one in the registry breaks tests here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "ormel/ormel.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra {
// Readable failure messages for values.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.TypeName() << " " << v.String(); }
}  // namespace nuvra

namespace nuvra::ormel {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so files written by one test are not seen by the
// next.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path(); }

  // Creates missing parent directories and overwrites a file already there. The stream is a
  // temporary that closes at the end of its statement, so the content is written out before the
  // path is returned.
  std::string Write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }

  testutil::TempDir tmp_{"ormel_files"};
  std::string root_;
};

TEST_F(ConfigFiles, SearchFollowsTheElevenExtensions) {
  const std::vector<std::string> order = {"json", "toml", "yaml",   "yml", "properties", "props",
                                          "prop", "hcl",  "dotenv", "env", "ini"};
  // The loop below depends on this order, so a mismatch ends the test here.
  ASSERT_EQ(kSupportedConfigTypes, order);
  for (const auto& ext : order) Write("etc/daemon." + ext, "x: 1\n");
  fs::create_directories(fs::path(root_) / "first");
  // A directory named like a candidate is not a file.
  fs::create_directories(fs::path(root_) / "first/daemon.json");
  // All candidates exist at the start. Each pass must pick the first extension left and then
  // deletes that file, so the next pass moves one step on: daemon.json, then daemon.toml, down to
  // daemon.ini.
  for (const auto& ext : order) {
    auto o = New();
    o->SetConfigName("daemon");
    o->AddConfigPath(root_ + "/first");
    o->AddConfigPath(root_ + "/etc");
    // The type set here picks the parser, so "x: 1" is read as YAML whatever the file's extension.
    o->SetConfigType("yaml");
    ASSERT_TRUE(o->MergeInConfig().has_value()) << ext;
    EXPECT_EQ(o->ConfigFileUsed(), root_ + "/etc/daemon." + ext);
    EXPECT_EQ(o->GetInt("x"), 1);
    fs::remove(fs::path(root_) / ("etc/daemon." + ext));
  }
  // Only with a type set is the bare name tried.
  Write("etc/daemon", "x: 2\n");
  auto typed = New();
  typed->SetConfigName("daemon");
  typed->AddConfigPath(root_ + "/etc");
  typed->SetConfigType("yaml");
  ASSERT_TRUE(typed->MergeInConfig().has_value());
  EXPECT_EQ(typed->ConfigFileUsed(), root_ + "/etc/daemon");
  EXPECT_EQ(typed->GetInt("x"), 2);

  // The bare file daemon is still there, but with no type set the search does not consider it.
  auto untyped = New();
  untyped->SetConfigName("daemon");
  untyped->AddConfigPath(root_ + "/etc");
  auto r = untyped->MergeInConfig();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConfigFileNotFoundError(r.error()));
  EXPECT_EQ(r.error().text(), "Config File \"daemon\" Not Found in \"[" + root_ + "/etc]\"");
}

// json comes before yaml in the search order, so daemon.json is chosen over its neighbour. Its
// content is not valid JSON and loads only because the type set explicitly outranks the extension.
TEST_F(ConfigFiles, JsonNamedFileIsStillReadAsYaml) {
  Write("daemon.json", "a: 1\n");
  Write("daemon.yaml", "a: 2\n");
  auto o = NewWithOptions({Ormel::KeyDelimiter("^"), Ormel::KeyPreserveCase()});
  o->SetConfigType("yaml");
  o->SetConfigName("daemon");
  o->AddConfigPath(root_);
  ASSERT_TRUE(o->MergeInConfig().has_value());
  EXPECT_EQ(o->ConfigFileUsed(), root_ + "/daemon.json");
  EXPECT_EQ(o->GetInt("a"), 1);
}

TEST_F(ConfigFiles, NotFoundAndUnsupported) {
  // Nothing is configured, so the error shows the default name, config, and an empty directory
  // list.
  auto none = New();
  auto r = none->MergeInConfig();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConfigFileNotFoundError(r.error()));
  EXPECT_EQ(r.error().text(), "Config File \"config\" Not Found in \"[]\"");
  EXPECT_FALSE(IsUnsupportedConfigError(r.error()));

  // Extensions are compared with their case, so YAML is not the supported yaml.
  std::string upper = Write("c.YAML", "a: 1\n");
  auto o = New();
  o->SetConfigFile(upper);
  auto u = o->ReadInConfig();
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(IsUnsupportedConfigError(u.error()));
  EXPECT_EQ(u.error().text(), "Unsupported Config Type \"YAML\"");

  // A file named outright but missing gives a plain kNotExist error and not the error of a failed
  // search. Code that carries on without a file must test with IsConfigFileNotFoundError, as the
  // kind alone does not tell the two apart.
  auto missing = New();
  missing->SetConfigFile(root_ + "/absent.yaml");
  auto m = missing->MergeInConfig();
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(ErrorKind::kNotExist));
  EXPECT_FALSE(IsConfigFileNotFoundError(m.error()));
}

// ReadConfigFile hands back the raw bytes and the parsed document and records which file it used,
// but leaves the configuration layer as it was. The keys become visible once the caller passes the
// document to MergeConfigMap.
TEST_F(ConfigFiles, ReadConfigFileLeavesTheRegistryAlone) {
  const std::string text = "Outer:\n  Inner: 1\n";
  Write("etc/daemon.yaml", text);
  auto o = New();
  o->SetConfigName("daemon");
  o->AddConfigPath(root_ + "/etc");
  auto got = o->ReadConfigFile();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->bytes, text);
  // Keys as the instance keeps them (lower case by default).
  EXPECT_EQ(Value(got->document), Value(Value::Map{{"outer", Value::Map{{"inner", 1}}}}));
  EXPECT_EQ(o->ConfigFileUsed(), root_ + "/etc/daemon.yaml");
  EXPECT_FALSE(o->IsSet("outer.inner"));
  ASSERT_TRUE(o->MergeConfigMap(got->document));
  EXPECT_EQ(o->Get("outer.inner"), Value(1));

  Write("etc/daemon.yaml", "outer: [broken\n");
  auto bad = o->ReadConfigFile();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsConfigParseError(bad.error()));
}

TEST_F(ConfigFiles, ReadReplacesMergeMerges) {
  std::string file = Write("c.yaml", "Outer:\n  Inner: 1\nlist: [1]\n");
  auto o = New();
  o->SetConfigFile(file);
  ASSERT_TRUE(o->ReadInConfig().has_value());
  EXPECT_EQ(o->Get("outer.inner"), Value(1));  // keys lower-cased by the default instance
  EXPECT_TRUE(o->InConfig("outer"));
  // Stored keys are in lower case and InConfig takes the name as given, so "Outer" is not found.
  EXPECT_FALSE(o->InConfig("Outer"));
  // No type was set. The .yaml ending of the file named above supplies it for this text too.
  ASSERT_TRUE(o->MergeConfig("outer: {other: 2}\n").has_value());
  EXPECT_EQ(o->Get("outer"), Value(Value::Map{{"inner", 1}, {"other", 2}}));

  // A parse failure leaves the layer alone and names the reader's message.
  Write("c.yaml", "outer: [broken\n");
  auto bad = o->ReadInConfig();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(IsConfigParseError(bad.error()));
  EXPECT_TRUE(bad.error().text().starts_with("While parsing config: yaml: line "))
      << bad.error().text();
  EXPECT_EQ(o->Get("outer.other"), Value(2));
  // The top level has to be a map. A list is refused, and the layer keeps what it had.
  EXPECT_FALSE(o->MergeConfig("- not a map\n").has_value());
  EXPECT_EQ(o->Get("outer.other"), Value(2));
}

TEST_F(ConfigFiles, StreamsAndTypes) {
  auto o = New();
  o->SetConfigType("yaml");
  ASSERT_TRUE(o->ReadConfig("a: 1\n").has_value());
  o->SetConfigType("unknown");
  // For a stream, a type without a reader is no error: the call succeeds and leaves the layer
  // empty, so the a read before is gone. ReadInConfig, by contrast, reports an unsupported type.
  ASSERT_TRUE(o->ReadConfig("a: 1\n").has_value());
  EXPECT_TRUE(o->AllKeys().empty());
  o->SetConfigType("json");
  ASSERT_TRUE(o->ReadConfig("{\"a\": 1}").has_value());
  // JSON numbers load as floating point, hence 1.0 here where YAML gives an int.
  EXPECT_EQ(o->Get("a"), Value(1.0));
  auto r = o->ReadConfig("{\"a\": ");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConfigParseError(r.error()));
}

TEST_F(ConfigFiles, PlainInstanceReadsAManifest) {
  std::string file = Write("etcd.yaml", R"(apiVersion: v1
kind: Pod
spec:
  containers:
  - name: etcd
    command: [etcd, --data-dir=/var/lib/etcd]
    volumeMounts:
    - mountPath: /var/lib/etcd
)");
  auto o = New();
  o->SetConfigFile(file);
  o->SetConfigType("yaml");
  ASSERT_TRUE(o->MergeInConfig().has_value());
  // The dotted key walks two map levels and returns the list itself. Its items are then read
  // through Value.
  Value containers = o->Get("spec.containers");
  ASSERT_TRUE(containers.IsList());
  ASSERT_EQ(containers.size(), 1u);
  const Value& c = containers.AsList()[0];
  EXPECT_EQ(*c.Find("name"), Value("etcd"));
  ASSERT_NE(c.Find("volumeMounts"), nullptr);  // keys inside lists keep their case
  EXPECT_EQ(o->GetString("kind"), "Pod");
}

TEST_F(ConfigFiles, SearchDirectories) {
  // Variables come through the instance's environment, never the process's.
  class Vars : public Environment {
   public:
    explicit Vars(std::string home) : home_(std::move(home)) {}
    std::optional<std::string> Lookup(std::string_view name) const override {
      if (name == "HOME" || name == "ORMEL_TEST_DIR") return home_;
      return std::nullopt;
    }

   private:
    std::string home_;
  };
  // One environment object serves two registries in this test. Both variable names it knows give
  // the same home directory.
  const auto env = std::make_shared<Vars>(root_ + "/home");
  Write("home/app/config.yaml", "from: home\n");
  auto o = New();
  o->SetEnvironment(env);
  // Four spellings of one directory follow: plain, with a trailing slash, with doubled slashes and
  // a dot part, and through a second variable. ConfigFileUsed must report the cleaned path.
  o->AddConfigPath("$HOME/app");
  o->AddConfigPath("$HOME/app/");
  o->AddConfigPath(root_ + "/home//app/./");
  o->AddConfigPath("$ORMEL_TEST_DIR/app");
  o->AddConfigPath("");
  ASSERT_TRUE(o->MergeInConfig().has_value());
  EXPECT_EQ(o->ConfigFileUsed(), root_ + "/home/app/config.yaml");
  auto r = New();
  // A relative directory is resolved against the working directory, so the error shows an absolute
  // path.
  r->AddConfigPath("relative/dir");
  auto err = r->MergeInConfig();
  ASSERT_FALSE(err.has_value());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(err.error().text(),
            "Config File \"config\" Not Found in \"[" + std::string(cwd) + "/relative/dir]\"");
  auto once = New();
  once->SetEnvironment(env);
  once->AddConfigPath("$HOME/app");
  once->AddConfigPath("$HOME/app/");
  EXPECT_EQ(once->MergeInConfig().has_value(), true);
  // Both spellings reduce to one path, and the directory is listed once. The search has to fail,
  // because the error is what shows the list.
  auto twice = New();
  twice->AddConfigPath(root_ + "/nowhere");
  twice->AddConfigPath(root_ + "/nowhere/");
  EXPECT_EQ(twice->MergeInConfig().error().text(),
            "Config File \"config\" Not Found in \"[" + root_ + "/nowhere]\"");
}

// Search and reading both go through the file system that was set, so /virtual need not exist on
// disk. The type comes from the yml extension.
TEST_F(ConfigFiles, ReplaceableFileSystem) {
  auto o = New();
  auto mem = nuvra::fs::NewMemFs();
  ASSERT_TRUE(mem->MkdirAll("/virtual", 0755));
  ASSERT_TRUE(mem->WriteFile("/virtual/config.yml", "v: 3\n", 0644));
  o->SetFs(mem);
  o->AddConfigPath("/virtual");
  ASSERT_TRUE(o->ReadInConfig().has_value());
  EXPECT_EQ(o->GetInt("v"), 3);
}

TEST_F(ConfigFiles, Writing) {
  auto o = NewWithOptions({Ormel::KeyDelimiter("^"), Ormel::KeyPreserveCase()});
  o->SetConfigType("yaml");
  // The "^" delimiter keeps memory.available as one key. The quoted 'true' and the 1.0 are there
  // to show that text and floating point keep their types through writing and reading back.
  ASSERT_TRUE(o->ReadConfig("a:\n  memory.available: 100Mi\n  flag: 'true'\nnum: 1.0\n"));
  o->SetDefault("d", "default");
  o->SetConfigPermissions(0600);

  std::string existing = Write("existing.yaml", "keep: me\n");
  struct stat st {};
  ASSERT_EQ(stat(existing.c_str(), &st), 0);
  const mode_t before = st.st_mode & 0777;
  auto safe = o->SafeWriteConfigAs(existing);
  ASSERT_FALSE(safe.has_value());
  EXPECT_TRUE(IsConfigFileAlreadyExistsError(safe.error()));
  EXPECT_EQ(safe.error().text(), "Config File \"" + existing + "\" Already Exists");
  // Unlike the call above, this one accepts an existing file and replaces its whole content, so
  // the key keep is gone when the file is read back.
  ASSERT_TRUE(o->WriteConfigAs(existing).has_value());

  auto back = New();
  back->SetConfigFile(existing);
  ASSERT_TRUE(back->ReadInConfig().has_value());
  // This registry splits keys at dots, yet the file holds memory.available as a single key under
  // a. The lookup must therefore also try the remaining parts joined together.
  EXPECT_EQ(back->GetString("a.memory.available"), "100Mi");
  EXPECT_EQ(back->Get("a")["flag"], Value("true"));
  EXPECT_EQ(back->Get("num"), Value(1.0));
  // Defaults are written out with the rest, so d comes back as a configured value.
  EXPECT_EQ(back->Get("d"), Value("default"));
  EXPECT_TRUE(back->Get("keep").IsNull());
  ASSERT_EQ(stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, before);  // the mode applies to created files only

  std::string fresh = root_ + "/fresh.yml";
  ASSERT_TRUE(o->SafeWriteConfigAs(fresh).has_value());
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // The usual umask of 022 clears only group and other write bits, which 0600 does not have, so
  // the mode comes through unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto untyped = New();
  // With neither a type nor an extension there is nothing to pick a writer by. The name x.conf
  // just below does have an extension, but an unsupported one, and gets a different error.
  auto no_type = untyped->WriteConfigAs(root_ + "/noext");
  ASSERT_FALSE(no_type.has_value());
  EXPECT_EQ(no_type.error().text(), "config type could not be determined for " + root_ + "/noext");
  EXPECT_TRUE(IsUnsupportedConfigError(untyped->WriteConfigAs(root_ + "/x.conf").error()));
  std::string json = Write("c.json", "{}");
  auto failing = New();
  // JSON cannot express infinity, so encoding fails. The file must still hold "{}" afterwards,
  // which means the text has to be encoded before the target is opened and emptied.
  failing->Set("x", std::numeric_limits<double>::infinity());
  auto no_writer = failing->WriteConfigAs(json);
  ASSERT_FALSE(no_writer.has_value());
  EXPECT_TRUE(IsConfigMarshalError(no_writer.error()));
  std::ifstream in(json);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");

  // SafeWriteConfig builds its target from a search path, so without one it has nowhere to write.
  auto no_paths = New();
  no_paths->SetConfigType("yaml");
  EXPECT_EQ(no_paths->SafeWriteConfig().error().text(), "missing configuration for 'configPath'");
  auto with_path = New();
  with_path->SetConfigType("yaml");
  with_path->SetConfigName("daemon");
  with_path->AddConfigPath(root_ + "/out");
  with_path->Set("x", 1);
  fs::create_directories(fs::path(root_) / "out");
  // The target is put together from the search path, the name and the type as extension:
  // out/daemon.yaml. Calling it again below fails, because the first call has created that file.
  ASSERT_TRUE(with_path->SafeWriteConfig().has_value());
  std::ifstream written(root_ + "/out/daemon.yaml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "x: 1\n");
  EXPECT_TRUE(IsConfigFileAlreadyExistsError(with_path->SafeWriteConfig().error()));
  // WriteConfig may overwrite, so with the file named explicitly the second value replaces the
  // first.
  with_path->SetConfigFile(root_ + "/out/daemon.yaml");
  with_path->Set("x", 2);
  ASSERT_TRUE(with_path->WriteConfig().has_value());
  std::ifstream rewritten(root_ + "/out/daemon.yaml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(rewritten), {}), "x: 2\n");
}

}  // namespace
}  // namespace nuvra::ormel
