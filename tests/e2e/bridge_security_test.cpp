// What pages and frames that are not the game's own can do to the shipped shell through the
// bridge: nothing. Refused pages get no bridge, bodies the engine cannot read safely never end
// the shell, requests with a wrong key are all finished and cost nothing lasting, and large
// bodies leave the window answering.
#include <fstream>
#include <sstream>
#include <string>

#include "support/process.h"
#include "tests/e2e/bridge_security_pages.h"
#include "tests/e2e/harness.h"

namespace talvo::e2e {
namespace {

// The proportional set size of a process in KiB, from its smaps_rollup; 0 when unreadable.
long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Pss:")) return std::stol(line.substr(4));
  }
  return 0;
}

class BridgeSecurityTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    server_.serve_default({.body = kScriptPage});
  }

  // Starts the shell on `url` and waits for its window and the page's load report on `server`.
  std::optional<Json> start_on(const std::string& url, TestServer& server) {
    start_page(server, {.env = {{"TALVO_DESKTOP_URL", url}}});
    return loaded_;
  }

  // Runs `js` (the body of an async function) in the page of `server`; gives {ok, value}.
  Json step(TestServer& server, const std::string& name, const std::string& js,
            Milliseconds timeout = kStartTimeout) {
    server.queue_step(Json{{"name", name}, {"js", js}});
    auto report = server.wait_for_report(
        [&](const Json& report) { return report.value("name", "") == name; }, timeout);
    if (!report) {
      ADD_FAILURE() << "no answer to " << name << "; stderr: " << shell_->stderr_text();
      return Json{{"ok", nullptr}, {"value", nullptr}};
    }
    return *report;
  }
  Json step(const std::string& name, const std::string& js) { return step(server_, name, js); }

  // The player clicks the middle of the window until `done` holds (a frame there may still be
  // loading).
  bool click_until(const std::function<bool()>& done) {
    const auto origin = x11_->origin(*window_);
    if (!origin) return false;
    const Size size = x11_->client_size(*window_);
    return wait_until(
        [&] {
          xdotool({"mousemove", "--sync", std::to_string(origin->x + size.width / 2),
                   std::to_string(origin->y + size.height / 2), "click", "1"},
                  Late::kLeave);
          return done();
        },
        kStartTimeout, 0ms);
  }

  // The page still gets its calls answered.
  void expect_answering(TestServer& server) {
    const Json answer = step(server, "load", R"(
      return await window.__BRIDGE_INTERNALS__.invoke("load_settings");)");
    EXPECT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer["value"].dump(), kStoredRecord) << answer;
  }

  // Stricter than ShellTest's: the shell must still run.
  void close() {
    ASSERT_TRUE(shell_->running()) << shell_->wait(0ms);
    EXPECT_TRUE(close_and_wait(*shell_, *window_).succeeded());
  }

  const std::string stored_ = settings_text(1920, 1080, "borderless");
  static constexpr const char* kStoredRecord =
      R"({"display":{"width":1920,"height":1080,"mode":"borderless"}})";
};

// A body posted by hand was not read: dropped for its key, or, for the form, refused by its
// content type before the key was even looked at.
void expect_unread(const std::string& name, const Json& result) {
  if (name == "formWithBlob") {
    EXPECT_EQ(result["status"], 500) << result;
    const std::string text = result.value("text", "");
    EXPECT_TRUE(text.starts_with("content type multipart/form-data; boundary=")) << result;
    EXPECT_TRUE(text.ends_with(" is not implemented")) << result;
    return;
  }
  EXPECT_EQ(result["status"], 403) << name << ": " << result;
  EXPECT_EQ(result["kind"], "dropped") << name << ": " << result;
}

constexpr const char* kBlobPosts = R"(
  const out = {};
  const made = bodies();
  for (const name of Object.keys(made)) {
    out[name] = await post("save_settings", made[name], KEY);
  }
  return out;)";

std::string with_key(std::string js, const std::string& key_expression) {
  const std::string marker = "KEY";
  for (std::size_t at = js.find(marker); at != std::string::npos; at = js.find(marker, at)) {
    js.replace(at, marker.size(), key_expression);
    at += key_expression.size();
  }
  return js;
}

// A page of another origin gets no bridge, and whatever bodies it sends to the scheme by hand are
// finished without being read: the shell lives on.
TEST_F(BridgeSecurityTest, RefusedPageHasNoBridgeAndItsBlobBodiesAreDropped) {
  home_.write_settings(stored_);
  TestServer other(3000);
  ASSERT_EQ(other.error(), "");
  other.serve_default({.body = kScriptPage});
  auto loaded = start_on(other.url("/"), other);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["globals"],
            (Json{{"isBridge", false}, {"internals", false}, {"ipc", false}, {"events", false}}));

  const Json posts = step(other, "blobs", with_key(kBlobPosts, "\"01234567890123456789\""));
  ASSERT_EQ(posts["ok"], true) << posts;
  for (const auto& [name, result] : posts["value"].items()) expect_unread(name, result);
  // Without any key the head alone is refused.
  const Json keyless = step(other, "keyless", R"(
    const r = await fetch("ipc://localhost/quit_app", {method: "POST", body: new Blob(["x"]),
      headers: {"Bridge-Callback": "1", "Bridge-Error": "2"}});
    return {status: r.status, text: await r.text()};)");
  EXPECT_EQ(keyless["value"], (Json{{"status", 500}, {"text", "missing Bridge-Invoke-Key header"}}))
      << keyless;
  EXPECT_TRUE(shell_->running()) << shell_->wait(0ms);
  EXPECT_EQ(home_.settings_text(), stored_);
  close();
}

// The admitted page tries to catch the key on its way out and sends the same bodies with it, by
// hand and through the bridge's own invoke: the shell lives and answers the next call.
TEST_F(BridgeSecurityTest, AdmittedPageCannotSendBlobBodiesWithTheKey) {
  home_.write_settings(stored_);
  auto loaded = start_on(server_.url("/"), server_);
  ASSERT_TRUE(loaded);
  ASSERT_EQ((*loaded)["globals"]["internals"], true) << *loaded;
  expect_answering(server_);  // the bridge's own requests pass every wrapper of the page

  const Json stolen = step("stolen", "return stolenKey();");
  EXPECT_TRUE(stolen["value"].is_null()) << "the page read the invoke key: " << stolen;

  const Json posts = step("blobs", with_key(kBlobPosts, "stolenKey() || \"01234567890123456789\""));
  ASSERT_EQ(posts["ok"], true) << posts;
  for (const auto& [name, result] : posts["value"].items()) expect_unread(name, result);
  const Json through_invoke = step("invoke-blobs", R"(
    const out = {};
    const made = bodies();
    for (const name of Object.keys(made)) {
      try {
        out[name] = {value: await window.__BRIDGE_INTERNALS__.invoke("load_settings", made[name])};
      } catch (e) {
        out[name] = {error: String(e)};
      }
    }
    return out;)");
  ASSERT_EQ(through_invoke["ok"], true) << through_invoke;
  for (const auto& [name, result] : through_invoke["value"].items()) {
    EXPECT_EQ(result["value"].dump(), kStoredRecord) << name << ": " << result;
  }
  ASSERT_TRUE(shell_->running()) << shell_->wait(0ms);
  expect_answering(server_);
  EXPECT_EQ(home_.settings_text(), stored_);
  close();
}

// A cross-origin iframe of the game page sends the top window to its own origin, looks for the
// key there, posts save_settings and quit_app over the script-message path from there and, once
// the game page is back, from inside it: nothing changes and the shell runs on.
TEST_F(BridgeSecurityTest, CrossOriginFrameCannotBorrowTheGamesRights) {
  home_.write_settings(stored_);
  TestServer attacker(3000);
  ASSERT_EQ(attacker.error(), "");
  attacker.serve("/frame", {.body = kAttackerFrame});
  attacker.serve_default({.body = kScriptPage});
  server_.serve("/", {.body = game_page_with_frame("navigate")});
  server_.serve("/after", {.body = game_page_with_frame("post")});

  auto game = start_on(server_.url("/"), server_);
  ASSERT_TRUE(game);
  EXPECT_EQ((*game)["globals"]["internals"], true) << *game;

  // The frame cannot move the top window by itself; on the player's click it can, to the
  // attacker's page.
  attacker.queue_step(Json{{"go", true}});
  ASSERT_TRUE(wait_until(
      [&] {
        return shell_->stderr_text().find(
                   "talvo: the window does not go to http://127.0.0.1:3000/steal: ") !=
               std::string::npos;
      },
      kStartTimeout))
      << shell_->stderr_text();
  std::optional<Json> stolen_page;
  ASSERT_TRUE(click_until([&] {
    return (stolen_page = wait_loaded(attacker, 1000ms)).has_value();
  })) << shell_->stderr_text();
  EXPECT_EQ((*stolen_page)["href"], attacker.url("/steal"));
  EXPECT_EQ((*stolen_page)["globals"],
            (Json{{"isBridge", false}, {"internals", false}, {"ipc", false}, {"events", false}}));
  const Json attempt = step(attacker, "attempt", R"(
    const key = stolenKey();
    const handler = window.webkit.messageHandlers.ipc;
    for (const cmd of ["save_settings", "quit_app"]) {
      for (const guess of [key, "01234567890123456789"]) {
        const record = {cmd, callback: 1, error: 2,
          payload: {width: 1280, height: 720, mode: "windowed"},
          options: {headers: {}, customProtocolIpcBlocked: true}};
        if (guess) record.__BRIDGE_INVOKE_KEY__ = guess;
        handler.postMessage(JSON.stringify(record));
      }
    }
    const byScheme = await post("save_settings", '{"width":1280,"height":720,"mode":"windowed"}',
      key || "01234567890123456789", {"Content-Type": "application/json"});
    return {key, byScheme};)");
  ASSERT_EQ(attempt["ok"], true) << attempt;
  EXPECT_TRUE(attempt["value"]["key"].is_null()) << attempt;
  EXPECT_EQ(attempt["value"]["byScheme"]["kind"], "dropped") << attempt;

  // Back to the game page (its report is not waited for: the page goes away), where the frame
  // posts from inside it.
  attacker.queue_step(
      Json{{"name", "leave"},
           {"js", "setTimeout(() => { location.href = '" + server_.url("/after") + "'; }, 0);"}});
  auto back = wait_loaded(server_);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["href"], server_.url("/after"));
  std::optional<Json> posted;
  while ((posted = attacker.wait_for_report()) && posted->value("event", "") != "frame-posted") {
  }
  ASSERT_TRUE(posted) << "the frame did not report";
  EXPECT_EQ((*posted)["posted"], true);

  ASSERT_TRUE(shell_->running()) << shell_->wait(0ms);
  expect_answering(server_);
  EXPECT_EQ(home_.settings_text(), stored_);
  close();
}

// 5,000 requests with a wrong key all get their answer, the shell's memory stays where it was
// (a generous bound that only a request kept per drop would pass), and standard error gets a few
// lines rather than one per request.
TEST_F(BridgeSecurityTest, WrongKeyFloodIsFinishedAndForgotten) {
  home_.write_settings(stored_);
  auto loaded = start_on(server_.url("/"), server_);
  ASSERT_TRUE(loaded);
  const std::string flood = R"(
    const body = JSON.stringify({width: 1280, height: 720, mode: "windowed", pad: "x".repeat(4096)});
    const results = await Promise.all(Array.from({length: 5000}, () =>
      post("save_settings", body, "01234567890123456789", {"Content-Type": "application/json"})));
    const statuses = {};
    for (const r of results) statuses[r.status || r.failed] = (statuses[r.status || r.failed] || 0) + 1;
    return statuses;)";
  // A first round warms the engine's caches; the second is measured against it.
  const Json warm = step(server_, "warm", flood, 120s);
  EXPECT_EQ(warm["value"], (Json{{"403", 5000}})) << warm;
  const long before = pss_kib(shell_->pid());
  ASSERT_GT(before, 0);
  const Json measured = step(server_, "flood", flood, 120s);
  EXPECT_EQ(measured["value"], (Json{{"403", 5000}})) << measured;
  const long after = pss_kib(shell_->pid());
  std::cout << "[ info ] shell PSS before " << before << " KiB, after 5,000 dropped requests "
            << after << " KiB\n";
  EXPECT_LT(after - before, 50 * 1024);

  const std::string err = shell_->stderr_text();
  std::size_t drop_lines = 0;
  for (std::size_t at = err.find("dropped"); at != std::string::npos;
       at = err.find("dropped", at + 1)) {
    ++drop_lines;
  }
  EXPECT_LT(drop_lines, 20u) << err;
  EXPECT_EQ(err.find("01234567890123456789"), std::string::npos);
  expect_answering(server_);
  close();
}

// Bodies over the limit are refused with the limit's text, and while one is on its way a second
// call is answered.
TEST_F(BridgeSecurityTest, LargeBodiesAreRefusedWhileTheWindowAnswers) {
  home_.write_settings(stored_);
  auto loaded = start_on(server_.url("/"), server_);
  ASSERT_TRUE(loaded);
  const Json large = step(server_, "large", R"(
    const invoke = window.__BRIDGE_INTERNALS__.invoke;
    const outcome = (p) => p.then((value) => ({value}), (error) => ({error: String(error)}));
    const big = outcome(invoke("save_settings", new Uint8Array(100 * 1024 * 1024)));
    const over = outcome(invoke("save_settings", new Uint8Array((64 + 70) * 1024 * 1024)));
    const small = await outcome(invoke("load_settings"));
    return {small, big: await big, over: await over};)",
                          120s);
  ASSERT_EQ(large["ok"], true) << large;
  EXPECT_EQ(large["value"]["small"]["value"].dump(), kStoredRecord) << large;
  EXPECT_EQ(large["value"]["big"], (Json{{"error", "request body exceeds 64 MiB"}})) << large;
  EXPECT_EQ(large["value"]["over"], (Json{{"error", "request body exceeds 64 MiB"}})) << large;
  ASSERT_TRUE(shell_->running()) << shell_->wait(0ms);
  expect_answering(server_);
  EXPECT_EQ(home_.settings_text(), stored_);
  close();
}

// Six 40 MiB calls at once: the page's bodies in flight stay within 128 MiB, so some are
// refused with the budget's text, the others get their own answer, and the window answers.
TEST_F(BridgeSecurityTest, ConcurrentLargeBodiesStayWithinThePagesBudget) {
  home_.write_settings(stored_);
  auto loaded = start_on(server_.url("/"), server_);
  ASSERT_TRUE(loaded);
  const Json many = step(server_, "many", R"(
    const invoke = window.__BRIDGE_INTERNALS__.invoke;
    const outcome = (p) => p.then((value) => ({value}), (error) => ({error: String(error)}));
    const blob = "x".repeat(40 * 1024 * 1024);
    const calls = [];
    for (let i = 0; i < 6; ++i) calls.push(outcome(invoke("save_settings", {blob})));
    const answers = await Promise.all(calls);
    const small = await outcome(invoke("load_settings"));
    return {answers: answers.map((a) => a.error || "ok"), small};)",
                         180s);
  ASSERT_EQ(many["ok"], true) << many.dump().substr(0, 2000);
  const std::string refused =
      "request bodies in flight for this page exceed 128 MiB: wait for answers first";
  int refusals = 0;
  for (const Json& answer : many["value"]["answers"]) {
    const std::string text = answer.get<std::string>();
    if (text == refused) {
      ++refusals;
    } else {
      EXPECT_TRUE(text.starts_with("invalid args `width` for command `save_settings`")) << text;
    }
  }
  EXPECT_GT(refusals, 0) << many["value"]["answers"];
  EXPECT_LT(refusals, 6) << many["value"]["answers"];
  EXPECT_EQ(many["value"]["small"]["value"].dump(), kStoredRecord) << many["value"]["small"];
  ASSERT_TRUE(shell_->running()) << shell_->wait(0ms);
  expect_answering(server_);
  EXPECT_EQ(home_.settings_text(), stored_);
  close();
}

// 100,000 nested arrays (200 KB) as an emit's payload, a listener's handler and a posted script
// message: each call gets its error answer, and the shell lives on and answers.
TEST_F(BridgeSecurityTest, DeeplyNestedBodiesGetAnErrorAnswer) {
  home_.write_settings(stored_);
  auto loaded = start_on(server_.url("/"), server_);
  ASSERT_TRUE(loaded);
  const Json nested = step(server_, "nested", R"(
    const invoke = window.__BRIDGE_INTERNALS__.invoke;
    const outcome = (p) => p.then((value) => ({value}), (error) => ({error: String(error)}));
    // The page's own script cannot serialise such a value, but it can swap the text its
    // serialiser gives.
    const text = "[".repeat(100000) + "]".repeat(100000);
    const plainStringify = JSON.stringify;
    JSON.stringify = function () {
      const out = plainStringify.apply(this, arguments);
      return typeof out === "string" ? out.replace('"DEEP"', text) : out;
    };
    const emit = await outcome(invoke("plugin:event|emit", {event: "deep", payload: "DEEP"}));
    const listener = await outcome(invoke("plugin:app|register_listener",
                                          {event: "deep", handler: "DEEP"}));
    JSON.stringify = plainStringify;
    window.webkit.messageHandlers.ipc.postMessage(text);
    window.webkit.messageHandlers.ipc.postMessage(
      '{"cmd":"load_settings","callback":1,"error":2,"payload":' + text + '}');
    return {emit, listener};)",
                           60s);
  ASSERT_EQ(nested["ok"], true) << nested;
  const Json refused = Json{{"error", "invalid args: JSON nested deeper than 256 levels"}};
  EXPECT_EQ(nested["value"]["emit"], refused) << nested;
  EXPECT_EQ(nested["value"]["listener"], refused) << nested;
  ASSERT_TRUE(shell_->running()) << shell_->wait(0ms);
  expect_answering(server_);
  close();
}

// The attacker sends the window to an address that redirects to a script address. The engine
// refuses the redirect and reports the script address as the one that failed; the shell's error
// page shows it as text, and neither the automatic retry nor the Retry key ever loads it over
// the error page, whose origin is the shell's own. Both go to the start page.
enum class Route { kNavigationByARefusedPage, kClickOnACrossOriginAd };

struct RedirectCase {
  Route route;
  const char* name;
};

class ScriptAddressTest : public BridgeSecurityTest,
                          public testing::WithParamInterface<RedirectCase> {};

TEST_P(ScriptAddressTest, NeverRunsInTheShellsPagesAndRetryGoesToTheStartPage) {
  TestServer attacker(3000);
  ASSERT_EQ(attacker.error(), "");
  attacker.serve("/redirect", {.status = 302, .headers = {{"Location", kScriptAddress}}});
  attacker.serve("/page", {.body = kRedirectingPage});
  attacker.serve("/ad", {.body = kAdFrame});
  home_.write_settings(stored_);

  const Route route = GetParam().route;
  if (route == Route::kClickOnACrossOriginAd) server_.serve("/", {.body = kGamePageWithAd});
  ASSERT_TRUE(start_on(server_.url("/"), server_));

  if (route == Route::kNavigationByARefusedPage) {
    // The player follows the game's link to the attacker's page, which goes on by itself.
    server_.queue_step(Json{{"name", "link"}, {"js", R"(const a = document.createElement("a");
      a.href = "http://127.0.0.1:3000/page"; a.textContent = "page";
      a.style.cssText = "position: fixed; inset: 0; display: block";
      document.body.append(a); return true;)"}});
  } else {
    ASSERT_TRUE(wait_until([&] { return !attacker.requests_for("/ad").empty(); }, kStartTimeout));
  }
  // The player clicks the link until its target is asked for.
  ASSERT_TRUE(click_until([&] { return attacker.wait_for_request("/redirect", 500ms); }))
      << "the link was never followed; stderr: " << shell_->stderr_text();

  // The automatic retry, due 2 s after the error page, brings the start page back.
  const auto again = wait_loaded(server_, 2 * kStartTimeout);
  ASSERT_TRUE(again) << "the start page did not come back; stderr: " << shell_->stderr_text();
  EXPECT_EQ((*again)["href"], server_.url("/"));
  EXPECT_EQ(home_.settings_text(), stored_) << "a script ran with the error page's rights";
  EXPECT_FALSE(x11_->fullscreen(*window_));
  EXPECT_EQ(attacker.requests_for("/redirect").size(), 1u) << "the retry went back to the attacker";
  expect_answering(server_);
  close();
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ScriptAddressTest,
    testing::Values(RedirectCase{Route::kNavigationByARefusedPage, "NavigationByARefusedPage"},
                    RedirectCase{Route::kClickOnACrossOriginAd, "ClickOnACrossOriginAd"}),
    [](const auto& info) { return std::string(info.param.name); });

// The development server's origins have the bridge only in a run that started there: a link the
// player follows to whatever listens on the local port finds no bridge.
TEST_F(BridgeSecurityTest, DevelopmentOriginsHaveTheBridgeOnlyInARunStartedThere) {
  TestServer elsewhere(3000);
  ASSERT_EQ(elsewhere.error(), "");
  elsewhere.serve_default({.body = kScriptPage});
  home_.write_settings(stored_);

  const auto first = start_on(elsewhere.url("/"), elsewhere);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["globals"]["internals"], false) << *first;
  for (const std::string& target : {server_.url("/"), std::string("http://localhost:3001/")}) {
    // Not one of this run's origins: only the player's click takes the window there.
    elsewhere.queue_step(Json{{"name", "link"},
                              {"js", "const a = document.createElement('a'); a.href = '" + target +
                                         "'; a.textContent = 'go'; a.style.cssText = 'position: "
                                         "fixed; inset: 0; display: block'; "
                                         "document.body.append(a); return true;"}});
    std::optional<Json> arrived;
    ASSERT_TRUE(click_until([&] { return (arrived = wait_loaded(server_, 1000ms)).has_value(); }))
        << target << "; stderr: " << shell_->stderr_text();
    EXPECT_EQ((*arrived)["href"], target);
    EXPECT_EQ((*arrived)["globals"],
              (Json{{"isBridge", false}, {"internals", false}, {"ipc", false}, {"events", false}}))
        << target;
    const Json sent = step(server_, "post", R"(
      return await post("save_settings", JSON.stringify({width: 2560, height: 1440, mode: "fullscreen"}),
                        "01234567890123456789", {"Content-Type": "application/json"});)");
    EXPECT_EQ(sent["value"]["status"], 403) << sent;
    server_.queue_step(
        Json{{"name", "back"}, {"js", "location.href = '" + elsewhere.url("/") + "';"}});
    ASSERT_TRUE(wait_loaded(elsewhere)) << shell_->stderr_text();
  }
  EXPECT_EQ(home_.settings_text(), stored_);
  close();
}

}  // namespace
}  // namespace talvo::e2e
