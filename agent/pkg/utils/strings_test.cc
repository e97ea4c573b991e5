/*
 * Checks list cleaning, pattern compiling and shell quoting. The quoting tests compare exact text
 * for some inputs and, for others, pass the quoted word through a real sh and expect the original
 * bytes back.
 */
#include "agent/pkg/utils/strings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace nuvra::utils {
namespace {

TEST(RemoveDuplicatesAndEmptySliceTest, KeepsFirstOccurrencesInOrder) {
  std::vector<std::string> list{"a", "", "b", "a", "", "c"};
  RemoveDuplicatesAndEmptySlice(list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> empty{"", ""};
  RemoveDuplicatesAndEmptySlice(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(ToRegexpSliceTest, SkipsFailuresAndJoinsTheirErrors) {
  auto all = ToRegexpSlice({"^a+$", "b.c"});
  EXPECT_FALSE(all.err);
  ASSERT_EQ(all.patterns.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch("aaa", *all.patterns[0]));

  // The first and last patterns do not compile, so one pattern remains and the error has two
  // members.
  auto some = ToRegexpSlice({"(x", "ok", "[y"});
  ASSERT_EQ(some.patterns.size(), 1u);
  EXPECT_EQ(some.patterns[0]->pattern(), "ok");
  ASSERT_TRUE(some.err);
  EXPECT_EQ(some.err->members().size(), 2u);
  EXPECT_NE(some.err->text().find("(x"), std::string::npos);
}

// What a real shell makes of the quoted word.
std::string ShellEcho(const std::string& word) {
  // printf with '%s' adds no newline and interprets nothing in its argument, so the output is
  // exactly what the shell made of the word.
  const std::string cmd = "printf '%s' " + word;
  // Two shells read the text: the one popen starts strips the outer quoting, and the inner sh
  // parses the word under test. A fault in QuoteArgumentForShell can therefore also show up in the
  // double-quote test.
  FILE* p = ::popen(("sh -c " + QuoteArgumentForShell(cmd)).c_str(), "r");
  std::string out;
  std::array<char, 256> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(QuoteArgumentForShellTest, Forms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},         {"plain text", "'plain text'"}, {"it's", "'it'\"'\"'s'"},
      {"'", "''\"'\"''"}, {"end''", "'end'\"''\"''"},     {"\xc3\xa9t\xe9", "'\xc3\xa9t\xe9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteArgumentForShell(c.in), c.want) << c.in;
}

TEST(QuoteArgumentForShellTest, ShellReadsBackTheValue) {
  // The inputs include runs of quotes, a trailing quote, expansion characters, a newline and bytes
  // that are not valid UTF-8.
  for (std::string v :
       {"", "'", "it's", "a''b'''", "x'", "$HOME `id` \"q\" \\ ;|&", "line\nbreak", "\xff\xfe"}) {
    EXPECT_EQ(ShellEcho(QuoteArgumentForShell(v)), v) << v;
  }
}

TEST(DoubleQuoteForShellTest, ShellReadsBackTheValue) {
  EXPECT_EQ(DoubleQuoteForShell("a $b `c` \"d\" \\e"), R"("a \$b \`c\` \"d\" \\e")");
  for (std::string v : {"", "$(id)", "`id`", "it's", "\"", "\\", "a\\", "${HOME} $$ ; | &",
                        "line\nbreak"}) {
    EXPECT_EQ(ShellEcho(DoubleQuoteForShell(v)), v) << v;
  }
}

}  // namespace
}  // namespace nuvra::utils
