// On a small laptop's screen (1024 x 600), smaller than the window's usual size with its frame:
// switching between the framed and the frameless modes at run time leaves the window covering
// as much of the screen as it may, with no strip of the desktop showing beside it.
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/e2e/pages.h"

namespace talvo::e2e {
namespace {

class SmallScreenTest : public ShellTest {
 protected:
  bool frame_is(const Rect& wanted) {
    const auto frame = x11_->frame_geometry(*window_);
    return frame && *frame == wanted;
  }
  bool frame_on_screen() {
    const auto frame = x11_->frame_geometry(*window_);
    const Size screen = x11_->screen_size();
    return frame && frame->position.x >= 0 && frame->position.y >= 0 &&
           frame->position.x + frame->size.width <= screen.width &&
           frame->position.y + frame->size.height <= screen.height;
  }
  std::string describe() {
    std::ostringstream out;
    if (auto frame = x11_->frame_geometry(*window_)) out << "frame " << *frame;
    out << ", client " << x11_->client_size(*window_) << " on " << x11_->screen_size();
    return out.str();
  }
  Json save(const char* mode) {
    return invoke("save_settings", {{"width", 1280}, {"height", 800}, {"mode", mode}});
  }
};

TEST_F(SmallScreenTest, SwitchingBetweenFramedAndFramelessKeepsTheScreenCovered) {
  ASSERT_TRUE(start_page());
  const Size screen = x11_->screen_size();
  ASSERT_EQ(screen, (Size{1024, 600}));
  ASSERT_TRUE(wait_until([&] { return frame_on_screen(); }, kStateTimeout)) << describe();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(save("borderless")["ok"], true);
    // The whole screen, up to its right and bottom edges, is the window's, with at most a thin
    // border around the page. (The framed window may have covered the screen just as well.)
    EXPECT_TRUE(wait_until(
        [&] {
          const Size client = x11_->client_size(*window_);
          return x11_->undecorated(*window_) && frame_is({{0, 0}, screen}) &&
                 client.width >= screen.width - 2 && client.height >= screen.height - 2;
        },
        kStateTimeout))
        << describe() << shell_->stderr_text();

    ASSERT_EQ(save("windowed")["ok"], true);
    EXPECT_TRUE(wait_until([&] { return x11_->decorated(*window_); }, kStateTimeout));
    EXPECT_TRUE(wait_until(
        [&] {
          const auto frame = x11_->frame_geometry(*window_);
          return frame_on_screen() && frame->size.width == screen.width;
        },
        kStateTimeout))
        << describe();
  }
  close();
}

}  // namespace
}  // namespace talvo::e2e
