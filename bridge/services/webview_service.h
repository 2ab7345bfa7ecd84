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

// Runs one command of the webview service for a page in the web view `calling_webview`;
// nullopt when the service does not serve it (`internal_toggle_devtools` among them: the shell
// has no developer tools).
std::optional<InvokeAnswer> run_webview_command(std::string_view command, const InvokeBody& args,
                                                std::string_view calling_webview, WindowHost& host);

std::shared_ptr<Service> make_webview_service(std::shared_ptr<WindowHost> host);

}  // namespace talvo::bridge::services
