/*
 * Runs the number, truth-value and CSV functions over tables of input and expected outcome. A
 * failing row compares the whole error text, so any change of wording breaks it. Each loop over a
 * table of readings first asserts whether the result holds a value and only then reads the value
 * or the error, because reading the side that is not there would be meaningless. The messages
 * streamed after an assertion are evaluated only when it fails, which is why got.error() may stand
 * behind a check for success.
 */
#include "platform/cli/strconv.h"

#include <gtest/gtest.h>

namespace nuvra::cli {
namespace {

// One row for both number tables. want is signed so that it can hold INT64_MIN as well as the
// 32-bit unsigned limit; an unsigned result above INT64_MAX would not fit in it.
struct NumCase {
  std::string in;
  int bits;
  bool ok;
  int64_t want;     // when ok
  std::string err;  // when not ok
};

// The prefix picks the base: 0x1F is 16 + 15 = 31, 0o17 and 017 are both 8 + 7 = 15. "08" fails
// because the leading 0 selects octal, which has no digit 8. 4294967295 is the largest 32-bit
// value, and one more must be reported as out of range, not as bad syntax.
TEST(ParseUintTest, Table) {
  const std::vector<NumCase> cases = {
      {"11250", 32, true, 11250, ""},
      {"0", 32, true, 0, ""},
      {"0x1F", 32, true, 31, ""},
      {"0o17", 32, true, 15, ""},
      {"017", 32, true, 15, ""},
      {"0b101", 32, true, 5, ""},
      {"1_000", 32, true, 1000, ""},
      {"4294967295", 32, true, 4294967295, ""},
      {"4294967296", 32, false, 0,
       R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"abc", 32, false, 0, R"(strconv.ParseUint: parsing "abc": invalid syntax)"},
      {"", 32, false, 0, R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {"-1", 32, false, 0, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"0x", 32, false, 0, R"(strconv.ParseUint: parsing "0x": invalid syntax)"},
      {"08", 32, false, 0, R"(strconv.ParseUint: parsing "08": invalid syntax)"},
      {"_1", 32, false, 0, R"(strconv.ParseUint: parsing "_1": invalid syntax)"},
      {"1__0", 32, false, 0, R"(strconv.ParseUint: parsing "1__0": invalid syntax)"},
      {"1 ", 32, false, 0, R"(strconv.ParseUint: parsing "1 ": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto got = ParseUint(c.in, c.bits);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
      // The rows that succeed here hold no negative number, so the cast leaves their values as
      // they are and avoids comparing signed with unsigned.
      EXPECT_EQ(*got, static_cast<uint64_t>(c.want)) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

// The signed range is lopsided: 9223372036854775808 fails without a minus and passes with one.
// 99999999999999999999 is too large even for 64 unsigned bits, so overflow while digits are still
// being read must also end as out of range. The texts must name ParseInt, not ParseUint.
TEST(ParseIntTest, Table) {
  const std::vector<NumCase> cases = {
      {"-1", 64, true, -1, ""},
      {"+5", 64, true, 5, ""},
      {"-0x10", 64, true, -16, ""},
      {"9223372036854775807", 64, true, INT64_MAX, ""},
      {"-9223372036854775808", 64, true, INT64_MIN, ""},
      {"9223372036854775808", 64, false, 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 64, false, 0,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999", 64, false, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"-", 64, false, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"1e3", 64, false, 0, R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {"x", 64, false, 0, R"(strconv.ParseInt: parsing "x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in, c.bits);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

// The accepted spellings are a closed list, with no folding of case and no trimming, so "tRUE" and
// " true" fail. A result holding an error equals neither true nor false, so the first two loops
// need no separate check for success.
TEST(ParseBoolTest, AcceptsGoForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", " true"}) {
    auto got = ParseBool(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().text(),
              std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
  }
}

// Blanks belong to the field, a trailing comma adds an empty field, and a final line break adds
// nothing. Error columns count from 1: in "ab without its closing quote, column 4 is one past the
// three characters, while in "a"b column 3 is the quote itself, not the b after it.
TEST(CsvRecordTest, Read) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"a", {"a"}, ""},
      {"a,b", {"a", "b"}, ""},
      {"a,", {"a", ""}, ""},
      {" a , b", {" a ", " b"}, ""},
      {R"("a,b",c)", {"a,b", "c"}, ""},
      {R"("a""b")", {"a\"b"}, ""},
      {R"("",x)", {"", "x"}, ""},
      {"a,b\n", {"a", "b"}, ""},
      {R"(a"b)", {}, R"(parse error on line 1, column 2: bare " in non-quoted field)"},
      {R"("ab)", {}, R"(parse error on line 1, column 4: extraneous or missing " in quoted-field)"},
      {R"("a"b)",
       {},
       R"(parse error on line 1, column 3: extraneous or missing " in quoted-field)"},
  };
  for (const auto& c : cases) {
    auto got = ReadCsvRecord(c.in);
    // An empty err marks a row that succeeds. An empty want could not, since the empty text
    // rightly gives an empty list.
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

TEST(CsvRecordTest, WriteReadsBack) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""},
      {{"a", "b"}, "a,b"},
      {{"a,b", "c"}, R"("a,b",c)"},
      {{"a\"b"}, R"("a""b")"},
      {{" a"}, R"(" a")"},
      {{"", "x"}, ",x"},
  };
  for (const auto& [fields, text] : cases) {
    EXPECT_EQ(WriteCsvRecord(fields), text);
    // An empty text reads back as no fields, so a list of one empty field has no sure way back and
    // is left out. In this table the condition skips only the first row.
    if (!fields.empty() && !(fields.size() == 1 && fields[0].empty())) {
      EXPECT_EQ(ReadCsvRecord(text), fields) << text;
    }
  }
}

}  // namespace
}  // namespace nuvra::cli
