// The shell's own start-up steps, one at a time and in process, so that the whole-program figures
// of startup_bench can be split into what the shell adds before the window appears: the invoke
// key, the configuration record (icon decode, permission patterns, embedded assets), the settings
// read and first-run write, the application context with its bridge, the page scripts installed
// into a content manager, and the toolkit's application object. Each is set against the nearest
// thing a bare web-view program does, where there is one.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/application.h"
#include "bridge/bridge.h"
#include "config/permissions.h"
#include "config/shell_config.h"
#include "platform/gobject_ptr.h"
#include "settings/settings.h"
#include "support/display.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace talvo;

// An environment whose HOME and XDG folders are a private temporary directory.
Environment environment_in(const test_support::UserFolders& folders) {
  Environment env;
  env.variable = [vars = folders.variables()](const char* name) -> std::optional<std::string> {
    for (const auto& [key, value] : vars) {
      if (key == name) return value;
    }
    return std::nullopt;
  };
  env.passwd_home = [] { return std::optional<std::string>(); };
  return env;
}

void BM_DrawInvokeKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bridge::draw_invoke_key());
}
BENCHMARK(BM_DrawInvokeKey);

void BM_BuildShellConfig(benchmark::State& state) {
  for (auto _ : state) {
    auto config = config::build_shell_config(config::DevelopmentOrigins::kAdmitted);
    if (!config) state.SkipWithError(config.error().c_str());
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_BuildShellConfig)->Unit(benchmark::kMicrosecond);

// The icon decode alone: the part of the configuration record that reads a PNG.
void BM_DecodeDefaultIcon(benchmark::State& state) {
  for (auto _ : state) {
    GError* error = nullptr;
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_resource("/talvo/icons/32x32.png", &error));
    if (error != nullptr) {
      state.SkipWithError(error->message);
      g_error_free(error);
      break;
    }
    benchmark::DoNotOptimize(pixbuf.get());
  }
}
BENCHMARK(BM_DecodeDefaultIcon)->Unit(benchmark::kMicrosecond);

void BM_ReadSettingsFirstRun(benchmark::State& state) {
  test_support::UserFolders folders("talvo-steps-bench");
  const Environment env = environment_in(folders);
  for (auto _ : state) benchmark::DoNotOptimize(settings::read_settings(env, "com.pruvel.talvo"));
}
BENCHMARK(BM_ReadSettingsFirstRun)->Unit(benchmark::kMicrosecond);

void BM_ReadSettingsStored(benchmark::State& state) {
  test_support::UserFolders folders("talvo-steps-bench");
  const Environment env = environment_in(folders);
  if (!settings::write_settings(env, "com.pruvel.talvo", settings::default_settings())) {
    state.SkipWithError("cannot write the settings file");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(settings::read_settings(env, "com.pruvel.talvo"));
}
BENCHMARK(BM_ReadSettingsStored)->Unit(benchmark::kMicrosecond);

// The first run writes the file: folders made, a temporary file written and renamed.
void BM_WriteSettingsFirstRun(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto folders = std::make_unique<test_support::UserFolders>("talvo-steps-bench");
    const Environment env = environment_in(*folders);
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        settings::write_settings(env, "com.pruvel.talvo", settings::default_settings()));
    state.PauseTiming();
    folders.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WriteSettingsFirstRun)->Unit(benchmark::kMicrosecond);

// The application context: the bridge with its command table and the built-in services.
void BM_ApplicationContext(benchmark::State& state) {
  auto config = config::build_shell_config(config::DevelopmentOrigins::kAdmitted);
  if (!config) {
    state.SkipWithError(config.error().c_str());
    return;
  }
  for (auto _ : state) {
    app::AppContext context(*config, "key", Environment::process());
    benchmark::DoNotOptimize(&context);
  }
}
BENCHMARK(BM_ApplicationContext)->Unit(benchmark::kMicrosecond);

// The page scripts going into a content manager, against an empty content manager.
void BM_ContentManagerBare(benchmark::State& state) {
  for (auto _ : state) {
    auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    benchmark::DoNotOptimize(manager.get());
  }
}
BENCHMARK(BM_ContentManagerBare)->Unit(benchmark::kMicrosecond);

void BM_ContentManagerWithPageScripts(benchmark::State& state) {
  auto config = config::build_shell_config(config::DevelopmentOrigins::kAdmitted);
  if (!config) {
    state.SkipWithError(config.error().c_str());
    return;
  }
  app::AppContext context(*config, "key", Environment::process());
  for (auto _ : state) {
    auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    context.bridge().install(manager.get());
    benchmark::DoNotOptimize(manager.get());
  }
}
BENCHMARK(BM_ContentManagerWithPageScripts)->Unit(benchmark::kMicrosecond);

// The toolkit's application object, which the bare program does not make.
void BM_GtkApplicationRegister(benchmark::State& state) {
  for (auto _ : state) {
    auto application = GObjectPtr<GtkApplication>::adopt(
        gtk_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS));
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application.get()), nullptr, &error)) {
      state.SkipWithError(error != nullptr ? error->message : "registration failed");
      if (error != nullptr) g_error_free(error);
      break;
    }
    benchmark::DoNotOptimize(application.get());
  }
}
BENCHMARK(BM_GtkApplicationRegister)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The toolkit needs a display; a private one, with private HOME and XDG folders.
  auto display = test_support::PrivateDisplay::start("talvo-steps-bench-display");
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 1;
  }
  // First calls pay for what a start pays once (loading the image loader, first D-Bus attempt),
  // which the repeated benchmarks below no longer see; they are timed once here, in the shell's
  // order.
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  auto start = Clock::now();
  auto key = bridge::draw_invoke_key();
  const double key_ms = since(start);
  start = Clock::now();
  auto config = config::build_shell_config(config::DevelopmentOrigins::kAdmitted);
  const double config_ms = since(start);
  start = Clock::now();
  const bool gtk_ready = gtk_init_check(nullptr, nullptr);
  const double gtk_ms = since(start);
  if (!key || !config || !gtk_ready) {
    std::fprintf(stderr, "cannot draw a key, build the configuration or initialise GTK\n");
    return 1;
  }
  start = Clock::now();
  {
    auto application = GObjectPtr<GtkApplication>::adopt(
        gtk_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS));
    (void)g_application_register(G_APPLICATION(application.get()), nullptr, nullptr);
  }
  const double application_ms = since(start);
  std::printf(
      "First calls in this process: invoke key %.3f ms, configuration record %.3f ms, "
      "gtk_init_check %.3f ms, application object registered %.3f ms\n",
      key_ms, config_ms, gtk_ms, application_ms);
  std::fflush(stdout);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
