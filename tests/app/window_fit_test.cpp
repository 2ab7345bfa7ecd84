// The window's size and place on its monitor, as plain arithmetic.
#include "app/window_fit.h"

#include <gtest/gtest.h>

namespace talvo::app {
namespace {

// Checks two pure functions with tables of rows: one shrinks a content size until it fits a work
// area together with its frame, the other shifts a frame back into that area.
TEST(FitContent, KeepsTheFrameWithinTheWorkArea) {
  struct Case {
    const char* what;
    Extent wanted;
    Extent work;
    Margins frame;
    Extent expected;
  };
  // Two margins come off each axis, so {4, 4, 32, 4} leaves 1920 - 8 = 1912 by 1080 - 36 = 1044.
  // In the last row 10 - 40 would be negative, and the result stops at 1.
  const Case cases[] = {
      {"a size that fits is kept", {1280, 800}, {1920, 1080}, {1, 1, 23, 1}, {1280, 800}},
      {"too wide and too tall", {2560, 1440}, {1920, 1080}, {1, 1, 23, 1}, {1918, 1056}},
      {"the screen's own size, with a title bar",
       {1920, 1080},
       {1920, 1080},
       {4, 4, 32, 4},
       {1912, 1044}},
      {"no frame", {1920, 1080}, {1920, 1080}, {}, {1920, 1080}},
      {"a minimum larger than a small screen", {960, 600}, {960, 540}, {1, 1, 12, 1}, {958, 527}},
      {"never below one pixel", {800, 600}, {10, 10}, {20, 20, 20, 20}, {1, 1}},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(fit_content(row.wanted, row.work, row.frame), row.expected) << row.what;
  }
}

TEST(PlaceFrame, MovesOnlyWhatReachesPastTheWorkArea) {
  struct Case {
    const char* what;
    int x, y;
    Extent frame;
    Area work;
    std::pair<int, int> expected;
  };
  // Past the bottom right, the frame backs up to 1920 - 1282 = 638 and 1080 - 824 = 256. The same
  // step would put the 2000 wide frame at -80, so the top-left limit has the last word.
  const Case cases[] = {
      {"inside stays", 100, 100, {1282, 824}, {0, 0, 1920, 1080}, {100, 100}},
      {"past the bottom right", 900, 500, {1282, 824}, {0, 0, 1920, 1080}, {638, 256}},
      {"above and left of a panel", -10, 0, {800, 600}, {0, 30, 1920, 1050}, {0, 30}},
      {"larger than the area keeps its top-left", 50, 50, {2000, 1200}, {0, 0, 1920, 1080}, {0, 0}},
      {"a second monitor's area", 1800, 10, {1282, 824}, {1920, 0, 1280, 1024}, {1920, 10}},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(place_frame(row.x, row.y, row.frame, row.work), row.expected) << row.what;
  }
}

}  // namespace
}  // namespace talvo::app
