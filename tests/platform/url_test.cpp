// The URL parser on the addresses this program meets, and one failure per reason text.
#include "platform/url.h"

#include <gtest/gtest.h>

#include "platform/url_internal.h"
#include "tests/support/case_name.h"

namespace {

using talvo::url::HostKind;
using talvo::url::parse;

struct ParseCase {
  const char* what;
  const char* input;
  const char* href;
  const char* scheme;
  const char* host;  // nullptr for a null host
  const char* path;
};

class UrlParses : public ::testing::TestWithParam<ParseCase> {};

// The ASSERT stops the test before a failed parse is dereferenced, and the trace adds the case's
// description to failures below it.
TEST_P(UrlParses, ToTheExpectedComponents) {
  const ParseCase& c = GetParam();
  SCOPED_TRACE(c.what);
  auto url = parse(c.input);
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->href(), c.href);
  EXPECT_EQ(url->scheme(), c.scheme);
  // A null pointer needs its own branch, because building a std::string from one is undefined
  // behaviour.
  if (c.host == nullptr) {
    EXPECT_FALSE(url->host().has_value());
  } else {
    // Comparing whole optionals makes an unexpected null host a plain test failure and not an
    // access to a missing value.
    EXPECT_EQ(url->host(), std::optional<std::string>(c.host));
  }
  EXPECT_EQ(url->path(), c.path);
}

// In "0x7f.1" the first part is 127 and the last part fills the three remaining bytes, giving
// 127.0.0.1. In "/x/./y/../z" the single dot is dropped and the double dot removes "y", leaving
// "/x/z". "localhost:3001" has no slashes, so the text before the colon is read as a scheme and
// 3001 as its path. The "cher" literal is kept apart because a hex escape takes in every hex digit
// that follows it, and "c" is one.
INSTANTIATE_TEST_SUITE_P(
    Edge, UrlParses,
    ::testing::Values(
        ParseCase{"scheme and host lower-cased, default port dropped, space encoded",
                  "HTTP://LOCALHOST:80/a b", "http://localhost/a%20b", "http", "localhost",
                  "/a%20b"},
        ParseCase{"a host and port without slashes is a scheme with an opaque path",
                  "localhost:3001", "localhost:3001", "localhost", nullptr, "3001"},
        ParseCase{"surrounding spaces are trimmed", " http://localhost:3001/ ",
                  "http://localhost:3001/", "http", "localhost", "/"},
        ParseCase{"tabs and newlines anywhere are removed", "ht\ttp://loc\nalhost:30\r01/",
                  "http://localhost:3001/", "http", "localhost", "/"},
        ParseCase{"international domain to punycode",
                  "https://b\xC3\xBC"
                  "cher.example/",
                  "https://xn--bcher-kva.example/", "https", "xn--bcher-kva.example", "/"},
        ParseCase{"IPv4 in hex and short form", "http://0x7f.1:3001/", "http://127.0.0.1:3001/",
                  "http", "127.0.0.1", "/"},
        ParseCase{"IPv6 compressed", "http://[0:0:0:0:0:0:0:1]:3001/", "http://[::1]:3001/", "http",
                  "[::1]", "/"},
        ParseCase{"the shell's own origin", "bridge://localhost/index.html",
                  "bridge://localhost/index.html", "bridge", "localhost", "/index.html"},
        ParseCase{"bridge transport address", "ipc://localhost/plugin%3Awindow%7Cinner_size",
                  "ipc://localhost/plugin%3Awindow%7Cinner_size", "ipc", "localhost",
                  "/plugin%3Awindow%7Cinner_size"},
        ParseCase{"dot segments resolved", "https://a.example/x/./y/../z", "https://a.example/x/z",
                  "https", "a.example", "/x/z"},
        ParseCase{"data URL keeps its opaque path", "data:text/html,<p>hi</p>",
                  "data:text/html,<p>hi</p>", "data", nullptr, "text/html,<p>hi</p>"},
        ParseCase{"file URL with drive letter", "file:///C|/x", "file:///C:/x", "file", "",
                  "/C:/x"},
        ParseCase{"invalid UTF-8 in the path becomes U+FFFD", "http://h/\xFF", "http://h/%EF%BF%BD",
                  "http", "h", "/%EF%BF%BD"}),
    [](const auto& info) { return talvo::test_support::case_name(info.param.what, info.index); });

// An input that must fail and the exact reason expected. The reasons name the step that failed, so
// different inputs can share one.
struct FailureCase {
  const char* what;
  std::string input;
  const char* reason;
};

class UrlFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UrlFails, WithTheReasonOfTheFailingStep) {
  const FailureCase& c = GetParam();
  SCOPED_TRACE(c.what);
  auto url = parse(c.input);
  // The message is evaluated just when the assertion fails, which is when url holds a value, so
  // the dereference is valid.
  ASSERT_FALSE(url.has_value()) << "parsed as " << url->href();
  EXPECT_EQ(url.error(), c.reason);
}

// "talvo.example/steam" fails because no colon marks a scheme and no base is given. In a dotted
// IPv4 host, 256 does not fit in one byte, and the leading zero of "09" makes it octal, where 9 is
// no digit. "[1::2::3]" is refused since two compressions would leave the length of each run of
// zeros open. The "b/" literals stand apart for the same reason as "cher" above: b is a hex digit
// and would join the escape before it.
INSTANTIATE_TEST_SUITE_P(
    Reasons, UrlFails,
    ::testing::Values(
        FailureCase{"empty input", "", "relative URL without a base"},
        FailureCase{"bare host name", "talvo.example/steam", "relative URL without a base"},
        FailureCase{"only spaces", "   ", "relative URL without a base"},
        FailureCase{"special scheme without host", "http://", "empty host"},
        FailureCase{"credentials without host", "https://user@/x", "empty host"},
        FailureCase{"port but no host", "http://:3001/", "empty host"},
        FailureCase{"port above 65535", "http://127.0.0.1:99999/", "invalid port number"},
        FailureCase{"port with a letter", "http://localhost:30a1/", "invalid port number"},
        FailureCase{"IPv4 part out of range", "http://256.0.0.1/", "invalid IPv4 address"},
        FailureCase{"IPv4 with too many parts", "http://1.2.3.4.5/", "invalid IPv4 address"},
        FailureCase{"IPv4 octal part with a 9", "http://1.2.3.09/", "invalid IPv4 address"},
        FailureCase{"unclosed bracket", "http://[::1/", "invalid IPv6 address"},
        FailureCase{"two compressions", "http://[1::2::3]/", "invalid IPv6 address"},
        FailureCase{"forbidden character in host", "http://a<b/", "invalid domain character"},
        FailureCase{"percent-encoded forbidden character", "http://a%3Cb/",
                    "invalid domain character"},
        FailureCase{"forbidden character in opaque host", "sc://a^b/", "invalid domain character"},
        FailureCase{"mixed directions in one label", "http://a\xD7\x90/",
                    "invalid international domain name"},
        FailureCase{"joiner outside its context",
                    "http://a\xE2\x80\x8D"
                    "b/",
                    "invalid international domain name"},
        FailureCase{"nothing left after mapping", "http://\xC2\xAD/",
                    "invalid international domain name"},
        FailureCase{"disallowed code point",
                    "http://a\xEF\xBF\xBD"
                    "b/",
                    "invalid international domain name"}),
    [](const auto& info) { return talvo::test_support::case_name(info.param.what, info.index); });

TEST(UrlLength, SerialisationAboveTheLimitFails) {
  // The real limit is 4 GiB; the same check with a small limit.
  auto fits = talvo::url::internal::parse_with_limit("http://h/abc", nullptr, 12);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  // One more letter makes 13 bytes, the first length that is refused. The error text is fixed and
  // mentions 4 GB even with this small limit.
  auto too_long = talvo::url::internal::parse_with_limit("http://h/abcd", nullptr, 12);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "URLs more than 4 GB are not supported");
}

// Covers an IPv4 host with its own port, a domain on its default port and a scheme that is not
// special, since port, host kind and origin depend on each other in these cases.
TEST(UrlParts, PortAndHostKind) {
  auto loopback = parse("http://127.0.0.1:3001/");
  ASSERT_TRUE(loopback);
  EXPECT_EQ(loopback->port(), 3001);
  EXPECT_EQ(loopback->port_or_default(), 3001);
  EXPECT_EQ(loopback->host_kind(), HostKind::kIPv4);
  EXPECT_EQ(loopback->origin(), "http://127.0.0.1:3001");

  auto game = parse("https://Talvo.Example:443/steam?x=1#top");
  ASSERT_TRUE(game);
  // 443 is the default for https, so parsing drops it although it was written out.
  // port_or_default() supplies it again, and the origin leaves it out.
  EXPECT_EQ(game->port(), std::nullopt);
  EXPECT_EQ(game->port_or_default(), 443);
  EXPECT_EQ(game->host_kind(), HostKind::kDomain);
  EXPECT_EQ(game->query(), "x=1");
  EXPECT_EQ(game->fragment(), "top");
  EXPECT_EQ(game->origin(), "https://talvo.example");

  auto own = parse("bridge://localhost/");
  ASSERT_TRUE(own);
  // A scheme that is not special gets an opaque host, even for "localhost", and has no default
  // port to fall back on.
  EXPECT_FALSE(own->is_special());
  EXPECT_EQ(own->host_kind(), HostKind::kOpaque);
  EXPECT_EQ(own->port_or_default(), std::nullopt);
  // The origin is the four-letter string "null", the serialised form of an opaque origin, and not
  // an empty value.
  EXPECT_EQ(own->origin(), "null");
}

// The last segment of the base path, "index.html", is dropped first, then ".." removes "game",
// which leaves "/assets/a.png". The base's query "?q" is not inherited because the relative text
// has a path of its own, and the fragment comes from the relative text.
TEST(UrlParts, RelativeToABase) {
  auto base = parse("http://localhost:3001/game/index.html?q");
  ASSERT_TRUE(base);
  auto url = parse("../assets/a.png#f", &*base);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), "http://localhost:3001/assets/a.png#f");
}

// Shared by the two byte-decoding tests below. The fields are std::string and not C strings so
// that a value can contain a NUL byte.
struct TextCase {
  const char* what;
  std::string input;
  std::string expected;
};

class PercentDecode : public ::testing::TestWithParam<TextCase> {};
TEST_P(PercentDecode, Decodes) {
  EXPECT_EQ(talvo::url::percent_decode(GetParam().input), GetParam().expected);
}
// A percent sign is decoded when two hex digits follow it: %41 is byte 0x41, "A". Otherwise it is
// kept as it stands, so decoding has no failure result. The NUL row passes the length 3
// explicitly, because a string built from the bare literal would end at the NUL and hold just "a".
INSTANTIATE_TEST_SUITE_P(Cases, PercentDecode,
                         ::testing::Values(TextCase{"hex pair", "%41%62", "Ab"},
                                           TextCase{"lower-case hex", "%e2%82%ac", "\xE2\x82\xAC"},
                                           TextCase{"stray percent kept", "100%", "100%"},
                                           TextCase{"one digit kept", "%4", "%4"},
                                           TextCase{"non-hex kept", "%zz%4g", "%zz%4g"},
                                           TextCase{"NUL byte", "a%00b", std::string("a\0b", 3)}),
                         [](const auto& info) {
                           return talvo::test_support::case_name(info.param.what, info.index);
                         });

class Utf8Lossy : public ::testing::TestWithParam<TextCase> {};
TEST_P(Utf8Lossy, ReplacesInvalidSequences) {
  EXPECT_EQ(talvo::url::utf8_lossy(GetParam().input), GetParam().expected);
}
// Each replacement, EF BF BD, stands for the longest run of bytes that could still begin a valid
// character. E2 82 is such a run, so it gives one replacement and the "z" after it survives. A0
// cannot follow ED, so ED A0 80 breaks into three single bytes and gives three. C0 cannot start a
// character at all, so C0 AF gives two.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Lossy,
    ::testing::Values(
        TextCase{"valid text unchanged", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
        TextCase{"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
        TextCase{"truncated sequence then ASCII", "\xE2\x82z", "\xEF\xBF\xBDz"},
        TextCase{"surrogate encoded", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        TextCase{"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        TextCase{"truncated at the end", "ok\xF0\x9F", "ok\xEF\xBF\xBD"}),
    [](const auto& info) { return talvo::test_support::case_name(info.param.what, info.index); });

// "file" is a special scheme but has no port, so it gives the same empty result as a scheme that
// is not special.
TEST(DefaultPort, OfTheSpecialSchemes) {
  EXPECT_EQ(talvo::url::default_port("http"), 80);
  EXPECT_EQ(talvo::url::default_port("https"), 443);
  EXPECT_EQ(talvo::url::default_port("ws"), 80);
  EXPECT_EQ(talvo::url::default_port("wss"), 443);
  EXPECT_EQ(talvo::url::default_port("ftp"), 21);
  EXPECT_EQ(talvo::url::default_port("file"), std::nullopt);
  EXPECT_EQ(talvo::url::default_port("bridge"), std::nullopt);
}

}  // namespace
