/*
 * Runs one fixed edit, NTP set to "a b" in section Time, over a table of input texts and compares
 * the complete output, so that changes to unrelated lines show up too.
 */
#include "platform/ini/ini.h"

#include <gtest/gtest.h>

namespace nuvra::ini {
namespace {

TEST(IniFile, Set) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "[Time]\nNTP=a b\n"},
      {"commented key stays, new key after the section's last line",
       "# head\n[Time]\n#NTP=\n#FallbackNTP=x\n\n[Other]\nNTP=keep\n",
       "# head\n[Time]\n#NTP=\n#FallbackNTP=x\nNTP=a b\n\n[Other]\nNTP=keep\n"},
      {"present key replaced in place",
       "[Time]\nRootDistanceMaxSec=5\n NTP = old\nPollIntervalMinSec=32",
       "[Time]\nRootDistanceMaxSec=5\nNTP=a b\nPollIntervalMinSec=32\n"},
      {"repeats go, also in a later section of the name",
       "[Time]\nNTP=x\nNTP=y\n[Time]\nNTP=z\nOther=1\n", "[Time]\nNTP=a b\n[Time]\nOther=1\n"},
      {"missing section appended", "[Other]\nA=1\n", "[Other]\nA=1\n[Time]\nNTP=a b\n"},
      {"a key of another name is not ours", "[Time]\nNTPX=1\n", "[Time]\nNTPX=1\nNTP=a b\n"},
  };
  // Each case parses afresh. Inputs without a final line feed still expect one, as String() ends
  // each line with it.
  for (const Case& c : cases) {
    File f = File::Parse(c.text);
    f.Set("Time", "NTP", "a b");
    EXPECT_EQ(f.String(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::ini
