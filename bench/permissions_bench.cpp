// Cost of one access decision: a table search by command key and a scan of at most five entries
// against precompiled patterns.
#include <benchmark/benchmark.h>

#include <string>

#include "config/build_settings.h"
#include "config/permissions.h"

namespace {

using talvo::config::Permissions;

const Permissions& permissions() {
  // Built on the first call and kept for the whole run. That call comes from the setup in
  // run_decision, so building the table never falls inside a timed loop.
  static const auto built = talvo::config::build_permissions(
      talvo::build::kGameHost, talvo::config::DevelopmentOrigins::kAdmitted);
  return *built;
}

// The text must parse as a URL, because the result is dereferenced directly.
talvo::url::Url url(const std::string& text) { return *talvo::url::parse(text); }

void run_decision(benchmark::State& state, const std::string& key, const std::string& page) {
  const Permissions& table = permissions();
  // Parsed once ahead of the loop, so an iteration times check_invoke alone and not URL parsing.
  const talvo::url::Url page_url = url(page);
  for (auto _ : state) {
    auto decision = table.check_invoke(key, page_url, "main", "main");
    // Keeps the otherwise unused decision alive, so the optimiser cannot drop the work being
    // timed.
    benchmark::DoNotOptimize(decision);
  }
}

void BM_AllowedRemote(benchmark::State& state) {
  run_decision(state, "save_settings",
               "https://" + std::string(talvo::build::kGameHost) + "/steam");
}
BENCHMARK(BM_AllowedRemote);

void BM_RefusedRemote(benchmark::State& state) {
  // Same page as BM_AllowedRemote, so only the command key differs between the two timings.
  run_decision(state, "plugin:window|set_size",
               "https://" + std::string(talvo::build::kGameHost) + "/steam");
}
BENCHMARK(BM_RefusedRemote);

void BM_RefusedForeignSite(benchmark::State& state) {
  run_decision(state, "load_settings", "https://foreign.example/page");
}
BENCHMARK(BM_RefusedForeignSite);

void BM_AllowedLocal(benchmark::State& state) {
  // The one case whose page uses the bridge scheme instead of https.
  run_decision(state, "plugin:window|inner_size", "bridge://localhost/index.html");
}
BENCHMARK(BM_AllowedLocal);

}  // namespace

BENCHMARK_MAIN();
