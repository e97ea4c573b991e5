/*
 * Checks how AppendErrors joins optionals, plain errors and statuses, and the exact text of the
 * resulting list.
 */
#include "common/pkg/util/errors.h"

#include <gtest/gtest.h>

namespace nuvra::util {
namespace {

TEST(AppendErrors, JoinsFlattensAndKeepsSingles) {
  const Error a("a"), b("b"), c("c");
  std::optional<Error> none;
  EXPECT_FALSE(AppendErrors().has_value());
  EXPECT_FALSE(AppendErrors(none, none).has_value());
  // A single error comes back as itself, not as a list.
  auto single = AppendErrors(none, a);
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, a);
  EXPECT_FALSE(single->IsList());

  auto ab = AppendErrors(a, b);
  // ab is already a list, so its two members are spliced in beside c; nesting it would give two
  // members instead of three.
  auto abc = AppendErrors(ab, c);
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->members().size(), 3u);
  EXPECT_EQ(abc->text(), "[\"a\",\"b\",\"c\"]");

  // The accumulating idiom stays flat.
  std::optional<Error> errs;
  for (const auto& e : {a, b, c}) errs = AppendErrors(errs, e);
  EXPECT_EQ(errs->text(), "[\"a\",\"b\",\"c\"]");
  // Inside a list's text, quotes and line feeds in a member appear escaped.
  EXPECT_EQ(AppendErrors(Error("say \"x\"\n"), a)->text(), "[\"say \\\"x\\\"\\n\",\"a\"]");
}

TEST(AppendErrors, AcceptsStatuses) {
  Status ok;
  Status bad = std::unexpected(Error("bad"));
  EXPECT_FALSE(AppendErrors(ok).has_value());
  // The ok status adds nothing, leaving one error, whose text carries no brackets.
  EXPECT_EQ(AppendErrors(ok, bad)->text(), "bad");
  EXPECT_TRUE(ToStatus(std::nullopt).has_value());
}

}  // namespace
}  // namespace nuvra::util
