// The one top-level window, labelled "main", whose whole content is the web view showing the
// game's page, and the display modes that the stored settings put into effect on it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/developer_tools.h"
#include "app/window_fit.h"
#include "config/shell_config.h"
#include "platform/gobject_ptr.h"
#include "platform/signals.h"
#include "platform/url.h"
#include "settings/settings.h"

namespace talvo::app {

class AppContext;
class PageRecovery;

enum class Toggle { kOff, kOn };

// A monitor as the window operations see it: position and size in physical pixels.
struct Monitor {
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int scale_factor = 1;
};

class MainWindow {
 public:
  // Creates the window with its fixed options, its web view and the storage behind it, and starts
  // loading `start_url`. No window exists when this fails.
  static std::expected<std::unique_ptr<MainWindow>, std::string> create(
      AppContext& context, const url::Url& start_url, const settings::DisplaySettings& initial);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }
  // False while the engine waits for the window's first drawing (where the window appears only
  // with it); the main loop's turns build it then, or after a short wait without one.
  bool engine_built() const { return !build_view_; }
  // The session shows only this window and it covers the output whatever the mode.
  bool fills_output() const { return fills_output_; }

  // The window operations of the display modes; each gives success or a failure text.
  std::expected<void, std::string> set_decorations(Toggle state);
  std::expected<void, std::string> set_fullscreen(Toggle state);
  // The monitor that holds the window (the primary one when that cannot be told), or none.
  std::expected<std::optional<Monitor>, std::string> current_monitor() const;
  std::expected<void, std::string> set_logical_size(double width, double height);
  std::expected<void, std::string> set_physical_size(int width, int height);
  // The error page's retry: loads the lost page again now. Fails when no error page is shown.
  std::expected<void, std::string> retry_load();
  // The error page's copy key: puts the report for the game's support on the clipboard.
  std::expected<void, std::string> copy_report(const config::ShellConfig& config);

 private:
  MainWindow() = default;
  // Corrects the last size request when the content came out otherwise.
  void on_content_allocated(int width, int height);
  // The content size to ask for instead of `wanted` so that the window with its frame fits the
  // work area of its monitor; also keeps the minimum size within it.
  Extent fit_to_monitor(Extent wanted);
  // Builds the engine's side: the web context, the view with the bridge, and starts loading.
  void build_web_view(AppContext& context, const url::Url& start_url,
                      const std::optional<std::string>& data_dir, DeveloperTools tools);
  // Runs build_web_view after `delay_milliseconds`, or from the main loop's next turn for 0
  // (which replaces a later plan); once only.
  void plan_web_view(guint delay_milliseconds);
  // Builds the engine's side now, once only; a failure ends start-up with the set-up message.
  void build_pending_view() noexcept;
  // Moves the window's frame, of the usual size where it is not known yet, to the middle of the
  // work area.
  void place_centred(Extent content);
  // Shrinks and moves a windowed window whose frame reaches past its monitor's work area.
  void keep_on_monitor();
  void plan_keep_on_monitor();
  // Fits the size last asked for again when the window manager's frame changed after it (a
  // decoration change), so the window with its new frame covers what the old one would have.
  void refit_to_frame();

  // Where the window draws its own frame (Wayland), a size asked for together with a decoration
  // or fullscreen change is measured against the frame of the state being left, so the content
  // comes out smaller or larger by the frame's margins. For a short while after a request, each
  // allocation that misses the wanted content size corrects the request, a few times at most.
  struct SizeRequest {
    int width = 0;  // the content size wanted
    int height = 0;
    int asked_width = 0;  // what was last asked of the toolkit
    int asked_height = 0;
    int corrections_left = 0;
    gint64 settle_until = 0;  // monotonic time, microseconds
  };
  std::optional<SizeRequest> size_request_;
  bool draws_own_frame_ = false;
  // The session shows only this window, scaled to its output: the window fills the output in
  // every mode.
  bool fills_output_ = false;
  guint correction_source_ = 0;       // idle source of a pending correction
  guint placement_source_ = 0;        // idle source of a pending keep_on_monitor
  std::function<void()> build_view_;  // until the engine's side is built
  guint build_source_ = 0;
  gulong first_draw_handler_ = 0;
  std::optional<Extent> asked_;  // the content size last asked for, until it is checked
  struct Refit {
    Extent wanted;     // as the settings ask for it
    Extent fitted;     // what was asked of the toolkit
    gint64 until = 0;  // monotonic time, microseconds
  };
  std::optional<Refit> refit_;  // X11: for a short while after a size request
  bool mapped_ = false;         // the window has been mapped once

  std::string label_ = "main";
  GtkWindow* window_ = nullptr;        // owned by GTK (a toplevel); destroyed with the app
  WebKitWebView* web_view_ = nullptr;  // owned by the window
  GObjectPtr<WebKitWebContext> web_context_;
  std::unique_ptr<PageRecovery> recovery_;  // brings the page back when it is lost
  // The handlers that work on this object; dropped before anything else of it.
  SignalScope signals_;
};

// Puts one display-settings record into effect on the window, in the mode's order of calls; the
// first failing call stops the sequence and its text is returned.
std::expected<void, std::string> apply_display_settings(MainWindow& window,
                                                        const settings::DisplaySettings& display);

// The set-up step run once when the toolkit is ready: settings, start page, window, display mode.
std::expected<void, std::string> setup_main_window(AppContext& context);

// The folder that holds the web view's cookies and site data, or nullopt when no data base
// directory can be determined.
std::optional<std::string> web_data_directory(const Environment& env,
                                              const std::string& identifier);

}  // namespace talvo::app
