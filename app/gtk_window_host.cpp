/*
 * Answers questions about the application's windows, monitors, pointer and web views in physical
 * pixels. The host finds a window by its label in the context and wraps it in a short-lived object
 * that asks the toolkit anew on each call. The toolkit mostly answers in logical pixels, which are
 * multiplied by a whole-number scale and clamped to the width of the result; the X11 frame margins
 * and content origin are used as they come. Where a window has no surface yet, or no monitor or
 * pointer is found, the answer is empty or a default value.
 */
#include "app/gtk_window_host.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/application.h"
#include "app/main_window.h"
#include "app/theme.h"
#include "app/window_fit.h"

namespace talvo::app {

namespace {

using bridge::services::MonitorInfo;
using bridge::services::PhysicalPosition;
using bridge::services::PhysicalRect;
using bridge::services::PhysicalSize;
using bridge::services::WindowFlag;

// At least 1, since a factor of 0 would turn every size and position into 0.
int scale_of(GtkWidget* widget) { return std::max(1, gtk_widget_get_scale_factor(widget)); }

// Sizes cannot be negative: a plain cast would turn -1 into 4294967295, while the clamp gives 0.
std::uint32_t to_u32(long value) {
  return static_cast<std::uint32_t>(
      std::clamp<long>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}
// Positions keep their sign, because a window partly off the left or top edge has negative
// coordinates.
std::int32_t to_i32(long value) {
  return static_cast<std::int32_t>(std::clamp<long>(value, std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max()));
}

// A rectangle of the toolkit's logical pixels, in physical pixels.
PhysicalRect physical(const GdkRectangle& area, int scale) {
  // Each value is widened to long before it is multiplied, so that the clamp sees the product. An
  // area of 1920 by 1080 at scale 2 becomes 3840 by 2160, and its corner is scaled the same way.
  return {{to_i32(long{area.x} * scale), to_i32(long{area.y} * scale)},
          {to_u32(long{area.width} * scale), to_u32(long{area.height} * scale)}};
}

MonitorInfo monitor_info(GdkMonitor* monitor) {
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  MonitorInfo info;
  // On X11 the model is the output's name; elsewhere it may be missing.
  if (const char* model = gdk_monitor_get_model(monitor)) info.name = model;
  info.scale_factor = scale;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  info.bounds = physical(area, scale);
  // Only an X11 desktop publishes its work area; elsewhere the toolkit would give the whole
  // monitor, which a page could not tell from a real answer.
  if (GDK_IS_X11_DISPLAY(gdk_monitor_get_display(monitor))) {
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    info.work_area = physical(work, scale);
  }
  return info;
}

// Holds the window without a reference of its own, so it must not be used after the toolkit has
// destroyed that window.
class GtkHostWindow final : public bridge::services::HostWindow {
 public:
  explicit GtkHostWindow(GtkWindow* window) : window_(window) {}

  PhysicalSize inner_size() const override {
    // The content size, without the frame that the toolkit may draw itself.
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    const int scale = scale_of(widget());
    return {to_u32(long{width} * scale), to_u32(long{height} * scale)};
  }

  // The margins are added unscaled, so they must already be physical pixels. Content of 1920 by
  // 1200 with margins of 2 left, right and bottom and 40 on top gives 1924 by 1242. Without known
  // margins the outer size equals the inner one.
  PhysicalSize outer_size() const override {
    PhysicalSize size = inner_size();
    if (auto margins = frame_margins()) {
      size.width = to_u32(long{size.width} + margins->left + margins->right);
      size.height = to_u32(long{size.height} + margins->top + margins->bottom);
    }
    return size;
  }

  // Before the window is realized there is no surface, and the position is the default one. On X11
  // the content origin is taken as it is; only the toolkit's own origin, used when that gives
  // nothing, is in logical pixels and needs the scale.
  PhysicalPosition inner_position() const override {
    GdkWindow* surface = gdk_surface();
    if (surface == nullptr) return {};
    if (GDK_IS_X11_WINDOW(surface)) {
      if (auto origin = content_origin(surface))
        return PhysicalPosition{origin->first, origin->second};
    }
    int x = 0, y = 0;
    gdk_window_get_origin(surface, &x, &y);
    const int scale = scale_of(widget());
    return {to_i32(long{x} * scale), to_i32(long{y} * scale)};
  }

  // Only the left and top margins move the corner: content at (100, 140) with 2 on the left and 40
  // on top puts the frame at (98, 100).
  PhysicalPosition outer_position() const override {
    PhysicalPosition position = inner_position();
    if (auto margins = frame_margins()) {
      position.x = to_i32(long{position.x} - margins->left);
      position.y = to_i32(long{position.y} - margins->top);
    }
    return position;
  }

  double scale_factor() const override { return scale_of(widget()); }

  // The shell and the services each have a Theme type of their own; whatever is not dark is
  // reported as light.
  bridge::services::Theme theme() const override {
    return window_theme(window_) == Theme::kDark ? bridge::services::Theme::kDark
                                                 : bridge::services::Theme::kLight;
  }

  std::string title() const override {
    const char* title = gtk_window_get_title(window_);
    return title != nullptr ? title : "";
  }

  bool flag(WindowFlag flag) const override {
    // An unrealized window counts as having no state bits, so fullscreen, maximized, minimized and
    // always-on-top read false, while the flags taken from the window's properties still answer.
    GdkWindow* surface = gdk_surface();
    const GdkWindowState state =
        surface != nullptr ? gdk_window_get_state(surface) : static_cast<GdkWindowState>(0);
    switch (flag) {
      case WindowFlag::kFullscreen:
        return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      case WindowFlag::kMaximized:
        return (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
      case WindowFlag::kMinimized:
        return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      case WindowFlag::kDecorated:
        return gtk_window_get_decorated(window_);
      case WindowFlag::kFocused:
        return gtk_window_is_active(window_);
      case WindowFlag::kVisible:
        return gtk_widget_get_visible(widget());
      case WindowFlag::kResizable:
      case WindowFlag::kMaximizable:
        // The toolkit lets the window manager maximise exactly the windows it lets it resize.
        return gtk_window_get_resizable(window_);
      case WindowFlag::kMinimizable:
        // The toolkit has no switch of its own for it; a normal top-level may be minimised.
        return gtk_window_get_type_hint(window_) == GDK_WINDOW_TYPE_HINT_NORMAL;
      case WindowFlag::kClosable:
        return gtk_window_get_deletable(window_);
      case WindowFlag::kEnabled:
        return gtk_widget_get_sensitive(widget());
      case WindowFlag::kAlwaysOnTop:
        return (state & GDK_WINDOW_STATE_ABOVE) != 0;
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so the
    // compiler can warn when a new flag is not handled.
    return false;
  }

  std::optional<MonitorInfo> current_monitor() const override {
    GdkWindow* surface = gdk_surface();
    if (surface == nullptr) return std::nullopt;
    // For a window that spans several monitors, this is the one holding the largest part of it.
    GdkMonitor* monitor =
        gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface);
    if (monitor == nullptr) return std::nullopt;
    return monitor_info(monitor);
  }

  void toggle_maximize() override {
    // The window manager carries out the request later, so a second call made before the state has
    // changed repeats the first request instead of undoing it.
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
  }

 private:
  GtkWidget* widget() const { return GTK_WIDGET(window_); }
  GdkWindow* gdk_surface() const { return gtk_widget_get_window(widget()); }

  std::optional<Margins> frame_margins() const { return x11_frame(window_); }

  GtkWindow* window_;
};

class GtkWindowHost final : public bridge::services::WindowHost {
 public:
  explicit GtkWindowHost(AppContext& context) : context_(context) {}

  std::vector<std::string> window_labels() const override { return context_.window_labels(); }

  // The caller owns the returned object but not the window behind it. An unknown label gives null.
  std::unique_ptr<bridge::services::HostWindow> window(std::string_view label) override {
    MainWindow* window = context_.window(label);
    if (window == nullptr) return nullptr;
    return std::make_unique<GtkHostWindow>(window->gtk_window());
  }

  std::vector<MonitorInfo> monitors() const override {
    std::vector<MonitorInfo> list;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return list;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
        list.push_back(monitor_info(monitor));
    }
    return list;
  }

  std::optional<MonitorInfo> primary_monitor() const override {
    GdkDisplay* display = gdk_display_get_default();
    // A display can have monitors and still name none of them primary, as under Wayland, so an
    // empty answer does not mean that no monitor is there.
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr) return std::nullopt;
    return monitor_info(monitor);
  }

  bridge::services::CursorPosition cursor_position() const override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return {};
    double x = 0, y = 0;
    gdk_device_get_position_double(pointer, nullptr, &x, &y);
    // Rounds down rather than towards zero: -0.5 belongs to pixel -1, and a plain cast would make
    // it 0, which may lie on the neighbouring monitor.
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(std::floor(x)),
                                                           static_cast<int>(std::floor(y)));
    const int scale = monitor != nullptr ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
    // The scale is that of the monitor under the pointer, and the fraction is kept: 700.5 at scale
    // 2 gives 1401.
    return {x * scale, y * scale};
  }

  std::vector<bridge::services::WebviewInfo> webviews() const override {
    // Each window holds one web view under its own label.
    std::vector<bridge::services::WebviewInfo> list;
    for (const std::string& label : context_.window_labels()) list.push_back({label, label});
    return list;
  }

  std::optional<PhysicalRect> webview_bounds(std::string_view label) const override {
    MainWindow* window = context_.window(label);
    // A window can be in the registry before its web view is built, since under Wayland the engine
    // waits for the first drawing.
    if (window == nullptr || window->web_view() == nullptr) return std::nullopt;
    GtkWidget* view = GTK_WIDGET(window->web_view());
    // When the view is itself the window's child, as the main window adds it, the offset stays (0,
    // 0); a view nested deeper gets its offset within that child.
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(window->gtk_window()));
    int x = 0, y = 0;
    // Inside the window's content area, which the toolkit lays out without its own frame.
    if (content != nullptr && content != view)
      gtk_widget_translate_coordinates(view, content, 0, 0, &x, &y);
    const int scale = scale_of(view);
    return PhysicalRect{{to_i32(long{x} * scale), to_i32(long{y} * scale)},
                        {to_u32(long{gtk_widget_get_allocated_width(view)} * scale),
                         to_u32(long{gtk_widget_get_allocated_height(view)} * scale)}};
  }

 private:
  AppContext& context_;
};

}  // namespace

// The host keeps a reference to the context, which must therefore outlive every copy of the
// returned pointer.
std::shared_ptr<bridge::services::WindowHost> make_window_host(AppContext& context) {
  return std::make_shared<GtkWindowHost>(context);
}

}  // namespace talvo::app
