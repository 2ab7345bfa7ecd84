// The page global __BRIDGE__ in the shipped shell: on the shell's own placeholder page and on a
// page of the local development server, and the sample page of examples/ driven through it.
#include <filesystem>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/e2e/inspector.h"

#ifndef TALVO_SAMPLE_PAGE_DIR
#error "TALVO_SAMPLE_PAGE_DIR must name examples/sample-page"
#endif

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kInspectorPort = 3002;

const Json kNamespaces = {"core",          "event", "dpi",  "image", "window", "webview",
                          "webviewWindow", "app",   "menu", "path",  "tray",   "mocks"};

// What the script interface looks like from inside a page.
constexpr char kDescribeBridge[] = R"js(JSON.stringify({
  href: location.href,
  type: typeof window.__BRIDGE__,
  namespaces: window.__BRIDGE__ ? Object.keys(window.__BRIDGE__) : null,
  frozen: window.__BRIDGE__ ? Object.values(window.__BRIDGE__).every(Object.isFrozen) : null,
  serializeKey: window.__BRIDGE__ ? window.__BRIDGE__.core.SERIALIZE_TO_IPC_FN : null
}))js";

class GlobalApiTest : public ShellTest {};

struct PageRow {
  const char* name;
  const char* url;  // empty: the test server's root
};

class BridgeOnEveryPageTest : public GlobalApiTest, public testing::WithParamInterface<PageRow> {};

TEST_P(BridgeOnEveryPageTest, PageHasTheFrozenNamespaces) {
  const std::string url = *GetParam().url ? GetParam().url : server_.url("/");
  auto shell = start({.env = {{"TALVO_DESKTOP_URL", url}, inspector_environment(kInspectorPort)}});
  ASSERT_TRUE(window_of(*shell));
  auto described = inspect_page(kInspectorPort, url, kDescribeBridge);
  ASSERT_TRUE(described) << described.error() << "; stderr: " << shell->stderr_text();
  const Json page = Json::parse(*described);
  EXPECT_EQ(page["href"], url);
  EXPECT_EQ(page["type"], "object");
  EXPECT_EQ(page["namespaces"], kNamespaces);
  EXPECT_EQ(page["frozen"], true);
  EXPECT_EQ(page["serializeKey"], "__BRIDGE_TO_IPC_KEY__");
}

INSTANTIATE_TEST_SUITE_P(Pages, BridgeOnEveryPageTest,
                         testing::Values(PageRow{"Placeholder", "bridge://localhost/"},
                                         PageRow{"LocalServer", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sample page of examples/, served as a developer serves it, driven one step at a time.
class SamplePageTest : public GlobalApiTest {
 protected:
  void SetUp() override {
    GlobalApiTest::SetUp();
    const fs::path dir = TALVO_SAMPLE_PAGE_DIR;
    const std::pair<const char*, const char*> files[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"}};
    for (const auto& [name, type] : files) {
      auto text = read_file(dir / name);
      ASSERT_TRUE(text) << "missing " << (dir / name);
      server_.serve(std::string("/") + name, {.content_type = type, .body = *text});
    }
  }

  // Starts the shell on the sample page and waits for it to report that it is loaded.
  std::optional<Json> start_sample() {
    shell_ = start({.env = {{"TALVO_DESKTOP_URL", server_.url("/index.html?automation")}}});
    window_ = window_of(*shell_);
    if (!window_) return std::nullopt;
    auto loaded = wait_loaded();
    if (!loaded)
      ADD_FAILURE() << "the sample page did not report; stderr: " << shell_->stderr_text();
    return loaded;
  }

  // Runs one step of the page's automation and gives its report {step, ok, value}.
  Json step(Json what) {
    server_.queue_step(what);
    auto report = server_.wait_for_report();
    if (!report) {
      ADD_FAILURE() << "no report for " << what.dump() << "; stderr: " << shell_->stderr_text();
      return Json{{"ok", nullptr}, {"value", nullptr}};
    }
    return *report;
  }

  // The events the page has logged, asked for until one named `name` is among them.
  std::optional<Json> wait_for_event(std::string_view name) {
    std::optional<Json> found;
    wait_until(
        [&] {
          const Json log = step({{"action", "events"}});
          for (const auto& entry : log.value("value", Json::array())) {
            if (entry.value("event", "") == name) found = entry;
          }
          return found.has_value();
        },
        kStateTimeout, 200ms);
    return found;
  }

  std::unique_ptr<Shell> shell_;
  std::optional<Window> window_;
};

TEST_F(SamplePageTest, ReadsAndSavesTheSettingsAndIsRefusedASetSize) {
  auto loaded = start_sample();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["bridge"], true);
  EXPECT_EQ((*loaded)["namespaces"], kNamespaces);

  // The stored mode of a first run (the page shows the record's `display`).
  Json load = step({{"action", "load"}});
  EXPECT_EQ(load["ok"], true);
  EXPECT_EQ(load["value"], (Json{{"width", 1280}, {"height", 800}, {"mode", "windowed"}}));

  // The page may not resize its window itself.
  Json refused = step({{"action", "setSize"}, {"width", 800}, {"height", 600}});
  EXPECT_EQ(refused["value"],
            (Json{{"ok", false}, {"value", "Command plugin:window|set_size not allowed by ACL"}}));
  EXPECT_EQ(x11_->client_size(*window_), (Size{1280, 800}));

  // A mode switch through save_settings is stored and applied.
  Json saved = step({{"action", "save"}, {"width", 1600}, {"height", 900}, {"mode", "borderless"}});
  EXPECT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["value"], (Json{{"width", 1600}, {"height", 900}, {"mode", "borderless"}}));
  EXPECT_EQ(home_.settings_text(), settings_text(1600, 900, "borderless"));
  EXPECT_TRUE(x11_->wait_for_size(*window_, {1600, 900})) << x11_->client_size(*window_);
  EXPECT_TRUE(wait_until([&] { return x11_->undecorated(*window_); }, kStateTimeout));

  // What the application is, as the page lists it.
  Json state = step({{"action", "state"}});
  ASSERT_EQ(state["ok"], true);
  EXPECT_EQ(state["value"]["label"]["value"], "main");
  EXPECT_EQ(state["value"]["appName"]["value"], "Talvo");
  EXPECT_EQ(state["value"]["appVersion"]["value"], "0.2.1");
  EXPECT_TRUE(state["value"]["bridgeVersion"]["value"].is_string()) << state.dump();

  // quit_app ends the program with status 0.
  server_.queue_step({{"action", "quit"}});
  const ExitResult result = shell_->wait();
  EXPECT_TRUE(result.succeeded()) << result;
}

TEST_F(SamplePageTest, ListsTheWindowAndMonitorAndHearsAResize) {
  auto loaded = start_sample();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["problems"], Json::array());

  Json state = step({{"action", "state"}});
  ASSERT_EQ(state["ok"], true);
  const Json& s = state["value"];
  EXPECT_EQ(s["title"]["value"], "Talvo") << s.dump();
  EXPECT_EQ(s["isFullscreen"]["value"], false);
  EXPECT_EQ(s["isDecorated"]["value"], true);
  const double scale = s["scaleFactor"].value("value", 0.0);
  ASSERT_GT(scale, 0.0) << s.dump();
  EXPECT_EQ(s["innerSize"]["value"],
            (Json{{"type", "Physical"}, {"width", 1280 * scale}, {"height", 800 * scale}}))
      << s.dump();
  const Json& monitor = s["currentMonitor"]["value"];
  ASSERT_TRUE(monitor.is_object()) << s.dump();
  EXPECT_EQ(
      monitor["size"],
      (Json{{"type", "Physical"}, {"width", kScreenSize.width}, {"height", kScreenSize.height}}));

  // A resize by the user reaches the page's window listener as physical pixels.
  x11_->user_resize(*window_, {1400, 900});
  auto resized = wait_for_event("bridge://resize");
  ASSERT_TRUE(resized) << "the page heard no resize; it heard "
                       << step({{"action", "events"}})["value"].dump()
                       << "; window: " << x11_->client_size(*window_);
  EXPECT_EQ((*resized)["payload"], (Json{{"height", 900 * scale}, {"width", 1400 * scale}}));

  server_.queue_step({{"action", "quit"}});
  EXPECT_TRUE(shell_->wait().succeeded());
}

// The close button: the page's close handler runs, does not keep the window open, and the
// program ends through quit_app, since this shell refuses to destroy the window.
TEST_F(SamplePageTest, CloseButtonEndsTheProgramThroughTheCloseHandler) {
  ASSERT_TRUE(start_sample());
  x11_->close_window(*window_);
  const ExitResult result = shell_->wait();
  EXPECT_TRUE(result.succeeded()) << result;
}

}  // namespace
}  // namespace talvo::e2e
