/*
 * Compiles wildcard patterns and matches them against labels, where *, ? and bracketed sets are
 * special and the pattern has to cover the whole label. The table supplies pairs that must match
 * or must not, and the two tests after it look at compilation alone: the refusal of an unclosed
 * set and the text a compiled pattern reports.
 */
#include "platform/wildcard.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/case_name.h"

namespace talvo {
namespace {

struct WildcardCase {
  const char* pattern;
  const char* label;
  bool matches;
  const char* shows;
};

class WildcardMatch : public testing::TestWithParam<WildcardCase> {};

// Each pattern in the table has to compile, as a pattern that is refused ends the test before
// matching.
TEST_P(WildcardMatch, CoversTheWholeLabel) {
  const WildcardCase& c = GetParam();
  auto pattern = Wildcard::compile(c.pattern);
  ASSERT_TRUE(pattern.has_value()) << pattern.error();
  EXPECT_EQ(pattern->matches(c.label), c.matches) << c.shows;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WildcardMatch,
    testing::Values(
        WildcardCase{"main", "main", true, "a literal matches itself"},
        WildcardCase{"main", "Main", false, "literals are case-sensitive"},
        WildcardCase{"main", "main2", false, "the pattern must cover the whole label"},
        WildcardCase{"main", "xmain", false, "no match in the middle of a label"},
        WildcardCase{"main", "", false, "an empty label is not main"},
        WildcardCase{"", "", true, "the empty pattern matches only the empty label"},
        WildcardCase{"", "a", false, "the empty pattern matches only the empty label"},
        WildcardCase{"*", "", true, "a star matches the empty run"},
        WildcardCase{"*", "any/label with spaces", true, "a star matches any run, slashes too"},
        WildcardCase{"ma*", "main", true, "trailing star"},
        WildcardCase{"*in", "main", true, "leading star"},
        WildcardCase{"m*n", "mn", true, "a star in the middle may be empty"},
        WildcardCase{"a*b*c", "axxbyybzc", true, "backtracking to the latest star"},
        WildcardCase{"a*b*c", "axxyyc", false, "a missing middle text"},
        WildcardCase{"**a", "bba", true, "stars in a row act as one"},
        WildcardCase{"m??n", "main", true, "each ? is one character"},
        WildcardCase{"m?n", "main", false, "? never takes two characters"},
        WildcardCase{"?", "\xC3\xA9", true, "? takes one UTF-8 character, not one byte"},
        WildcardCase{"??", "\xC3\xA9", false, "? takes one UTF-8 character, not one byte"},
        WildcardCase{"[mn]ain", "nain", true, "a set matches one of its members"},
        WildcardCase{"[mn]ain", "rain", false, "a set refuses non-members"},
        WildcardCase{"[!mn]ain", "rain", true, "! inverts the set"},
        WildcardCase{"[!mn]ain", "main", false, "! inverts the set"},
        WildcardCase{"w[0-9]", "w7", true, "ranges in a set"},
        WildcardCase{"w[0-9]", "wa", false, "ranges in a set"},
        WildcardCase{"[]]", "]", true, "a ] right after [ is a member"},
        WildcardCase{"[!]]", "a", true, "a ] right after [! is a member"},
        WildcardCase{"[a-]", "-", true, "a - before ] is a member"},
        WildcardCase{"\\*", "\\x", true, "a backslash is an ordinary character"},
        WildcardCase{"a.b", "axb", false, "a dot is literal"}),
    [](const auto& info) { return talvo::test_support::case_name(info.param.shows, info.index); });

TEST(WildcardCompile, RefusesAnUnclosedSet) {
  // "a[]" belongs here because a "]" right after "[" counts as a member, so nothing is left to
  // close the set.
  for (const char* pattern : {"[", "[abc", "[!", "a[]"}) {
    auto compiled = Wildcard::compile(pattern);
    ASSERT_FALSE(compiled.has_value()) << pattern;
    EXPECT_EQ(compiled.error(), "unclosed character set in wildcard pattern");
  }
}

TEST(WildcardCompile, KeepsItsText) {
  auto compiled = Wildcard::compile("ma[!x]*");
  ASSERT_TRUE(compiled.has_value());
  // The text comes back exactly as given, with the set and the star not rewritten.
  EXPECT_EQ(compiled->text(), "ma[!x]*");
}

}  // namespace
}  // namespace talvo
