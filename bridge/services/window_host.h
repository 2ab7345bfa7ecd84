// What the window and webview services need from the windows, as plain values in physical pixels
// (logical pixels times the window's scale factor), so that their logic runs without a display.
// The application implements it over its GTK windows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::bridge::services {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

// The pointer in desktop coordinates; fractional where the pointer device reports so.
struct CursorPosition {
  double x = 0;
  double y = 0;
};

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

struct MonitorInfo {
  std::optional<std::string> name;  // the output's name, where the display server gives one
  double scale_factor = 1;
  PhysicalRect bounds;
  std::optional<PhysicalRect> work_area;  // nullopt where the desktop does not tell
};

enum class Theme { kLight, kDark };

// The window states the is_ queries report.
enum class WindowFlag {
  kFullscreen,
  kMaximized,
  kMinimized,
  kDecorated,
  kFocused,
  kVisible,
  kResizable,
  kMaximizable,
  kMinimizable,
  kClosable,
  kEnabled,
  kAlwaysOnTop,
};

// One window, for the length of one command.
class HostWindow {
 public:
  virtual ~HostWindow() = default;
  // The content area.
  virtual PhysicalSize inner_size() const = 0;
  // Including the window manager's frame where it can be known; else the content area.
  virtual PhysicalSize outer_size() const = 0;
  virtual PhysicalPosition inner_position() const = 0;
  virtual PhysicalPosition outer_position() const = 0;
  virtual double scale_factor() const = 0;
  virtual Theme theme() const = 0;
  virtual std::string title() const = 0;
  virtual bool flag(WindowFlag flag) const = 0;
  // The monitor that holds the window, or nullopt.
  virtual std::optional<MonitorInfo> current_monitor() const = 0;
  // Maximises the window, or restores it when it is maximised.
  virtual void toggle_maximize() = 0;
};

struct WebviewInfo {
  std::string label;
  std::string window_label;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual std::vector<std::string> window_labels() const = 0;
  // The window with that label, or null.
  virtual std::unique_ptr<HostWindow> window(std::string_view label) = 0;
  // Every monitor of the display, in the display's order.
  virtual std::vector<MonitorInfo> monitors() const = 0;
  virtual std::optional<MonitorInfo> primary_monitor() const = 0;
  virtual CursorPosition cursor_position() const = 0;
  virtual std::vector<WebviewInfo> webviews() const = 0;
  // The web view's position inside its window and its size, or nullopt when no web view has
  // that label.
  virtual std::optional<PhysicalRect> webview_bounds(std::string_view label) const = 0;
};

}  // namespace talvo::bridge::services
