// The desktop theme a window is shown in, light or dark, and how to hear of its changes.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::app {

enum class Theme { kLight, kDark };

// "light" or "dark", as pages see it.
std::string_view theme_text(Theme theme);

// What the theme is decided from, read from the toolkit and the desktop.
struct ThemeInputs {
  // The toolkit's gtk-application-prefer-dark-theme setting.
  bool prefer_dark = false;
  // The toolkit theme in use: GTK_THEME when set (it overrides the setting), else gtk-theme-name.
  std::string theme_name;
  // The desktop's colour scheme, where one is published: "default", "prefer-dark" or
  // "prefer-light" (the desktop interface settings, or the settings portal's answer mapped to
  // these words).
  std::optional<std::string> color_scheme;
};

// Dark when the toolkit draws dark (its dark preference, or a theme named "<name>-dark" or
// "<name>:dark"), or when the toolkit draws its light default and the desktop prefers dark.
Theme decide_theme(const ThemeInputs& inputs);

// The theme the window is shown in now. Main thread.
Theme window_theme(GtkWindow* window);

// Keeps calling a function with the window's new theme each time it changes, until destroyed.
class ThemeWatch {
 public:
  virtual ~ThemeWatch() = default;
};

// Starts watching the window's theme; `changed` runs on the main thread with the new theme, only
// when it differs from the one last seen. Main thread.
std::unique_ptr<ThemeWatch> watch_theme(GtkWindow* window, std::function<void(Theme)> changed);

}  // namespace talvo::app
