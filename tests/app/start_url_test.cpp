/*
 * Runs the choice of the start address against a made-up environment, so the real one plays no
 * part. Each row supplies one value, or none, for the variable; the outcome is either a parsed
 * address, compared in its normalised form, or a fatal message, compared word for word.
 */
#include "app/start_url.h"

#include <gtest/gtest.h>

#include <map>

namespace talvo::app {
namespace {

Environment with_variable(std::optional<std::string> value) {
  return Environment{
      .variable = [value](const char* name) -> std::optional<std::string> {
        // Any other name reads as unset. The value is captured by copy, as the function object
        // outlives the parameter.
        if (std::string_view(name) == "TALVO_DESKTOP_URL") return value;
        return std::nullopt;
      },
      .passwd_home = [] { return std::optional<std::string>(); },
  };
}

constexpr char kDefault[] = "https://talvo.pruvel.com/steam";

struct Case {
  const char* what;
  std::optional<std::string> value;
  std::string expected;  // the href, or the whole fatal message
  bool fails;
};

TEST(ResolveStartUrl, Table) {
  const Case cases[] = {
      {"unset gives the game's page", std::nullopt, kDefault, false},
      {"not UTF-8 gives the game's page, silently", std::string("http://\xff\xfe/"), kDefault, false},
      {"empty is a value and does not parse", std::string(""),
       "TALVO_DESKTOP_URL is not a valid URL (): relative URL without a base", true},
      {"a bare host name has no scheme", std::string("localhost"),
       "TALVO_DESKTOP_URL is not a valid URL (localhost): relative URL without a base", true},
      {"surrounding spaces are the parser's to trim", std::string("  http://localhost:3001/ "),
       "http://localhost:3001/", false},
      {"no slashes: scheme localhost, path 3001", std::string("localhost:3001"), "localhost:3001",
       false},
      {"port out of range", std::string("http://127.0.0.1:99999/"),
       "TALVO_DESKTOP_URL is not a valid URL (http://127.0.0.1:99999/): invalid port number", true},
      {"case, default port and space are normalised", std::string("HTTP://LOCALHOST:80/a b"),
       "http://localhost/a%20b", false},
      {"the message quotes the value exactly as set", std::string(" http://[::1/ "),
       "TALVO_DESKTOP_URL is not a valid URL ( http://[::1/ ): invalid IPv6 address", true},
      {"a data URL passes here", std::string("data:text/html,hi"), "data:text/html,hi", false},
  };
  for (const Case& c : cases) {
    auto result = resolve_start_url(with_variable(c.value), kDefault);
    if (c.fails) {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), c.expected) << c.what;
    } else {
      ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
      EXPECT_EQ(result->href(), c.expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace talvo::app
