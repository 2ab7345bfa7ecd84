// The light/dark decision from the toolkit's and the desktop's settings.
#include "app/theme.h"

#include <gtest/gtest.h>

namespace talvo::app {
namespace {

// One dark sign is enough: the toolkit's flag, a theme name ending in "-dark" or ":dark", or the
// desktop's "prefer-dark". Light is what remains without any of them, so "prefer-light" cannot
// override a dark theme.
TEST(Theme, DecidedFromToolkitAndDesktop) {
  struct Row {
    const char* shows;
    // In order: the toolkit's dark flag, its theme name, and the desktop's preference, where
    // nullopt means there is none to read.
    ThemeInputs inputs;
    Theme expected;
  };
  const Row rows[] = {
      {"nothing dark anywhere", {false, "Adwaita", std::nullopt}, Theme::kLight},
      {"the toolkit's dark preference", {true, "Adwaita", std::nullopt}, Theme::kDark},
      {"a theme's dark variant by suffix", {false, "Adwaita-dark", std::nullopt}, Theme::kDark},
      {"the suffix in any letter case", {false, "Arc-Dark", std::nullopt}, Theme::kDark},
      {"a GTK_THEME variant", {false, "Adwaita:dark", std::nullopt}, Theme::kDark},
      {"dark inside a name is no variant", {false, "Darkish", std::nullopt}, Theme::kLight},
      {"the desktop prefers dark", {false, "Adwaita", "prefer-dark"}, Theme::kDark},
      {"the desktop prefers light", {false, "Adwaita", "prefer-light"}, Theme::kLight},
      {"the desktop has no preference", {false, "Adwaita", "default"}, Theme::kLight},
      {"a dark toolkit theme draws dark whatever the desktop says",
       {false, "Adwaita-dark", "prefer-light"},
       Theme::kDark},
      {"no theme name at all", {false, "", std::nullopt}, Theme::kLight},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(decide_theme(row.inputs), row.expected) << row.shows;
  }
}

// The texts are compared exactly, in lower case, so code that relies on these spellings is
// protected from a silent change.
TEST(Theme, Texts) {
  EXPECT_EQ(theme_text(Theme::kLight), "light");
  EXPECT_EQ(theme_text(Theme::kDark), "dark");
}

}  // namespace
}  // namespace talvo::app
