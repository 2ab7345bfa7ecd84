#include "app/browser_chrome.h"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "app/application.h"
#include "app/main_window.h"
#include "app/package_environment.h"
#include "app/page_policy.h"
#include "app/session_bus.h"
#include "app/web_caches.h"
#include "app/window_fit.h"
#include "bridge/page_origins.h"
#include "platform/gobject_ptr.h"
#include "platform/run_log.h"
#include "platform/signals.h"
#include "platform/url.h"
#include "settings/settings.h"

namespace talvo::app {

namespace {

// How much of a dropped web address the line on standard error shows.
constexpr std::size_t kShownAddress = 200;

// How long the desktop portal may take to take the address; a portal that answers later may
// still open it, so nothing else is tried then.
constexpr int kPortalTimeoutMilliseconds = 5000;

std::string shown(std::string_view address) {
  if (address.size() <= kShownAddress) return std::string(address);
  return std::string(address.substr(0, kShownAddress)) + "...";
}

// "a" or "an" before a scheme's name as it is read out: a name without a vowel is spelled letter
// by letter ("an ftp:", "an sms:", "a ws:"), any other is read as a word ("an about:", "a data:").
std::string_view indefinite_article(std::string_view scheme) {
  constexpr std::string_view kVowels = "aeiouy";
  if (scheme.empty()) return "a";
  const char first = scheme.front();
  const bool spelled = scheme.find_first_of(kVowels) == std::string_view::npos;
  // The letters whose names begin with a vowel sound: "ef", "aitch", "el", "em", "en", "ar",
  // "es", "ex".
  const bool vowel_sound = spelled
                               ? std::string_view("fhlmnrsx").find(first) != std::string_view::npos
                               : kVowels.substr(0, 5).find(first) != std::string_view::npos;
  return vowel_sound ? "an" : "a";
}

NewWindowVerdict drop(std::string subject, std::string reason) {
  return {NewWindowVerdict::Kind::kDrop, {}, std::move(subject), std::move(reason)};
}

}  // namespace

NewWindowVerdict judge_new_window(std::string_view requested, bool user_gesture) {
  auto parsed = url::parse(requested);
  if (!parsed) return drop("an address that does not parse", parsed.error());
  const url::Url& address = *parsed;
  if (address.scheme() != "http" && address.scheme() != "https") {
    return drop(
        std::string(indefinite_article(address.scheme())) + " " + address.scheme() + ": address",
        "only http and https addresses open in the browser");
  }
  if (!user_gesture) return drop(shown(address.href()), "not asked for by a click or a key press");
  if (!address.username().empty() || !address.password().empty()) {
    return drop(address.origin(), "the address carries a user name or password");
  }
  if (address.href().size() > kLongestOpenedAddress) {
    return drop(address.origin(), "the address is longer than 32 KiB");
  }
  return {NewWindowVerdict::Kind::kOpen, address.href(), {}, {}};
}

std::optional<std::string> RefusalLog::note(std::string_view subject, std::string_view reason,
                                            Clock::time_point now) {
  std::string_view start, summary;
  switch (kind_) {
    case Refused::kNewWindow:
      start = "talvo: no new window for ";
      summary = " more requests for a new window (";
      break;
    case Refused::kDownload:
      start = "talvo: no download of ";
      summary = " more downloads (";
      break;
    case Refused::kNavigation:
      start = "talvo: the window does not go to ";
      summary = " more navigations of the window (";
      break;
  }
  ++total_;
  if (total_ <= burst_) {
    std::string line = std::string(start) + std::string(subject) + ": " + std::string(reason);
    if (total_ == burst_) line += " (further ones are summarised)";
    return line;
  }
  ++unreported_;
  if (last_summary_ && now - *last_summary_ < interval_) return std::nullopt;
  last_summary_ = now;
  std::string line = "talvo: dropped " + std::to_string(unreported_) + std::string(summary) +
                     std::to_string(total_) + " in this run)";
  unreported_ = 0;
  return line;
}

settings::DisplaySettings display_after_fullscreen_key(const settings::DisplaySettings& stored,
                                                       bool fullscreen_now) {
  return {stored.width, stored.height, fullscreen_now ? "windowed" : "fullscreen"};
}

namespace {

void write_line(const std::string& line) { run_log::report(line); }

// ---------------------------------------------------------------------------------------------
// Opening an address in the player's browser, without waiting on the main thread.

struct OpenRequest {
  std::string address;
  std::string parent_window;  // the portal's "x11:<id>", or empty
};

// The desktop's default handler for the scheme, started with the user's own environment (the
// variables the package and the cache folders changed).
void open_with_default_handler(std::unique_ptr<OpenRequest> request) {
  auto launch = GObjectPtr<GAppLaunchContext>::adopt(
      G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(gdk_display_get_default())));
  restore_package_variables(launch.get(), Environment::process());
  restore_user_caches(launch.get());
  const std::string address = request->address;
  g_app_info_launch_default_for_uri_async(
      address.c_str(), launch.get(), nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) noexcept {
        std::unique_ptr<OpenRequest> request(static_cast<OpenRequest*>(data));
        GError* raw_error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &raw_error)) {
          write_line("talvo: cannot open " + shown(request->address) +
                     " in the browser: " + raw_error->message);
          g_error_free(raw_error);
        }
      },
      request.release());
}

void on_portal_answer(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<OpenRequest> request(static_cast<OpenRequest*>(data));
  GError* raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
  if (reply != nullptr) {
    // The portal took the address; it opens it itself, asking the player if it must.
    g_variant_unref(reply);
    return;
  }
  const bool timed_out = g_error_matches(raw_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  if (timed_out) {
    write_line("talvo: the desktop portal did not answer in time for " + shown(request->address) +
               ": " + raw_error->message);
  }
  g_error_free(raw_error);
  // No portal runs, or it refused: the desktop's own handler.
  if (!timed_out) open_with_default_handler(std::move(request));
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<OpenRequest> request(static_cast<OpenRequest*>(data));
  GError* raw_error = nullptr;
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &raw_error));
  if (!bus) {
    g_error_free(raw_error);
    open_with_default_handler(std::move(request));
    return;
  }
  // The shared connection would end the process when the bus goes away.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GVariant* arguments = g_variant_new("(ssa{sv})", request->parent_window.c_str(),
                                      request->address.c_str(), &options);
  // Only a portal that runs: starting one now could take longer than the player waits.
  g_dbus_connection_call(bus.get(), "org.freedesktop.portal.Desktop",
                         "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
                         "OpenURI", arguments, G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMilliseconds, nullptr,
                         &on_portal_answer, request.release());
}

void open_in_browser(std::unique_ptr<OpenRequest> request) {
  if (!session_bus_present()) {
    open_with_default_handler(std::move(request));
    return;
  }
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_session_bus, request.release());
}

std::string portal_parent(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* surface = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) {
    char text[32];
    std::snprintf(text, sizeof text, "x11:%lx",
                  static_cast<unsigned long>(gdk_x11_window_get_xid(surface)));
    return text;
  }
#endif
  (void)window;
  return {};
}

// ---------------------------------------------------------------------------------------------
// What the page may start: new windows, downloads, new top documents.

// An address the engine handed over, as it may appear in a line: serialised by the parser, so
// percent-encoded, and shortened.
std::string reported(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return "an address that does not parse";
  return shown(parsed->href());
}

struct PagePolicyState {
  explicit PagePolicyState(GtkWindow* window, std::vector<bridge::AdmittedOrigin> listed)
      : window(window),
        listed(std::move(listed)),
        guard([this](const url::Url& address) { return origin_listed(this->listed, address); }) {
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&this->window));
  }
  ~PagePolicyState() {
    if (window != nullptr) {
      g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    }
  }
  PagePolicyState(const PagePolicyState&) = delete;
  PagePolicyState& operator=(const PagePolicyState&) = delete;
  // The view may outlive its window, which others hold.
  GtkWindow* window;
  const std::vector<bridge::AdmittedOrigin> listed;
  TopNavigationGuard guard;
  LaunchGate launches;
  RefusalLog new_windows{Refused::kNewWindow};
  RefusalLog downloads{Refused::kDownload};
  RefusalLog navigations{Refused::kNavigation};
};

constexpr char kPolicyKey[] = "talvo-page-policy";

PagePolicyState* policy_of(WebKitWebView* view) {
  return static_cast<PagePolicyState*>(g_object_get_data(G_OBJECT(view), kPolicyKey));
}

void note_refusal(RefusalLog& log, std::string_view subject, std::string_view reason) {
  if (auto line = log.note(subject, reason, RefusalLog::Clock::now())) write_line(*line);
}

constexpr std::string_view kNoDownloads = "the shell saves no downloads";

WebKitWebView* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) noexcept {
  try {
    PagePolicyState& state = *policy_of(view);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    NewWindowVerdict verdict = judge_new_window(uri != nullptr ? uri : "",
                                                webkit_navigation_action_is_user_gesture(action));
    // The engine's gesture lasts for the whole of a click's handler; the press does not.
    if (verdict.kind == NewWindowVerdict::Kind::kOpen && !state.launches.take()) {
      verdict = drop(shown(verdict.address), "one browser window opens per click or key press");
    }
    if (verdict.kind == NewWindowVerdict::Kind::kOpen) {
      open_in_browser(std::make_unique<OpenRequest>(
          OpenRequest{std::move(verdict.address), portal_parent(state.window)}));
    } else {
      note_refusal(state.new_windows, verdict.subject, verdict.reason);
    }
  } catch (const std::exception&) {
  }
  // Never a second view: the page's window.open gets null.
  return nullptr;
}

std::optional<std::string_view> header(SoupMessageHeaders* headers, const char* name) {
  const char* value = headers != nullptr ? soup_message_headers_get_one(headers, name) : nullptr;
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

gboolean decide(WebKitWebView* view, WebKitPolicyDecision* decision,
                WebKitPolicyDecisionType type) {
  PagePolicyState& state = *policy_of(view);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    state.guard.on_navigation(
        uri != nullptr ? uri : "", webkit_navigation_action_is_user_gesture(action) != FALSE,
        webkit_navigation_action_is_redirect(action) != FALSE, PolicyClock::now());
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* answer = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(answer);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(answer);
  const char* raw_uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string_view uri = raw_uri != nullptr ? raw_uri : "";
  SoupMessageHeaders* headers =
      response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
  if (would_download(header(headers, "Content-Disposition"),
                     webkit_response_policy_decision_is_mime_type_supported(answer) != FALSE)) {
    webkit_policy_decision_ignore(decision);
    note_refusal(state.downloads, reported(uri), kNoDownloads);
    return TRUE;
  }
  if (!webkit_response_policy_decision_is_main_frame_main_resource(answer)) {
    state.guard.on_frame_response(uri);
    return FALSE;
  }
  if (auto reason = state.guard.judge_top_response(uri)) {
    webkit_policy_decision_ignore(decision);
    note_refusal(state.navigations, reported(uri), *reason);
    return TRUE;
  }
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) noexcept {
  try {
    return decide(view, decision, type);
  } catch (const std::exception&) {
    // Nothing is let through that was not judged.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
}

// Every download, however it began (a link's download attribute, a blob, the engine's own
// choice), stops before it has a file.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) noexcept {
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* refused, gchar*, gpointer) noexcept -> gboolean {
                     webkit_download_cancel(refused);
                     return TRUE;
                   }),
                   nullptr);
  webkit_download_cancel(download);
  try {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    PagePolicyState* state = policy_of(WEBKIT_WEB_VIEW(data));
    if (state != nullptr)
      note_refusal(state->downloads, reported(uri != nullptr ? uri : ""), kNoDownloads);
  } catch (const std::exception&) {
  }
}

// A press of the player's, which lets one browser launch through.
gboolean on_press(WebKitWebView* view, GdkEvent* event, gpointer) noexcept {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_BUTTON_PRESS || type == GDK_KEY_PRESS || type == GDK_TOUCH_BEGIN) {
    if (PagePolicyState* state = policy_of(view)) state->launches.note_press();
  }
  return FALSE;
}

void on_top_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) noexcept {
  if (event != WEBKIT_LOAD_STARTED) return;
  if (PagePolicyState* state = policy_of(view))
    state->guard.on_top_load_started(PolicyClock::now());
}

std::vector<bridge::AdmittedOrigin> listed_origins(const AppContext& context,
                                                   const url::Url& start_url) {
  std::vector<bridge::AdmittedOrigin> listed;
  if (context.config().permissions != nullptr) {
    // The shell's own pages are loaded by the shell alone, never by a page.
    for (auto& origin : bridge::admitted_page_origins(*context.config().permissions).origins) {
      if (origin.scheme != "bridge") listed.push_back(std::move(origin));
    }
  }
  if (start_url.host()) {
    listed.push_back(bridge::AdmittedOrigin{
        start_url.scheme(), *start_url.host(),
        start_url.port() ? std::to_string(*start_url.port()) : std::string()});
  }
  return listed;
}

void attach_page_policy(AppContext& context, GtkWindow* window, WebKitWebView* view,
                        const url::Url& start_url) {
  auto* state = new PagePolicyState(window, listed_origins(context, start_url));
  g_object_set_data_full(G_OBJECT(view), kPolicyKey, state, [](gpointer data) noexcept {
    delete static_cast<PagePolicyState*>(data);
  });
  // The engine would drop a script's window.open without a gesture before asking; letting every
  // request through to the handler keeps one rule for all, and the line that tells of it.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view),
                                                                TRUE);
  g_signal_connect(view, "create", G_CALLBACK(&on_create), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_top_load_changed), nullptr);
  for (const char* press : {"button-press-event", "key-press-event", "touch-event"}) {
    g_signal_connect(view, press, G_CALLBACK(&on_press), nullptr);
  }
  g_signal_connect_object(webkit_web_view_get_context(view), "download-started",
                          G_CALLBACK(&on_download_started), view, G_CONNECT_DEFAULT);
}

// ---------------------------------------------------------------------------------------------

struct ChromeState {
  AppContext* context = nullptr;
  GtkWindow* window = nullptr;
  bool fullscreen_key_down = false;  // a held key repeats its presses; one toggle per press
  SignalScope signals;
};

constexpr char kStateKey[] = "talvo-browser-chrome";

ChromeState& state_of(GtkWindow* window) {
  return *static_cast<ChromeState*>(g_object_get_data(G_OBJECT(window), kStateKey));
}

bool is_fullscreen_key(const GdkEventKey* event) {
  const auto held = event->state & gtk_accelerator_get_default_mod_mask();
  return held == 0 && event->keyval == GDK_KEY_F11;
}

// Stores the player's choice as the page's own save_settings does, then shows it. The window is
// switched even when the file cannot be written: the key is the player's way out of fullscreen.
void toggle_fullscreen(ChromeState& state) {
  AppContext& context = *state.context;
  const settings::SettingsFile stored =
      settings::read_settings(context.environment(), context.identifier());
  // The window's own state says whether it is fullscreen where a window manager keeps it; where
  // none does (no window manager, or a session that fills the output with the one window
  // anyway), the stored mode is what the player last chose.
  const MainWindow* main = context.window("main");
  const bool state_kept =
      main != nullptr && !main->fills_output() && fullscreen_state_kept(state.window);
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(state.window));
  const bool fullscreen_now =
      state_kept
          ? surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0
          : stored.display.mode == "fullscreen";
  const settings::SettingsFile next = settings::normalize_settings(
      settings::SettingsFile{display_after_fullscreen_key(stored.display, fullscreen_now)});
  if (auto written = settings::write_settings(context.environment(), context.identifier(), next);
      !written) {
    write_line("talvo: the display mode chosen with F11 is not stored: " + written.error());
  }
  if (const auto applied = context.apply_display_settings(next.display);
      applied.kind == settings::DisplayApplyResult::Kind::kFailed) {
    write_line("talvo: cannot switch the display mode: " + applied.error);
  }
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
  if (!is_fullscreen_key(event)) return FALSE;
  ChromeState& state = state_of(GTK_WINDOW(data));
  if (!state.fullscreen_key_down) {
    state.fullscreen_key_down = true;
    toggle_fullscreen(state);
  }
  return TRUE;
}

gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
  if (event->keyval != GDK_KEY_F11) return FALSE;
  ChromeState& state = state_of(GTK_WINDOW(data));
  const bool ours = std::exchange(state.fullscreen_key_down, false);
  return ours ? TRUE : FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) noexcept {
  // The release may go to another window.
  state_of(GTK_WINDOW(data)).fullscreen_key_down = false;
  return FALSE;
}

}  // namespace

void load_shell_page(WebKitWebView* view, const std::string& address) {
  if (PagePolicyState* state = policy_of(view)) state->guard.expect_shell_load(address);
  webkit_web_view_load_uri(view, address.c_str());
}

void load_shell_html(WebKitWebView* view, const std::string& html, const std::string& address) {
  if (PagePolicyState* state = policy_of(view)) state->guard.expect_shell_load(address);
  webkit_web_view_load_html(view, html.c_str(), address.c_str());
}

void attach_browser_chrome(AppContext& context, GtkWindow* window, WebKitWebView* view,
                           const url::Url& start_url, DeveloperTools tools) {
  auto* state = new ChromeState{&context, window, false, {}};
  g_object_set_data_full(G_OBJECT(window), kStateKey, state,
                         [](gpointer data) noexcept { delete static_cast<ChromeState*>(data); });

  // Each handler goes with the window, and so does the state it reads; those on the view, which
  // others may keep longer, go with the state.
  SignalScope& signals = state->signals;
  if (tools == DeveloperTools::kOff) {
    // Handled: no menu; the page had its contextmenu event before this.
    signals.connect<gboolean(WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*)>(
        view, "context-menu",
        [](WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*) -> gboolean { return TRUE; }, TRUE);
  }
  attach_page_policy(context, window, view, start_url);
  // The page's window.close() (a game's own Quit button) asks as the window's close button does,
  // so that a close-requested listener may still keep the window.
  signals.connect<void()>(view, "close", [window] { gtk_window_close(window); });
  signals.connect<gboolean(GdkEventKey*)>(window, "key-press-event", [window](GdkEventKey* event) {
    return on_key_press(nullptr, event, window);
  });
  signals.connect<gboolean(GdkEventKey*)>(
      window, "key-release-event",
      [window](GdkEventKey* event) { return on_key_release(nullptr, event, window); });
  signals.connect<gboolean(GdkEventFocus*)>(
      window, "focus-out-event",
      [window](GdkEventFocus* event) { return on_focus_out(nullptr, event, window); });
}

}  // namespace talvo::app
