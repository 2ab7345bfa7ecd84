/*
 * Reads the developer tools switch from the environment, redirects standard output and opens the
 * web inspector from the keyboard. The functions share no state; the main window calls the last
 * two only when the switch is on.
 */
#include "app/developer_tools.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/gobject_ptr.h"
#include "platform/os_error.h"
#include "platform/signals.h"

namespace talvo::app {

DeveloperTools developer_tools(const Environment& env) {
  const auto value = env.variable(kDeveloperToolsVariable);
  return value && *value == "1" ? DeveloperTools::kOn : DeveloperTools::kOff;
}

std::expected<void, std::string> send_standard_output_to_standard_error() {
  // Text still buffered belongs to the old target, so it goes out before descriptor 1 is replaced.
  std::fflush(stdout);
  while (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (errno != EINTR) return std::unexpected(last_os_error_text());
  }
  return {};
}

void add_inspector_shortcut(GtkWindow* window, WebKitWebView* view) {
  // The handler keeps the view, which is the window's child and goes with it.
  connect_signal<gboolean(GdkEventKey*)>(
      window, "key-press-event",
      [view = GObjectPtr<WebKitWebView>::ref(view)](GdkEventKey* event) -> gboolean {
        // This mask leaves out Caps Lock and Num Lock, so neither stops the keys from matching.
        const GdkModifierType modifiers = gtk_accelerator_get_default_mod_mask();
        const auto held = static_cast<GdkModifierType>(event->state & modifiers);
        // Shift gives I, but with Caps Lock on it gives i, so both count.
        const bool control_shift_i = held == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) &&
                                     (event->keyval == GDK_KEY_I || event->keyval == GDK_KEY_i);
        const bool f12 = held == 0 && event->keyval == GDK_KEY_F12;
        if (!control_shift_i && !f12) return FALSE;
        webkit_web_inspector_show(webkit_web_view_get_inspector(view.get()));
        return TRUE;
      });
}

}  // namespace talvo::app
