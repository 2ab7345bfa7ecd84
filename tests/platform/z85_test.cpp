// Z85 against its published test vector and the length rule.
#include "platform/z85.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/case_name.h"

namespace {

// A text of std::nullopt means the bytes are refused, while an empty string is a successful result
// for no bytes.
struct Z85Case {
  const char* what;
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> text;
};

class Z85Encode : public ::testing::TestWithParam<Z85Case> {};

TEST_P(Z85Encode, GivesTheExpectedText) {
  SCOPED_TRACE(GetParam().what);
  EXPECT_EQ(talvo::z85_encode(GetParam().bytes), GetParam().text);
}

// Every 4 bytes become 5 characters, so the 8 bytes of the published vector give the 10 letters of
// "HelloWorld". Lengths 3 and 1 are refused and not padded.
INSTANTIATE_TEST_SUITE_P(
    Cases, Z85Encode,
    ::testing::Values(
        Z85Case{"published vector", {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B}, "HelloWorld"},
        Z85Case{"no bytes", {}, ""}, Z85Case{"all zero", {0, 0, 0, 0}, "00000"},
        Z85Case{"all ones uses the last alphabet letters", {0xFF, 0xFF, 0xFF, 0xFF}, "%nSc0"},
        Z85Case{"length not a multiple of 4", {1, 2, 3}, std::nullopt},
        Z85Case{"one byte", {1}, std::nullopt}),
    [](const auto& info) { return talvo::test_support::case_name(info.param.what, info.index); });

}  // namespace
