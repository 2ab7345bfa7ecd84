// Events in a real web view under Xvfb, each beside a bare WebKitGTK baseline measured in the same
// run: deliveries from the shell to a page listener, a page's emit coming back to itself, and the
// memory that many large deliveries leave behind.
//
// The baselines evaluate the very delivery script the event service makes, directly with
// webkit_web_view_evaluate_javascript, so the difference is what the service adds: the listener
// table, the worker pool and the way back to the main thread. Every case runs five times,
// interleaved with its baseline; medians are printed with the ratio.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/page_scripts.h"
#include "bridge/services/event_service.h"
#include "config/permissions.h"
#include "platform/gobject_ptr.h"
#include "platform/memory.h"
#include "platform/task_runner.h"
#include "support/display.h"

namespace {

using namespace talvo;
using namespace talvo::bridge;
using talvo::bridge::services::EventService;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The page listens to three events through the bridge and counts what arrives; the shell is told
// through a script message when a count is reached. `echo` runs sequential round trips, through
// the event service or through the bare message handler.
constexpr std::string_view kPage = R"(<!doctype html><html><head><script>
const B = window.__BRIDGE_INTERNALS__;
const done = (what) => window.webkit.messageHandlers.benchdone.postMessage(JSON.stringify(what));
window.ids = {};
let ticks = 0, tickTarget = -1, bigs = 0, bigTarget = -1, bigBytes = 0;
let echoed = null;
window.expectTicks = (n) => { ticks = 0; tickTarget = n; };
window.expectBigs = (n) => { bigs = 0; bigTarget = n; };
const listen = async (event, handler) => {
  window.ids[event] = await B.invoke('plugin:event|listen',
    {event, target: {kind: 'Any'}, handler: B.transformCallback(handler)});
};
window.setUp = async () => {
  await listen('bench:tick', () => { if (++ticks === tickTarget) done({ticks}); });
  await listen('bench:big', (e) => {
    bigBytes += e.payload.length;
    if (++bigs === bigTarget) done({bigs, bigBytes});
  });
  await listen('bench:echo', (e) => { if (echoed) echoed(e.payload); });
  done(window.ids);
};
window.echo = async (count, bare) => {
  const start = performance.now();
  for (let i = 0; i < count; i++) {
    const back = new Promise((resolve) => { echoed = resolve; });
    if (bare) {
      window.webkit.messageHandlers.bench.postMessage(String(i));
    } else {
      await B.invoke('plugin:event|emit', {event: 'bench:echo', payload: i});
    }
    if (await back !== i) throw new Error('wrong echo');
  }
  done({seconds: (performance.now() - start) / 1000});
};
</script></head><body></body></html>)";

void wait(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
}

struct Bench {
  TaskRunner tasks{4};
  std::shared_ptr<EventService> events = std::make_shared<EventService>(tasks);
  std::unique_ptr<Bridge> bridge;
  GObjectPtr<WebKitWebContext> context;
  WebKitWebView* view = nullptr;
  std::optional<nlohmann::json> reply;
  std::uint32_t echo_id = 0;

  Bench() {
    BridgeOptions options;
    options.invoke_key = *draw_invoke_key();
    options.permissions =
        config::build_permissions("talvo.pruvel.com", config::DevelopmentOrigins::kAdmitted);
    options.handler = [](const InvokeRequest&, const Resolver&) { return false; };
    options.services.push_back(events);
    bridge = std::make_unique<Bridge>(std::move(options));
    context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
    bridge->register_schemes(context.get());
    auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    bridge->install(manager.get());
    webkit_user_content_manager_register_script_message_handler(manager.get(), "bench");
    webkit_user_content_manager_register_script_message_handler(manager.get(), "benchdone");
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                        "user-content-manager", manager.get(), nullptr));
    g_signal_connect(manager.get(), "script-message-received::bench", G_CALLBACK(&Bench::bare_echo),
                     this);
    g_signal_connect(manager.get(), "script-message-received::benchdone",
                     G_CALLBACK(&Bench::take_reply), this);
    bridge->attach(view, "main", "main");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    bool loaded = false;
    gulong id = g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
          if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
        }),
        &loaded);
    webkit_web_view_load_html(view, std::string(kPage).c_str(),
                              "http://127.0.0.1:3001/events.html");
    wait([&] { return loaded; });
    g_signal_handler_disconnect(view, id);
    ids = run("setUp()");
    echo_id = ids["bench:echo"].get<std::uint32_t>();
  }

  nlohmann::json ids;

  // Evaluates `script` and waits for the page's next report.
  nlohmann::json run(const std::string& script) {
    reply.reset();
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    wait([this] { return reply.has_value(); });
    if (!reply) {
      std::fprintf(stderr, "the page did not report after %s\n", script.c_str());
      std::exit(1);
    }
    return *reply;
  }

  void evaluate_bare(const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static void take_reply(WebKitUserContentManager*, WebKitJavascriptResult* message,
                         gpointer data) {
    GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(message)));
    static_cast<Bench*>(data)->reply = nlohmann::json::parse(text.get());
  }

  // The bare round trip: the page's message answered by evaluating the delivery script at once.
  static void bare_echo(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
    auto* self = static_cast<Bench*>(data);
    GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(message)));
    self->evaluate_bare(event_delivery_script("bench:echo", text.get(), {self->echo_id}));
  }
};

// Runs the main loop for a while, so that the engine finishes what it has queued.
void settle() {
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
}

enum class Path { kService, kBare };

// Seconds for `count` deliveries of `payload` to the page's tick listener, from the first until
// the page has counted the last.
double deliver_ticks(Bench& bench, Path path, int count) {
  bench.reply.reset();
  bench.evaluate_bare("expectTicks(" + std::to_string(count) + ")");
  const std::uint32_t id = bench.ids["bench:tick"].get<std::uint32_t>();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const nlohmann::json payload = {{"n", i}};
    if (path == Path::kService) {
      bench.events->emit_webview_event("main", "bench:tick", payload);
    } else {
      bench.evaluate_bare(event_delivery_script("bench:tick", dump_json(payload), {id}));
    }
  }
  wait([&] { return bench.reply.has_value(); });
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double echo(Bench& bench, Path path, int count) {
  auto r = bench.run("echo(" + std::to_string(count) + ", " +
                     (path == Path::kBare ? "true" : "false") + ")");
  return r["seconds"].get<double>();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// PSS of this process and of its web processes, in MiB.
double pss_mib() {
  auto pss_of = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long kib = 0;
    std::string unit;
    while (in >> key) {
      if (key == "Pss:") {
        in >> kib;
        return static_cast<double>(kib) / 1024.0;
      }
      std::getline(in, unit);
    }
    return 0.0;
  };
  double total = pss_of(getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    const std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && comm.starts_with("WebKitWebProces")) total += pss_of(std::stoi(name));
  }
  return total;
}

// Sends `count` deliveries of a 1 MiB string and waits until the page has taken them all.
void deliver_big(Bench& bench, Path path, int count, const std::string& payload_json) {
  bench.reply.reset();
  bench.evaluate_bare("expectBigs(" + std::to_string(count) + ")");
  const std::uint32_t id = bench.ids["bench:big"].get<std::uint32_t>();
  const nlohmann::json payload = nlohmann::json::parse(payload_json);
  for (int i = 0; i < count; ++i) {
    if (path == Path::kService) {
      bench.events->emit_webview_event("main", "bench:big", payload);
    } else {
      bench.evaluate_bare(event_delivery_script("bench:big", payload_json, {id}));
    }
    // At most a few in flight, as a page that keeps up would see them.
    if (i % 8 == 7) g_main_context_iteration(nullptr, FALSE);
  }
  wait([&] { return bench.reply.has_value(); });
}

}  // namespace

int main() {
  // As the shell does at start.
  return_large_allocations_to_system();
  // Its own user folders and X server, as the tests run the shell.
  auto display = talvo::test_support::PrivateDisplay::start("talvo-events-bench");
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 2;
  }
  gtk_init(nullptr, nullptr);

  {
    Bench bench;
    constexpr int kTicks = 5000;
    constexpr int kEchoes = 500;
    constexpr int kRepetitions = 5;
    deliver_ticks(bench, Path::kService, 200);  // warm both paths up
    deliver_ticks(bench, Path::kBare, 200);
    echo(bench, Path::kService, 50);
    echo(bench, Path::kBare, 50);
    std::vector<double> service_ticks, bare_ticks, service_echo, bare_echo;
    for (int r = 0; r < kRepetitions; ++r) {
      // Alternating which goes first, so that a slow spell does not fall on one side only.
      const bool service_first = r % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        const bool service = (side == 0) == service_first;
        (service ? service_ticks : bare_ticks)
            .push_back(deliver_ticks(bench, service ? Path::kService : Path::kBare, kTicks));
        (service ? service_echo : bare_echo)
            .push_back(echo(bench, service ? Path::kService : Path::kBare, kEchoes));
      }
    }
    const double service_rate = kTicks / median(service_ticks);
    const double bare_rate = kTicks / median(bare_ticks);
    const double service_trip = median(service_echo) / kEchoes * 1e6;
    const double bare_trip = median(bare_echo) / kEchoes * 1e6;
    std::printf("| Case | Event service | Bare WebKitGTK | Ratio |\n|---|---|---|---|\n");
    std::printf("| deliveries to a page listener | %.0f /s | %.0f /s | %.2fx throughput |\n",
                service_rate, bare_rate, service_rate / bare_rate);
    std::printf("| page emit back to its own listener | %.0f us | %.0f us | %.2fx time |\n",
                service_trip, bare_trip, service_trip / bare_trip);

    // Memory: 1,000 deliveries of a 1 MiB payload, PSS after the first 10 and after all.
    const std::string big = "\"" + std::string(1024 * 1024 - 2, 'x') + "\"";
    for (const Path path : {Path::kService, Path::kBare}) {
      deliver_big(bench, path, 10, big);
      settle();
      const double after_10 = pss_mib();
      deliver_big(bench, path, 990, big);
      settle();
      const double after_1000 = pss_mib();

      std::printf(
          "| PSS, %s, 1 MiB payloads | %.0f MiB after 10 | %.0f MiB after 1,000 | "
          "%.2fx |\n",
          path == Path::kService ? "event service" : "bare evaluate", after_10, after_1000,
          after_1000 / after_10);
    }
  }

  return 0;
}
