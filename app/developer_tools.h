// What a page author asks of the shell through the environment: the engine's inspector and the
// page's console on standard error.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <string>

#include "platform/environment.h"

namespace talvo::app {

// The variable that turns the developer tools on; only the exact value "1" does.
inline constexpr char kDeveloperToolsVariable[] = "TALVO_DESKTOP_DEVTOOLS";

enum class DeveloperTools { kOff, kOn };

DeveloperTools developer_tools(const Environment& env);

// The engine writes a page's console to the standard output of its web process, which inherits the
// shell's. Pointing the shell's standard output at its standard error before the engine starts any
// process gets those lines to standard error; the shell itself writes nothing to standard output.
std::expected<void, std::string> send_standard_output_to_standard_error();

// Ctrl+Shift+I (and F12) in `window` show the web inspector of `view`; the engine binds no key of
// its own for it. The keys then do not reach the page.
void add_inspector_shortcut(GtkWindow* window, WebKitWebView* view);

}  // namespace talvo::app
