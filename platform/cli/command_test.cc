/*
 * Tests the command tree through its public methods: they run Execute on a tree and compare the
 * returned status, the captured streams or what the action recorded. Tree gives its runnable
 * commands one shared recorder and sends both streams to string buffers, so an empty ran means
 * that none of these actions was called. The table tests build a new tree for each case, because
 * parsed flag values and added help commands stay in a tree after a run.
 */
#include "platform/cli/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nuvra::cli {
namespace {

// What an action saw.
struct Ran {
  // Full path of the command, which tells apart the two commands named setup.
  std::string path;
  std::vector<std::string> args;
  // Points to flags the tree owns, so it can be read only while the tree lives.
  FlagView flags;
};

// A small tree shaped like the agent's: a runnable root with persistent
// flags, a group without action, a leaf that takes positional arguments and
// a sub-tree whose persistent flags hide the root's of the same name.
class Tree {
 public:
  Tree() {
    // Captures this, so a Tree must stay where it was built; the tests keep it as a local
    // variable.
    auto record = [this](Command& cmd, const std::vector<std::string>& args) {
      // The flags are those of the command that ran, not the root's, so hiding by nearer flags
      // shows in them.
      ran = Ran{cmd.CommandPath(), args, cmd.AllFlags()};
    };
    // record is copied into each runnable command, and all copies write to the same ran.
    root = std::make_unique<Command>("app", "app does things", "", record);
    root->PersistentFlags().Bool("verbose", "v", false, "verbose output");
    root->PersistentFlags().String("config", "", "", "config file");
    // The default is not zero, so the help text shows it as "(default 11250)".
    root->PersistentFlags().Uint32("port", "", 11250, "port to serve");
    root->PersistentFlags().StringSlice("ntp", "", {}, "time servers");

    // The long text ends in blanks and a newline, which HelpString trims; HelpLayout expects it to
    // end at "the node.".
    auto setup = std::make_unique<Command>("setup", "Set up", "Set up\nthe node.  \n", record);
    setup->PersistentFlags().StringSlice("masters", "", {}, "master addresses");
    setup->PersistentFlags().Int("ordinal", "", -1, "node ordinal");
    // Starts as true, so turning it off takes "--upgrade=false"; a bare "--upgrade" means true.
    setup->PersistentFlags().Bool("upgrade", "", true, "upgrade packages");
    root->AddCommand(std::move(setup));

    root->AddCommand(std::make_unique<Command>("version", "Print version", "", record));

    // Has no action: alone it prints help, and a word after it must name a sub-command.
    auto etcd = std::make_unique<Command>("etcd", "Issue etcd commands");
    auto backup = std::make_unique<Command>("backup", "Back up", "", record);
    // A local flag, so it is known to backup alone; "version --file x" is an error in ParseErrors.
    backup->Flags().String("file", "f", "", "file name");
    etcd->AddCommand(std::move(backup));
    // Has no sub-commands of its own, so "member list" reaches its action as arguments.
    etcd->AddCommand(std::make_unique<Command>("ctl", "Run etcdctl", "", record));
    root->AddCommand(std::move(etcd));

    auto seeder = std::make_unique<Command>("seeder", "Run the seeder", "", record);
    // These two repeat names of root flags, and below seeder they are the ones that get set. The
    // letter v can be used again because the root's verbose is hidden here.
    seeder->PersistentFlags().Bool("verbose", "v", false, "verbose output");
    seeder->PersistentFlags().String("config", "", "", "seeder config file");
    // Shares its name with the root's setup but not its flags: masters is unknown here.
    seeder->AddCommand(std::make_unique<Command>("setup", "Set up the seeder", "", record));
    root->AddCommand(std::move(seeder));

    // Set on the root, where Out and Err of every command in the tree look for their streams.
    root->SetOut(out);
    root->SetErr(err);
  }

  Status Run(std::vector<std::string> args) { return root->Execute(args); }

  std::unique_ptr<Command> root;
  std::optional<Ran> ran;
  std::ostringstream out, err;
};

TEST(CommandTest, FindsCommandsAndParsesFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string path;  // command whose action ran
    std::vector<std::string> positional;
    // Lists only the flags worth checking in that case; the others are not compared.
    std::vector<std::pair<std::string, std::string>> values;  // flag -> ValueString
  };
  // In {"--config", "setup"} the second word is the flag's value, so the root runs and not setup.
  // "--port=0x10" is read as 16. The backup cases give file its value in several spellings, and
  // "--file=" sets it empty and leaves "a" as an argument. In {"--file", "x", "etcd", "backup"}
  // the root does not know file, takes it to have a value and so steps over "x"; backup, which
  // knows the flag, parses it later.
  const std::vector<Case> cases = {
      {{}, "app", {}, {{"verbose", "false"}, {"port", "11250"}}},
      {{"-v"}, "app", {}, {{"verbose", "true"}}},
      {{"--", "foo"}, "app", {"foo"}, {}},
      {{"--config", "setup"}, "app", {}, {{"config", "setup"}}},
      {{"--port=0x10", "--ntp", "a,b", "--ntp=c"}, "app", {}, {{"port", "16"}, {"ntp", "[a,b,c]"}}},
      {{"-v", "setup"}, "app setup", {}, {{"verbose", "true"}}},
      {{"setup", "--masters", "m1,m2", "--masters=m3", "--ordinal", "3", "--upgrade=false"},
       "app setup",
       {},
       {{"masters", "[m1,m2,m3]"}, {"ordinal", "3"}, {"upgrade", "false"}}},
      {{"setup", "--ordinal=-2", "--config", "c.yaml"},
       "app setup",
       {},
       {{"ordinal", "-2"}, {"config", "c.yaml"}}},
      {{"version", "extra", "-v"}, "app version", {"extra"}, {{"verbose", "true"}}},
      {{"etcd", "ctl", "--", "get", "foo", "--print-value-only"},
       "app etcd ctl",
       {"get", "foo", "--print-value-only"},
       {}},
      {{"etcd", "ctl", "member", "list"}, "app etcd ctl", {"member", "list"}, {}},
      {{"etcd", "backup", "-f", "x"}, "app etcd backup", {}, {{"file", "x"}}},
      {{"etcd", "backup", "-fx"}, "app etcd backup", {}, {{"file", "x"}}},
      {{"etcd", "backup", "-f=x"}, "app etcd backup", {}, {{"file", "x"}}},
      {{"etcd", "backup", "-vf", "x"}, "app etcd backup", {}, {{"file", "x"}, {"verbose", "true"}}},
      {{"etcd", "backup", "--file=", "a"}, "app etcd backup", {"a"}, {{"file", ""}}},
      {{"--file", "x", "etcd", "backup"}, "app etcd backup", {}, {{"file", "x"}}},
      {{"seeder"}, "app seeder", {}, {{"config", ""}}},
      {{"seeder", "setup", "-v", "--port", "1"},
       "app seeder setup",
       {},
       {{"verbose", "true"}, {"port", "1"}}},
  };
  for (const auto& c : cases) {
    // A new tree for each case, or values set by one case would show up in the next.
    Tree t;
    // The argument list is added to each failure message to tell which case broke.
    std::string name = ::testing::PrintToString(c.args);
    ASSERT_TRUE(t.Run(c.args)) << name << ": " << t.err.str();
    // Asserted and not just expected, since the lines below read through ran.
    ASSERT_TRUE(t.ran.has_value()) << name;
    EXPECT_EQ(t.ran->path, c.path) << name;
    EXPECT_EQ(t.ran->args, c.positional) << name;
    for (const auto& [flag, value] : c.values) {
      const Flag* f = t.ran->flags.Lookup(flag);
      // The flag must be known to the command that ran; a null pointer would end the test at the
      // next line.
      ASSERT_NE(f, nullptr) << name << " " << flag;
      EXPECT_EQ(f->ValueString(), value) << name << " " << flag;
    }
    // A run that reaches its action prints nothing by itself, neither help nor errors.
    EXPECT_EQ(t.err.str(), "") << name;
    EXPECT_EQ(t.out.str(), "") << name;
  }
}

TEST(CommandTest, ParseErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string path;  // whose usage or "Run" line follows the message
    // Picks what must follow the message: the "Run" line for an unknown command, the full usage
    // text for a flag error.
    bool unknown_command;
  };
  // In {"-v", "foo", "--bogus"} the unknown command is reported and not the flag, because the
  // command is found before flags are parsed. "setpu" is 2 edits from "setup", and only commands
  // below seeder are suggested for it. "-vx" is reported as "-x", since v has already been taken
  // off the group. "--port=-1" fails in the flag's own parser for unsigned numbers, whose text is
  // passed on unchanged.
  const std::vector<Case> cases = {
      {{"foo"}, R"(unknown command "foo" for "app")", "app", true},
      {{"-v", "foo", "--bogus"}, R"(unknown command "foo" for "app")", "app", true},
      {{"versoin"},
       "unknown command \"versoin\" for \"app\"\n\nDid you mean this?\n\tversion\n",
       "app",
       true},
      {{"se"},
       "unknown command \"se\" for \"app\"\n\nDid you mean this?\n\tseeder\n\tsetup\n",
       "app",
       true},
      {{"seeder", "setpu"},
       "unknown command \"setpu\" for \"app seeder\"\n\nDid you mean this?\n\tsetup\n",
       "app seeder",
       true},
      {{"etcd", "foo"}, R"(unknown command "foo" for "app etcd")", "app etcd", true},
      {{"--foo"}, "unknown flag: --foo", "app", false},
      {{"setup", "--foo=1"}, "unknown flag: --foo", "app setup", false},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", "app", false},
      {{"-vx"}, "unknown shorthand flag: 'x' in -x", "app", false},
      {{"---x"}, "bad flag syntax: ---x", "app", false},
      {{"--port", "abc"},
       R"(invalid argument "abc" for "--port" flag: strconv.ParseUint: parsing "abc": invalid syntax)",
       "app",
       false},
      {{"--port=-1"},
       R"(invalid argument "-1" for "--port" flag: strconv.ParseUint: parsing "-1": invalid syntax)",
       "app",
       false},
      {{"--verbose=maybe"},
       R"(invalid argument "maybe" for "-v, --verbose" flag: strconv.ParseBool: parsing "maybe": invalid syntax)",
       "app",
       false},
      {{"--config"}, "flag needs an argument: --config", "app", false},
      {{"etcd", "backup", "-f"}, "flag needs an argument: 'f' in -f", "app etcd backup", false},
      {{"version", "--file", "x"}, "unknown flag: --file", "app version", false},
  };
  for (const auto& c : cases) {
    Tree t;
    std::string name = ::testing::PrintToString(c.args);
    auto st = t.Run(c.args);
    ASSERT_FALSE(st) << name;
    // A failed parse must stop before the action, even when some flags were set already.
    EXPECT_FALSE(t.ran.has_value()) << name;
    // The returned text is the bare message; "Error: " appears only on the stream.
    EXPECT_EQ(st.error().text(), c.message) << name;
    std::string want = "Error: " + c.message + "\n";
    if (c.unknown_command) {
      want += "Run '" + c.path + " --help' for usage.\n";
    } else {
      // Walk to the command the path names to take its usage.
      Command* cmd = t.root.get();
      std::istringstream words(c.path);
      std::string w;
      // The first word is the root, where cmd already points, so it is read and dropped.
      words >> w;
      while (words >> w) {
        // Commands returns a list of its own that is fetched once, so changing cmd inside the loop
        // does not change what is walked.
        for (Command* ch : cmd->Commands())
          if (ch->Name() == w) cmd = ch;
      }
      // Execute writes one more newline after the usage, which itself ends in one. The usage is
      // taken after the run, when the help flag and help commands are in the tree.
      want += cmd->UsageString() + "\n";
    }
    EXPECT_EQ(t.err.str(), want) << name;
    EXPECT_EQ(t.out.str(), "") << name;
  }
}

TEST(CommandTest, HelpRequestsPrintHelpAndRunNothing) {
  // Each pair holds the arguments and the path of the command whose help must appear. In {"-h",
  // "setup"} the flag stays in the arguments while setup is found, so setup's own help flag is
  // set. {"etcd"} gets help because it has no action. {"etcd", "help", "ctl"} goes through etcd's
  // own help command, which is not listed but works.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, "app"},
      {{"-h"}, "app"},
      {{"help"}, "app"},
      {{"setup", "-h"}, "app setup"},
      {{"-h", "setup"}, "app setup"},
      {{"help", "setup"}, "app setup"},
      {{"help", "etcd", "backup"}, "app etcd backup"},
      {{"etcd"}, "app etcd"},
      {{"etcd", "help"}, "app etcd"},
      {{"etcd", "help", "ctl"}, "app etcd ctl"},
      {{"seeder", "--help"}, "app seeder"},
  };
  for (const auto& [args, path] : cases) {
    Tree t;
    std::string name = ::testing::PrintToString(args);
    // Asking for help is a success, and its text goes to out alone.
    ASSERT_TRUE(t.Run(args)) << name << t.err.str();
    EXPECT_FALSE(t.ran.has_value()) << name;
    EXPECT_EQ(t.err.str(), "") << name;
    EXPECT_TRUE(t.out.str().find("Usage:\n") != std::string::npos) << name;
    // The usage line has the path, a blank and "[flags]" or "[command]". Looking for the bracket
    // right after the path keeps "app" from matching the line of "app setup".
    EXPECT_NE(t.out.str().find("\n  " + path + " ["), std::string::npos) << name << t.out.str();
  }
}

TEST(CommandTest, UnknownHelpTopicShowsUsage) {
  Tree t;
  // Succeeds although the topic is unknown: the help action ran, and only the error stream tells
  // of the problem.
  ASSERT_TRUE(t.Run({"help", "etcd", "fo`o"}));
  EXPECT_EQ(t.out.str(), "");
  // The second word contains a back quote, so it is shown in double quotes. The usage is the
  // root's, whose help command was asked, not that of etcd, where the search stopped.
  EXPECT_EQ(t.err.str(), "Unknown help topic [`etcd` \"fo`o\"]\n" + t.root->UsageString());
}

TEST(CommandTest, HelpLayout) {
  Tree t;
  ASSERT_TRUE(t.Run({"--help"}));
  // The root has an action and sub-commands, hence two usage lines. Its long text is empty, so the
  // short one opens the help. Commands come sorted by name, with help among them because this is
  // the root, and there is no "Global Flags" part as nothing is inherited.
  EXPECT_EQ(t.out.str(),
            "app does things\n"
            "\n"
            "Usage:\n"
            "  app [flags]\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  etcd        Issue etcd commands\n"
            "  help        Help about any command\n"
            "  seeder      Run the seeder\n"
            "  setup       Set up\n"
            "  version     Print version\n"
            "\n"
            "Flags:\n"
            "      --config string   config file\n"
            "  -h, --help            help for app\n"
            "      --ntp strings     time servers\n"
            "      --port uint32     port to serve (default 11250)\n"
            "  -v, --verbose         verbose output\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");

  Tree s;
  ASSERT_TRUE(s.Run({"seeder", "-h"}));
  // config and verbose appear once, under "Flags", with seeder's own texts; of the root's flags
  // only ntp and port are left as global. The help command of seeder exists but is hidden, so the
  // list has setup alone.
  EXPECT_EQ(s.out.str(),
            "Run the seeder\n"
            "\n"
            "Usage:\n"
            "  app seeder [flags]\n"
            "  app seeder [command]\n"
            "\n"
            "Available Commands:\n"
            "  setup       Set up the seeder\n"
            "\n"
            "Flags:\n"
            "      --config string   seeder config file\n"
            "  -h, --help            help for seeder\n"
            "  -v, --verbose         verbose output\n"
            "\n"
            "Global Flags:\n"
            "      --ntp strings   time servers\n"
            "      --port uint32   port to serve (default 11250)\n"
            "\n"
            "Use \"app seeder [command] --help\" for more information about a command.\n");

  Tree e;
  ASSERT_TRUE(e.Run({"etcd"}));
  // Without an action there is no "[flags]" line, although etcd has flags. The root's verbose and
  // config are global here, since etcd has none of its own to hide them.
  EXPECT_EQ(e.out.str(),
            "Issue etcd commands\n"
            "\n"
            "Usage:\n"
            "  app etcd [command]\n"
            "\n"
            "Available Commands:\n"
            "  backup      Back up\n"
            "  ctl         Run etcdctl\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for etcd\n"
            "\n"
            "Global Flags:\n"
            "      --config string   config file\n"
            "      --ntp strings     time servers\n"
            "      --port uint32     port to serve (default 11250)\n"
            "  -v, --verbose         verbose output\n"
            "\n"
            "Use \"app etcd [command] --help\" for more information about a command.\n");

  Tree l;
  ASSERT_TRUE(l.Run({"help", "setup"}));
  // A command without sub-commands has neither a command list nor the closing hint. The long text
  // is used in place of the short one. Defaults are shown for ordinal, upgrade and port, but not
  // for flags that start empty or false.
  EXPECT_EQ(l.out.str(),
            "Set up\n"
            "the node.\n"
            "\n"
            "Usage:\n"
            "  app setup [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help              help for setup\n"
            "      --masters strings   master addresses\n"
            "      --ordinal int       node ordinal (default -1)\n"
            "      --upgrade           upgrade packages (default true)\n"
            "\n"
            "Global Flags:\n"
            "      --config string   config file\n"
            "      --ntp strings     time servers\n"
            "      --port uint32     port to serve (default 11250)\n"
            "  -v, --verbose         verbose output\n");
}

TEST(CommandTest, FlagViewWalksOwnPersistentAndInheritedFlags) {
  Tree t;
  ASSERT_TRUE(t.Run({"seeder", "setup", "--config", "s.yaml", "-v"}));
  // Refers into t.ran, so another run of the same tree would change what it shows.
  const FlagView& flags = t.ran->flags;
  std::vector<std::string> names;
  flags.VisitAll([&](const Flag& f) { names.push_back(f.Name()); });
  // VisitAll goes by name, while the flags were collected nearest first. config and verbose each
  // appear once although both seeder and the root define them.
  EXPECT_EQ(names, (std::vector<std::string>{"config", "help", "ntp", "port", "verbose"}));
  // The seeder's own flags hide the root's of the same name.
  EXPECT_EQ(flags.Lookup("config")->Usage(), "seeder config file");
  // Changed tells a flag given on the command line from one left at its default, as port is below.
  EXPECT_TRUE(flags.Changed("config"));
  EXPECT_TRUE(flags.Changed("verbose"));
  EXPECT_FALSE(flags.Changed("port"));
  EXPECT_EQ(flags.Lookup("port")->TypeName(), "uint32");
  EXPECT_EQ(flags.GetUint32("port"), 11250u);
  EXPECT_EQ(flags.GetString("config"), "s.yaml");
  EXPECT_EQ(flags.Lookup("ntp")->TypeName(), "stringSlice");
  // "-v" set seeder's flag, so the root's flag of the same name is untouched.
  EXPECT_FALSE(t.root->AllFlags().Changed("verbose"));
  // masters belongs to the other setup, directly below the root.
  EXPECT_EQ(flags.Lookup("masters"), nullptr);
}

TEST(CommandTest, SeederAsItsOwnRootHasOnlyItsFlags) {
  // The actions do nothing: these checks read only the status and the help text.
  auto seeder = std::make_unique<Command>("seeder", "Run the seeder", "",
                                          [](Command&, const std::vector<std::string>&) {});
  seeder->PersistentFlags().Bool("verbose", "v", false, "verbose output");
  seeder->AddCommand(std::make_unique<Command>("setup", "Set up the seeder", "",
                                               [](Command&, const std::vector<std::string>&) {}));
  std::ostringstream out, err;
  seeder->SetOut(out);
  seeder->SetErr(err);
  auto st = seeder->Execute({"--enable-server=false"});
  ASSERT_FALSE(st);
  // Only the part before '=' is named in the message. The flag is defined nowhere in this tree, so
  // giving it a value does not help.
  EXPECT_EQ(st.error().text(), "unknown flag: --enable-server");
  // A second Execute on the same tree: prepare must find the help flag and command in place and
  // not add them again. The failed run wrote to err, so out holds only this help text.
  ASSERT_TRUE(seeder->Execute({"help"}));
  // As a root, seeder lists its help command, which stays hidden when it sits below app.
  EXPECT_NE(out.str().find("  help        Help about any command\n"), std::string::npos);
  EXPECT_NE(out.str().find("Use \"seeder [command] --help\""), std::string::npos);
}

}  // namespace
}  // namespace nuvra::cli
