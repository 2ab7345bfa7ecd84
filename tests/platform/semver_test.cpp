// Semantic version texts: valid forms with their parts, invalid forms side by side.
#include "platform/semver.h"

#include <gtest/gtest.h>

#include "tests/support/case_name.h"

namespace {

// Feeds version texts to talvo::parse_semver from two tables, one of accepted forms and one of
// refused forms. An accepted text must yield the listed parts and print back as the canonical
// text; a refused one must carry a non-empty error. A new rule of the parser is covered by adding
// a row to the matching table.
struct ValidCase {
  const char* text;
  talvo::SemVer expected;
  const char* canonical;
};

class SemVerValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(SemVerValid, ParsesToItsParts) {
  const ValidCase& c = GetParam();
  auto version = talvo::parse_semver(c.text);
  // Has to be fatal, because the lines below dereference the result. error() is evaluated only
  // when the check fails, when there is an error to read.
  ASSERT_TRUE(version.has_value()) << c.text << ": " << version.error();
  EXPECT_EQ(*version, c.expected);
  EXPECT_EQ(version->to_string(), c.canonical);
}

// Leading zeros matter only in numeric parts before the "+": "0a" passes because it holds a
// letter, and build "001" keeps its zeros, while the other table refuses "1.2.3-01". The first
// hyphen starts the pre-release, so "alpha-beta" stays whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, SemVerValid,
    ::testing::Values(ValidCase{"0.2.1", {0, 2, 1, "", ""}, "0.2.1"},
                      ValidCase{"1.0.0-rc.1", {1, 0, 0, "rc.1", ""}, "1.0.0-rc.1"},
                      ValidCase{"1.0.0+abc.5", {1, 0, 0, "", "abc.5"}, "1.0.0+abc.5"},
                      ValidCase{"1.0.0-rc.1+abc", {1, 0, 0, "rc.1", "abc"}, "1.0.0-rc.1+abc"},
                      ValidCase{
                          "1.2.3-alpha-beta", {1, 2, 3, "alpha-beta", ""}, "1.2.3-alpha-beta"},
                      ValidCase{"1.2.3+build-7", {1, 2, 3, "", "build-7"}, "1.2.3+build-7"},
                      ValidCase{"1.2.3-0a.0", {1, 2, 3, "0a.0", ""}, "1.2.3-0a.0"},
                      ValidCase{"1.2.3+001", {1, 2, 3, "", "001"}, "1.2.3+001"},
                      ValidCase{"10.20.30", {10, 20, 30, "", ""}, "10.20.30"}),
    [](const auto& info) { return talvo::test_support::case_name(info.param.text, info.index); });

class SemVerInvalid : public ::testing::TestWithParam<const char*> {};

TEST_P(SemVerInvalid, IsRefused) {
  auto version = talvo::parse_semver(GetParam());
  EXPECT_FALSE(version.has_value()) << GetParam() << " parsed as " << version->to_string();
  // EXPECT_FALSE does not stop the test, so the error is read only if the text really was refused.
  if (!version) {
    EXPECT_FALSE(version.error().empty());
  }
}

// The last entry has 20 digits and exceeds 18446744073709551615, the largest 64-bit unsigned
// value, so it tests overflow rather than syntax.
INSTANTIATE_TEST_SUITE_P(Cases, SemVerInvalid,
                         ::testing::Values("", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03",
                                           "a.b.c", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
                                           "1.2.3-a_b", "1.2.3+a+b", " 1.2.3", "1.2.3 ", "v1.2.3",
                                           "1..3", "-1.2.3", "99999999999999999999.0.0"),
                         [](const auto& info) {
                           return talvo::test_support::case_name(info.param, info.index);
                         });

}  // namespace
