#include "platform/url_pattern.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tests/support/case_name.h"

namespace talvo::url {
namespace {

using C = PatternComponent;

// One pattern text and the eight components it must give. The array is read by index, so its order
// has to follow the values of PatternComponent, as listed above the field.
struct NormaliseCase {
  const char* text;
  // protocol, username, password, hostname, port, pathname, search, hash
  std::array<const char*, kPatternComponentCount> components;
  // Goes into both the test name and the failure message, so it should state the rule that the row
  // demonstrates.
  const char* shows;
};

class UrlPatternNormalise : public testing::TestWithParam<NormaliseCase> {};

// A failed compile has to end the test at the ASSERT, since the lines after it dereference the
// pattern.
TEST_P(UrlPatternNormalise, ReadsTheConstructorString) {
  const NormaliseCase& c = GetParam();
  auto pattern = UrlPattern::compile(c.text);
  ASSERT_TRUE(pattern.has_value()) << c.text << ": " << pattern.error();
  EXPECT_EQ(pattern->text(), c.text);
  for (std::size_t i = 0; i < kPatternComponentCount; ++i) {
    // The cast relies on the enum values running from 0 without gaps. The index is printed because
    // the eight checks share this line.
    EXPECT_EQ(pattern->component(static_cast<C>(i)), c.components[i])
        << c.shows << " (component " << i << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlPatternNormalise,
    testing::Values(NormaliseCase{"https://talvo.pruvel.com/*",
                                  {"https", "*", "*", "talvo.pruvel.com", "*", "/*", "*", "*"},
                                  "a left-out port, user and password match anything"},
                    NormaliseCase{"http://localhost:3001/*",
                                  {"http", "*", "*", "localhost", "3001", "/*", "*", "*"},
                                  "an explicit port is kept"},
                    NormaliseCase{"http://127.0.0.1:3001/*",
                                  {"http", "*", "*", "127.0.0.1", "3001", "/*", "*", "*"},
                                  "an IPv4 host"},
                    NormaliseCase{"https://example.com:443/a",
                                  {"https", "*", "*", "example.com", "", "/a", "*", "*"},
                                  "the default port is stored empty"},
                    NormaliseCase{"https://example.com/",
                                  {"https", "*", "*", "example.com", "*", "*", "*", "*"},
                                  "the path / becomes *"},
                    NormaliseCase{"https://example.com",
                                  {"https", "*", "*", "example.com", "*", "*", "*", "*"},
                                  "an absent path becomes *"},
                    NormaliseCase{"https://example.com/p?#",
                                  {"https", "*", "*", "example.com", "*", "/p", "*", "*"},
                                  "an empty query and fragment become *"},
                    NormaliseCase{"https://example.com/p?q=1#top",
                                  {"https", "*", "*", "example.com", "*", "/p", "q=1", "top"},
                                  "query and fragment without their prefixes"},
                    NormaliseCase{"https://user\\:pw@Example.COM/x",
                                  {"https", "user", "pw", "example.com", "*", "/x", "*", "*"},
                                  "user and password (the colon escaped, as \":pw\" would name a "
                                  "group), the host lower-cased"},
                    NormaliseCase{"HTTP://*.example.com/*",
                                  {"http", "*", "*", "*.example.com", "*", "/*", "*", "*"},
                                  "a wildcard inside the host, the scheme in lower case"},
                    NormaliseCase{"http://[\\:\\:1]:3001/*",
                                  {"http", "*", "*", "[\\:\\:1]", "3001", "/*", "*", "*"},
                                  "an IPv6 host with escaped colons"}),
    [](const auto& info) { return talvo::test_support::case_name(info.param.shows, info.index); });

// A pattern, a URL and the expected answer. The pattern has to compile, but the URL may be text
// that does not parse, which must give false.
struct MatchCase {
  const char* pattern;
  const char* url;
  bool matches;
  const char* shows;
};

class UrlPatternMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(UrlPatternMatch, MatchesComponentByComponent) {
  const MatchCase& c = GetParam();
  auto pattern = UrlPattern::compile(c.pattern);
  ASSERT_TRUE(pattern.has_value()) << pattern.error();
  // The URL is passed as text, so parsing it is part of what is tested: upper-case hosts, short
  // IPv4 forms and a left-out path are normalised before the comparison.
  EXPECT_EQ(pattern->matches(std::string_view(c.url)), c.matches) << c.shows << ": " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlPatternMatch,
    testing::Values(
        MatchCase{"https://g.test/*", "https://g.test/steam", true, "the game page"},
        MatchCase{"https://g.test/*", "https://g.test:8443/x?y=1#z", true,
                  "any port, path, query, fragment"},
        MatchCase{"https://g.test/*", "https://u:p@g.test/", true, "any user and password"},
        MatchCase{"https://g.test/*", "https://G.TEST/", true, "URL hosts are lower-cased"},
        MatchCase{"https://g.test/*", "https://a.g.test/", false, "a subdomain"},
        MatchCase{"https://g.test/*", "http://g.test/", false, "another scheme"},
        MatchCase{"https://g.test/*", "https://g.test.evil/", false, "a longer host"},
        MatchCase{"http://localhost:3001/*", "http://localhost:3001/", true, "root path"},
        MatchCase{"http://localhost:3001/*", "http://localhost:3001", true,
                  "the parser supplies the / path"},
        MatchCase{"http://localhost:3001/*", "http://localhost:3000/", false, "another port"},
        MatchCase{"http://localhost:3001/*", "http://localhost/", false, "the default port"},
        MatchCase{"http://localhost:3001/*", "https://localhost:3001/", false, "https"},
        MatchCase{"http://127.0.0.1:3001/*", "http://127.0.0.1:3001/anything", true,
                  "an IPv4 host"},
        MatchCase{"http://127.0.0.1:3001/*", "http://127.1:3001/", true,
                  "the parser canonicalises IPv4 hosts"},
        MatchCase{"http://127.0.0.1:3001/*", "http://[::1]:3001/", false, "IPv6 loopback"},
        MatchCase{"https://e.test:443/*", "https://e.test/", true, "an explicit default port"},
        MatchCase{"https://e.test:443/*", "https://e.test:8443/", false,
                  "an explicit default port only"},
        MatchCase{"https://e.test/a/*", "https://e.test/a/b", true, "a fixed path prefix"},
        MatchCase{"https://e.test/a/*", "https://e.test/b/a/", false, "a fixed path prefix"},
        MatchCase{"https://e.test/a/*/c", "https://e.test/a/x/y/c", true, "middle wildcard"},
        MatchCase{"https://e.test/p?q=1", "https://e.test/p?q=1", true, "a fixed query"},
        MatchCase{"https://e.test/p?q=1", "https://e.test/p?q=2", false, "a fixed query"},
        MatchCase{"https://e.test/a^b", "https://e.test/a^b", true,
                  "fixed path text encoded as the parser encodes paths"},
        MatchCase{"https://e.test/p?q='1'", "https://e.test/p?q='1'", true,
                  "fixed query text encoded as the parser encodes special queries"},
        MatchCase{"https://*.e.test/*", "https://a.e.test/", true, "a host wildcard"},
        MatchCase{"https://*.e.test/*", "https://e.test/", false, "a host wildcard needs a dot"},
        MatchCase{"http://[\\:\\:1]:3001/*", "http://[::1]:3001/x", true, "an IPv6 host"},
        MatchCase{"https://g.test/*", "not a url", false, "unparsable text matches nothing"},
        MatchCase{"https://g.test/*", "https://exa mple.com/", false,
                  "unparsable text matches nothing"}),
    [](const auto& info) { return talvo::test_support::case_name(info.param.shows, info.index); });

// A pattern that must be refused, with the full error text. The text is compared exactly, so
// rewording a message in the compiler means changing its row here.
struct ErrorCase {
  const char* text;
  const char* error;
};

class UrlPatternError : public testing::TestWithParam<ErrorCase> {};

// The ASSERT comes first because error() may be read only when compile gave no value.
TEST_P(UrlPatternError, RefusesWhatItDoesNotSupport) {
  auto pattern = UrlPattern::compile(GetParam().text);
  ASSERT_FALSE(pattern.has_value()) << GetParam().text;
  EXPECT_EQ(pattern.error(), GetParam().error);
}

// A colon followed by a name starts a named group, which is why the user and password row of the
// first table escapes its colon. In "{a}?" the group is reported and not the modifier behind it.
// Both 99999, which is above 65535, and "80x", which has a letter after its digits, give the same
// port error. These rows have no description, so the pattern text itself supplies the test name.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlPatternError,
    testing::Values(ErrorCase{"/relative/*", "URL pattern has no scheme"},
                    ErrorCase{"https://e.test/:id",
                              "named groups are not supported in URL patterns"},
                    ErrorCase{"https://e.test/(\\d+)",
                              "regular expression groups are not supported in URL patterns"},
                    ErrorCase{"https://e.test/{a}?", "groups are not supported in URL patterns"},
                    ErrorCase{"https://e.test/*+", "modifiers are not supported in URL patterns"},
                    ErrorCase{"https://e.test:99999/", "invalid port in URL pattern"},
                    ErrorCase{"https://e.test:80x/", "invalid port in URL pattern"},
                    ErrorCase{"ht^tp://e.test/", "invalid scheme in URL pattern"},
                    ErrorCase{"https://e%zz.test/", "invalid host in URL pattern"}),
    [](const auto& info) { return talvo::test_support::case_name(info.param.text, info.index); });

}  // namespace
}  // namespace talvo::url
