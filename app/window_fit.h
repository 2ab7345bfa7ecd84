// Keeping the window on its monitor: the windowed size never exceeds the monitor's work area with
// the window manager's frame, the minimum size never exceeds it either, and the frame stays
// inside it. Plain arithmetic in the toolkit's logical pixels, and the readings it needs from the
// window.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <utility>
#include <vector>

#include "platform/environment.h"

namespace talvo::app {

struct Extent {
  int width = 0;
  int height = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

struct Margins {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  friend bool operator==(const Margins&, const Margins&) = default;
};

struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Area&, const Area&) = default;
};

// The content size to ask for: `wanted`, made smaller where it and the frame would not fit the
// work area, and never smaller than 1 x 1.
Extent fit_content(Extent wanted, Extent work_area, Margins frame);

// Where the frame's top-left corner goes so that the frame lies in the work area as far as it
// can: unchanged when it already does; a frame larger than the area keeps to its top-left.
std::pair<int, int> place_frame(int x, int y, Extent frame, const Area& work_area);

// The monitor that holds the window: the primary monitor, or the first, before the window is on
// one; null without a monitor.
GdkMonitor* monitor_of(GtkWindow* window);

// The work area of the monitor that holds the window (the primary monitor, or the first, before
// the window is on one), in logical pixels; nullopt without a monitor.
std::optional<Area> work_area_of(GtkWindow* window);

// The monitor's whole area, in logical pixels; nullopt without a monitor.
std::optional<Area> output_of(GtkWindow* window);

// The frame the window manager draws around the window, in logical pixels: as it publishes it
// (_NET_FRAME_EXTENTS) on X11, or, before it has, the usual title bar and borders of a decorated
// window where the window manager publishes frames at all; none without a window manager. Where
// the toolkit draws the frame itself (Wayland) the content size already holds it.
Margins frame_of(GtkWindow* window);

// Whether the window's fullscreen state is kept by someone who makes it so: on X11, a window
// manager that supports it; elsewhere the compositor.
bool fullscreen_state_kept(GtkWindow* window);

// A session that shows one window scaled to the whole output (a handheld's game mode): told by
// its environment (XDG_CURRENT_DESKTOP, GAMESCOPE_WAYLAND_DISPLAY) or, on X11, by the property
// its X server puts on the root window.
bool single_window_session(const Environment& env, GdkDisplay* display);

// The top-left corners of the frames of the windows the X11 window manager shows now, in logical
// pixels at `scale`; none elsewhere.
std::vector<std::pair<int, int>> shown_frame_corners(GdkDisplay* display, int scale);

// The content area's top-left corner on the X11 screen, in physical pixels; nullopt elsewhere.
std::optional<std::pair<int, int>> content_origin(GdkWindow* surface);

// The X11 window manager's frame around the window, in physical pixels: as it publishes it, or
// as measured from the frame window the toolkit finds; nullopt elsewhere. The window's position
// queries and its move events both use it, so that they agree.
std::optional<Margins> x11_frame(GtkWindow* window);

// The frame the X11 window manager publishes for the window, in physical pixels, if it has.
std::optional<Margins> published_frame(GdkWindow* surface);

}  // namespace talvo::app
