/*
 * Checks flags from definition through setting to reading and help output, using real FlagSet and
 * FlagView objects and the real converters. Error texts are compared whole, so a change of wording
 * in the flag code or in the strconv helpers breaks these tests. Each test builds its own set and
 * shares no state with the others.
 */
#include "platform/cli/flag.h"

#include <gtest/gtest.h>

namespace nuvra::cli {
namespace {

TEST(FlagTest, TypesDefaultsAndValueText) {
  FlagSet set;
  set.Bool("verbose", "v", false, "");
  set.Bool("enable-server", "", true, "");
  set.String("config", "", "", "");
  set.Int("node-ordinal", "", -1, "");
  set.Uint32("read-only-port", "", 11250, "");
  set.StringSlice("ntp-servers", "", {}, "");
  FlagView view = set.View();

  // The expected rows are in name order, not in the order of definition above, because the view
  // sorts its flags.
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"config", "string", ""},
      {"enable-server", "bool", "true"},
      {"node-ordinal", "int", "-1"},
      {"ntp-servers", "stringSlice", "[]"},
      {"read-only-port", "uint32", "11250"},
      {"verbose", "bool", "false"},
  };
  // Has to be an ASSERT: the callback below indexes want by position and would run past its end if
  // the view held more flags.
  ASSERT_EQ(view.size(), want.size());
  size_t i = 0;
  view.VisitAll([&](const Flag& f) {
    EXPECT_EQ(f.Name(), std::get<0>(want[i]));
    EXPECT_EQ(f.TypeName(), std::get<1>(want[i]));
    EXPECT_EQ(f.ValueString(), std::get<2>(want[i]));
    EXPECT_EQ(f.DefValue(), std::get<2>(want[i]));
    EXPECT_FALSE(f.Changed());
    ++i;
  });
  EXPECT_EQ(view.GetInt("node-ordinal"), -1);
  EXPECT_EQ(view.GetUint32("read-only-port"), 11250u);
  EXPECT_EQ(view.GetBool("enable-server"), true);
}

TEST(FlagTest, SetConvertsAndMarksChanged) {
  FlagSet set;
  Flag& port = set.Uint32("read-only-port", "", 11250, "");
  Flag& verbose = set.Bool("verbose", "v", false, "");
  Flag& ordinal = set.Int("node-ordinal", "", -1, "");

  // The 0x prefix selects base 16, so the stored value is 16.
  ASSERT_TRUE(port.Set("0x10"));
  EXPECT_EQ(port.Uint32Value(), 16u);
  EXPECT_TRUE(port.Changed());
  ASSERT_TRUE(ordinal.Set("-7"));
  EXPECT_EQ(ordinal.ValueString(), "-7");

  auto bad = port.Set("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().text(),
      R"(invalid argument "abc" for "--read-only-port" flag: strconv.ParseUint: parsing "abc": invalid syntax)");
  EXPECT_EQ(port.Uint32Value(), 16u);  // a failed Set keeps the value

  // Only the spellings listed in ParseBool count, and "yes" is not among them. The flag has a
  // shorthand, so the message names both forms.
  auto bad_bool = verbose.Set("yes");
  ASSERT_FALSE(bad_bool);
  EXPECT_EQ(
      bad_bool.error().text(),
      R"(invalid argument "yes" for "-v, --verbose" flag: strconv.ParseBool: parsing "yes": invalid syntax)");
  // A failed first Set doesn't count as given on the command line.
  EXPECT_FALSE(verbose.Changed());
}

TEST(FlagTest, ListFirstUseReplacesDefaultLaterUsesAppend) {
  FlagSet set;
  Flag& list = set.StringSlice("masters", "", {"default"}, "");
  EXPECT_EQ(list.ValueString(), "[default]");
  // The first use drops "default" and stores two fields. The quoted text after it is one field,
  // since its comma is inside quotes, and the empty text adds none.
  ASSERT_TRUE(list.Set("a,b"));
  ASSERT_TRUE(list.Set("\"c,d\""));
  ASSERT_TRUE(list.Set(""));
  EXPECT_EQ(list.StringSliceValue(), (std::vector<std::string>{"a", "b", "c,d"}));
  EXPECT_EQ(list.ValueString(), R"([a,b,"c,d"])");

  // The quote is the second byte of x"y, hence column 2. The message shows the argument in escaped
  // form.
  auto bad = list.Set("x\"y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().text(),
      R"(invalid argument "x\"y" for "--masters" flag: parse error on line 1, column 2: bare " in non-quoted field)");
}

TEST(FlagViewTest, TypedGettersReportMisuse) {
  FlagSet set;
  set.String("config", "", "/etc/x.yaml", "");
  FlagView view = set.View();
  EXPECT_EQ(view.GetString("config"), "/etc/x.yaml");
  // Through the view a type mismatch is an error value, while calling BoolValue on this flag would
  // end the process.
  EXPECT_EQ(view.GetBool("config").error().text(),
            "trying to get bool value of flag of type string");
  EXPECT_EQ(view.GetString("nope").error().text(), "flag accessed but not defined: nope");
  EXPECT_FALSE(view.Changed("nope"));
  EXPECT_EQ(view.Lookup("nope"), nullptr);
}

TEST(FlagViewTest, UsagesAlignTextsAndShowDefaults) {
  FlagSet set;
  set.Bool("verbose", "v", false, "verbose output");
  set.String("config", "", "", "override default configuration file");
  set.Bool("enable-server", "", true, "enable http server");
  set.Uint32("read-only-port", "", 11250, "The read-only port");
  set.StringSlice("ntp-servers", "", {}, "a list of NTP servers.");
  set.String("enable-nvidia", "", "auto", "Enable support.\nPossible values: auto.");
  set.Int("node-ordinal", "", -1, "Sequence number");
  // The read-only-port head is the longest at 29 characters, so texts and the continuation line
  // start at offset 32. The false, empty and [] defaults are left out, while true, -1 and 11250
  // appear unquoted and "auto" quoted.
  EXPECT_EQ(set.View().FlagUsages(),
            "      --config string           override default configuration file\n"
            "      --enable-nvidia string    Enable support.\n"
            "                                Possible values: auto. (default \"auto\")\n"
            "      --enable-server           enable http server (default true)\n"
            "      --node-ordinal int        Sequence number (default -1)\n"
            "      --ntp-servers strings     a list of NTP servers.\n"
            "      --read-only-port uint32   The read-only port (default 11250)\n"
            "  -v, --verbose                 verbose output\n");
}

}  // namespace
}  // namespace nuvra::cli
