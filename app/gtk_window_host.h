// The window and webview services' view of the application's windows, over GTK.
#pragma once

#include <memory>

#include "bridge/services/window_host.h"

namespace talvo::app {

class AppContext;

// Answers from the windows in the context's registry. Main thread only; every query reads the
// toolkit's state of that moment.
std::shared_ptr<bridge::services::WindowHost> make_window_host(AppContext& context);

}  // namespace talvo::app
