// Parsing speed of the URL parser on the kinds of address the shell meets: the game's pages,
// loopback development servers, its own schemes and an international host.
#include <benchmark/benchmark.h>

#include <string_view>

#include "platform/url.h"

namespace {

constexpr std::string_view kMixedUrls[] = {
    "https://talvo.example.com/steam/play?session=4f2a9c&lang=en-GB#lobby",
    "http://127.0.0.1:3001/index.html",
    "http://localhost:3001/assets/sprites/hero.png?v=12",
    "bridge://localhost/index.html",
    "ipc://localhost/plugin%3Awindow%7Cinner_size",
    "https://b\xC3\xBC"
    "cher.example/katalog/seite?id=7",
};

void BM_ParseMixed(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view input : kMixedUrls) {
      auto url = talvo::url::parse(input);
      benchmark::DoNotOptimize(url);
    }
  }
  // Items per second is URLs per second; the per-URL time is its inverse.
  state.SetItemsProcessed(state.iterations() * std::size(kMixedUrls));
  state.SetLabel("6 URLs per iteration");
}
BENCHMARK(BM_ParseMixed);

// One benchmark per kind, so that the time of each is visible on its own.
void BM_ParseOne(benchmark::State& state) {
  std::string_view input = kMixedUrls[state.range(0)];
  for (auto _ : state) {
    auto url = talvo::url::parse(input);
    benchmark::DoNotOptimize(url);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(input));
}
BENCHMARK(BM_ParseOne)->DenseRange(0, std::size(kMixedUrls) - 1);

void BM_ParseRelativeToBase(benchmark::State& state) {
  auto base = talvo::url::parse("http://localhost:3001/game/levels/index.html?debug");
  for (auto _ : state) {
    auto url = talvo::url::parse("../../assets/music/theme.ogg", &*base);
    benchmark::DoNotOptimize(url);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRelativeToBase);

}  // namespace

BENCHMARK_MAIN();
