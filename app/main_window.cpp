#include "app/main_window.h"

#include <gdk/gdkx.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "app/application.h"
#include "app/browser_chrome.h"
#include "app/developer_tools.h"
#include "app/fatal.h"
#include "app/page_recovery.h"
#include "app/sandbox.h"
#include "app/start_url.h"
#include "app/support_log.h"
#include "app/web_caches.h"
#include "app/window_events.h"
#include "app/window_fit.h"
#include "app/window_icons.h"
#include "config/asset_scheme.h"
#include "config/assets.h"
#include "config/build_settings.h"
#include "platform/os_error.h"
#include "platform/run_log.h"

namespace talvo::app {

namespace {

constexpr char kTitle[] = "Talvo";
constexpr char kUserAgent[] = "TalvoDesktop/0.1";
constexpr int kMinWidth = 960;
constexpr int kMinHeight = 600;
// How long the engine waits for a Wayland window's first drawing before it is built anyway.
constexpr guint kFirstDrawWaitMilliseconds = 250;
// How long after a size request its content size is still corrected, and how often at most.
constexpr gint64 kSizeSettleMicroseconds = 1'000'000;
constexpr int kSizeCorrections = 8;
// How far a new window steps from one already where it would open, and how often at most.
constexpr int kCascadeStep = 32;
constexpr int kCascadeSteps = 8;
// How long after a size request a new frame from the window manager fits the request again.
constexpr gint64 kRefitMicroseconds = 5'000'000;

// Creates `path` and each missing parent. The folder holds the player's session cookies in plain
// text, so every folder created here is private to the user (0700), as browsers keep profiles.
std::expected<void, std::string> create_private_directories(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return {};
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(last_os_error_text());
  }
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_os_error_text());
  if (!S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
  return {};
}

GObjectPtr<WebKitWebContext> make_web_context(const std::optional<std::string>& data_dir) {
  if (!data_dir) return GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
  // The disk cache goes with the shell's other caches where it has a cache folder of its own.
  const std::string& cache_dir = own_cache_home().value_or(*data_dir);
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
      webkit_website_data_manager_new("base-data-directory", data_dir->c_str(),
                                      "base-cache-directory", cache_dir.c_str(), nullptr));
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager.get());
  std::string cookie_file = join_path(*data_dir, "cookies");
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
  return GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
}

// A CSS colour "#rgb" or "#rrggbb" as the toolkit takes it.
constexpr GdkRGBA rgba_of(std::string_view css) {
  auto digit = [](char c) { return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0'; };
  const bool short_form = css.size() == 4;
  auto channel = [&](std::size_t i) {
    const int high = digit(css[short_form ? 1 + i : 1 + 2 * i]);
    const int low = short_form ? high : digit(css[2 + 2 * i]);
    return (high * 16 + low) / 255.0;
  };
  return GdkRGBA{channel(0), channel(1), channel(2), 1.0};
}

// The shell's pages' colour, which the window and the view show until the page paints.
constexpr GdkRGBA kBackground = rgba_of(build::kShellBackground);
static_assert(std::string_view(build::kShellBackground).size() == 4 ||
                  std::string_view(build::kShellBackground).size() == 7,
              "the shell's colour is #rgb or #rrggbb");

// The window's own background is the dark of the shell's pages from its first frame. Where the
// window draws its own frame (Wayland), the toolkit fades the frame's shadow in and out after a
// decoration or fullscreen change while the window keeps its outer size, so the content would
// drift away from the size just asked for. The frame changes at once instead, so that one
// correction of the request suffices.
void style_window(GtkWindow* window) {
  auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
  const std::string css = std::string("window.background { background-color: ") +
                          build::kShellBackground + "; }\ndecoration { transition: none; }";
  gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                 GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GObjectPtr<WebKitSettings> make_web_settings(DeveloperTools tools) {
  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_user_agent(settings.get(), kUserAgent);
  webkit_settings_set_enable_webgl(settings.get(), TRUE);
  webkit_settings_set_enable_webaudio(settings.get(), TRUE);
  webkit_settings_set_enable_page_cache(settings.get(), TRUE);
  webkit_settings_set_enable_javascript(settings.get(), TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings.get(), FALSE);
  if (tools == DeveloperTools::kOn) {
    webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
  }
  return settings;
}

// A game's music starts with its page: media and Web Audio may play with sound before any input.
GObjectPtr<WebKitWebsitePolicies> make_website_policies() {
  return GObjectPtr<WebKitWebsitePolicies>::adopt(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
}

}  // namespace

std::optional<std::string> web_data_directory(const Environment& env,
                                              const std::string& identifier) {
  auto base = xdg_base_directory(env, "XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return join_path(*base, identifier);
}

std::expected<std::unique_ptr<MainWindow>, std::string> MainWindow::create(
    AppContext& context, const url::Url& start_url, const settings::DisplaySettings& initial) {
  if (start_url.scheme() == "data") {
    return std::unexpected(std::string("invalid window url: data URLs are not supported"));
  }
  std::optional<std::string> data_dir =
      web_data_directory(context.environment(), context.config().identifier);
  if (data_dir) {
    if (auto made = create_private_directories(*data_dir); !made)
      return std::unexpected(made.error());
  }

  const DeveloperTools tools = developer_tools(context.environment());
  if (tools == DeveloperTools::kOn) {
    // Before the engine starts its first process, which inherits standard output.
    if (auto sent = send_standard_output_to_standard_error(); !sent)
      return std::unexpected("cannot send standard output to standard error: " + sent.error());
  }

  std::unique_ptr<MainWindow> self(new MainWindow());
  // The window comes first, dark and in its stored mode and size, so that the player sees it at
  // once; the engine's processes start behind it.
  // A plain toplevel: it is made before the application object is registered and joins it then.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  self->window_ = GTK_WINDOW(window);
  gtk_window_set_title(self->window_, kTitle);
  style_window(self->window_);
  self->draws_own_frame_ = !GDK_IS_X11_DISPLAY(gtk_widget_get_display(window));
  // Such a session scales the one window it shows to the panel: filling the output lets the page
  // draw at the panel's own resolution rather than be scaled up and blurred. The stored choice
  // stays as the page saved it.
  self->fills_output_ =
      single_window_session(context.environment(), gtk_widget_get_display(window));
  gtk_window_set_decorated(self->window_, initial.mode == "windowed");
  gtk_window_set_resizable(self->window_, TRUE);
  gtk_window_set_deletable(self->window_, TRUE);
  // Each copy opens in the middle of its monitor, wholly on it.
  gtk_window_set_position(self->window_, GTK_WIN_POS_CENTER);
  const Extent content =
      self->fit_to_monitor({static_cast<int>(std::lround(static_cast<double>(initial.width))),
                            static_cast<int>(std::lround(static_cast<double>(initial.height)))});
  gtk_window_set_default_size(self->window_, content.width, content.height);
  // Under X11 the frame is placed in the middle of the work area now, with the frame the window
  // manager usually draws, rather than by the toolkit without it: a correction after the map
  // would be seen as a jump.
  if (!self->draws_own_frame_ && (initial.mode != "fullscreen" || self->fills_output_))
    self->place_centred(content);
  if (initial.mode == "fullscreen") gtk_window_fullscreen(self->window_);
  // Once first mapped the window manager's frame is known; after fullscreen or maximised the
  // window gets back a size and position of its own. A later map is the player restoring the
  // window, which the window manager puts back where it was.
  self->signals_.connect<gboolean(GdkEvent*)>(window, "map-event", [raw = self.get()](GdkEvent*) {
    if (!std::exchange(raw->mapped_, true)) {
      run_log::note("talvo: the window is shown " + std::to_string(since_start().count()) +
                    " ms after the start");
      raw->plan_keep_on_monitor();
    }
    return FALSE;
  });
  // A decoration change is followed by the window manager's new frame: the size last asked for
  // is fitted again with it.
  gtk_widget_add_events(window, GDK_PROPERTY_CHANGE_MASK);
  self->signals_.connect<gboolean(GdkEventProperty*)>(
      window, "property-notify-event", [raw = self.get()](GdkEventProperty* property) {
        if (property->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"))
          raw->refit_to_frame();
        return FALSE;
      });
  self->signals_.connect<gboolean(GdkEventWindowState*)>(
      window, "window-state-event", [raw = self.get()](GdkEventWindowState* event) {
        constexpr int kLeft = GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED;
        if ((event->changed_mask & kLeft) != 0 && (event->new_window_state & kLeft) == 0) {
          raw->plan_keep_on_monitor();
        }
        return FALSE;
      });
  // On X11 the server itself fills the window with the dark colour when it appears, so the
  // window is dark on screen even while this thread is still busy building the engine.
  if (!self->draws_own_frame_) {
    gtk_widget_realize(window);
    const GdkRGBA dark = kBackground;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(window), &dark);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  gtk_widget_show(window);

  self->build_view_ = [self = self.get(), &context, start_url, data_dir, tools] {
    self->build_web_view(context, start_url, data_dir, tools);
  };
  if (!self->draws_own_frame_) {
    // The map request goes out now, and the engine is built at once: the server shows the window
    // while its processes start, and the toolkit's own first drawing, later, shows the same
    // colour. The window was placed before it was shown, so the placement that follows the map
    // finds nothing to correct and the window does not move once it is seen.
    self->build_pending_view();
  } else {
    // A Wayland window appears only with its first drawn frame: the engine is built once the
    // window has been drawn, so that the player sees the dark window first and the engine's
    // processes start behind it.
    self->first_draw_handler_ = self->signals_.connect<gboolean(cairo_t*)>(
        window, "draw",
        [raw = self.get()](cairo_t*) {
          raw->plan_web_view(0);
          return FALSE;
        },
        FALSE, G_CONNECT_AFTER);
    self->plan_web_view(kFirstDrawWaitMilliseconds);
  }

  // The registry forgets the window when GTK destroys it; the run loop ends when none is left.
  connect_signal<void()>(window, "destroy", [context = &context, label = self->label_] {
    context->remove_window(label);
  });

  if (bridge::services::EventService* events = context.events()) {
    attach_window_events(self->window_, self->label_, *events);
  }
  give_icon_set(self->window_);
  return self;
}

void MainWindow::plan_web_view(guint delay_milliseconds) {
  if (!build_view_) return;
  if (build_source_ != 0) {
    if (delay_milliseconds != 0) return;
    g_source_remove(build_source_);
  }
  auto build = +[](gpointer data) noexcept -> gboolean {
    auto* self = static_cast<MainWindow*>(data);
    self->build_source_ = 0;
    self->build_pending_view();
    return G_SOURCE_REMOVE;
  };
  // From the main loop's next turn (after a draw: once the frame has gone out), ahead of the
  // window's events and redraws.
  build_source_ = delay_milliseconds == 0 ? g_idle_add_full(G_PRIORITY_HIGH, build, this, nullptr)
                                          : g_timeout_add(delay_milliseconds, build, this);
}

void MainWindow::build_pending_view() noexcept {
  if (first_draw_handler_ != 0) {
    g_signal_handler_disconnect(window_, first_draw_handler_);
    first_draw_handler_ = 0;
  }
  auto build_view = std::exchange(build_view_, nullptr);
  if (!build_view) return;
  // What the window asked of the server and its manager goes out before the main thread is taken
  // for a while.
  gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window_)));
  try {
    build_view();
  } catch (const std::exception& e) {
    fatal(std::string("Failed to setup app: error encountered during setup hook: ") + e.what());
  }
}

void MainWindow::build_web_view(AppContext& context, const url::Url& start_url,
                                const std::optional<std::string>& data_dir, DeveloperTools tools) {
  GtkWidget* window = GTK_WIDGET(window_);
  web_context_ = make_web_context(data_dir);
  WebKitWebContext* web_context = web_context_.get();
  // The document-browser model keeps the disk cache (a remote game's assets come from it on the
  // next launch) with smaller memory caches than the default web-browser model.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  // The network process can look the game's server up while the rest of the window is built.
  if ((start_url.scheme() == "https" || start_url.scheme() == "http") &&
      start_url.host_kind() == url::HostKind::kDomain && start_url.host()) {
    webkit_web_context_prefetch_dns(web_context, start_url.host()->c_str());
  }
  // Before the first web process starts. The data folder needs no mount of its own: the web
  // process reaches the page's storage through the network process, which stays outside.
  if (sandbox_verdict().usable) {
    run_log::note("talvo: the web process runs in its sandbox");
    webkit_web_context_set_sandbox_enabled(web_context, TRUE);
    // Started from the single-file package, the web process runs from the package's folder.
    if (auto tree = package_tree(context.config().bundle_type)) {
      webkit_web_context_add_path_to_sandbox(web_context, tree->c_str(), TRUE);
    }
  }
  context.bridge().register_schemes(web_context);
  config::register_asset_scheme(web_context, context.config().assets,
                                config::window_origin(start_url));

  auto content_manager =
      GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  context.bridge().install(content_manager.get());
  auto settings = make_web_settings(tools);
  auto policies = make_website_policies();
  web_view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                   "user-content-manager", content_manager.get(), "settings",
                                   settings.get(), "website-policies", policies.get(), nullptr));
  // Until the page paints, the view shows the window's own dark colour, never white.
  const GdkRGBA dark = kBackground;
  webkit_web_view_set_background_color(web_view_, &dark);
  context.bridge().attach(web_view_, label_, label_);
  // Before the first load, so that the policy hears of it.
  attach_browser_chrome(context, window_, web_view_, start_url, tools);
  load_shell_page(web_view_, start_url.href());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view_));
  gtk_widget_show(GTK_WIDGET(web_view_));
  // The window was shown before the view was there, so it has picked no focus widget: without
  // one, keys never reach the page until the player clicks into it.
  gtk_widget_grab_focus(GTK_WIDGET(web_view_));
  // By the first commit a web process runs: whether it is the confined one the shell asked for.
  signals_.connect<void(WebKitLoadEvent)>(web_view_, "load-changed", [](WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_COMMITTED) check_web_process_confined();
  });
  signals_.connect<void(GdkRectangle*)>(web_view_, "size-allocate", [this](GdkRectangle* area) {
    on_content_allocated(area->width, area->height);
  });

  if (bridge::services::EventService* events = context.events()) {
    attach_webview_events(web_view_, label_, *events);
  }
  recovery_ = std::make_unique<PageRecovery>(web_view_, start_url.href());
  log_renderer_later(settings.get());
  if (tools == DeveloperTools::kOn) add_inspector_shortcut(window_, web_view_);
}

MainWindow::~MainWindow() {
  if (build_source_ != 0) g_source_remove(build_source_);
  if (correction_source_ != 0) g_source_remove(correction_source_);
  if (placement_source_ != 0) g_source_remove(placement_source_);
}

std::expected<void, std::string> MainWindow::retry_load() {
  if (!recovery_) return std::unexpected(std::string("no page is waiting to be loaded again"));
  return recovery_->retry_now();
}

std::expected<void, std::string> MainWindow::copy_report(const config::ShellConfig& config) {
  std::optional<PageRecovery::Problem> problem;
  if (recovery_) problem = recovery_->problem();
  const std::string block =
      support_block(config, problem ? problem->reason : "none: the page is shown",
                    problem ? problem->address : "", run_log::path(), run_log::tail());
  GtkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(window_), GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, block.c_str(), static_cast<gint>(block.size()));
  // Where a clipboard manager runs, the report outlives the program: the player may quit first.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  run_log::note("talvo: the report was copied to the clipboard");
  return {};
}

std::expected<void, std::string> MainWindow::set_decorations(Toggle state) {
  gtk_window_set_decorated(window_, state == Toggle::kOn);
  return {};
}

std::expected<void, std::string> MainWindow::set_fullscreen(Toggle state) {
  if (state == Toggle::kOn) {
    gtk_window_fullscreen(window_);
  } else {
    gtk_window_unfullscreen(window_);
  }
  return {};
}

std::expected<std::optional<Monitor>, std::string> MainWindow::current_monitor() const {
  GdkMonitor* monitor = monitor_of(window_);
  if (monitor == nullptr) return std::optional<Monitor>();
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  Monitor found;
  if (const char* model = gdk_monitor_get_model(monitor)) found.name = model;
  found.x = area.x * scale;
  found.y = area.y * scale;
  found.width = area.width * scale;
  found.height = area.height * scale;
  found.scale_factor = scale;
  return std::optional<Monitor>(found);
}

Extent MainWindow::fit_to_monitor(Extent wanted) {
  auto work = fills_output_ ? output_of(window_) : work_area_of(window_);
  if (!work) return wanted;
  const Margins frame = fills_output_ ? Margins{} : frame_of(window_);
  const Extent room{work->width, work->height};
  // The minimum size never exceeds what fits, or the window could not be made to fit at all.
  const Extent minimum = fit_content({kMinWidth, kMinHeight}, room, frame);
  GdkGeometry hints{};
  hints.min_width = minimum.width;
  hints.min_height = minimum.height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (fills_output_) return room;
  return fit_content(wanted, room, frame);
}

void MainWindow::place_centred(Extent content) {
  if (fills_output_) {
    if (auto output = output_of(window_)) {
      gtk_window_set_position(window_, GTK_WIN_POS_NONE);
      gtk_window_move(window_, output->x, output->y);
    }
    return;
  }
  auto work = work_area_of(window_);
  if (!work) return;
  const Margins frame = frame_of(window_);
  const Extent outer{content.width + frame.left + frame.right,
                     content.height + frame.top + frame.bottom};
  const int centre_x = work->x + (work->width - outer.width) / 2;
  const int centre_y = work->y + (work->height - outer.height) / 2;
  // A copy already there (another start of the game, say) would hide under this one: the new
  // window steps down and right by a title bar's height, or up and left where it has no room,
  // as window managers cascade windows.
  const std::vector<std::pair<int, int>> taken =
      shown_frame_corners(gtk_widget_get_display(GTK_WIDGET(window_)),
                          std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))));
  const auto free = [&](std::pair<int, int> corner) {
    return std::none_of(taken.begin(), taken.end(), [&](const std::pair<int, int>& other) {
      return std::abs(other.first - corner.first) < kCascadeStep &&
             std::abs(other.second - corner.second) < kCascadeStep;
    });
  };
  std::pair<int, int> corner = place_frame(centre_x, centre_y, outer, *work);
  for (int step = 1; step <= kCascadeSteps && !free(corner); ++step) {
    for (const int direction : {1, -1}) {
      const int offset = direction * step * kCascadeStep;
      const auto candidate = place_frame(centre_x + offset, centre_y + offset, outer, *work);
      if (free(candidate)) {
        corner = candidate;
        break;
      }
    }
  }
  gtk_window_set_position(window_, GTK_WIN_POS_NONE);
  gtk_window_move(window_, corner.first, corner.second);
}

void MainWindow::keep_on_monitor() {
  // Only a window the window manager frames has a position of its own to correct.
  if (draws_own_frame_) return;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  if (surface == nullptr) return;
  const GdkWindowState state = gdk_window_get_state(surface);
  if ((state & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED)) != 0) return;
  auto work = fills_output_ ? output_of(window_) : work_area_of(window_);
  if (!work) return;
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  // A size just asked for may not have reached the window yet.
  if (asked_) {
    width = asked_->width;
    height = asked_->height;
    asked_.reset();
  }
  const Extent fitted = fit_to_monitor({width, height});
  if (fitted.width != width || fitted.height != height) {
    gtk_window_resize(window_, fitted.width, fitted.height);
  }
  const Margins frame = fills_output_ ? Margins{} : frame_of(window_);
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  const Extent outer{fitted.width + frame.left + frame.right,
                     fitted.height + frame.top + frame.bottom};
  const auto [placed_x, placed_y] = place_frame(x, y, outer, *work);
  if (placed_x != x || placed_y != y) gtk_window_move(window_, placed_x, placed_y);
}

void MainWindow::refit_to_frame() {
  if (!refit_ || g_get_monotonic_time() > refit_->until) {
    refit_.reset();
    return;
  }
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  if (surface == nullptr) return;
  constexpr int kOwnSize = GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED;
  if ((gdk_window_get_state(surface) & kOwnSize) != 0) return;
  const Extent fitted = fit_to_monitor(refit_->wanted);
  if (fitted == refit_->fitted) return;
  refit_->fitted = fitted;
  gtk_window_resize(window_, fitted.width, fitted.height);
  asked_ = fitted;
  plan_keep_on_monitor();
}

std::expected<void, std::string> MainWindow::set_logical_size(double width, double height) {
  const Extent wanted{static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height))};
  const Extent fitted = fit_to_monitor(wanted);
  if (!draws_own_frame_) {
    refit_ = Refit{wanted, fitted, g_get_monotonic_time() + kRefitMicroseconds};
  }
  const int w = fitted.width;
  const int h = fitted.height;
  // On X11 the window manager draws the frame and the toolkit's request is exact; a correction
  // there would only fight the user's own resizing.
  if (draws_own_frame_) {
    size_request_ =
        SizeRequest{w, h, w, h, kSizeCorrections, g_get_monotonic_time() + kSizeSettleMicroseconds};
  }
  gtk_window_resize(window_, w, h);
  asked_ = fitted;
  // Growing may put part of the frame off the monitor.
  plan_keep_on_monitor();
  return {};
}

void MainWindow::plan_keep_on_monitor() {
  if (draws_own_frame_ || placement_source_ != 0) return;
  placement_source_ = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) noexcept -> gboolean {
        auto* self = static_cast<MainWindow*>(data);
        self->placement_source_ = 0;
        self->keep_on_monitor();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void MainWindow::on_content_allocated(int width, int height) {
  if (!size_request_) return;
  SizeRequest& request = *size_request_;
  if (g_get_monotonic_time() > request.settle_until || request.corrections_left <= 0) {
    // Settled, or the window manager holds another size: from here on it and the user decide.
    size_request_.reset();
    return;
  }
  // A first allocation of the wanted size may still be followed by one against the old frame.
  if (width == request.width && height == request.height) return;
  // Asking for the same size again would change nothing, since the toolkit believes it has it:
  // correct the request by what the content misses. A resize queued while the toolkit allocates
  // is dropped, so it is asked for once this allocation is done.
  --request.corrections_left;
  request.asked_width += request.width - width;
  request.asked_height += request.height - height;
  if (correction_source_ != 0) return;  // the pending correction asks for the newest size
  correction_source_ = g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) noexcept -> gboolean {
        auto* self = static_cast<MainWindow*>(data);
        self->correction_source_ = 0;
        if (self->size_request_) {
          gtk_window_resize(self->window_, self->size_request_->asked_width,
                            self->size_request_->asked_height);
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

std::expected<void, std::string> MainWindow::set_physical_size(int width, int height) {
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  return set_logical_size(static_cast<double>(width) / scale, static_cast<double>(height) / scale);
}

std::expected<void, std::string> apply_display_settings(MainWindow& window,
                                                        const settings::DisplaySettings& display) {
  const double width = display.width;
  const double height = display.height;
  if (display.mode == "fullscreen") {
    if (auto r = window.set_decorations(Toggle::kOff); !r) return r;
    if (auto r = window.set_fullscreen(Toggle::kOn); !r) return r;
    // The monitor's size is best effort: without a monitor, or if the resize fails, the window
    // is still fullscreen.
    if (auto monitor = window.current_monitor(); monitor && *monitor) {
      (void)window.set_physical_size((*monitor)->width, (*monitor)->height);
    }
    return {};
  }
  const Toggle decorations = display.mode == "borderless" ? Toggle::kOff : Toggle::kOn;
  if (auto r = window.set_fullscreen(Toggle::kOff); !r) return r;
  if (auto r = window.set_decorations(decorations); !r) return r;
  return window.set_logical_size(width, height);
}

std::expected<void, std::string> setup_main_window(AppContext& context) {
  const Environment& env = context.environment();
  const std::string& identifier = context.config().identifier;

  // 1. The stored record, or the default.
  settings::SettingsFile stored = settings::read_settings(env, identifier);

  // 2. First run: create the file with what was read. A failure is not fatal.
  if (auto path = settings::settings_path(env, identifier); path) {
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) {
      auto written = settings::write_settings(env, identifier, stored);
      run_log::note(written ? "talvo: created the settings file " + *path
                            : "talvo: cannot create the settings file " + *path + ": " +
                                  written.error());
    }
  }

  // 3. The start page; an unusable value ends start-up here.
  auto start_url = resolve_start_url(env, context.config().default_start_url());
  if (!start_url) fatal(start_url.error());
  run_log::note("talvo: start page " + start_url->href());

  // 4. The window.
  auto window = MainWindow::create(context, *start_url, stored.display);
  if (!window) return std::unexpected(window.error());
  MainWindow& created = **window;
  context.add_window(std::move(*window));

  // 5. The stored display mode.
  return apply_display_settings(created, stored.display);
}

}  // namespace talvo::app
