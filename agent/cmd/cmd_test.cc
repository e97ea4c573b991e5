/*
 * Checks the command trees and the two shared patterns from the outside, without running the real
 * agent or etcd actions. The tree tests build a new pair of trees each time, find commands by
 * their path of names and compare texts, flags and captured output with literal tables. A change
 * of a command, a flag default or a help text in the tree therefore needs the same change here.
 * The pattern tests run pairs of text and expected verdict through the compiled expressions.
 */
#include "agent/cmd/cmd.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sstream>

#include "agent/pkg/version/version.h"

namespace nuvra::cmd {
namespace {

// Walks down one level per word and returns null as soon as a word has no matching child. An empty
// path returns the root itself, which is how the tables below address it. The result is owned by
// the tree and is valid only while the tree lives.
cli::Command* findPath(cli::Command& root, const std::vector<std::string>& words) {
  cli::Command* c = &root;
  for (const auto& w : words) {
    cli::Command* next = nullptr;
    for (cli::Command* ch : c->Commands())
      if (ch->Name() == w) next = ch;
    if (next == nullptr) return nullptr;
    c = next;
  }
  return c;
}

TEST(CommandTreeTest, Commands) {
  CommandTree tree = NewCommandTree();
  struct Want {
    std::vector<std::string> path;
    std::string short_text;
    // False for a command built without an action, which here is the etcd group alone.
    bool runnable;
  };
  const std::vector<Want> agent = {
      {{}, "nuvra is a Nuvra agent binary", true},
      {{"deactivate"}, "Deactivate Nuvra services", true},
      {{"etcd"}, "Issue command to etcd pod", false},
      {{"etcd", "backup"}, "Create snapshot of etcd db on current node", true},
      {{"etcd", "ctl"},
       "run etcdcl binary in a context where it can access Kubernetes etcd cluster. Etcd v3 API "
       "is forced",
       true},
      {{"etcd", "restore"}, "Schedule restore of local etcd instance from given snapshot", true},
      {{"setup"}, "Install and configure Nuvra", true},
      {{"uninstall"}, "Uninstall Nuvra and kubernetes from node", true},
      {{"validate"}, "Validate and print full effective Nuvra configuration", true},
      {{"version"}, "Print Nuvra version information", true},
  };
  for (const auto& w : agent) {
    cli::Command* c = findPath(*tree.Root, w.path);
    // The assertion ends the test on a missing command, since the next lines would dereference
    // null.
    ASSERT_NE(c, nullptr) << ::testing::PrintToString(w.path);
    EXPECT_EQ(c->Short(), w.short_text);
    EXPECT_EQ(c->Runnable(), w.runnable);
  }
  // The six are deactivate, etcd, setup, uninstall, validate and version. The exact count catches
  // a command that was added without a row in the table.
  EXPECT_EQ(tree.Root->Commands().size(), 6u);  // seeder is attached by the entry point
  EXPECT_EQ(findPath(*tree.Root, {"etcd"})->Commands().size(), 3u);

  EXPECT_EQ(tree.Seeder->Short(), "Run Nuvra seeder process");
  EXPECT_EQ(tree.Seeder->Long(), "Examples:\n\n    nuvra seeder");
  ASSERT_EQ(tree.Seeder->Commands().size(), 2u);
  EXPECT_EQ(findPath(*tree.Seeder, {"setup"})->Short(),
            "Install and configure Nuvra seeder service");
  EXPECT_EQ(findPath(*tree.Seeder, {"uninstall"})->Short(),
            "Uninstall Nuvra seeder service from node");
}

TEST(CommandTreeTest, Flags) {
  CommandTree tree = NewCommandTree();
  // The seeder is attached as the entry point may do it, so one walk from the root reaches all
  // flags. The move leaves tree.Seeder null, and from here on the seeder is found by its path.
  tree.Root->AddCommand(std::move(tree.Seeder));
  struct Want {
    std::vector<std::string> path;
    std::string name, shorthand, type, def;
    // Tells which of the command's two flag sets must hold the flag. Only the file flags of etcd
    // backup and etcd restore are local.
    bool persistent;
  };
  const std::vector<Want> flags = {
      {{}, "verbose", "v", "bool", "false", true},
      {{}, "config", "", "string", "", true},
      {{}, "enable-server", "", "bool", "true", true},
      {{}, "read-only-port", "", "uint32", "11250", true},
      {{}, "ntp-servers", "", "stringSlice", "[]", true},
      {{"setup"}, "skip-package-upgrade", "", "bool", "true", true},
      {{"setup"}, "skip-package-install", "", "bool", "false", true},
      {{"setup"}, "skip-kubernetes-images-pull", "", "bool", "true", true},
      {{"setup"}, "enable-nvidia-devices-support", "", "string", "auto", true},
      {{"setup"}, "skip-platform-support-check", "", "bool", "true", true},
      {{"setup"}, "skip-non-standard-package-repositories", "", "bool", "false", true},
      {{"setup"}, "skip-swap-disable", "", "bool", "false", true},
      {{"setup"}, "start-nuvra", "", "bool", "false", true},
      {{"setup"}, "prepare-image", "", "bool", "false", true},
      {{"setup"}, "bootstrap", "", "string", "", true},
      {{"setup"}, "cluster-name", "", "string", "nuvra", true},
      {{"setup"}, "master", "", "string", "", true},
      {{"setup"}, "node", "", "string", "default", true},
      {{"setup"}, "masters", "", "stringSlice", "[]", true},
      {{"setup"}, "apiserver-load-balancer", "", "string", "", true},
      {{"setup"}, "node-ordinal", "", "int", "-1", true},
      {{"deactivate"}, "remove-data", "", "bool", "false", true},
      {{"validate"}, "print-config", "", "bool", "false", true},
      {{"validate"}, "print-platform", "", "bool", "false", true},
      {{"validate"}, "config-check-runtime", "", "bool", "false", true},
      {{"etcd", "backup"}, "file", "f", "string", "", false},
      {{"etcd", "restore"}, "file", "f", "string", "", false},
      {{"seeder"}, "verbose", "v", "bool", "false", true},
      {{"seeder"}, "config", "", "string", "", true},
      {{"seeder", "setup"}, "start-seeder", "", "bool", "false", true},
  };
  size_t own = 0;
  for (const auto& w : flags) {
    cli::Command* c = findPath(*tree.Root, w.path);
    ASSERT_NE(c, nullptr);
    // Only the expected set is searched, so a flag moved between the persistent and the local set
    // is reported as missing even if its name and default are unchanged.
    cli::Flag* f = (w.persistent ? c->PersistentFlags() : c->Flags()).Lookup(w.name);
    ASSERT_NE(f, nullptr) << c->CommandPath() << " " << w.name;
    EXPECT_EQ(f->Shorthand(), w.shorthand) << w.name;
    EXPECT_EQ(f->TypeName(), w.type) << w.name;
    EXPECT_EQ(f->DefValue(), w.def) << w.name;
    ++own;
  }
  // No command defines a flag the table does not list.
  size_t defined = 0;
  // A std::function is used because the lambda has to call itself for the children. The sum takes
  // both sets of each command, so a flag held in both would count twice.
  std::function<void(cli::Command&)> count = [&](cli::Command& c) {
    defined += c.Flags().All().size() + c.PersistentFlags().All().size();
    for (cli::Command* ch : c.Commands()) count(*ch);
  };
  count(*tree.Root);
  // The table has 30 rows: 5 for the root, 16 for setup, 1 for deactivate, 3 for validate, 2 for
  // etcd and 3 for the seeder. A new flag without a row makes the walk count 31 and fails here.
  EXPECT_EQ(defined, own);

  // Under "nuvra seeder" the seeder's own flags hide the root's.
  cli::FlagView seeder = findPath(*tree.Root, {"seeder", "setup"})->AllFlags();
  // The usage text is compared because both config flags share their name, type and default, so
  // only this text shows which one the lookup found.
  EXPECT_EQ(seeder.Lookup("config")->Usage(),
            "override default configuration file (/etc/nuvra/seeder.yaml)");
  EXPECT_NE(seeder.Lookup("enable-server"), nullptr);
  EXPECT_NE(seeder.Lookup("read-only-port"), nullptr);
  EXPECT_NE(seeder.Lookup("ntp-servers"), nullptr);
}

TEST(CommandTreeTest, EtcdCtlReceivesEverythingAfterDoubleDash) {
  CommandTree tree = NewCommandTree();
  std::vector<std::string> got;
  // Replaces the real action, so nothing reaches etcd and the test sees just the arguments that
  // parsing left over.
  findPath(*tree.Root, {"etcd", "ctl"})->SetAction([&](cli::Command&, const Args& args) {
    got = args;
  });
  ASSERT_TRUE(tree.Root->Execute({"etcd", "ctl", "--", "get", "foo", "--print-value-only"}));
  // The double dash itself is consumed, and --print-value-only arrives as a plain argument where
  // it would otherwise be parsed as a flag of ctl.
  EXPECT_EQ(got, (std::vector<std::string>{"get", "foo", "--print-value-only"}));
}

TEST(CommandTreeTest, VersionPrintsBuildInformation) {
  CommandTree tree = NewCommandTree();
  std::ostringstream out, err;
  tree.Root->SetOut(out);
  tree.Root->SetErr(err);
  ASSERT_TRUE(tree.Root->Execute({"version"}));
  // The output is set on the root only, so this also shows that a child command writes to its
  // parent's stream.
  EXPECT_EQ(out.str(), version::Get().String() + "\n");
  EXPECT_EQ(err.str(), "");
}

TEST(CommandTreeTest, EtcdWithoutSubCommandShowsHelp) {
  CommandTree tree = NewCommandTree();
  std::ostringstream out, err;
  tree.Root->SetOut(out);
  tree.Root->SetErr(err);
  ASSERT_TRUE(tree.Root->Execute({"etcd"}));
  // Only the beginning is compared, which leaves the list of subcommands and flags free to change.
  EXPECT_TRUE(
      out.str().starts_with("Issue command to etcd pod\n\nUsage:\n  nuvra etcd [command]\n"))
      << out.str();
  EXPECT_EQ(err.str(), "");
}

TEST(PatternTest, LabelValues) {
  StartCommandLayer();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},     {"a", true},   {"node-1", true}, {"a.b_c-d", true},
      {"A9", true},   {"-a", false}, {"a-", false},    {"a b", false},
      {"a/b", false}, {"_a", false}, {"1.2.3", true},  {"a\n", false},
  };
  for (const auto& [text, ok] : cases)
    EXPECT_EQ(re2::RE2::FullMatch(text, labelValueRegexp()), ok) << text;
}

TEST(PatternTest, MasterStatusKeys) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"data/master/status-master-seeder-0.yaml", true},
      {"/data/master/status-master-agent-12.yaml", true},
      {"data/master/status-master-agent-01.yaml", false},
      {"data/master/status-master-other-1.yaml", false},
      {"data/master/status-master-seeder-1.yml", false},
      {"data/master/status-master-seeder-1xyaml", false},
      {"//data/master/status-master-seeder-1.yaml", false},
  };
  for (const auto& [text, ok] : cases)
    EXPECT_EQ(re2::RE2::PartialMatch(text, masterStatusKeyRegexp()), ok) << text;
}

}  // namespace
}  // namespace nuvra::cmd
