// Where the settings file lives, for a table of injected environments.

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "test_support.h"

namespace talvo::settings {
namespace {

// Checks how the path of the settings file is chosen from environment variables and the user
// database, both injected so that the real machine plays no part. A table pairs inputs with either
// a path or an error text. Two further tests show that nothing is remembered between calls, and
// that a missing base folder is silent on reading but an error on writing.
struct PathCase {
  const char* shows;
  std::map<std::string, std::string> variables;
  // nullopt stands for no entry in the user database; an empty string is an entry without a home.
  // Both count as no home.
  std::optional<std::string> passwd_home;
  std::string expected;  // the path, or the error text
};

const std::string kTail = std::string("/") + testing::kIdentifier + "/settings.json";

// The order is XDG_CONFIG_HOME if absolute, then HOME plus `/.config` if not empty, then the
// database home plus `/.config`. HOME may be relative, XDG_CONFIG_HOME may not: `tmp/cfg` is
// passed over for `/home/p/.config`. A trailing slash is not doubled.
const PathCase kPathCases[] = {
    {"absolute XDG_CONFIG_HOME",
     {{"XDG_CONFIG_HOME", "/tmp/cfg"}, {"HOME", "/home/p"}},
     "/pw",
     "/tmp/cfg" + kTail},
    {"absolute XDG_CONFIG_HOME with a trailing slash",
     {{"XDG_CONFIG_HOME", "/tmp/cfg/"}},
     {},
     "/tmp/cfg" + kTail},
    {"absolute XDG_CONFIG_HOME without any home", {{"XDG_CONFIG_HOME", "/x"}}, {}, "/x" + kTail},
    {"empty XDG_CONFIG_HOME",
     {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/p"}},
     "/pw",
     "/home/p/.config" + kTail},
    {"relative XDG_CONFIG_HOME",
     {{"XDG_CONFIG_HOME", "tmp/cfg"}, {"HOME", "/home/p"}},
     {},
     "/home/p/.config" + kTail},
    {"HOME with a trailing slash", {{"HOME", "/home/p/"}}, {}, "/home/p/.config" + kTail},
    {"relative HOME is used unchanged", {{"HOME", "rel/home"}}, "/pw", "rel/home/.config" + kTail},
    {"HOME unset: the user database", {}, "/var/lib/p", "/var/lib/p/.config" + kTail},
    {"HOME empty: the user database", {{"HOME", ""}}, "/var/lib/p", "/var/lib/p/.config" + kTail},
    {"non-UTF-8 bytes pass through", {{"HOME", "/home/\xff"}}, {}, "/home/\xff/.config" + kTail},
    {"no HOME, no user database entry", {}, {}, "unknown path"},
    {"no HOME, empty user database home",
     {{"HOME", ""}, {"XDG_CONFIG_HOME", "rel"}},
     "",
     "unknown path"},
};

TEST(SettingsPath, FollowsTheConfigurationBaseRule) {
  for (const auto& row : kPathCases) {
    auto path = settings_path(testing::make_environment(row.variables, row.passwd_home),
                              testing::kIdentifier);
    EXPECT_EQ(path ? *path : path.error(), row.expected) << row.shows;
    // Tells an error from a path that merely has the same text, which the comparison above cannot
    // do.
    EXPECT_EQ(path.has_value(), row.expected != "unknown path") << row.shows;
  }
}

TEST(SettingsPath, IsResolvedAfreshOnEachCall) {
  std::string home = "/first";
  // `home` is captured by reference, so assigning to it later changes what this same environment
  // reports.
  Environment env{
      .variable = [&home](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") return home;
        return std::nullopt;
      },
      .passwd_home = [] { return std::optional<std::string>(); },
  };
  EXPECT_EQ(settings_path(env, testing::kIdentifier), "/first/.config" + kTail);
  home = "/second";
  EXPECT_EQ(settings_path(env, testing::kIdentifier), "/second/.config" + kTail);
}

TEST(SettingsPath, NoBaseMeansDefaultOnReadAndUnknownPathOnWrite) {
  Environment env = testing::make_environment({});
  EXPECT_EQ(read_settings(env, testing::kIdentifier), SettingsFile{});
  auto written = write_settings(env, testing::kIdentifier, SettingsFile{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "unknown path");
}

}  // namespace
}  // namespace talvo::settings
