// Menus made and freed through the menu service, as a page that makes many of them does: the cost
// of each `menu|new` and of each menu freed when the page goes, for growing counts up to the
// page's cap. Flat per-menu figures mean neither grows with the number the page already holds.
//
// Runs on a private X server: GTK menus need a display. No web view is needed.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bridge/services/menu.h"
#include "bridge/services/resources.h"
#include "support/display.h"

namespace {

using namespace talvo;
using namespace talvo::bridge;
using namespace talvo::bridge::services;
using Clock = std::chrono::steady_clock;

class NoWindowHost final : public MenuHost {
 public:
  GtkWindow* window(std::string_view) override { return nullptr; }
  WebKitWebView* web_view(std::string_view) override { return nullptr; }
  bool set_menu_bar(std::string_view, GtkWidget*) override { return false; }
  void quit() override {}
};

struct Page {
  std::shared_ptr<ResourceTable> table = std::make_shared<ResourceTable>();
  MenuService menus{table, std::make_shared<NoWindowHost>()};
  ResourcesService resources{table};

  Rid make(const nlohmann::json& args) {
    InvokeRequest request;
    request.webview_label = "main";
    request.window_label = "main";
    request.body = args;
    std::optional<InvokeAnswer> answer;
    Resolver resolver([&answer](InvokeAnswer given) { answer = std::move(given); });
    // Answered at once on the thread that owns the main context, as the bridge does.
    const bool owner = g_main_context_acquire(g_main_context_default());
    if (!menus.handle("new", request, resolver)) answer.reset();
    if (owner) g_main_context_release(g_main_context_default());
    if (!answer || answer->kind == InvokeAnswer::Kind::kError) {
      std::cerr << "menu|new failed: " << (answer ? answer->json : "not served") << "\n";
      std::abort();
    }
    return nlohmann::json::parse(answer->json)["rid"].get<Rid>();
  }
  // What the bridge does when a new page is committed, then the main loop until every batch of
  // the free has run.
  void go() {
    menus.page_gone("main");
    resources.page_gone("main");
    while (table->releasing() || g_main_context_pending(nullptr))
      g_main_context_iteration(nullptr, TRUE);
  }
};

// A MenuItem is one widget. A Menu gets its GTK menu, a pop-up window of its own, only once it is
// shown; `shown` gives each one its GTK menu as a pop-up or a menu bar would.
const nlohmann::json kMenu = {{"kind", "Menu"}};
const nlohmann::json kItem = {{"kind", "MenuItem"}, {"options", {{"text", "Item"}}}};

// One iteration: `count` menus made, then the page goes. Manual time is the part being measured.
void run(benchmark::State& state, const nlohmann::json& description, bool shown,
         bool measure_make) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Page page;
    const auto made = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      const Rid rid = page.make(description);
      if (shown) page.menus.widget_of("main", rid);
    }
    const auto freed = Clock::now();
    page.go();
    const auto end = Clock::now();
    const auto spent = measure_make ? freed - made : end - freed;
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
  // Seconds per menu (shown in us by the reporter's own scaling of the counter).
  state.counters["per_menu"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void counts(benchmark::internal::Benchmark* bench) {
  for (int n : {100, 250, 500, 1000}) bench->Arg(n);
  bench->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK_CAPTURE(run, make_menus, kMenu, false, true)->Apply(counts);
BENCHMARK_CAPTURE(run, free_menus, kMenu, false, false)->Apply(counts);
BENCHMARK_CAPTURE(run, make_shown_menus, kMenu, true, true)->Apply(counts);
BENCHMARK_CAPTURE(run, free_shown_menus, kMenu, true, false)->Apply(counts);
BENCHMARK_CAPTURE(run, make_items, kItem, false, true)->Apply(counts);
BENCHMARK_CAPTURE(run, free_items, kItem, false, false)->Apply(counts);

}  // namespace

int main(int argc, char** argv) {
  auto display = talvo::test_support::PrivateDisplay::start("talvo-menus-bench");
  if (!display) {
    std::cerr << display.error() << "\n";
    return 2;
  }
  gtk_init(nullptr, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
