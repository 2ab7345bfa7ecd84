// On a screen of a player's size (1920 x 1080), the window and its frame always fit: after a
// save of a larger size, after leaving fullscreen, at twice the scale, and for a second copy. The
// stored record keeps what the page chose.
#include <cstdlib>
#include <string>

#include "support/process.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pages.h"

namespace talvo::e2e {
namespace {

class FitTest : public ShellTest {
 protected:
  std::unique_ptr<Shell> start_shell(ShellOptions options = {}) {
    auto shell = start(std::move(options));
    auto window = window_of(*shell);
    if (!window) return shell;
    windows_.push_back(*window);
    if (!wait_loaded()) ADD_FAILURE() << "the page did not report; " << shell->stderr_text();
    return shell;
  }

  // The frame, as the window manager placed it, lies on the screen.
  bool frame_on_screen(Window window) {
    const auto frame = x11_->frame_geometry(window);
    if (!frame) return false;
    const Size screen = x11_->screen_size();
    return frame->position.x >= 0 && frame->position.y >= 0 &&
           frame->position.x + frame->size.width <= screen.width &&
           frame->position.y + frame->size.height <= screen.height;
  }
  std::string describe(Window window) {
    std::ostringstream out;
    if (auto frame = x11_->frame_geometry(window)) out << "frame " << *frame;
    out << " on " << x11_->screen_size();
    return out.str();
  }

  std::vector<Window> windows_;
};

TEST_F(FitTest, ASaveLargerThanTheScreenKeepsTheFrameOnItAndIsStoredAsChosen) {
  auto shell = start_shell();
  ASSERT_EQ(windows_.size(), 1u);
  ASSERT_EQ(x11_->screen_size(), (Size{1920, 1080}));
  const Json saved =
      invoke("save_settings", {{"width", 2560}, {"height", 1440}, {"mode", "windowed"}});
  ASSERT_EQ(saved["ok"], true) << saved;
  // The window grows as far as the screen lets it, frame included.
  EXPECT_TRUE(wait_until(
      [&] { return x11_->client_size(windows_[0]).width > 1280 && frame_on_screen(windows_[0]); },
      kStateTimeout))
      << describe(windows_[0]);
  EXPECT_EQ(home_.settings_text(), settings_text(2560, 1440, "windowed"));
  // What the window answers is what it has, once the toolkit has heard of the change.
  Json inner;
  EXPECT_TRUE(wait_until(
      [&] {
        inner = invoke("plugin:window|inner_size", Json::object());
        const Size client = x11_->client_size(windows_[0]);
        return inner["value"]["width"] == client.width && inner["value"]["height"] == client.height;
      },
      kStateTimeout))
      << inner << " against " << x11_->client_size(windows_[0]);
  EXPECT_TRUE(close_and_wait(*shell, windows_[0]).succeeded());
}

TEST_F(FitTest, LeavingFullscreenForTheScreensOwnSizeKeepsTheFrameOnIt) {
  home_.write_settings(settings_text(1920, 1080, "fullscreen"));
  auto shell = start_shell();
  ASSERT_EQ(windows_.size(), 1u);
  ASSERT_TRUE(wait_until([&] { return x11_->fullscreen(windows_[0]); }, kStateTimeout));
  ASSERT_EQ(
      invoke("save_settings", {{"width", 1920}, {"height", 1080}, {"mode", "windowed"}})["ok"],
      true);
  ASSERT_TRUE(wait_until([&] { return !x11_->fullscreen(windows_[0]); }, kStateTimeout));
  EXPECT_TRUE(wait_until([&] { return frame_on_screen(windows_[0]); }, kStateTimeout))
      << describe(windows_[0]);
  EXPECT_TRUE(close_and_wait(*shell, windows_[0]).succeeded());
}

TEST_F(FitTest, AFirstRunAtTwiceTheScaleFitsAndMayBeMadeSmaller) {
  auto shell = start_shell({.env = {{"GDK_SCALE", "2"}}});
  ASSERT_EQ(windows_.size(), 1u);
  EXPECT_TRUE(wait_until([&] { return frame_on_screen(windows_[0]); }, kStateTimeout))
      << describe(windows_[0]);
  const auto hints = x11_->normal_hints(windows_[0]);
  ASSERT_TRUE(hints);
  EXPECT_LT(hints->min.width, 1920) << "minimum " << hints->min;
  EXPECT_LT(hints->min.height, 1080) << "minimum " << hints->min;
  EXPECT_TRUE(close_and_wait(*shell, windows_[0]).succeeded());
}

TEST_F(FitTest, ASecondCopyIsPlacedOnTheScreenWhereBothShow) {
  auto first = start_shell();
  auto second = start_shell();
  ASSERT_EQ(windows_.size(), 2u);
  for (Window window : windows_) {
    EXPECT_TRUE(wait_until([&] { return frame_on_screen(window); }, kStateTimeout))
        << describe(window);
  }
  // Cascaded, as window managers place a new window over another: the first one's title bar
  // and left edge stay in sight.
  const auto one = x11_->frame_geometry(windows_[0]);
  const auto two = x11_->frame_geometry(windows_[1]);
  ASSERT_TRUE(one && two);
  EXPECT_GE(std::abs(two->position.x - one->position.x), 16) << *one << " and " << *two;
  EXPECT_GE(std::abs(two->position.y - one->position.y), 16) << *one << " and " << *two;
  EXPECT_TRUE(close_and_wait(*second, windows_[1]).succeeded());
  EXPECT_TRUE(close_and_wait(*first, windows_[0]).succeeded());
}

TEST_F(FitTest, AWindowMinimisedAndRestoredComesBackWhereItWas) {
  auto shell = start_shell();
  ASSERT_EQ(windows_.size(), 1u);
  const Window window = windows_[0];
  const std::string id = std::to_string(window);
  // Settled where it opened.
  ASSERT_TRUE(wait_until([&] { return frame_on_screen(window); }, kStateTimeout))
      << describe(window);
  wait_until([] { return false; }, 500ms);
  const auto before = x11_->frame_geometry(window);
  ASSERT_TRUE(before);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(xdotool({"windowminimize", "--sync", id}), 0);
    ASSERT_TRUE(wait_until([&] { return x11_->windows_of(shell->pid()).empty(); }, kStateTimeout));
    ASSERT_EQ(xdotool({"windowactivate", "--sync", id}), 0);
    ASSERT_TRUE(wait_until([&] { return !x11_->windows_of(shell->pid()).empty(); }, kStateTimeout));
    // Whatever the shell would do on the way back has had its time.
    wait_until([] { return false; }, 700ms);
    EXPECT_EQ(x11_->frame_geometry(window), before) << describe(window);
    EXPECT_TRUE(frame_on_screen(window)) << describe(window);
  }
  EXPECT_TRUE(close_and_wait(*shell, window).succeeded());
}

}  // namespace
}  // namespace talvo::e2e
