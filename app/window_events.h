// The shell's own events from the toolkit's and the web engine's signals: window size, position,
// focus, scale, theme, close requests and destruction, and file drags over the web view, handed
// to the event service in physical pixels.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "bridge/services/event_service.h"

namespace talvo::app {

// Raises the window's events for listeners of `window_label`. A close request is cancelled when
// the service says so. Main thread; lasts as long as the window.
void attach_window_events(GtkWindow* window, std::string window_label,
                          bridge::services::EventService& events);

// Raises the web view's file drag events for listeners of `webview_label`. Files dragged over the
// view never reach the engine, so dropping them never navigates the view away from its page. Main
// thread; lasts as long as the view.
void attach_webview_events(WebKitWebView* view, std::string webview_label,
                           bridge::services::EventService& events);

}  // namespace talvo::app
