#include "app/application.h"

#include <pthread.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "app/fatal.h"
#include "app/main_window.h"
#include "app/sandbox.h"
#include "app/services.h"
#include "app/session_bus.h"
#include "app/start_url.h"
#include "app/support_log.h"
#include "app/web_caches.h"
#include "bridge/page_scripts.h"
#include "config/build_settings.h"
#include "config/permissions.h"
#include "platform/memory.h"
#include "platform/os_error.h"
#include "platform/run_log.h"
#include "platform/signals.h"

namespace talvo::app {

namespace {

// The configuration record is built on a thread of its own with a large stack, and start-up
// waits for it. The kernel keeps only 15 bytes of a thread name; messages use the whole name.
constexpr char kConfigThreadName[] = "generated bridge context creation";
constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;

config::ShellConfig build_config_on_thread(config::DevelopmentOrigins development) {
  struct Work {
    config::DevelopmentOrigins development;
    std::optional<std::expected<config::ShellConfig, std::string>> result;
  } work{development, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigThreadStack);
  pthread_t thread;
  int error = pthread_create(
      &thread, &attributes,
      [](void* data) noexcept -> void* {
        std::string short_name(kConfigThreadName, 15);
        pthread_setname_np(pthread_self(), short_name.c_str());
        auto* w = static_cast<Work*>(data);
        try {
          w->result = config::build_shell_config(w->development);
        } catch (const std::exception& e) {
          w->result = std::unexpected(std::string(e.what()));
        }
        return nullptr;
      },
      &work);
  pthread_attr_destroy(&attributes);
  if (error != 0) fatal("unable to create thread with 8MiB stack: " + os_error_text(error));
  pthread_join(thread, nullptr);
  if (!work.result || !*work.result) {
    fatal(std::string("thread '") + kConfigThreadName +
          "' failed: " + (work.result ? work.result->error() : std::string("no configuration")));
  }
  return std::move(**work.result);
}

}  // namespace

AppContext::AppContext(config::ShellConfig config, std::string invoke_key, Environment env)
    : config_(std::move(config)), invoke_key_(std::move(invoke_key)), env_(std::move(env)) {
  bridge::BridgeOptions options;
  options.invoke_key = invoke_key_;
  options.permissions = config_.permissions;
  options.handler = [this](const bridge::InvokeRequest& request, const bridge::Resolver& resolver) {
    settings::PageCommandResult result =
        settings::handle_page_command(request.command, request.body, *this);
    if (result.kind == settings::PageCommandResult::Kind::kNotHandled) return false;
    if (result.kind == settings::PageCommandResult::Kind::kAnswered)
      resolver.resolve(std::move(result.answer));
    return true;
  };
  options.services = builtin_services(*this);
  if (config_.global_api) options.global_scripts = {std::string(bridge::global_api_script())};
  bridge_ = std::make_unique<bridge::Bridge>(std::move(options));
}

AppContext::~AppContext() = default;

MainWindow* AppContext::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> AppContext::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& entry : windows_) labels.push_back(entry.first);
  return labels;
}

void AppContext::add_window(std::unique_ptr<MainWindow> window) {
  std::string label = window->label();
  windows_[label] = std::move(window);
}

void AppContext::remove_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it != windows_.end()) windows_.erase(it);
}

bool AppContext::request_exit(int status) {
  if (application_ == nullptr) return false;
  exit_status_ = status;
  g_application_quit(G_APPLICATION(application_));
  return true;
}

void AppContext::exit_now(int status) {
  run_log::finish(status);
  std::_Exit(status);
}

std::expected<void, std::string> AppContext::retry_load() {
  MainWindow* main = window("main");
  if (main == nullptr) return std::unexpected(std::string("window not found: main"));
  return main->retry_load();
}

std::expected<void, std::string> AppContext::copy_report() {
  MainWindow* main = window("main");
  if (main == nullptr) return std::unexpected(std::string("window not found: main"));
  return main->copy_report(config_);
}

settings::DisplayApplyResult AppContext::apply_display_settings(
    const settings::DisplaySettings& display) {
  MainWindow* main = window("main");
  if (main == nullptr) return settings::DisplayApplyResult::no_window();
  return settings::DisplayApplyResult::of(app::apply_display_settings(*main, display));
}

int run_application() {
  return_large_allocations_to_system();

  // The run's invoke key, drawn before anything else.
  auto key = bridge::draw_invoke_key();
  if (!key) fatal("failed to draw the invoke key: " + key.error());
  // The key is a secret of the run: should it ever be part of a line, the log leaves it out.
  run_log::keep_out(*key);
  // The confined web process gets the shell's own caches, not every program's. Before any other
  // thread runs: it changes the environment.
  keep_web_caches_own(Environment::process(), build::kIdentifier);
  // A bus address whose socket is missing is never handed to the engine. Before any other
  // thread runs, for the same reason.
  leave_out_unusable_session_bus();
  // Whether the web process can be confined is found out while the rest of start-up runs, and
  // the session bus is made ready for the application object.
  start_sandbox_probe();
  warm_up_session_bus();

  // The configuration record, on its own thread. The development server's origins are
  // admitted only in a run that starts there; the start page itself is checked again, with its
  // message, when the window is set up.
  // The user's own folders are answered as the user set them.
  Environment environment = with_user_caches(Environment::process());
  auto start_url = resolve_start_url(environment, "");
  config::ShellConfig config =
      build_config_on_thread(start_url ? config::development_origins_for(*start_url)
                                       : config::DevelopmentOrigins::kRefused);
  start_run_log(environment, config);

  // The desktop knows the window by the identifier: the toolkit names the X11 window class and
  // the Wayland app id after the program name. The application object stays without an id.
  g_set_prgname(config.identifier.c_str());

  // The default main context, owned by this thread.
  GMainContext* main_context = g_main_context_default();
  if (!g_main_context_acquire(main_context)) {
    fatal(
        "Failed to initialize gtk backend!: Failed to acquire ownership of main context, already "
        "acquired by another thread");
  }
  g_main_context_push_thread_default(main_context);

  // GTK on this thread; in practice this fails when no display can be opened. The program's
  // own arguments never reach the toolkit; the one given here makes both halves of WM_CLASS the
  // identifier, on every window the toolkit makes, instead of a class derived from the name by
  // capitalising it.
  std::string program_name = config.identifier;
  std::string class_option = "--class=" + config.identifier;
  std::array<char*, 3> toolkit_arguments{program_name.data(), class_option.data(), nullptr};
  int toolkit_argc = 2;
  char** toolkit_argv = toolkit_arguments.data();
  if (!gtk_init_check(&toolkit_argc, &toolkit_argv)) {
    fatal("Failed to initialize gtk backend!: Failed to initialize GTK");
  }
  log_display();

  // The application context: the page-command handler, the window's set-up step and the
  // built-in services.
  static AppContext* context = nullptr;  // lives until the process ends
  context = new AppContext(std::move(config), std::move(*key), std::move(environment));

  if (const auto& icon = context->config().default_window_icon) {
    auto bytes = GBytesPtr(g_bytes_new(icon->rgba.data(), icon->rgba.size()));
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
        static_cast<int>(icon->height), static_cast<int>(icon->width) * 4));
    gtk_window_set_default_icon(pixbuf.get());
  }

  // The application object. Without an application id every start gets its own window; copies run
  // side by side.
  auto application =
      GObjectPtr<GtkApplication>::adopt(gtk_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS));
  context->set_gtk_application(application.get());

  // The set-up step: the window, shown dark, and behind it the engine, whose processes start at
  // once. Registering the application object comes after it, because registering waits on the
  // session bus (the session manager's and the desktop portal's names, started on demand); that
  // wait now passes while the window is on screen and the engine's processes start. Nothing may
  // leave this step: a throw ends start-up plainly.
  {
    decltype(setup_main_window(*context)) result;
    try {
      result = setup_main_window(*context);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    if (!result) {
      fatal("Failed to setup app: error encountered during setup hook: " + result.error());
    }
  }

  // Where the window appears only once drawn (Wayland), the main loop turns here until it has
  // been drawn and its engine built, so that registering waits after that as well.
  // A window closed meanwhile leaves the registry, so it is looked up again at every turn.
  for (const std::string& label : context->window_labels()) {
    while (true) {
      MainWindow* window = context->window(label);
      if (window == nullptr || window->engine_built()) break;
      g_main_context_iteration(nullptr, TRUE);
    }
  }

  GError* raw_error = nullptr;
  if (!g_application_register(G_APPLICATION(application.get()), nullptr, &raw_error)) {
    GErrorPtr error(raw_error);
    fatal(std::string("error while running Talvo: ") +
          (error ? error->message : "registration failed"));
  }
  // The application keeps running while its windows are open; a window can join it only once it
  // is registered.
  for (const std::string& label : context->window_labels()) {
    if (MainWindow* window = context->window(label)) {
      gtk_window_set_application(window->gtk_window(), application.get());
    }
  }

  // The ready notification finds the window made; a handler must be connected all the same, or
  // the toolkit complains that the application does nothing when activated.
  connect_signal<void()>(application.get(), "activate", [] {});

  // Arguments are not interpreted: the application sees none.
  int status = g_application_run(G_APPLICATION(application.get()), 0, nullptr);
  context->set_gtk_application(nullptr);
  status = status != 0 ? status : context->exit_status();
  run_log::finish(status);
  return status;
}

}  // namespace talvo::app
