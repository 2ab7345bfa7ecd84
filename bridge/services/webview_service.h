// The webview service: the web views with the labels of their windows, and a web view's position
// inside its window and its size.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/services/window_host.h"
#include "platform/invoke.h"

namespace talvo::bridge::services {

// The webview service over `host`. It does not serve `internal_toggle_devtools`, which the page
// is granted: no page opens the developer tools, they come with the environment of the run.
std::shared_ptr<Service> make_webview_service(std::shared_ptr<WindowHost> host);

}  // namespace talvo::bridge::services
