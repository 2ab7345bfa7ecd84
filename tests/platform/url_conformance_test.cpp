// The URL Standard's own conformance cases: every input with its base parses to the expected
// components, or fails where failure is expected.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/url.h"

namespace {

using talvo::url::Url;

// The test data writes a query with its "?" and uses an empty string both for no query and for an
// empty one, while query() tells these apart and leaves the "?" out. So "x=1" becomes "?x=1", and
// a URL that ends in a bare "?" gives "".
std::string search_of(const Url& url) {
  return url.query() && !url.query()->empty() ? "?" + *url.query() : "";
}

std::string hash_of(const Url& url) {
  return url.fragment() && !url.fragment()->empty() ? "#" + *url.fragment() : "";
}

// A null port adds nothing, so a URL on its scheme's default port gives the bare host name, and a
// null host gives an empty string.
std::string host_of(const Url& url) {
  std::string host = url.host().value_or("");
  if (url.port()) host += ":" + std::to_string(*url.port());
  return host;
}

// Only failed assertions are recorded as parts of a test's result.
int recorded_failures() {
  // current_test_info() is null when no test is running, so call this from inside a test body.
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

TEST(UrlConformance, EveryCaseOfTheStandardsTestData) {
  const std::filesystem::path path = TALVO_URLTESTDATA;
  if (!std::filesystem::exists(path)) {
    // GTEST_SKIP returns from the test here. Without that, the JSON parser would throw on a stream
    // that never opened.
    GTEST_SKIP() << "conformance data not found at " << path
                 << " (set TALVO_TESTDATA_DIR to the folder holding wpt/urltestdata.json)";
  }
  std::ifstream file(path);
  nlohmann::json cases = nlohmann::json::parse(file);

  int checked = 0;
  int passed = 0;
  for (const nlohmann::json& entry : cases) {
    if (!entry.is_object()) continue;  // strings are comments
    ++checked;
    const std::string input = entry.at("input").get<std::string>();
    const bool expect_failure = entry.value("failure", false);
    SCOPED_TRACE("input: " + nlohmann::json(input).dump() +
                 (entry.at("base").is_string() ? " base: " + entry.at("base").dump() : ""));
    const int failures_before = recorded_failures();

    // The outer optional is empty when the case has no base, and the inner expected holds the
    // result of parsing one. Both must be unwrapped to reach the Url.
    std::optional<std::expected<Url, std::string>> base;
    if (entry.at("base").is_string()) {
      base = talvo::url::parse(entry.at("base").get<std::string>());
      if (!*base) {
        EXPECT_TRUE(expect_failure) << "base does not parse: " << base->error();
        continue;
      }
    }
    // The pointer refers into base, which lives until the end of this iteration and so outlasts
    // the call.
    auto url = talvo::url::parse(input, base ? &**base : nullptr);
    if (expect_failure) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << (url ? url->href() : "");
    } else if (!url) {
      // This failure is not fatal, so the loop goes on to the remaining cases.
      ADD_FAILURE() << "failed with \"" << url.error() << "\", expected "
                    << entry.at("href").get<std::string>();
    } else {
      EXPECT_EQ(url->href(), entry.at("href").get<std::string>());
      EXPECT_EQ(url->scheme() + ":", entry.at("protocol").get<std::string>());
      EXPECT_EQ(url->username(), entry.at("username").get<std::string>());
      EXPECT_EQ(url->password(), entry.at("password").get<std::string>());
      EXPECT_EQ(host_of(*url), entry.at("host").get<std::string>());
      EXPECT_EQ(url->host().value_or(""), entry.at("hostname").get<std::string>());
      EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "",
                entry.at("port").get<std::string>());
      EXPECT_EQ(url->path(), entry.at("pathname").get<std::string>());
      EXPECT_EQ(search_of(*url), entry.at("search").get<std::string>());
      EXPECT_EQ(hash_of(*url), entry.at("hash").get<std::string>());
      if (entry.contains("origin")) {
        EXPECT_EQ(url->origin(), entry.at("origin").get<std::string>());
      }
      // A serialised URL parses back to itself.
      auto again = talvo::url::parse(url->href());
      EXPECT_TRUE(again && again->href() == url->href())
          << "reparsed " << url->href() << " as " << (again ? again->href() : again.error());
    }
    // Comparing counts makes a case with several wrong components count as one case that did not
    // pass.
    if (recorded_failures() == failures_before) ++passed;
  }
  // An empty array, or one holding just comment strings, would otherwise pass with nothing
  // checked.
  EXPECT_GT(checked, 0);
  std::cout << "URL conformance: " << passed << " of " << checked << " cases pass\n";
}

}  // namespace
