// Page-to-shell round trips through the bridge in a real web view under Xvfb, each beside a bare
// WebKitGTK baseline measured in the same run: a custom-scheme fetch answered with a fixed body,
// and a script message answered by one evaluation.
//
// One benchmark iteration is one batch of calls that the page runs and times itself
// (performance.now), handed to Google Benchmark as manual time. The page clock is coarse (whole
// milliseconds), so every batch is sized to last tens of milliseconds; the time per call is the
// `per_call` counter. At the end the program prints each bridge figure as a ratio to its baseline.
#include <benchmark/benchmark.h>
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
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "config/permissions.h"
#include "platform/gobject_ptr.h"
#include "support/display.h"

namespace {

using namespace talvo;
using namespace talvo::bridge;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

// A JSON string literal of exactly `size` bytes.
std::string json_text(std::size_t size) {
  std::string text(size, 'x');
  text.front() = '"';
  text.back() = '"';
  return text;
}

// The fixed results both sides answer with, made once.
struct Bodies {
  std::string json_1 = json_text(kMiB);
  std::string json_16 = json_text(16 * kMiB);
  Bytes bytes_1 = Bytes(kMiB, 7);
  Bytes bytes_16 = Bytes(16 * kMiB, 7);

  std::string_view json(std::string_view name) const {
    if (name == "json_1") return json_1;
    if (name == "json_16") return json_16;
    return "null";
  }
};
Bodies* g_bodies = nullptr;

// The page runs batches of one kind of call, `inFlight` at a time, and checks every large result
// for its full length so that a cut-off body counts as a failure, not as a fast call.
constexpr std::string_view kPage = R"(<!doctype html><html><head>%CSP%<script>
const B = window.__BRIDGE_INTERNALS__;
const MiB = 1024 * 1024;
const read = (r) => (r.headers.get('Content-Type') === 'application/json' ? r.json() : r.arrayBuffer());
// The same request headers as the bridge's own fetch, so the engine treats both alike.
const bridgeHeaders = {
  'Content-Type': 'application/json',
  'Bridge-Callback': '1',
  'Bridge-Error': '2',
  'Bridge-Invoke-Key': '00000000000000000000',
};
const fetchPlain = (path) => fetch('bench://localhost/' + path, {method: 'POST', body: '{}'}).then(read);
const fetchHeaders = (path) =>
  fetch('bench://localhost/' + path, {method: 'POST', body: '{}', headers: bridgeHeaders}).then(read);
const pending = new Map();
let nextMessage = 0;
window.__benchReply = (id, value) => {
  const resolve = pending.get(id);
  pending.delete(id);
  resolve(value);
};
const message = (path) => new Promise((resolve) => {
  const id = nextMessage++;
  pending.set(id, resolve);
  window.webkit.messageHandlers.bench.postMessage(path + ':' + id);
});
const sizeOf = (value) => {
  if (typeof value === 'string') return value.length + 2;
  if (value instanceof ArrayBuffer || ArrayBuffer.isView(value)) return value.byteLength;
  return -1;
};
const sized = (size, call) => () => call().then((value) => {
  if (sizeOf(value) !== size) throw new Error('result of ' + sizeOf(value) + ' bytes, expected ' + size);
});
const one = {
  fetch: () => fetchPlain('small'),
  fetch_headers: () => fetchHeaders('small'),
  message: () => message('small'),
  bridge: () => B.invoke('load_settings'),
  fetch_json_1: sized(MiB, () => fetchPlain('json_1')),
  fetch_json_16: sized(16 * MiB, () => fetchPlain('json_16')),
  fetch_bytes_1: sized(MiB, () => fetchPlain('bytes_1')),
  fetch_bytes_16: sized(16 * MiB, () => fetchPlain('bytes_16')),
  message_json_1: sized(MiB, () => message('json_1')),
  message_json_16: sized(16 * MiB, () => message('json_16')),
  bridge_json_1: sized(MiB, () => B.invoke('save_settings', {size: 1})),
  bridge_json_16: sized(16 * MiB, () => B.invoke('save_settings', {size: 16})),
  bridge_bytes_1: sized(MiB, () => B.invoke('quit_app', {size: 1})),
  bridge_bytes_16: sized(16 * MiB, () => B.invoke('quit_app', {size: 16})),
};
window.runBatch = async (name, count, inFlight) => {
  let started = 0;
  const worker = async () => {
    while (started < count) {
      started++;
      await one[name]();
    }
  };
  let failure = '';
  const start = performance.now();
  try {
    await Promise.all(Array.from({length: inFlight}, worker));
  } catch (e) {
    failure = String(e && e.message ? e.message : e);
  }
  const seconds = (performance.now() - start) / 1000;
  window.webkit.messageHandlers.benchdone.postMessage(JSON.stringify({seconds, failure}));
};
</script></head><body></body></html>)";

struct BatchResult {
  double seconds = 0;
  std::string failure;  // empty when every call succeeded
};

class Harness {
 public:
  Harness() {
    BridgeOptions options;
    options.invoke_key = *draw_invoke_key();
    options.permissions =
        config::build_permissions("talvo.pruvel.com", config::DevelopmentOrigins::kAdmitted);
    // Three commands the page is granted stand in for a trivial command, a JSON result and a
    // byte result. Each copies its stored result into the answer, as a command that makes a
    // fresh result would own it.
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
    webkit_web_context_register_uri_scheme(context_.get(), "bench", &Harness::serve_bare, this,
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
    g_signal_connect(manager.get(), "script-message-received::bench",
                     G_CALLBACK(&Harness::answer_message), view);
    g_signal_connect(manager.get(), "script-message-received::benchdone",
                     G_CALLBACK(&Harness::take_result), &result_);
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

  // Runs `count` calls of `name` in the page, `in_flight` at a time; nothing when the page did
  // not report back in time.
  std::optional<BatchResult> batch(WebKitWebView* view, const std::string& name, int count,
                                   int in_flight) {
    result_.reset();
    std::string script = "runBatch('" + name + "', " + std::to_string(count) + ", " +
                         std::to_string(in_flight) + ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    wait([this] { return result_.has_value(); });
    return result_;
  }

  // OPTIONS requests the bare handler has answered so far.
  std::uint64_t bare_preflights() const { return bare_preflights_; }

  WebKitWebView* open_view = nullptr;
  WebKitWebView* blocked_view = nullptr;

 private:
  static void wait(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
    }
  }

  // The page's report of a finished batch: {seconds, failure}.
  static void take_result(WebKitUserContentManager*, WebKitJavascriptResult* message,
                          gpointer data) {
    GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(message)));
    auto record = nlohmann::json::parse(text.get());
    *static_cast<std::optional<BatchResult>*>(data) =
        BatchResult{record["seconds"].get<double>(), record["failure"].get<std::string>()};
  }

  // The bare script-message baseline: one evaluation that hands the page its fixed result.
  static void answer_message(WebKitUserContentManager*, WebKitJavascriptResult* message,
                             gpointer data) {
    GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(message)));
    std::string_view record = text.get();
    auto colon = record.find(':');
    std::string_view body = g_bodies->json(record.substr(0, colon));
    std::string script;
    script.reserve(body.size() + 64);
    script += "window.__benchReply(";
    script += record.substr(colon + 1);
    script += ", ";
    script += body;
    script += ")";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(data), script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // The bare fetch baseline: the smallest handler that answers a custom-scheme fetch with a fixed
  // body, and a preflight the way the bridge does.
  static void serve_bare(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Harness*>(data);
    std::string_view method = webkit_uri_scheme_request_get_http_method(request);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    const void* body = "{}";
    std::size_t size = 2;
    const char* type = "application/json";
    if (method == "OPTIONS") {
      ++self->bare_preflights_;
      body = "", size = 0, type = nullptr;
    } else if (path == "/json_1" || path == "/json_16") {
      std::string_view json = g_bodies->json(path.substr(1));
      body = json.data(), size = json.size();
    } else if (path == "/bytes_1" || path == "/bytes_16") {
      const Bytes& bytes = path == "/bytes_1" ? g_bodies->bytes_1 : g_bodies->bytes_16;
      body = bytes.data(), size = bytes.size(), type = "application/octet-stream";
    }
    GBytesPtr bytes(g_bytes_new_static(body, size));
    auto stream =
        GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    if (type != nullptr) {
      soup_message_headers_append(headers, "Content-Type", type);
      webkit_uri_scheme_response_set_content_type(response.get(), type);
    } else {
      soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  std::unique_ptr<Bridge> bridge_;
  GObjectPtr<WebKitWebContext> context_;
  std::optional<BatchResult> result_;
  std::uint64_t bare_preflights_ = 0;
};

Harness* g_harness = nullptr;

enum class View { kOpen, kBlocked };

struct Case {
  const char* label;
  const char* call;  // a key of the page's `one` table
  View view;
  int count;  // calls per batch
  int in_flight;
  std::size_t bytes;     // result size, for throughput
  const char* baseline;  // label of the case this one is compared with, or null
};

// Batches are sized to last at least about 50 ms so that the page clock's millisecond steps stay
// under a few percent.
const Case kCases[] = {
    {"baseline/fetch/sequential", "fetch", View::kOpen, 128, 1, 0, nullptr},
    {"baseline/fetch_bridge_headers/sequential", "fetch_headers", View::kOpen, 128, 1, 0, nullptr},
    {"baseline/script_message/sequential", "message", View::kOpen, 128, 1, 0, nullptr},
    {"bridge/custom_scheme/sequential", "bridge", View::kOpen, 128, 1, 0,
     "baseline/fetch/sequential"},
    {"bridge/script_message/sequential", "bridge", View::kBlocked, 128, 1, 0,
     "baseline/script_message/sequential"},
    {"baseline/fetch/in_flight_64", "fetch", View::kOpen, 1024, 64, 0, nullptr},
    {"baseline/fetch_bridge_headers/in_flight_64", "fetch_headers", View::kOpen, 1024, 64, 0,
     nullptr},
    {"baseline/script_message/in_flight_64", "message", View::kOpen, 1024, 64, 0, nullptr},
    {"bridge/custom_scheme/in_flight_64", "bridge", View::kOpen, 1024, 64, 0,
     "baseline/fetch/in_flight_64"},
    {"bridge/script_message/in_flight_64", "bridge", View::kBlocked, 1024, 64, 0,
     "baseline/script_message/in_flight_64"},
    {"baseline/fetch/json_1MiB", "fetch_json_1", View::kOpen, 16, 1, kMiB, nullptr},
    {"bridge/custom_scheme/json_1MiB", "bridge_json_1", View::kOpen, 16, 1, kMiB,
     "baseline/fetch/json_1MiB"},
    {"baseline/fetch/json_16MiB", "fetch_json_16", View::kOpen, 2, 1, 16 * kMiB, nullptr},
    {"bridge/custom_scheme/json_16MiB", "bridge_json_16", View::kOpen, 2, 1, 16 * kMiB,
     "baseline/fetch/json_16MiB"},
    {"baseline/fetch/bytes_1MiB", "fetch_bytes_1", View::kOpen, 16, 1, kMiB, nullptr},
    {"bridge/custom_scheme/bytes_1MiB", "bridge_bytes_1", View::kOpen, 16, 1, kMiB,
     "baseline/fetch/bytes_1MiB"},
    {"baseline/fetch/bytes_16MiB", "fetch_bytes_16", View::kOpen, 2, 1, 16 * kMiB, nullptr},
    {"bridge/custom_scheme/bytes_16MiB", "bridge_bytes_16", View::kOpen, 2, 1, 16 * kMiB,
     "baseline/fetch/bytes_16MiB"},
    {"baseline/script_message/json_1MiB", "message_json_1", View::kOpen, 16, 1, kMiB, nullptr},
    {"bridge/script_message/json_1MiB", "bridge_json_1", View::kBlocked, 16, 1, kMiB,
     "baseline/script_message/json_1MiB"},
    {"baseline/script_message/json_16MiB", "message_json_16", View::kOpen, 2, 1, 16 * kMiB,
     nullptr},
    {"bridge/script_message/json_16MiB", "bridge_json_16", View::kBlocked, 2, 1, 16 * kMiB,
     "baseline/script_message/json_16MiB"},
};

void run_case(benchmark::State& state, const Case& c) {
  WebKitWebView* view = c.view == View::kOpen ? g_harness->open_view : g_harness->blocked_view;
  std::uint64_t preflights = g_harness->bare_preflights();
  for (auto _ : state) {
    auto result = g_harness->batch(view, c.call, c.count, c.in_flight);
    if (!result) {
      state.SkipWithError("the page did not finish the batch");
      break;
    }
    if (!result->failure.empty()) {
      state.SkipWithError(result->failure.c_str());
      break;
    }
    state.SetIterationTime(result->seconds);
  }
  auto calls = static_cast<double>(c.count);
  state.SetItemsProcessed(state.iterations() * c.count);
  if (c.bytes != 0) {
    state.SetBytesProcessed(state.iterations() * c.count * static_cast<std::int64_t>(c.bytes));
  }
  // Seconds per call, and how many preflights the bare handler answered in the whole case.
  state.counters["per_call"] = benchmark::Counter(
      calls, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (std::string_view(c.call).starts_with("fetch")) {
    state.counters["preflights"] = static_cast<double>(g_harness->bare_preflights() - preflights);
  }
}

// The usual console table, and at the end each bridge case as a ratio to its baseline: the
// median batch over the repetitions, or the one batch time when the case ran once.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      // The reported time is milliseconds per batch.
      double seconds = run.GetAdjustedRealTime() / 1e3;
      const std::string& label = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        median_batch_[label] = seconds;
      } else if (run.run_type == Run::RT_Iteration) {
        single_batch_[label] = seconds;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-36s %14s %14s %7s\n", "median time per call", "bridge", "baseline", "ratio");
    for (const Case& c : kCases) {
      if (c.baseline == nullptr) continue;
      auto bridge = batch_seconds(c.label);
      auto baseline = batch_seconds(c.baseline);
      if (!bridge || !baseline) continue;
      std::printf("%-36s %12.1fus %12.1fus %6.2fx\n", c.label, *bridge / c.count * 1e6,
                  *baseline / c.count * 1e6, *bridge / *baseline);
    }
    std::fflush(stdout);
  }

 private:
  std::optional<double> batch_seconds(const std::string& label) const {
    if (auto it = median_batch_.find(label); it != median_batch_.end()) return it->second;
    if (auto it = single_batch_.find(label); it != single_batch_.end()) return it->second;
    return std::nullopt;
  }

  std::map<std::string, double> median_batch_;  // by case label
  std::map<std::string, double> single_batch_;
};

void register_all() {
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark(c.label, [&c](benchmark::State& state) { run_case(state, c); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Its own user folders and X server, as the tests run the shell.
  auto display = talvo::test_support::PrivateDisplay::start("talvo-bridge-bench");
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 2;
  }
  gtk_init(nullptr, nullptr);

  Bodies bodies;
  g_bodies = &bodies;
  Harness harness;
  harness.open_view = harness.make_view("open", false);
  harness.blocked_view = harness.make_view("blocked", true);
  // The first invoke in the blocked view finds the custom scheme refused and switches the page to
  // script messages; that one-time switch stays out of the figures.
  harness.batch(harness.blocked_view, "bridge", 1, 1);
  g_harness = &harness;
  register_all();
  // Five repetitions of every case in random order, so that a slow spell of the machine does not
  // fall on one side of a comparison; flags given on the command line come later and win.
  std::vector<char*> args{argv[0]};
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_display_aggregates_only=true";
  args.insert(args.end(), {repetitions.data(), interleave.data(), aggregates.data()});
  args.insert(args.end(), argv + 1, argv + argc);
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  return 0;
}
