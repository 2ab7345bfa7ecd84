#include "bridge/services/window_service.h"

#include <utility>

#include "bridge/page_scripts.h"
#include "bridge/services/args.h"

namespace talvo::bridge::services {

namespace {

using nlohmann::json;

// Texts from outside (labels, titles) may hold bytes that are not UTF-8; they are replaced
// rather than allowed to throw on their way to the page.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}
InvokeAnswer ok(const json& value) { return InvokeAnswer::ok_json_text(dump(value)); }
InvokeAnswer failure(std::string_view text) {
  return InvokeAnswer{InvokeAnswer::Kind::kError, dump(json(std::string(text))), {}};
}

std::expected<double, std::string> number_argument(std::string_view command, std::string_view key,
                                                   const InvokeBody& args) {
  auto value = arg_value(command, key, args);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_number()) {
    return std::unexpected(invalid_args_text(command, key, json_type_mismatch(**value, "f64")));
  }
  return (*value)->get<double>();
}

// One command that acts on the window named by its `label` argument.
struct Call {
  std::string_view command;
  const InvokeBody& args;
  WindowHost& host;
  HostWindow& window;
};
using WindowCommand = InvokeAnswer (*)(const Call&);

template <WindowFlag flag>
InvokeAnswer is_flag(const Call& call) {
  return ok(call.window.flag(flag));
}

InvokeAnswer not_supported(const Call&) { return failure(k_not_supported_text); }

InvokeAnswer monitor_from_point(const Call& call) {
  auto x = number_argument(call.command, "x", call.args);
  if (!x) return failure(x.error());
  auto y = number_argument(call.command, "y", call.args);
  if (!y) return failure(y.error());
  return ok(monitor_json(monitor_at(call.host.monitors(), *x, *y)));
}

InvokeAnswer available_monitors(const Call& call) {
  json list = json::array();
  for (const MonitorInfo& monitor : call.host.monitors()) list.push_back(monitor_json(monitor));
  return ok(list);
}

InvokeAnswer cursor_position(const Call& call) {
  const CursorPosition cursor = call.host.cursor_position();
  return ok(json{{"x", cursor.x}, {"y", cursor.y}});
}

InvokeAnswer theme(const Call& call) {
  return ok(call.window.theme() == Theme::kDark ? "dark" : "light");
}

struct WindowCommandEntry {
  std::string_view name;
  WindowCommand run;
};

// Every command but get_all_windows, which names no window.
constexpr WindowCommandEntry kWindowCommands[] = {
    {"activity_name", not_supported},
    {"available_monitors", available_monitors},
    {"current_monitor", [](const Call& c) { return ok(monitor_json(c.window.current_monitor())); }},
    {"cursor_position", cursor_position},
    {"inner_position", [](const Call& c) { return ok(position_json(c.window.inner_position())); }},
    {"inner_size", [](const Call& c) { return ok(size_json(c.window.inner_size())); }},
    {"internal_toggle_maximize",
     [](const Call& c) {
       c.window.toggle_maximize();
       return ok(nullptr);
     }},
    {"is_always_on_top", is_flag<WindowFlag::kAlwaysOnTop>},
    {"is_closable", is_flag<WindowFlag::kClosable>},
    {"is_decorated", is_flag<WindowFlag::kDecorated>},
    {"is_enabled", is_flag<WindowFlag::kEnabled>},
    {"is_focused", is_flag<WindowFlag::kFocused>},
    {"is_fullscreen", is_flag<WindowFlag::kFullscreen>},
    {"is_maximizable", is_flag<WindowFlag::kMaximizable>},
    {"is_maximized", is_flag<WindowFlag::kMaximized>},
    {"is_minimizable", is_flag<WindowFlag::kMinimizable>},
    {"is_minimized", is_flag<WindowFlag::kMinimized>},
    {"is_resizable", is_flag<WindowFlag::kResizable>},
    {"is_visible", is_flag<WindowFlag::kVisible>},
    {"monitor_from_point", monitor_from_point},
    {"outer_position", [](const Call& c) { return ok(position_json(c.window.outer_position())); }},
    {"outer_size", [](const Call& c) { return ok(size_json(c.window.outer_size())); }},
    {"primary_monitor", [](const Call& c) { return ok(monitor_json(c.host.primary_monitor())); }},
    {"scale_factor", [](const Call& c) { return ok(c.window.scale_factor()); }},
    {"scene_identifier", not_supported},
    {"theme", theme},
    {"title", [](const Call& c) { return ok(c.window.title()); }},
};

class WindowService final : public Service {
 public:
  explicit WindowService(std::shared_ptr<WindowHost> host) : host_(std::move(host)) {}
  std::string name() const override { return "window"; }
  std::string page_script() const override { return drag_region_script(); }
  bool handle(std::string_view command, const InvokeRequest& request,
              const Resolver& resolver) override {
    auto answer = run_window_command(command, request.body, request.window_label, *host_);
    if (!answer) return false;
    resolver.resolve(std::move(*answer));
    return true;
  }

 private:
  std::shared_ptr<WindowHost> host_;
};

}  // namespace

json size_json(const PhysicalSize& size) {
  return json{{"width", size.width}, {"height", size.height}};
}

json position_json(const PhysicalPosition& position) {
  return json{{"x", position.x}, {"y", position.y}};
}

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
  return label->value_or(std::string(fallback));
}

std::optional<MonitorInfo> monitor_at(const std::vector<MonitorInfo>& monitors, double x,
                                      double y) {
  for (const MonitorInfo& monitor : monitors) {
    const PhysicalRect& r = monitor.bounds;
    const double left = r.position.x;
    const double top = r.position.y;
    if (x >= left && x < left + r.size.width && y >= top && y < top + r.size.height) {
      return monitor;
    }
  }
  return std::nullopt;
}

std::optional<InvokeAnswer> run_window_command(std::string_view command, const InvokeBody& args,
                                               std::string_view calling_window, WindowHost& host) {
  if (command == "get_all_windows") {
    json labels = json::array();
    for (const std::string& label : host.window_labels()) labels.push_back(label);
    return ok(labels);
  }
  for (const WindowCommandEntry& entry : kWindowCommands) {
    if (entry.name != command) continue;
    auto label = label_argument(command, args, calling_window);
    if (!label) return failure(label.error());
    std::unique_ptr<HostWindow> window = host.window(*label);
    if (!window) return failure("window not found: " + *label);
    return entry.run(Call{command, args, host, *window});
  }
  return std::nullopt;
}

std::shared_ptr<Service> make_window_service(std::shared_ptr<WindowHost> host) {
  return std::make_shared<WindowService>(std::move(host));
}

}  // namespace talvo::bridge::services
