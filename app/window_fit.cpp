/*
 * Works out how much room a window has and where its frame lies, by asking GDK for monitors and
 * the X server for window properties. The arithmetic in fit_content and place_frame touches no
 * display, so the extents, margins and areas given to it must share one unit. published_frame,
 * content_origin and x11_frame answer in physical pixels, while the monitor areas,
 * shown_frame_corners and frame_of answer in logical ones. The X11 readers check the backend first
 * and return an empty result elsewhere. Nothing is cached, so each call sees the state of that
 * moment.
 */
#include "app/window_fit.h"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <string_view>

namespace talvo::app {

namespace {

// A decorated window before the window manager has said how large its frame is: a title bar and
// thin borders, as most window managers draw them.
constexpr Margins kUsualFrame{4, 4, 32, 4};

constexpr std::string_view kSessionDesktop = "gamescope";

// The X11 window manager publishes the frames it draws; without one, or with one that does not,
// nobody draws a frame the shell could know of.
bool frames_published(GdkDisplay* display) {
  // This tells whether the window manager supports the hint at all, not whether a given window
  // already carries the property; frame_of needs both answers.
  return gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display),
                                             gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"));
}

bool root_has_property(GdkDisplay* display, const char* name) {
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  // Only an atom some client made can name a property; asking must not make it.
  const Atom property = XInternAtom(xdisplay, name, True);
  // With only-if-exists set, None means that no client has ever named this property, so the root
  // window cannot have it.
  if (property == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  // An X error outside a trap ends the program by default. The request waits for its reply, so any
  // error it causes arrives before the trap is popped.
  gdk_x11_display_error_trap_push(display);
  // A requested length of zero fetches no content: the type alone tells whether the property
  // exists, as it stays None for a missing one. Xlib may still allocate a buffer for an empty
  // result, hence the XFree below.
  const int status =
      XGetWindowProperty(xdisplay, DefaultRootWindow(xdisplay), property, 0, 0, False,
                         AnyPropertyType, &type, &format, &count, &remaining, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (data != nullptr) XFree(data);
  return status == Success && type != None;
}

}  // namespace

// The frame's margins come off the work area before the wanted size is capped. With an area of
// 1920x1080 and margins of 4, 4, 32 and 4, the room is 1912x1044, so a wanted 2000x800 becomes
// 1912x800. Where the margins eat up the whole area the room is zero or negative, and the result
// is held at 1.
Extent fit_content(Extent wanted, Extent work_area, Margins frame) {
  const int room_width = work_area.width - frame.left - frame.right;
  const int room_height = work_area.height - frame.top - frame.bottom;
  return {std::max(1, std::min(wanted.width, room_width)),
          std::max(1, std::min(wanted.height, room_height))};
}

std::pair<int, int> place_frame(int x, int y, Extent frame, const Area& work_area) {
  // The right and bottom edges first, so that a frame larger than the area keeps its top-left.
  x = std::min(x, work_area.x + work_area.width - frame.width);
  y = std::min(y, work_area.y + work_area.height - frame.height);
  // For an area starting at 0 and 1920 wide, a frame 2000 wide asked for at x = 100 is first
  // pulled to -80 and then pushed back to 0, overhanging on the right only.
  return {std::max(x, work_area.x), std::max(y, work_area.y)};
}

// Tries the monitor the window is on, then on X11 the one under the pointer, then the primary one,
// then the first. The result can still be null when the display has no monitor, which both callers
// below turn into nullopt.
GdkMonitor* monitor_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor =
      surface != nullptr ? gdk_display_get_monitor_at_window(display, surface) : nullptr;
  // A window not made yet on X11 opens on the monitor under the pointer, as the toolkit's own
  // centring would place it.
  if (monitor == nullptr && GDK_IS_X11_DISPLAY(display)) {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer != nullptr) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

std::optional<Area> work_area_of(GtkWindow* window) {
  GdkMonitor* monitor = monitor_of(window);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle work;
  // The work area leaves out panels and docks where the desktop reports them; output_of takes the
  // monitor's full geometry instead.
  gdk_monitor_get_workarea(monitor, &work);
  return Area{work.x, work.y, work.width, work.height};
}

std::optional<Area> output_of(GtkWindow* window) {
  GdkMonitor* monitor = monitor_of(window);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  return Area{area.x, area.y, area.width, area.height};
}

bool fullscreen_state_kept(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  // Only X11 has this hint to ask about, so other backends are answered with true.
  if (!GDK_IS_X11_DISPLAY(display)) return true;
  return gdk_x11_screen_supports_net_wm_hint(
      gdk_display_get_default_screen(display),
      gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
}

// Any one of three signs is enough. The two environment checks come first and need no display,
// which may be null here.
bool single_window_session(const Environment& env, GdkDisplay* display) {
  if (auto desktops = env.variable("XDG_CURRENT_DESKTOP")) {
    // A list of names separated by colons.
    std::string_view rest = *desktops;
    while (!rest.empty()) {
      // Without a colon, find returns npos and the end of the text is used. For "a:gamescope" the
      // first round compares "a" and drops two characters, and the second compares the whole rest.
      // Names must match entirely, not as a prefix.
      const size_t end = std::min(rest.find(':'), rest.size());
      if (rest.substr(0, end) == kSessionDesktop) return true;
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  if (auto wayland = env.variable("GAMESCOPE_WAYLAND_DISPLAY"); wayland && !wayland->empty())
    return true;
  return display != nullptr && GDK_IS_X11_DISPLAY(display) &&
         root_has_property(display, "GAMESCOPE_XWAYLAND_SERVER_ID");
}

namespace {

// The 32-bit values of a property of an X11 window, as Xlib hands them out (as longs).
std::vector<long> cardinals(GdkDisplay* display, ::Window window, const char* name, Atom type,
                            long most) {
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  // The window may belong to another client and vanish at any time, so a bad-window error is
  // expected here and ends in an empty list.
  gdk_x11_display_error_trap_push(display);
  const int status =
      XGetWindowProperty(xdisplay, window, gdk_x11_get_xatom_by_name_for_display(display, name), 0,
                         most, False, type, &actual, &format, &count, &remaining, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  std::vector<long> values;
  // A missing property, another type or another item width all give an empty list, so callers only
  // need to check the number of values.
  if (status == Success && actual == type && format == 32 && data != nullptr) {
    // Xlib stores format 32 items as C longs, which take eight bytes each on 64-bit Linux; reading
    // them as 32-bit integers would yield wrong values.
    const auto* longs = reinterpret_cast<const long*>(data);
    values.assign(longs, longs + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

}  // namespace

// Top-left frame corners in logical pixels. `scale` divides the result and must not be zero.
// Content at (104, 132) with a left margin of 4 and a top margin of 32 gives (100, 100), or (50,
// 50) at scale 2.
std::vector<std::pair<int, int>> shown_frame_corners(GdkDisplay* display, int scale) {
  std::vector<std::pair<int, int>> corners;
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return corners;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const ::Window root = DefaultRootWindow(xdisplay);
  // A window manager lists the windows it manages; a handful at most on a player's desktop.
  constexpr long kMostWindows = 1024;
  for (const long client : cardinals(display, root, "_NET_CLIENT_LIST", XA_WINDOW, kMostWindows)) {
    const auto window = static_cast<::Window>(client);
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    ::Window child = None;
    // A listed window can close before it is asked about. The checks run in order, so coordinates
    // are only requested for a window that exists and is viewable; minimised ones are normally
    // unmapped and drop out.
    gdk_x11_display_error_trap_push(display);
    const bool shown = XGetWindowAttributes(xdisplay, window, &attributes) != 0 &&
                       attributes.map_state == IsViewable &&
                       XTranslateCoordinates(xdisplay, window, root, 0, 0, &x, &y, &child);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (!shown) continue;
    const std::vector<long> frame =
        cardinals(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
    // The property's order is left, right, top, bottom, so the top margin is at index 2. A window
    // without it counts with its content's corner.
    if (frame.size() == 4) {
      x -= static_cast<int>(frame[0]);
      y -= static_cast<int>(frame[2]);
    }
    corners.emplace_back(x / scale, y / scale);
  }
  return corners;
}

std::optional<Margins> published_frame(GdkWindow* surface) {
  if (surface == nullptr || !GDK_IS_X11_WINDOW(surface)) return std::nullopt;
  const std::vector<long> values =
      cardinals(gdk_window_get_display(surface), GDK_WINDOW_XID(surface), "_NET_FRAME_EXTENTS",
                XA_CARDINAL, 4);
  // nullopt means that no usable margins were published, which differs from four published zeros:
  // callers fall back on the former and accept the latter.
  if (values.size() != 4) return std::nullopt;
  return Margins{static_cast<int>(values[0]), static_cast<int>(values[1]),
                 static_cast<int>(values[2]), static_cast<int>(values[3])};
}

// Translates the window's own (0, 0) into root coordinates, giving physical pixels without the
// rounding of GDK's logical ones.
std::optional<std::pair<int, int>> content_origin(GdkWindow* surface) {
  if (surface == nullptr || !GDK_IS_X11_WINDOW(surface)) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(surface);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  int x = 0, y = 0;
  ::Window child = None;
  gdk_x11_display_error_trap_push(display);
  const Bool translated = XTranslateCoordinates(xdisplay, GDK_WINDOW_XID(surface),
                                                DefaultRootWindow(xdisplay), 0, 0, &x, &y, &child);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (!translated) return std::nullopt;
  return std::pair{x, y};
}

std::optional<Margins> x11_frame(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (surface == nullptr || !GDK_IS_X11_WINDOW(surface)) return std::nullopt;
  if (auto margins = published_frame(surface)) return margins;
  // No published margins: measure the frame window the toolkit finds.
  GdkRectangle frame;
  gdk_window_get_frame_extents(surface, &frame);
  auto origin = content_origin(surface);
  if (!origin) return std::nullopt;
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  Margins margins;
  // The frame rectangle and window size are logical and are scaled up to match the origin. At
  // scale 2, a frame at (100, 100) of 808x636 around 800x600 content with its origin at (208, 264)
  // gives left 8, top 64, right 1616 - 8 - 1600 = 8 and bottom 1272 - 64 - 1200 = 8.
  margins.left = origin->first - frame.x * scale;
  margins.top = origin->second - frame.y * scale;
  margins.right = frame.width * scale - margins.left - width * scale;
  margins.bottom = frame.height * scale - margins.top - height * scale;
  return margins;
}

// Unlike x11_frame, this answers in logical pixels and never measures, so it also works before the
// window has a surface.
Margins frame_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!GDK_IS_X11_DISPLAY(display) || !frames_published(display)) return {};
  if (auto published = published_frame(gtk_widget_get_window(GTK_WIDGET(window)))) {
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    // Rounded up: a frame of one physical pixel still takes one logical pixel of room.
    const auto logical = [scale](int physical) { return (physical + scale - 1) / scale; };
    // At scale 2, a published 64 becomes 32 and a published 5 becomes 3.
    return {logical(published->left), logical(published->right), logical(published->top),
            logical(published->bottom)};
  }
  // The usual frame is already in logical pixels and is not divided by the scale.
  return gtk_window_get_decorated(window) ? kUsualFrame : Margins{};
}

}  // namespace talvo::app
