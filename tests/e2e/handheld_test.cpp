// On a handheld's panel in its game mode (no window manager; the session's environment and the
// mark on its root window), the window fills the panel in every stored mode, while the stored
// choice stays exactly as the page saved it. Without that session and without a window manager,
// the window has no frame to make room for.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pages.h"

namespace talvo::e2e {
namespace {

// What a program started in that session finds in its environment.
const std::vector<EnvChange> kSessionEnvironment{{"XDG_CURRENT_DESKTOP", "gamescope"},
                                                 {"GAMESCOPE_WAYLAND_DISPLAY", "gamescope-0"}};

class HandheldTest : public ShellTest {
 protected:
  void TearDown() override {
    if (x11_) x11_->set_root_marker(true);
  }

  // The window covers the whole panel from its top-left corner.
  bool fills_panel() {
    return x11_->client_size(*window_) == x11_->screen_size() &&
           x11_->origin(*window_) == Point{0, 0};
  }
  std::string describe() {
    std::ostringstream out;
    out << x11_->client_size(*window_);
    if (auto origin = x11_->origin(*window_)) out << "+" << *origin;
    out << " on " << x11_->screen_size();
    return out.str();
  }
  Json stored_record(unsigned width, unsigned height, const char* mode) {
    return Json{{"width", width}, {"height", height}, {"mode", mode}};
  }
  bool press(const std::string& key) {
    return xdotool({"windowfocus", "--sync", std::to_string(*window_), "key", key}) == 0;
  }
};

struct PanelCase {
  const char* what;
  unsigned width;
  unsigned height;
  const char* mode;
  bool marked;  // the root window carries the session's mark
  bool session_environment;
};

class HandheldModeTest : public HandheldTest, public testing::WithParamInterface<PanelCase> {};

TEST_P(HandheldModeTest, FillsThePanelAndKeepsTheStoredChoice) {
  const PanelCase& row = GetParam();
  x11_->set_root_marker(row.marked);
  const std::string stored = settings_text(row.width, row.height, row.mode);
  home_.write_settings(stored);
  ShellOptions options;
  if (row.session_environment) options.env = kSessionEnvironment;
  ASSERT_TRUE(start_page(std::move(options)));

  EXPECT_TRUE(wait_until([&] { return fills_panel(); }, kStateTimeout)) << describe();
  EXPECT_EQ((*loaded_)["innerWidth"], x11_->screen_size().width) << *loaded_;
  EXPECT_EQ((*loaded_)["innerHeight"], x11_->screen_size().height) << *loaded_;
  // The page reads its own choice back, and nothing rewrote the file.
  const Json loaded = invoke("load_settings");
  EXPECT_EQ(loaded["value"]["display"], stored_record(row.width, row.height, row.mode)) << loaded;
  EXPECT_EQ(home_.settings_text(), stored);
  close();
  EXPECT_EQ(home_.settings_text(), stored);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HandheldModeTest,
    testing::Values(PanelCase{"WindowedDefault", 1280, 800, "windowed", true, true},
                    PanelCase{"WindowedSmallest", 1280, 720, "windowed", true, true},
                    PanelCase{"WindowedLargest", 2560, 1440, "windowed", true, true},
                    PanelCase{"Borderless", 1920, 1080, "borderless", true, true},
                    PanelCase{"Fullscreen", 1600, 900, "fullscreen", true, true},
                    PanelCase{"ToldByTheRootWindowAlone", 1280, 800, "windowed", true, false},
                    PanelCase{"ToldByTheEnvironmentAlone", 1280, 720, "borderless", false, true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(HandheldTest, SaveSettingsAndTheFullscreenKeyStoreTheChoiceAndTheWindowStillFills) {
  ASSERT_TRUE(start_page({.env = kSessionEnvironment}));
  ASSERT_TRUE(wait_until([&] { return fills_panel(); }, kStateTimeout)) << describe();
  EXPECT_EQ(home_.settings_text(), kDefaultSettingsText);

  const Json saved =
      invoke("save_settings", {{"width", 1600}, {"height", 900}, {"mode", "borderless"}});
  EXPECT_EQ(saved["value"]["display"], stored_record(1600, 900, "borderless")) << saved;
  EXPECT_EQ(home_.settings_text(), settings_text(1600, 900, "borderless"));
  // Give the window time to take the request, then look: it still covers the panel.
  wait_until([] { return false; }, 500ms);
  EXPECT_TRUE(wait_until([&] { return fills_panel(); }, kStateTimeout)) << describe();

  ASSERT_TRUE(press("F11"));
  EXPECT_TRUE(
      wait_until([&] { return home_.settings_text() == settings_text(1600, 900, "fullscreen"); },
                 kStateTimeout))
      << home_.settings_text().value_or("(none)");
  wait_until([] { return false; }, 500ms);
  EXPECT_TRUE(wait_until([&] { return fills_panel(); }, kStateTimeout)) << describe();
  // And back.
  ASSERT_TRUE(press("F11"));
  EXPECT_TRUE(wait_until(
      [&] { return home_.settings_text() == settings_text(1600, 900, "windowed"); }, kStateTimeout))
      << home_.settings_text().value_or("(none)");
  wait_until([] { return false; }, 500ms);
  EXPECT_TRUE(wait_until([&] { return fills_panel(); }, kStateTimeout)) << describe();
  close();
}

TEST_F(HandheldTest, WithoutAWindowManagerOrTheSessionTheWindowKeepsNoRoomForAFrame) {
  x11_->set_root_marker(false);
  // The size of the larger panel; on the smaller one it is cut to the panel.
  home_.write_settings(settings_text(1920, 1080, "windowed"));
  ASSERT_TRUE(start_page());
  const Size screen = x11_->screen_size();
  const Size expected{std::min(screen.width, 1920), std::min(screen.height, 1080)};
  EXPECT_TRUE(x11_->wait_for_size(*window_, expected)) << describe();
  close();
  EXPECT_EQ(home_.settings_text(), settings_text(1920, 1080, "windowed"));
}

}  // namespace
}  // namespace talvo::e2e
