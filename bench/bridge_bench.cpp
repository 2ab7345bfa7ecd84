// Page-to-shell round trips through the bridge in a real web view under Xvfb, each beside a bare
// WebKitGTK baseline measured in the same run: a custom-scheme fetch answered with a fixed body,
// and a script message answered by one evaluation. The page measures each batch itself
// (performance.now) and the figure is handed to Google Benchmark as manual time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "config/permissions.h"
#include "platform/gobject_ptr.h"

namespace {

using namespace talvo;
using namespace talvo::bridge;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

std::string json_text(std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; }

// The fixed bodies both sides answer with, made once.
struct Bodies {
  std::string json_1 = json_text(kMiB);
  std::string json_16 = json_text(16 * kMiB);
  Bytes bytes_1 = Bytes(kMiB, 7);
  Bytes bytes_16 = Bytes(16 * kMiB, 7);
};
Bodies* g_bodies = nullptr;

// Runs one batch in the page and returns the seconds it took there.
constexpr std::string_view kPage = R"(<!doctype html><html><head>%CSP%<script>
const B = window.__BRIDGE_INTERNALS__;
const invoke = (cmd, payload) => B.invoke(cmd, payload);
const bare = (path) => fetch('bench://localhost/' + path, {method: 'POST', body: '{}'});
const read = (r) => (r.headers.get('Content-Type') === 'application/json' ? r.json() : r.arrayBuffer());
let pendingMessage = null;
window.__benchReply = () => pendingMessage();
const message = () => new Promise((resolve) => {
  pendingMessage = resolve;
  window.webkit.messageHandlers.bench.postMessage('x');
});
const one = {
  bare_fetch: () => bare('small').then(read),
  bare_message: () => message(),
  bridge: () => invoke('load_settings'),
  bare_json_1: () => bare('json_1').then(read),
  bare_json_16: () => bare('json_16').then(read),
  bare_bytes_1: () => bare('bytes_1').then(read),
  bare_bytes_16: () => bare('bytes_16').then(read),
  bridge_json_1: () => invoke('save_settings', {size: 1}),
  bridge_json_16: () => invoke('save_settings', {size: 16}),
  bridge_bytes_1: () => invoke('quit_app', {size: 1}),
  bridge_bytes_16: () => invoke('quit_app', {size: 16}),
};
window.runBatch = async (name, count, inFlight) => {
  const start = performance.now();
  try {
  if (inFlight > 1) {
    for (let i = 0; i < count; i += inFlight) {
      await Promise.all(Array.from({length: inFlight}, () => one[name]()));
    }
  } else {
    for (let i = 0; i < count; i++) await one[name]();
  }
  } catch (e) {
    console.log('bench batch failed: ' + e);
  }
  window.webkit.messageHandlers.benchdone.postMessage(String((performance.now() - start) / 1000));
};
</script></head><body></body></html>)";

class Harness {
 public:
  Harness() {
    BridgeOptions options;
    options.invoke_key = *draw_invoke_key();
    options.permissions = config::build_permissions("talvo.pruvel.com");
    options.handler = [](const InvokeRequest& request, const Resolver& resolver) {
      if (request.command == "load_settings") {
        resolver.resolve(InvokeAnswer::ok_json_text("{}"));
        return true;
      }
      auto size = arg_u32(request.command, "size", request.body);
      bool big = size && *size == 16;
      if (request.command == "save_settings") {
        resolver.resolve(InvokeAnswer::ok_json_text(big ? g_bodies->json_16 : g_bodies->json_1));
        return true;
      }
      if (request.command == "quit_app") {
        resolver.resolve(InvokeAnswer::ok_bytes(big ? g_bodies->bytes_16 : g_bodies->bytes_1));
        return true;
      }
      return false;
    };
    bridge_ = std::make_unique<Bridge>(std::move(options));
    context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
    bridge_->register_schemes(context_.get());
    webkit_web_context_register_uri_scheme(context_.get(), "bench", &Harness::serve_bare, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  }

  // A view showing the bench page; `blocked` forbids fetching from the custom schemes so the
  // bridge falls back to script messages.
  WebKitWebView* make_view(const char* label, bool blocked) {
    auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    bridge_->install(manager.get());
    webkit_user_content_manager_register_script_message_handler(manager.get(), "bench");
    webkit_user_content_manager_register_script_message_handler(manager.get(), "benchdone");
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", manager.get(), nullptr));
    g_signal_connect(
        manager.get(), "script-message-received::bench",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
          webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(data), "window.__benchReply()", -1,
                                              nullptr, nullptr, nullptr, nullptr, nullptr);
        }),
        view);
    g_signal_connect(
        manager.get(), "script-message-received::benchdone",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
          GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
          *static_cast<std::optional<double>*>(data) = std::stod(text.get());
        }),
        &elapsed_);
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view),
                                                                TRUE);
    bridge_->attach(view, label, "main");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    std::string html(kPage);
    html.replace(html.find("%CSP%"), 5,
                 blocked
                     ? R"(<meta http-equiv="Content-Security-Policy" content="connect-src 'none'">)"
                     : "");
    bool loaded = false;
    gulong id = g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
          if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
        }),
        &loaded);
    webkit_web_view_load_html(view, html.c_str(), "http://127.0.0.1:3001/bench.html");
    wait([&] { return loaded; });
    g_signal_handler_disconnect(view, id);
    return view;
  }

  // Seconds the page took for `count` round trips of `name`.
  double batch(WebKitWebView* view, const std::string& name, int count, int in_flight) {
    elapsed_.reset();
    std::string script = "runBatch('" + name + "', " + std::to_string(count) + ", " +
                         std::to_string(in_flight) + ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    wait([this] { return elapsed_.has_value(); });
    return *elapsed_;
  }

  WebKitWebView* open_view = nullptr;
  WebKitWebView* blocked_view = nullptr;

 private:
  static void wait(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
    }
  }

  // The baseline: the smallest handler that answers a custom-scheme fetch with a fixed body.
  static void serve_bare(WebKitURISchemeRequest* request, gpointer) {
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    const void* data = "{}";
    std::size_t size = 2;
    const char* type = "application/json";
    if (path == "/json_1") data = g_bodies->json_1.data(), size = g_bodies->json_1.size();
    if (path == "/json_16") data = g_bodies->json_16.data(), size = g_bodies->json_16.size();
    if (path == "/bytes_1") {
      data = g_bodies->bytes_1.data(), size = g_bodies->bytes_1.size(),
      type = "application/octet-stream";
    }
    if (path == "/bytes_16") {
      data = g_bodies->bytes_16.data(), size = g_bodies->bytes_16.size(),
      type = "application/octet-stream";
    }
    GBytesPtr bytes(g_bytes_new_static(data, size));
    auto stream =
        GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    soup_message_headers_append(headers, "Content-Type", type);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_response_set_content_type(response.get(), type);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  std::unique_ptr<Bridge> bridge_;
  GObjectPtr<WebKitWebContext> context_;
  std::optional<double> elapsed_;
};

Harness* g_harness = nullptr;

// args: view (0 open, 1 blocked), round trips per batch, in flight.
void run_case(benchmark::State& state, const std::string& name) {
  WebKitWebView* view = state.range(0) == 0 ? g_harness->open_view : g_harness->blocked_view;
  int count = static_cast<int>(state.range(1));
  int in_flight = static_cast<int>(state.range(2));
  for (auto _ : state)
    state.SetIterationTime(g_harness->batch(view, name, count, in_flight) / count);
  state.SetItemsProcessed(state.iterations());
}

void register_all() {
  struct Case {
    const char* label;
    const char* name;
    int view, count, in_flight;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"baseline/fetch/sequential", "bare_fetch", 0, 64, 1, 0},
      {"baseline/script_message/sequential", "bare_message", 0, 64, 1, 0},
      {"bridge/custom_scheme/sequential", "bridge", 0, 64, 1, 0},
      {"bridge/script_message/sequential", "bridge", 1, 64, 1, 0},
      {"baseline/fetch/json_1MiB", "bare_json_1", 0, 8, 1, kMiB},
      {"bridge/custom_scheme/json_1MiB", "bridge_json_1", 0, 8, 1, kMiB},
      {"baseline/fetch/json_16MiB", "bare_json_16", 0, 2, 1, 16 * kMiB},
      {"bridge/custom_scheme/json_16MiB", "bridge_json_16", 0, 2, 1, 16 * kMiB},
      {"baseline/fetch/bytes_1MiB", "bare_bytes_1", 0, 8, 1, kMiB},
      {"bridge/custom_scheme/bytes_1MiB", "bridge_bytes_1", 0, 8, 1, kMiB},
      {"baseline/fetch/bytes_16MiB", "bare_bytes_16", 0, 2, 1, 16 * kMiB},
      {"bridge/custom_scheme/bytes_16MiB", "bridge_bytes_16", 0, 2, 1, 16 * kMiB},
  };
  for (const Case& c : cases) {
    std::string name = c.name;
    std::size_t bytes = c.bytes;
    benchmark::RegisterBenchmark(
        c.label,
        [name, bytes](benchmark::State& state) {
          run_case(state, name);
          if (bytes != 0) {
            state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
          }
        })
        ->Args({c.view, c.count, c.in_flight})
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.5);
  }
}

pid_t start_xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
           "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return -1;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  char root_template[] = "/tmp/talvo-bridge-bench-XXXXXX";
  if (g_mkdtemp(root_template) == nullptr) return 2;
  fs::path root = root_template;
  for (const char* sub : {"config", "data", "cache", "runtime"}) fs::create_directories(root / sub);
  fs::permissions(root / "runtime", fs::perms::owner_all);
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("WAYLAND_DISPLAY");
  pid_t xvfb = start_xvfb();
  if (xvfb < 0) return 2;
  gtk_init(nullptr, nullptr);

  Bodies bodies;
  g_bodies = &bodies;
  Harness harness;
  harness.open_view = harness.make_view("open", false);
  harness.blocked_view = harness.make_view("blocked", true);
  g_harness = &harness;
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  fs::remove_all(root);
  return 0;
}
