// The shipped shell pointed at its own origin shows the placeholder page.
#include <string>

#include "tests/e2e/harness.h"

// After the test headers: Xlib defines macros that clash with them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace talvo::e2e {
namespace {

// What a capture of the window's client area shows.
struct Capture {
  long pixels = 0;
  long background = 0;        // the page's #111
  long light = 0;             // text-coloured pixels
  double light_centre_x = 0;  // mean position of the light pixels, as a fraction of the width
  double light_centre_y = 0;
};

std::ostream& operator<<(std::ostream& out, const Capture& c) {
  return out << c.pixels << " pixels, " << c.background << " background, " << c.light
             << " light around (" << c.light_centre_x << ", " << c.light_centre_y << ")";
}

Capture capture(Window window, Size size) {
  Capture result;
  ::Display* display = XOpenDisplay(DisplayEnvironment::display().c_str());
  if (display == nullptr) return result;
  XImage* image = XGetImage(display, window, 0, 0, size.width, size.height, AllPlanes, ZPixmap);
  if (image != nullptr) {
    double sum_x = 0, sum_y = 0;
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        unsigned long pixel = XGetPixel(image, x, y);
        int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
        ++result.pixels;
        if (r <= 0x13 && g <= 0x13 && b <= 0x13 && r >= 0x0F) ++result.background;
        if (r >= 0x90 && g >= 0x88 && b >= 0x78) {
          ++result.light;
          sum_x += x;
          sum_y += y;
        }
      }
    }
    if (result.light > 0) {
      result.light_centre_x = sum_x / result.light / image->width;
      result.light_centre_y = sum_y / result.light / image->height;
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return result;
}

class PlaceholderPageTest : public ShellTest {};

TEST_F(PlaceholderPageTest, OwnOriginShowsTheTextCentredOnTheDarkBackground) {
  auto shell = start({.env = {{"TALVO_DESKTOP_URL", "bridge://localhost/"}}});
  auto window = window_of(*shell);
  ASSERT_TRUE(window.has_value());
  const Size size = x11_->client_size(*window);
  Capture last;
  const bool painted = wait_until(
      [&] {
        last = capture(*window, size);
        return last.pixels > 0 && last.background > last.pixels * 9 / 10 && last.light > 30;
      },
      kStartTimeout, 200ms);
  EXPECT_TRUE(painted) << last;
  // The one line of text sits in the middle of the window.
  EXPECT_NEAR(last.light_centre_x, 0.5, 0.05) << last;
  EXPECT_NEAR(last.light_centre_y, 0.5, 0.05) << last;
  // The page loads nothing else, so the test server sees no request.
  EXPECT_TRUE(server_.requests().empty());
  const ExitResult result = close_and_wait(*shell, *window);
  EXPECT_TRUE(result.succeeded()) << result;
}

}  // namespace
}  // namespace talvo::e2e
