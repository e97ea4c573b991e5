/*
 * Tests the bootstrap profile in two stages. The table tests call the validation alone and compare
 * the rewritten options or the exact error text. The file tests take options through validation,
 * the shared SetupOptions and the controller, then read daemon.yaml back, both as raw text and as
 * parsed YAML. The last of them hands the written file to the built nuvra binary, so that the
 * template's output is also checked by the program that has to load it.
 */
#include "agent/pkg/dist/setup/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/pkg/dist/setup/setup.h"
#include "agent/pkg/dist/setup/test_util.h"
#include "platform/yaml/yaml.h"

namespace nuvra::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// masters and node are the values expected after validation, not inputs, and are compared only
// when err is empty. Their defaults match options in which neither flag was given.
struct Case {
  std::string name;
  Options in;
  std::string err;  // empty: valid
  std::vector<std::string> masters = {};
  std::string node = "default";
};

// Applies the edit after setting the profile, so a case can still replace or clear Bootstrap.
Options Bare(std::function<void(Options&)> edit) {
  Options o;
  o.Bootstrap = "bare";
  edit(o);
  return o;
}

TEST(BootstrapValidationTest, Table) {
  const std::vector<Case> cases = {
      {"no bootstrap checks nothing",
       Bare([](Options& o) {
         // Clears the profile again. The bad values below must then come back untouched: "a,a" is
         // neither split nor refused as a repetition.
         o.Bootstrap = "";
         o.Master = "not an address";
         o.Masters = {"a,a"};
       }),
       "",
       {"a,a"}},
      {"unknown profile", Bare([](Options& o) { o.Bootstrap = "cloud"; }),
       "--bootstrap supported values are '' (no bootstrap) and 'bare' (e.g. bare metal)"},
      {"master alone", Bare([](Options& o) { o.Master = " 10.0.0.1 "; }), "", {"10.0.0.1"}},
      {"masters split at commas and blanks",
       Bare([](Options& o) {
         o.Node = "workers";
         // Pieces from separate values end up in one list, in order, and the trailing tab does not
         // add an empty entry.
         o.Masters = {"10.0.0.1,10.0.0.2 m3.example.com", "10.0.0.4\t"};
       }),
       "",
       {"10.0.0.1", "10.0.0.2", "m3.example.com", "10.0.0.4"},
       "workers"},
      {"masters split at Unicode blanks",
       Bare([](Options& o) {
         o.Node = "workers";
         // The escape takes exactly four hex digits, so this is U+2003, an em space, followed by
         // 10.0.0.2. It is three bytes long in UTF-8, so splitting byte by byte at ASCII blanks
         // would miss it.
         o.Masters = {"10.0.0.1\u200310.0.0.2"};
       }),
       "",
       {"10.0.0.1", "10.0.0.2"},
       "workers"},
      {"masters repeated", Bare([](Options& o) { o.Masters = {"10.0.0.1, 10.0.0.1"}; }),
       "--masters addresses must be unique"},
      {"neither master nor node", Bare([](Options& o) { o.Node = ""; }),
       "Either --master or --node must be specified if --bootstrap is specified"},
      {"both master and node", Bare([](Options& o) {
         o.Master = "10.0.0.1";
         o.Node = "workers";
       }),
       "Both --master (10.0.0.1) and --node (workers) flags must not be specified at the same "
       "time"},
      {"cluster name of digits", Bare([](Options& o) {
         o.Master = "10.0.0.1";
         // Fails because the pattern needs a letter somewhere; "my-cluster" and "1a" below pass
         // because it is searched for, not matched against the whole name.
         o.ClusterName = "1234";
       }),
       "--cluster-name value must match [a-zA-Z][a-zA-Z0-9]*"},
      {"cluster name with a dash",
       Bare([](Options& o) {
         o.Master = "10.0.0.1";
         o.ClusterName = "my-cluster";
       }),
       "",
       {"10.0.0.1"}},
      {"cluster name digit then letter",
       Bare([](Options& o) {
         o.Master = "10.0.0.1";
         o.ClusterName = "1a";
       }),
       "",
       {"10.0.0.1"}},
      {"master not among masters", Bare([](Options& o) {
         o.Master = "10.0.0.9";
         // The expected message shows this single value as two entries, which proves that the list
         // was already split when the check ran.
         o.Masters = {"10.0.0.1 10.0.0.2"};
       }),
       "If both --master (10.0.0.9) and --masters ([10.0.0.1 10.0.0.2]) flags are specified, then "
       "--master flag value must be among the --masters flag values"},
      {"node without masters", Bare([](Options& o) { o.Node = "workers"; }),
       "If --node is provided --masters must also be specified"},
      {"node name of digits", Bare([](Options& o) {
         o.Node = "42";
         o.Masters = {"10.0.0.1"};
       }),
       "--node value must match [a-zA-Z][a-zA-Z0-9]*"},
      {"node of blanks with masters",
       Bare([](Options& o) {
         // Blanks count as a given --node at first and are trimmed later, so the result is valid
         // with an empty node name. Without masters the same value fails, as the next case shows.
         o.Node = "  ";
         o.Masters = {"10.0.0.1"};
       }),
       "",
       {"10.0.0.1"},
       ""},
      {"node of blanks without masters", Bare([](Options& o) { o.Node = "  "; }),
       "If --node is provided --masters must also be specified"},
      // Addresses go into the configuration and the certificates as they are.
      {"master that is no address", Bare([](Options& o) { o.Master = "10.0.0.1'"; }),
       "--master value \"10.0.0.1'\" must be an IPv4 address or a DNS name"},
      {"masters entry that is no address", Bare([](Options& o) {
         o.Node = "workers";
         o.Masters = {"10.0.0.1,'x': y"};
       }),
       "--masters value \"'x':\" must be an IPv4 address or a DNS name"},
      {"load balancer that is no address", Bare([](Options& o) {
         o.Master = "10.0.0.1";
         // The line break must be refused, since it would start a new line in the YAML file. The
         // message shows it escaped as a backslash and an n.
         o.APIServerLoadBalancer = "lb\n- evil";
       }),
       "--apiserver-load-balancer value \"lb\\n- evil\" must be an IPv4 address or a DNS name"},
  };
  for (const Case& c : cases) {
    // Validation rewrites its argument, so it works on a copy of the constant case.
    Options o = c.in;
    auto st = validateAndProcessFlags(o);
    if (c.err.empty()) {
      // The streamed message is evaluated only if the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      EXPECT_EQ(o.Masters, c.masters) << c.name;
      EXPECT_EQ(o.Node, c.node) << c.name;
    } else {
      // Must be an ASSERT, because the next line reads the error, which a success does not have.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.err) << c.name;
    }
  }
}

TEST(BootstrapValidationTest, Addresses) {
  // "master-1" passes although it ends in a digit: only a last label made up of digits alone is
  // refused. The closing dot of "m1.example.com." is allowed.
  for (const char* good : {"10.0.0.1", "master-1", "m1.example.com", "m1.example.com.", "a"}) {
    EXPECT_TRUE(isIPv4OrDNSName(good)) << good;
  }
  for (const char* bad : {"", "10.0.0.256", "10.0.0", "1234", "-a.b", "a-.b", "a..b", "a b",
                          "a_b.com", "::1", "10.0.0.1/24", "x'y", "a.b.c.123"}) {
    EXPECT_FALSE(isIPv4OrDNSName(bad)) << bad;
  }
  // One character more than the 63 that a label may have.
  EXPECT_FALSE(isIPv4OrDNSName(std::string(64, 'a') + ".com"));
}

// Keeps the raw text of the last file beside the parsed map, since comments, quoting and layout
// are lost in parsing.
class BootstrapFileTest : public test::HostTest {
 protected:
  // Validates the options, writes the file and reads it back as YAML.
  Value::Map WriteAndRead(Options o) {
    // The checks here are EXPECTs because an ASSERT cannot be used in a function that returns a
    // value. The options are taken by value, so validation can rewrite them without touching the
    // caller's.
    EXPECT_TRUE(validateAndProcessFlags(o));
    // The controller takes no options and reads the shared ones, so the validated copy must be
    // stored before it runs.
    SetupOptions() = o;
    EXPECT_TRUE(Controller(exe::Context()).prepareBootstrapBaremetalConfig());
    text_ = Read("etc/nuvra/daemon.yaml");
    auto v = yaml::ReadMap(text_);
    EXPECT_TRUE(v) << text_;
    return v ? *v : Value::Map{};
  }
  std::string text_;
};

TEST_F(BootstrapFileTest, SingleMaster) {
  Write("etc/nuvra/daemon.yaml.keep", "");
  // Set on the loaded configuration, because the NTP servers come from there and not from the
  // bootstrap options.
  config::Current()->SetMerge("ntp_servers", Value(std::vector<std::string>{"ntp1", "10.1.1.1"}));
  const Value::Map m = WriteAndRead(Bare([](Options& o) { o.Master = "10.0.0.1"; }));
  EXPECT_EQ(Mode("etc/nuvra/daemon.yaml"), 0644u);
  // Compares the whole text, so a change to the template's comments, order or quoting has to be
  // made here as well. The lone master was turned into a list of one, which gives ordinal 0,
  // master_number 1 and the same address in each list.
  EXPECT_EQ(text_,
            "# Written by \"nuvra setup --bootstrap bare\".\n"
            "cluster:\n"
            "  name: \"nuvra\"\n"
            "ntp_servers: [\"ntp1\", \"10.1.1.1\"]\n"
            "nuvra:\n"
            "  features:\n"
            "    master_autodiscovery: 'false'\n"
            "node_group: \"master\"\n"
            "node_ordinal: 0\n"
            "is_master: true\n"
            "master_addresses:\n"
            "  priority_group_1:\n"
            "  - \"10.0.0.1\"\n"
            "etcd_addresses:\n"
            "  priority_group_1:\n"
            "  - \"10.0.0.1\"\n"
            "#### Master only\n"
            "node_address: \"10.0.0.1\"\n"
            "master_number: 1\n"
            "master_addresses_all:\n"
            "- \"10.0.0.1\"\n"
            "etcd_addresses_all:\n"
            "- \"10.0.0.1\"\n"
            "etcd_addresses_initial:\n"
            "- \"10.0.0.1\"\n");
  // The template data carries is_master as a string; written without quotes, it reads back as a
  // boolean.
  EXPECT_EQ(m.at("is_master").AsBool(), true);
  EXPECT_EQ(m.at("node_ordinal").AsInt(), 0);
}

TEST_F(BootstrapFileTest, ThirdMasterBehindALoadBalancer) {
  const Value::Map m = WriteAndRead(Bare([](Options& o) {
    o.Master = "m3.example.com";
    // The first value holds two masters and the second one, so m3 has index 2 after splitting, and
    // that index is the expected ordinal.
    o.Masters = {"m1.example.com,m2.example.com", "m3.example.com"};
    o.APIServerLoadBalancer = "lb.example.com";
    o.ClusterName = "prod";
  }));
  EXPECT_EQ(m.at("node_ordinal").AsInt(), 2);
  EXPECT_EQ(m.at("master_number").AsInt(), 3);
  // Both sides are compared as parsed values, so the layout of the file does not matter. The load
  // balancer gets a group of its own ahead of the masters and also leads the flat list below.
  EXPECT_EQ(Value(m.at("master_addresses")),
            yaml::ReadAny("priority_group_0: [lb.example.com]\n"
                          "priority_group_1: [m1.example.com, m2.example.com, m3.example.com]\n")
                .value());
  EXPECT_EQ(
      Value(m.at("master_addresses_all")),
      yaml::ReadAny("[lb.example.com, m1.example.com, m2.example.com, m3.example.com]").value());
  EXPECT_EQ(m.at("node_address").AsString(), "m3.example.com");
}

TEST_F(BootstrapFileTest, WorkerHasNoMasterBlock) {
  const Value::Map m = WriteAndRead(Bare([](Options& o) {
    o.Node = "workers";
    o.Masters = {"10.0.0.1"};
  }));
  EXPECT_EQ(m.at("node_group").AsString(), "workers");
  // No ordinal was given, so this is the option's default passed through unchanged.
  EXPECT_EQ(m.at("node_ordinal").AsInt(), -1);
  EXPECT_EQ(m.at("is_master").AsBool(), false);
  EXPECT_FALSE(m.contains("node_address"));
  EXPECT_FALSE(m.contains("master_number"));
  // The parsed map cannot show a leftover heading, so the text is searched for it.
  EXPECT_THAT(text_, Not(HasSubstr("#### Master only")));
  EXPECT_THAT(text_, Not(HasSubstr("priority_group_0")));
}

TEST_F(BootstrapFileTest, ValuesAreQuoted) {
  // Whatever the cluster name holds, it stays one string.
  const Value::Map m = WriteAndRead(Bare([](Options& o) {
    o.Node = "workers";
    o.Masters = {"10.0.0.1"};
    // Passes validation because it holds a letter, so the quoting in the template is all that
    // keeps its second line from becoming a key. The is_master check below would then see true
    // instead of false.
    o.ClusterName = "a'b\"\nis_master: true";
    // A node that is no master keeps the ordinal it was given; nothing is derived from the master
    // list.
    o.NodeOrdinal = 4;
  }));
  EXPECT_EQ(m.at("cluster").AsMap().at("name").AsString(), "a'b\"\nis_master: true");
  EXPECT_EQ(m.at("is_master").AsBool(), false);
  EXPECT_EQ(m.at("node_ordinal").AsInt(), 4);
}

TEST_F(BootstrapFileTest, WrittenFileLoadsWithValidate) {
  WriteAndRead(Bare([](Options& o) {
    o.Node = "workers";
    o.Masters = {"127.0.0.1"};
  }));
  const char* binaryDir = std::getenv("NUVRA_BINARY_DIR");
  // Has to stop the test, since building a std::string from a null pointer is undefined behaviour.
  ASSERT_NE(binaryDir, nullptr) << "run through ctest, which names the build directory";
  // After the script, bash -c takes the next arguments as $0 and $1, here the binary and the
  // configuration file, so their paths need no quoting inside the script. The tmpfs mounts live in
  // the mount namespace that unshare creates and vanish with the command; creating it needs the
  // matching privileges.
  const std::string nuvra = std::string(binaryDir) + "/nuvra";
  // The command reads and may write below /var/lib and /var/log: they are
  // empty private mounts for it.
  exe::Output out = exe::Context().Execute(exe::Cmd{
      .Args = {
          "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/bash", "-c",
          "/usr/bin/mount -t tmpfs tmpfs /var/lib && /usr/bin/mount -t tmpfs tmpfs /var/log && "
          "exec \"$0\" validate --config \"$1\"",
          nuvra, Path("etc/nuvra/daemon.yaml")}});
  EXPECT_FALSE(out.Err) << out.Stderr << "\n" << out.Stdout;
  // The output must show the group name from the file, so an exit without error is not enough.
  EXPECT_THAT(out.Stdout, HasSubstr("node_group: workers\n"));
}

}  // namespace
}  // namespace nuvra::setup
