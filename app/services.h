// The built-in services offered to the page, in their registration order.
#pragma once

#include <memory>
#include <vector>

#include "bridge/bridge.h"

namespace talvo::app {

class AppContext;

// Registration order: path, event, window, webview, app, resources, image, menu. The bridge adds
// its own channel service.
std::vector<std::shared_ptr<bridge::Service>> builtin_services(AppContext& context);

}  // namespace talvo::app
