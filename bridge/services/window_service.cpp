/*
 * Answers a page's questions about windows, monitors and the pointer, plus one maximise toggle.
 * The table kWindowCommands ties each command name to a function. Most rows go through on_window,
 * which reads the label, looks the window up in the host and hands a WindowCall to a small
 * function that turns one value into JSON. Listing the windows skips that step, since it needs no
 * window. The JSON builders, the label reader and the monitor search sit outside the unnamed
 * namespace because the header declares them for use elsewhere.
 */
#include "bridge/services/window_service.h"

#include <utility>

#include "bridge/page_scripts.h"
#include "bridge/services/args.h"

namespace talvo::bridge::services {

namespace {

using nlohmann::json;

// Fetches the argument first and passes that failure on unchanged; a value that is present but not
// a number gets the type-mismatch text instead.
std::expected<double, std::string> number_argument(std::string_view command, std::string_view key,
                                                   const InvokeBody& args) {
  auto value = arg_value(command, key, args);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_number()) {
    return std::unexpected(invalid_args_text(command, key, json_type_mismatch(**value, "f64")));
  }
  // is_number accepts JSON integers as well as fractions, so 5 arrives here and becomes 5.0.
  return (*value)->get<double>();
}

class WindowService final : public Service {
 public:
  // Defined below the command table, because the table's rows name functions that themselves take
  // a WindowService.
  explicit WindowService(std::shared_ptr<WindowHost> host);
  std::string name() const override { return "window"; }
  std::string page_script() const override { return drag_region_script(); }
  // Dereferences without a check, so the service must be built over a non-null host. The reference
  // is non-const even from a const service, as WindowHost::window needs.
  WindowHost& host() const { return *host_; }

 private:
  // Shared, so the host lives at least as long as the service does.
  std::shared_ptr<WindowHost> host_;
};

// One command that acts on the window named by its `label` argument.
struct WindowCall {
  // All four members borrow from on_window's frame or its caller, so a WindowCall must not be kept
  // after the answer is returned.
  std::string_view command;
  const InvokeBody& args;
  WindowHost& host;
  HostWindow& window;
};

// The row of a command on one window: the window named by `label`, the caller's own by default.
template <InvokeAnswer (*answer)(const WindowCall&)>
InvokeAnswer on_window(WindowService& service, const ServiceCall& call) {
  // A bad label is answered before any window is looked up, and so before the command's own
  // arguments are read.
  auto label = label_argument(call.command, call.args(), call.request.window_label);
  if (!label) return InvokeAnswer::error(label.error());
  // Owned here until the answer has been built; the function called below gets only a reference.
  std::unique_ptr<HostWindow> window = service.host().window(*label);
  if (!window) return InvokeAnswer::error("window not found: " + *label);
  return answer(WindowCall{call.command, call.args(), service.host(), *window});
}

// The flag is a template argument, not a parameter, so that each instance has the plain signature
// on_window accepts.
template <WindowFlag flag>
InvokeAnswer is_flag(const WindowCall& call) {
  return InvokeAnswer::ok(call.window.flag(flag));
}

// Reached only after on_window has found the window, so an unknown label still gives "window not
// found".
InvokeAnswer not_supported(const WindowCall&) {
  return InvokeAnswer::error(std::string(kNotSupportedText));
}

// Checks x before y, so when both are wrong only x is reported. A point on no monitor is a
// successful answer of null, not an error.
InvokeAnswer monitor_from_point(const WindowCall& call) {
  auto x = number_argument(call.command, "x", call.args);
  if (!x) return InvokeAnswer::error(x.error());
  auto y = number_argument(call.command, "y", call.args);
  if (!y) return InvokeAnswer::error(y.error());
  return InvokeAnswer::ok(monitor_json(monitor_at(call.host.monitors(), *x, *y)));
}

// Starts from an explicit array, so that no monitors gives [] and not null.
InvokeAnswer available_monitors(const WindowCall& call) {
  json list = json::array();
  for (const MonitorInfo& monitor : call.host.monitors()) list.push_back(monitor_json(monitor));
  return InvokeAnswer::ok(list);
}

// The pointer belongs to the host, not to the window; the window named by the label must exist all
// the same.
InvokeAnswer cursor_position(const WindowCall& call) {
  const CursorPosition cursor = call.host.cursor_position();
  return InvokeAnswer::ok(json{{"x", cursor.x}, {"y", cursor.y}});
}

InvokeAnswer theme(const WindowCall& call) {
  return InvokeAnswer::ok(call.window.theme() == Theme::kDark ? "dark" : "light");
}

InvokeAnswer current_monitor(const WindowCall& call) {
  return InvokeAnswer::ok(monitor_json(call.window.current_monitor()));
}

InvokeAnswer inner_position(const WindowCall& call) {
  return InvokeAnswer::ok(position_json(call.window.inner_position()));
}

InvokeAnswer inner_size(const WindowCall& call) {
  return InvokeAnswer::ok(size_json(call.window.inner_size()));
}

// Answers null, so a page that wants the resulting state has to ask is_maximized afterwards.
InvokeAnswer toggle_maximize(const WindowCall& call) {
  call.window.toggle_maximize();
  return InvokeAnswer::ok(nullptr);
}

InvokeAnswer outer_position(const WindowCall& call) {
  return InvokeAnswer::ok(position_json(call.window.outer_position()));
}

InvokeAnswer outer_size(const WindowCall& call) {
  return InvokeAnswer::ok(size_json(call.window.outer_size()));
}

InvokeAnswer primary_monitor(const WindowCall& call) {
  return InvokeAnswer::ok(monitor_json(call.host.primary_monitor()));
}

InvokeAnswer scale_factor(const WindowCall& call) {
  return InvokeAnswer::ok(call.window.scale_factor());
}

InvokeAnswer title(const WindowCall& call) { return InvokeAnswer::ok(call.window.title()); }

// The one command that names no window.
InvokeAnswer all_windows(WindowService& service, const ServiceCall&) {
  json labels = json::array();
  for (const std::string& label : service.host().window_labels()) labels.push_back(label);
  return InvokeAnswer::ok(labels);
}

// The 28 names are the same as kWindowDefault in the permission catalogue. A command added here
// also needs an entry there, or the catalogue builds no allow permission for it.
constexpr Service::Command kWindowCommands[] = {
    {"activity_name", answers<on_window<not_supported>>},
    {"available_monitors", answers<on_window<available_monitors>>},
    {"current_monitor", answers<on_window<current_monitor>>},
    {"cursor_position", answers<on_window<cursor_position>>},
    {"get_all_windows", answers<all_windows>},
    {"inner_position", answers<on_window<inner_position>>},
    {"inner_size", answers<on_window<inner_size>>},
    {"internal_toggle_maximize", answers<on_window<toggle_maximize>>},
    {"is_always_on_top", answers<on_window<is_flag<WindowFlag::kAlwaysOnTop>>>},
    {"is_closable", answers<on_window<is_flag<WindowFlag::kClosable>>>},
    {"is_decorated", answers<on_window<is_flag<WindowFlag::kDecorated>>>},
    {"is_enabled", answers<on_window<is_flag<WindowFlag::kEnabled>>>},
    {"is_focused", answers<on_window<is_flag<WindowFlag::kFocused>>>},
    {"is_fullscreen", answers<on_window<is_flag<WindowFlag::kFullscreen>>>},
    {"is_maximizable", answers<on_window<is_flag<WindowFlag::kMaximizable>>>},
    {"is_maximized", answers<on_window<is_flag<WindowFlag::kMaximized>>>},
    {"is_minimizable", answers<on_window<is_flag<WindowFlag::kMinimizable>>>},
    {"is_minimized", answers<on_window<is_flag<WindowFlag::kMinimized>>>},
    {"is_resizable", answers<on_window<is_flag<WindowFlag::kResizable>>>},
    {"is_visible", answers<on_window<is_flag<WindowFlag::kVisible>>>},
    {"monitor_from_point", answers<on_window<monitor_from_point>>},
    {"outer_position", answers<on_window<outer_position>>},
    {"outer_size", answers<on_window<outer_size>>},
    {"primary_monitor", answers<on_window<primary_monitor>>},
    {"scale_factor", answers<on_window<scale_factor>>},
    {"scene_identifier", answers<on_window<not_supported>>},
    {"theme", answers<on_window<theme>>},
    {"title", answers<on_window<title>>},
};

// The base class is handed the table itself, which has static storage and so outlives every
// service.
WindowService::WindowService(std::shared_ptr<WindowHost> host)
    : Service(kWindowCommands), host_(std::move(host)) {}

}  // namespace

json size_json(const PhysicalSize& size) {
  return json{{"width", size.width}, {"height", size.height}};
}

// Coordinates are signed: a monitor left of or above the desktop origin has negative ones.
json position_json(const PhysicalPosition& position) {
  return json{{"x", position.x}, {"y", position.y}};
}

// No monitor becomes JSON null. For a monitor all five keys are present, with null for an unknown
// name or work area, so a page can read them without testing for the key.
json monitor_json(const std::optional<MonitorInfo>& monitor) {
  if (!monitor) return nullptr;
  json work_area = nullptr;
  if (monitor->work_area) {
    work_area = json{{"position", position_json(monitor->work_area->position)},
                     {"size", size_json(monitor->work_area->size)}};
  }
  return json{{"name", monitor->name ? json(*monitor->name) : json(nullptr)},
              {"scaleFactor", monitor->scale_factor},
              {"position", position_json(monitor->bounds.position)},
              {"size", size_json(monitor->bounds.size)},
              {"workArea", std::move(work_area)}};
}

std::expected<std::string, std::string> label_argument(std::string_view command,
                                                       const InvokeBody& args,
                                                       std::string_view fallback) {
  auto label = arg_optional_string(command, "label", args);
  if (!label) return std::unexpected(label.error());
  // The length limit applies only to a label the page sent; the fallback is not checked.
  if (*label) {
    if (auto too_long = name_text_too_long(command, "label", **label))
      return std::unexpected(*too_long);
  }
  return label->value_or(std::string(fallback));
}

std::optional<MonitorInfo> monitor_at(const std::vector<MonitorInfo>& monitors, double x,
                                      double y) {
  for (const MonitorInfo& monitor : monitors) {
    const PhysicalRect& r = monitor.bounds;
    // Held as doubles so that the sums below are not done in unsigned arithmetic, where -1920 +
    // 1000 would wrap to 4294966376 instead of giving -920.
    const double left = r.position.x;
    const double top = r.position.y;
    // Left and top edges count as inside, right and bottom do not. With two monitors 1920 wide
    // side by side, x = 1920 is on the second only.
    if (x >= left && x < left + r.size.width && y >= top && y < top + r.size.height) {
      // Returned as a copy, since the caller may pass a temporary list, as monitor_from_point
      // does.
      return monitor;
    }
  }
  return std::nullopt;
}

std::shared_ptr<Service> make_window_service(std::shared_ptr<WindowHost> host) {
  return std::make_shared<WindowService>(std::move(host));
}

}  // namespace talvo::bridge::services
