#include "app/theme.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/gobject_ptr.h"
#include "platform/signals.h"

namespace talvo::app {

namespace {

// The desktop's interface settings, where its colour scheme is published.
constexpr char kInterfaceSchema[] = "org.gnome.desktop.interface";
constexpr char kColorSchemeKey[] = "color-scheme";

bool ends_with_dark(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.ends_with("-dark") || lower.ends_with(":dark");
}

// The interface settings, or null when the schema is not installed or has no colour scheme.
// Asking GSettings for a schema that is not installed would abort the process, so the schema
// is looked up first.
GObjectPtr<GSettings> interface_settings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return {};
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (schema == nullptr) return {};
  const bool has_key = g_settings_schema_has_key(schema, kColorSchemeKey);
  g_settings_schema_unref(schema);
  if (!has_key) return {};
  return GObjectPtr<GSettings>::adopt(g_settings_new(kInterfaceSchema));
}

// One shared reader for window_theme(); main thread only, lives until the process ends.
GSettings* shared_interface_settings() {
  static GSettings* settings = interface_settings().release();
  return settings;
}

GtkSettings* toolkit_settings(GtkWindow* window) {
  return window != nullptr ? gtk_widget_get_settings(GTK_WIDGET(window))
                           : gtk_settings_get_default();
}

ThemeInputs read_inputs(GtkSettings* toolkit, GSettings* desktop) {
  ThemeInputs inputs;
  if (toolkit != nullptr) {
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(toolkit, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    GCharPtr owned(name);
    inputs.prefer_dark = prefer_dark != FALSE;
    if (owned) inputs.theme_name = owned.get();
  }
  if (const char* forced = g_getenv("GTK_THEME"); forced != nullptr && *forced != '\0') {
    inputs.theme_name = forced;
  }
  if (desktop != nullptr) {
    GCharPtr scheme(g_settings_get_string(desktop, kColorSchemeKey));
    if (scheme) inputs.color_scheme = scheme.get();
  }
  return inputs;
}

class SignalThemeWatch final : public ThemeWatch {
 public:
  SignalThemeWatch(GtkWindow* window, std::function<void(Theme)> changed)
      : toolkit_(GObjectPtr<GtkSettings>::ref(toolkit_settings(window))),
        desktop_(interface_settings()),
        changed_(std::move(changed)) {
    last_ = decide_theme(read_inputs(toolkit_.get(), desktop_.get()));
    for (const char* signal :
         {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"}) {
      signals_.connect<void(GParamSpec*)>(toolkit_.get(), signal,
                                          [this](GParamSpec*) { on_change(); });
    }
    if (desktop_) {
      signals_.connect<void(const gchar*)>(desktop_.get(), "changed::color-scheme",
                                           [this](const gchar*) { on_change(); });
      // A GSettings object reports changes only of keys that were read through it.
      GCharPtr(g_settings_get_string(desktop_.get(), kColorSchemeKey));
    }
  }

 private:
  // A listener's failure stops at the connection; the next change is reported again.
  void on_change() {
    const Theme now = decide_theme(read_inputs(toolkit_.get(), desktop_.get()));
    if (now == last_) return;
    last_ = now;
    changed_(now);
  }

  GObjectPtr<GtkSettings> toolkit_;
  GObjectPtr<GSettings> desktop_;
  std::function<void(Theme)> changed_;
  Theme last_ = Theme::kLight;
  // Last, so that the connections go before the objects they are on.
  SignalScope signals_;
};

}  // namespace

std::string_view theme_text(Theme theme) { return theme == Theme::kDark ? "dark" : "light"; }

Theme decide_theme(const ThemeInputs& inputs) {
  if (inputs.prefer_dark || ends_with_dark(inputs.theme_name)) return Theme::kDark;
  if (inputs.color_scheme == "prefer-dark") return Theme::kDark;
  return Theme::kLight;
}

Theme window_theme(GtkWindow* window) {
  return decide_theme(read_inputs(toolkit_settings(window), shared_interface_settings()));
}

std::unique_ptr<ThemeWatch> watch_theme(GtkWindow* window, std::function<void(Theme)> changed) {
  return std::make_unique<SignalThemeWatch>(window, std::move(changed));
}

}  // namespace talvo::app
