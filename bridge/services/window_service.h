// The window service: queries of a window's geometry and state, the monitors and the pointer,
// the maximise toggle of the drag-region script, and that script itself.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/services/window_host.h"
#include "platform/invoke.h"

namespace talvo::bridge::services {

// The answer of the commands that concern other platforms only (`activity_name`,
// `scene_identifier`).
inline constexpr std::string_view kNotSupportedText = "not supported on this platform";

// The window service over `host`; its page script is the drag-region script.
std::shared_ptr<Service> make_window_service(std::shared_ptr<WindowHost> host);

// Shapes shared with the webview service.
nlohmann::json size_json(const PhysicalSize& size);
nlohmann::json position_json(const PhysicalPosition& position);
nlohmann::json monitor_json(const std::optional<MonitorInfo>& monitor);

// The `label` argument of `command`: the given string, or `fallback` (the caller's own label)
// when the key is absent or null. A value of another type, or a bytes payload, gives the
// bridge's argument failure.
std::expected<std::string, std::string> label_argument(std::string_view command,
                                                       const InvokeBody& args,
                                                       std::string_view fallback);

// The monitor among `monitors` whose bounds hold the point (physical desktop coordinates): the
// first in order, or nullopt when the point is on none.
std::optional<MonitorInfo> monitor_at(const std::vector<MonitorInfo>& monitors, double x, double y);

}  // namespace talvo::bridge::services
