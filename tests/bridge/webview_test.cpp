// The bridge in a real web view under a real X server: pages served by a local server call test
// commands over both transports and report what they saw back to that server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/channel.h"
#include "config/permissions.h"
#include "platform/gobject_ptr.h"
#include "support/display.h"
#include "tests/support/web_view.h"

namespace talvo::bridge {
namespace {

using test_support::wait_until;

namespace fs = std::filesystem;
using nlohmann::json;

fs::path g_root;  // the run's temporary folder

// Every page records console errors and warnings, counts JSON.parse calls made after it loaded,
// and reports with the fetch it had before any wrapping. The bridge's own requests are out of
// the page's sight; the test counts the channel data fetches from the view's resource loads.
constexpr std::string_view kPageHead = R"(<!doctype html><html><head><meta charset="utf-8"><script>
window.logs = [];
for (const k of ['error', 'warn']) {
  const original = console[k].bind(console);
  console[k] = (...args) => { window.logs.push(k + ': ' + args.map(String).join(' ')); original(...args); };
}
window.parseCount = 0;
{ const parse = JSON.parse; JSON.parse = function (...args) { window.parseCount++; return parse.apply(this, args); }; }
const plainFetch = window.fetch.bind(window);
window.report = (r) => {
  r.logs = window.logs;
  return plainFetch('/report', {method: 'POST', body: JSON.stringify(r)});
};
window.call = (cmd, payload, options) => window.__BRIDGE_INTERNALS__.invoke(cmd, payload, options)
  .then((value) => ({value}), (error) => ({error: String(error)}));
// The test's commands, under names the build's grant table admits.
const ECHO = 'load_settings', SIZED = 'save_settings', CHANNEL = 'quit_app', LATE = 'plugin:app|version';
window.sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// What arrived, without sending it back: its type, element count and a sum over the elements.
window.summarise = (v) => {
  const items = v instanceof ArrayBuffer ? new Uint8Array(v) : v;
  let sum = 0;
  for (let i = 0; i < items.length; i++) sum = (Math.imul(sum, 31) + items[i]) >>> 0;
  const type = v instanceof ArrayBuffer ? 'ArrayBuffer' : Array.isArray(v) ? 'Array' : typeof v;
  return {type, length: items.length, sum};
};
</script></head><body>bridge test page</body></html>)";

std::string json_of_size(std::size_t size) {
  return "{\"p\":\"" + std::string(size - 8, 'x') + "\"}";
}

// Byte i of a large byte result: no short period, so a dropped or repeated block changes the sum.
std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 7) ^ (i >> 11)); }

Bytes pattern_bytes(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = pattern_byte(i);
  return out;
}

// "[0,1,2,...]", as many numbers as it takes to reach `size` bytes of text.
std::string json_array_of_size(std::size_t size) {
  std::string out = "[";
  for (std::uint32_t i = 0; out.size() + 1 < size; ++i) {
    if (i != 0) out += ',';
    out += std::to_string(i);
  }
  out += ']';
  return out;
}

// The same sum the page's summarise() makes over the elements of what it received.
std::uint32_t checksum(const std::vector<std::uint32_t>& values) {
  std::uint32_t sum = 0;
  for (std::uint32_t v : values) sum = sum * 31 + v;
  return sum;
}

class PageServer {
 public:
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  // `certificate` null: plain http on 127.0.0.1:3001; otherwise https on a free loopback port.
  explicit PageServer(GTlsCertificate* certificate = nullptr) {
    server_ = GObjectPtr<SoupServer>::adopt(
        certificate != nullptr ? soup_server_new("tls-certificate", certificate, nullptr)
                               : soup_server_new(nullptr, nullptr));
    soup_server_add_handler(server_.get(), nullptr, &PageServer::serve, this, nullptr);
    GError* raw_error = nullptr;
    int options = SOUP_SERVER_LISTEN_IPV4_ONLY | (certificate ? SOUP_SERVER_LISTEN_HTTPS : 0);
    if (!soup_server_listen_local(server_.get(), certificate ? 0 : 3001,
                                  static_cast<SoupServerListenOptions>(options), &raw_error)) {
      GErrorPtr error(raw_error);
      ADD_FAILURE() << "cannot listen: " << error->message;
      return;
    }
    GSList* uris = soup_server_get_uris(server_.get());
    if (uris != nullptr) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~PageServer() {
    if (server_) soup_server_disconnect(server_.get());
  }
  int port() const { return port_; }

  // The first report of that case, waiting for it while the main loop runs.
  std::optional<json> report(const std::string& name, int timeout_ms = 20000);

 private:
  static void serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                    gpointer data) {
    auto* self = static_cast<PageServer*>(data);
    std::string_view route = path;
    if (route == "/report") {
      SoupMessageBody* body = soup_server_message_get_request_body(message);
      try {
        self->reports_.push_back(json::parse(std::string_view(body->data, body->length)));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "unreadable report: " << e.what();
      }
      soup_server_message_set_status(message, 204, nullptr);
      return;
    }
    if (route == "/held.html") {
      // Never answered: a navigation to it stays provisional for the rest of the test.
      soup_server_message_pause(message);
      return;
    }
    if (route == "/csp.html") {
      // The page may talk to its own server only, so fetching ipc: is refused.
      soup_message_headers_append(soup_server_message_get_response_headers(message),
                                  "Content-Security-Policy", "default-src 'self' 'unsafe-inline'");
    } else if (route != "/page.html") {
      soup_server_message_set_status(message, 404, nullptr);
      return;
    }
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, kPageHead.data(),
                                     kPageHead.size());
  }

  GObjectPtr<SoupServer> server_;
  int port_ = 0;
  std::vector<json> reports_;
};

std::optional<json> PageServer::report(const std::string& name, int timeout_ms) {
  std::optional<json> found;
  wait_until(
      [&] {
        for (const json& r : reports_) {
          if (r.value("case", "") == name) {
            found = r;
            return true;
          }
        }
        return false;
      },
      timeout_ms);
  return found;
}

bool logs_contain(const json& report, std::string_view text) {
  for (const json& line : report["logs"]) {
    if (line.get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

// Holds on to its resolver, to answer after the page has gone.
class LateService : public Service {
 public:
  LateService() : Service(kCommands) {}
  std::string name() const override { return "app"; }
  static void keep(Service& service, const ServiceCall& call) {
    auto& self = static_cast<LateService&>(service);
    self.resolver_ = call.resolver;
    self.callback_ = call.request.callback;
  }
  static constexpr Command kCommands[] = {{"version", keep}};

  std::optional<Resolver> resolver_;
  std::uint32_t callback_ = 0;
};

class BridgeInWebView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new PageServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    // Let the engine finish with the view before the next test makes its own.
    wait_until([] { return false; }, 50);
  }

  // A fresh context, content manager, view and bridge; the view shows `page`.
  void open(const std::string& page, std::string game_host = "talvo.pruvel.com",
            CommandHandler handler = {}, GTlsCertificate* trusted = nullptr) {
    BridgeOptions options;
    options.invoke_key = *draw_invoke_key();
    invoke_key_ = options.invoke_key;
    options.permissions =
        config::build_permissions(game_host, config::DevelopmentOrigins::kAdmitted);
    options.handler = handler ? std::move(handler) : test_commands();
    late_ = std::make_shared<LateService>();
    options.services.push_back(late_);
    bridge_ = std::make_unique<Bridge>(std::move(options));

    context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
    if (trusted != nullptr) {
      webkit_web_context_allow_tls_certificate_for_host(context_.get(), trusted, "localhost");
    }
    bridge_->register_schemes(context_.get());
    auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    bridge_->install(manager.get());
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                         "user-content-manager", manager.get(), nullptr));
    bridge_->attach(view_, "main", "main");
    channel_fetches_ = 0;
    g_signal_connect(view_, "resource-load-started",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request,
                                    gpointer data) {
                       const char* uri = webkit_uri_request_get_uri(request);
                       if (uri != nullptr && std::string_view(uri).find("__BRIDGE_CHANNEL__") !=
                                                 std::string_view::npos) {
                         ++*static_cast<int*>(data);
                       }
                     }),
                     &channel_fetches_);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    load(page);
  }

  void load(const std::string& page) {
    loaded_ = false;
    gulong id =
        g_signal_connect(view_, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                           if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                         }),
                         &loaded_);
    if (page.empty()) {
      webkit_web_view_reload(view_);
    } else {
      webkit_web_view_load_uri(view_, page.c_str());
    }
    EXPECT_TRUE(wait_until([this] { return loaded_; }, 20000)) << "page did not load: " << page;
    g_signal_handler_disconnect(view_, id);
  }

  // Runs an async scenario in the page; it ends by calling report().
  void run(const std::string& body) {
    std::string script = "(async () => {" + body + "})()";
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  CommandHandler test_commands() {
    return [this](const InvokeRequest& request, const Resolver& resolver) {
      calls_.push_back(request.command);
      if (request.command == "load_settings") {
        resolver.resolve(InvokeAnswer::ok(std::get<json>(request.body)));
      } else if (request.command == "save_settings") {
        auto size = arg_u32(request.command, "size", request.body);
        const auto* body = std::get_if<json>(&request.body);
        std::string shape = body != nullptr ? body->value("shape", "") : "";
        if (!size) {
          resolver.resolve(InvokeAnswer::error(size.error()));
        } else if (shape == "bytes") {
          resolver.resolve(InvokeAnswer::ok_bytes(pattern_bytes(*size)));
        } else if (shape == "array") {
          resolver.resolve(InvokeAnswer::ok_json_text(json_array_of_size(*size)));
        } else {
          resolver.resolve(InvokeAnswer::ok_json_text(json_of_size(*size)));
        }
      } else if (request.command == "quit_app") {
        auto id = arg_channel(request.command, "onMessage", request.body);
        auto size = arg_u32(request.command, "size", request.body);
        if (!id || !size) {
          resolver.resolve(InvokeAnswer::error(!id ? id.error() : size.error()));
          return true;
        }
        auto channel = resolver.page_channel(*id);
        channel->send(InvokeAnswer::ok_json_text(json_of_size(*size)));
        channel->close();
        resolver.resolve(InvokeAnswer::ok(nullptr));
      } else {
        return false;
      }
      return true;
    };
  }

  std::string page(std::string_view name) const {
    return "http://127.0.0.1:3001/" + std::string(name);
  }

  static PageServer* server_;
  std::unique_ptr<Bridge> bridge_;
  GObjectPtr<WebKitWebContext> context_;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool loaded_ = false;
  std::vector<std::string> calls_;
  std::shared_ptr<LateService> late_;
  std::string invoke_key_;
  int channel_fetches_ = 0;  // channel data fetches the view made
};

PageServer* BridgeInWebView::server_ = nullptr;

TEST_F(BridgeInWebView, InvokeOverEachTransport) {
  struct Case {
    const char* page;
    bool falls_back;
  };
  for (const Case& c : {Case{"page.html", false}, Case{"csp.html", true}}) {
    open(page(c.page));
    std::string name = std::string("echo-") + c.page;
    run("const r = await call(ECHO, {a: [1, 'x']}); r.case = '" + name + "'; report(r);");
    auto r = server_->report(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ((*r)["value"], (json{{"a", {1, "x"}}})) << r->dump();
    EXPECT_EQ(logs_contain(*r, "custom protocol failed"), c.falls_back) << r->dump();
    TearDown();
    window_ = nullptr;
  }
}

// Request bodies come in whole over the custom scheme, whether the shell takes them in one read
// or over several turns of the main loop: sizes around the bounds of one read and of one turn.
TEST_F(BridgeInWebView, RequestBodiesArriveWhole) {
  const std::size_t kRead = 16 * 1024, kTurn = 256 * 1024;
  const std::size_t sizes[] = {9,     kRead - 1,         kRead,        kRead + 1, kTurn - 1,
                               kTurn, kTurn + kRead + 1, 4 * kTurn + 7};
  json list = json::array();
  for (std::size_t size : sizes) list.push_back(size);
  open(page("page.html"));
  // The body is {"p":"..."}: eight bytes around the text. The text has no period, so that a lost or
  // repeated block changes it.
  run("const sizes = " + list.dump() + ";" + R"JS(
    const results = [];
    for (const size of sizes) {
      let text = '';
      for (let i = 0; text.length < size - 8; i++) {
        text += String.fromCharCode(97 + (Math.imul(i, 2654435761) >>> 24) % 26);
      }
      const r = await call(ECHO, {p: text});
      results.push({size, error: r.error === undefined ? null : String(r.error),
                    same: r.value !== undefined && r.value.p === text});
    }
    report({case: 'bodies', results});)JS");
  auto r = server_->report("bodies", 60000);
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["results"].size(), std::size(sizes)) << r->dump();
  for (const json& result : (*r)["results"]) {
    EXPECT_EQ(result["error"], nullptr) << result;
    EXPECT_EQ(result["same"], true) << result;
  }
  EXPECT_FALSE(logs_contain(*r, "custom protocol failed")) << (*r)["logs"];
}

TEST_F(BridgeInWebView, WrongKeyGetsNoReplyOnEitherTransport) {
  open(page("page.html"));
  testing::internal::CaptureStderr();
  run(R"(
    let settled = false;
    const done = () => { settled = true; };
    const cb = window.__BRIDGE_INTERNALS__.transformCallback(done, true);
    const err = window.__BRIDGE_INTERNALS__.transformCallback(done, true);
    fetch('ipc://localhost/' + ECHO, {method: 'POST', body: '{}', headers: {
      'Content-Type': 'application/json', 'Bridge-Callback': String(cb), 'Bridge-Error': String(err),
      'Bridge-Invoke-Key': 'not-the-key'}});
    window.ipc.postMessage(JSON.stringify({cmd: ECHO, callback: cb, error: err, payload: {},
      options: {headers: {}, customProtocolIpcBlocked: true}, __BRIDGE_INVOKE_KEY__: 'not-the-key'}));
    // The scheme finishes the request at once with an answer that is no reply.
    const response = await fetch('ipc://localhost/' + ECHO, {method: 'POST', body: '{}', headers: {
      'Content-Type': 'application/json', 'Bridge-Callback': String(cb), 'Bridge-Error': String(err),
      'Bridge-Invoke-Key': 'not-the-key'}});
    await sleep(500);
    report({case: 'wrong-key', settled, status: response.status,
            kind: response.headers.get('Bridge-Response'), body: await response.text()});)");
  auto r = server_->report("wrong-key");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)["settled"].get<bool>());
  EXPECT_EQ((*r)["status"], 403) << r->dump();
  EXPECT_EQ((*r)["kind"], "dropped") << r->dump();
  EXPECT_EQ((*r)["body"], "") << r->dump();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
  EXPECT_EQ(err.find("not-the-key"), std::string::npos) << err;
}

TEST_F(BridgeInWebView, UnreadableScriptMessageGivesOneConsoleError) {
  open(page("page.html"));
  run(R"(
    window.ipc.postMessage('not json');
    window.ipc.postMessage(JSON.stringify({cmd: ECHO}));
    await sleep(500);
    report({case: 'bad-record'});)");
  auto r = server_->report("bad-record");
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["logs"].size(), 2u) << r->dump();
  EXPECT_TRUE((*r)["logs"][0].get<std::string>().starts_with("error: ")) << r->dump();
  EXPECT_TRUE(logs_contain(*r, "error: missing field `callback`")) << r->dump();
  EXPECT_TRUE(calls_.empty());
}

TEST_F(BridgeInWebView, RefusalsComeBeforeLookup) {
  // No command handler at all: the access check still answers first.
  open(page("page.html"), "talvo.pruvel.com",
       [](const InvokeRequest&, const Resolver&) { return false; });
  run(R"(
    const foo = await call('foo');
    const tray = await call('plugin:tray|new');
    const own = await call('load_settings');
    report({case: 'refusals', foo, tray, own});)");
  auto r = server_->report("refusals");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["foo"]["error"], "Command foo not allowed by ACL");
  EXPECT_EQ((*r)["tray"]["error"], "plugin tray not found");
  EXPECT_EQ((*r)["own"]["error"], "Command load_settings not found");
}

TEST_F(BridgeInWebView, LargeJsonOnTheScriptMessagePathGoesThroughJsonParse) {
  open(page("csp.html"));
  run(R"(
    const out = {case: 'sized'};
    for (const size of [10240, 10241]) {
      const before = window.parseCount;
      const r = await call(SIZED, {size});
      out[size] = {length: JSON.stringify(r.value).length, parses: window.parseCount - before};
    }
    report(out);)");
  auto r = server_->report("sized");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["10240"], (json{{"length", 10240}, {"parses", 0}})) << r->dump();
  EXPECT_EQ((*r)["10241"], (json{{"length", 10241}, {"parses", 1}})) << r->dump();
}

TEST_F(BridgeInWebView, LargeResultsArriveWhole) {
  constexpr std::uint32_t kMiB = 1 << 20;
  enum class Send { kInvoke, kScriptMessageWithReplyChannel };
  struct Case {
    const char* name;
    const char* page;
    Send send;
    const char* shape;
    std::uint32_t size;
    const char* type;  // what the page holds
    bool falls_back;   // the custom scheme failed and was given up
    int fetches;       // channel data fetches the page made
  };
  const Case cases[] = {
      // The normal path: the bytes are the response body and the page reads them as they are.
      {"bytes over the scheme", "page.html", Send::kInvoke, "bytes", 16 * kMiB, "ArrayBuffer",
       false, 0},
      {"json array over the scheme", "page.html", Send::kInvoke, "array", kMiB, "Array", false, 0},
      // The fallback evaluates the answer in the page: JSON through JSON.parse, bytes as a
      // literal array of numbers (about four bytes of script per byte), which the page gets as
      // an Array rather than an ArrayBuffer.
      {"json array over script messages", "csp.html", Send::kInvoke, "array", kMiB, "Array", true,
       0},
      {"bytes over script messages", "csp.html", Send::kInvoke, "bytes", 16 * kMiB, "Array", true,
       0},
      // A script message that still may use the scheme: the bytes wait in the channel data store
      // and the page fetches them over the scheme.
      {"bytes through a reply channel", "page.html", Send::kScriptMessageWithReplyChannel, "bytes",
       16 * kMiB, "ArrayBuffer", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(page(c.page));
    std::string args = "{size: " + std::to_string(c.size) + ", shape: '" + c.shape + "'}";
    std::string get = "const r = await call(SIZED, " + args + ");";
    if (c.send == Send::kScriptMessageWithReplyChannel) {
      // Posted by hand: the page's own transport posts only after the scheme failed, and says so.
      get = R"(const r = await new Promise((resolve) => {
        const internals = window.__BRIDGE_INTERNALS__;
        const cb = internals.transformCallback((value) => resolve({value}), true);
        const err = internals.transformCallback((error) => resolve({error}), true);
        window.ipc.postMessage(JSON.stringify({cmd: SIZED, callback: cb, error: err, payload: )" +
            args + R"(, options: {headers: {}, customProtocolIpcBlocked: false},
          __BRIDGE_INVOKE_KEY__: )" +
            json(invoke_key_).dump() + "}));});";
    }
    std::string name = json(c.name).dump();
    run(get + "report(r.error !== undefined ? {case: " + name + ", error: String(r.error)}" +
        "  : {case: " + name + ", got: summarise(r.value)});");
    auto r = server_->report(c.name, 120000);
    ASSERT_TRUE(r);

    std::vector<std::uint32_t> elements;
    if (std::string_view(c.shape) == "bytes") {
      for (std::uint8_t b : pattern_bytes(c.size)) elements.push_back(b);
    } else {
      for (const json& v : json::parse(json_array_of_size(c.size))) {
        elements.push_back(v.get<std::uint32_t>());
      }
    }
    json expected = {{"type", c.type}, {"length", elements.size()}, {"sum", checksum(elements)}};
    EXPECT_EQ((*r)["got"], expected) << (*r)["error"] << (*r)["logs"];
    EXPECT_EQ(channel_fetches_, c.fetches);
    EXPECT_EQ(logs_contain(*r, "custom protocol failed"), c.falls_back) << (*r)["logs"];
    TearDown();
    window_ = nullptr;
  }
}

TEST_F(BridgeInWebView, PageChannelInlinesSmallMessagesAndFetchesLargeOnesOnce) {
  open(page("page.html"));
  // Data ids come from one counter of the process: the stored message takes the next one.
  const std::uint32_t data_id = *ChannelDataStore().put("main", InvokeAnswer::ok(nullptr)) + 1;
  run("const dataId = '" + std::to_string(data_id) + "';" + R"(
    const out = {case: 'channel'};
    for (const size of [8191, 8192]) {
      const got = [];
      const id = window.__BRIDGE_INTERNALS__.transformCallback((m) => got.push(m));
      const r = await call(CHANNEL, {onMessage: '__CHANNEL__:' + id, size});
      for (let i = 0; i < 100 && got.length < 2; i++) await sleep(20);
      const message = got.find((m) => m.end !== true);
      const end = got.find((m) => m.end === true);
      out[size] = {answer: r, length: message && JSON.stringify(message.message).length,
                   index: message && message.index, end: end && end.index};
    }
    out.again = await call('plugin:__BRIDGE_CHANNEL__|fetch', null, {headers: {'Bridge-Channel-Id': dataId}});
    report(out);)");
  auto r = server_->report("channel");
  ASSERT_TRUE(r);
  json inline_expected = {
      {"answer", {{"value", nullptr}}}, {"length", 8191}, {"index", 0}, {"end", 1}};
  json stored_expected = {
      {"answer", {{"value", nullptr}}}, {"length", 8192}, {"index", 0}, {"end", 1}};
  // One fetch for the stored message, one for the second try.
  EXPECT_EQ(channel_fetches_, 2);
  EXPECT_EQ((*r)["8191"], inline_expected) << r->dump();
  EXPECT_EQ((*r)["8192"], stored_expected) << r->dump();
  EXPECT_EQ((*r)["again"], (json{{"error", "data not found"}})) << r->dump();
}

TEST_F(BridgeInWebView, LateReplyAfterReloadOnlyWarns) {
  // Whichever transport carried the call, the reloaded page gets one warning naming the old id
  // and nothing else happens.
  for (const char* name : {"page.html", "csp.html"}) {
    open(page(name));
    run("call(LATE);");
    ASSERT_TRUE(wait_until([this] { return late_->resolver_.has_value(); }, 20000)) << name;
    load("");  // reload
    std::thread([resolver = *late_->resolver_] {
      resolver.resolve(InvokeAnswer::ok("late value"));
    }).join();
    wait_until([] { return false; }, 300);
    std::string report_name = std::string("late-") + name;
    run("report({case: '" + report_name + "'});");
    auto r = server_->report(report_name);
    ASSERT_TRUE(r) << report_name;
    ASSERT_EQ((*r)["logs"].size(), 1u) << r->dump();
    EXPECT_TRUE(logs_contain(*r, "warn: ")) << r->dump();
    EXPECT_TRUE(logs_contain(*r, std::to_string(late_->callback_))) << r->dump();
    TearDown();
    window_ = nullptr;
  }
}

// The page is judged by the document the view has committed to. While a navigation to an
// admitted page is still provisional, the document of another origin that the view still shows
// is refused, even with the right key.
TEST_F(BridgeInWebView, ScriptMessageIsJudgedByTheCommittedDocument) {
  open(page("page.html"));
  loaded_ = false;
  gulong id = g_signal_connect(
      view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
      }),
      &loaded_);
  webkit_web_view_load_html(view_, "<!doctype html><p>another site</p>",
                            "http://127.0.0.2:3001/other.html");
  ASSERT_TRUE(wait_until([this] { return loaded_; }, 20000));
  g_signal_handler_disconnect(view_, id);

  const std::string held = page("held.html");
  webkit_web_view_load_uri(view_, held.c_str());
  ASSERT_TRUE(wait_until(
      [&] {
        const char* uri = webkit_web_view_get_uri(view_);
        return uri != nullptr && held == uri;
      },
      20000));

  // The other site's document is still the one shown; it posts with the run's key. The message
  // travels before the evaluation's answer, so once that is in, the message has been served.
  std::string script = "window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd: '" +
                       std::string("load_settings") +
                       "', callback: 1, error: 2, payload: {}, options: {headers: {}, "
                       "customProtocolIpcBlocked: true}, __BRIDGE_INVOKE_KEY__: " +
                       json(invoke_key_).dump() + "})); location.href";
  EXPECT_EQ(test_support::evaluate_to_string(view_, script), "http://127.0.0.2:3001/other.html");
  EXPECT_TRUE(calls_.empty()) << calls_.front();
}

// Fire-and-forget scripts for one view, from the main thread and from another, are evaluated in
// the order they came, together (a microtask queued by the first runs only after the last), a
// script that throws stops only itself, and a checked evaluation made later comes after them all.
TEST_F(BridgeInWebView, QueuedScriptsRunInOrderInOneEvaluation) {
  open(page("page.html"));
  bridge_->evaluate("main",
                    "window.order = [1]; queueMicrotask(() => window.order.push('later'));");
  bridge_->evaluate("main", "window.order.push(2); throw new Error('stops only itself');");
  bridge_->evaluate("main", "window.order.push(3);");
  std::thread([this] { bridge_->evaluate("main", "window.order.push(4);"); }).join();
  bridge_->evaluate("other", "window.order.push('a view that is not there');");
  struct Result {
    bool done = false;
    std::string error;
  } checked;
  bridge_->evaluate_checked("main", "window.order.push(5);", std::chrono::seconds(20),
                            [&](std::expected<void, std::string> ran) {
                              if (!ran) checked.error = ran.error();
                              checked.done = true;
                            });
  ASSERT_TRUE(wait_until([&] { return checked.done; }, 20000));
  EXPECT_EQ(checked.error, "");

  EXPECT_EQ(test_support::evaluate_to_string(view_, "JSON.stringify(window.order)"),
            R"([1,2,3,4,"later",5])");
}

// Scripts for one view from several threads at once each keep their thread's order, none is
// lost, and a checked evaluation from each thread comes after that thread's scripts.
TEST_F(BridgeInWebView, ScriptsFromManyThreadsKeepEachThreadsOrder) {
  open(page("page.html"));
  // This thread owns the main context throughout, as the shell's main thread does: what the
  // others hand over waits for its main loop.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  struct Release {
    ~Release() { g_main_context_release(g_main_context_default()); }
  } release;
  bridge_->evaluate("main", "window.seen = {};");
  constexpr int kThreads = 4;
  constexpr int kScripts = 100;
  std::mutex mutex;
  std::vector<std::string> checked;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string slot = "window.seen[" + std::to_string(t) + "]";
      const std::string list = "(" + slot + " = " + slot + " || [])";
      for (int i = 0; i < kScripts; ++i) {
        bridge_->evaluate("main", list + ".push(" + std::to_string(i) + ");");
      }
      bridge_->evaluate_checked(
          "main",
          "if (" + list + ".length !== " + std::to_string(kScripts) + ") throw new Error('early');",
          std::chrono::seconds(20), [&](std::expected<void, std::string> ran) {
            std::lock_guard lock(mutex);
            checked.push_back(ran ? "ran" : ran.error());
          });
    });
  }
  for (std::thread& each : threads) each.join();
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return checked.size() == kThreads;
      },
      20000));
  EXPECT_EQ(checked, std::vector<std::string>(kThreads, "ran"));
  std::string in_order = "[";
  for (int i = 0; i < kScripts; ++i) {
    if (i > 0) in_order.push_back(',');
    in_order.append(std::to_string(i));
  }
  in_order.push_back(']');
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(test_support::evaluate_to_string(
                  view_, "JSON.stringify(window.seen[" + std::to_string(t) + "])"),
              in_order)
        << "thread " << t;
  }
}

// An https page may use the custom scheme. The grant table is built for the game host
// "localhost", so that the test's TLS server (certificate for localhost, trusted by the context)
// stands in for the game's server without any name resolution tricks.
TEST_F(BridgeInWebView, SecurePageUsesTheCustomScheme) {
  fs::path dir = g_root / "tls";
  fs::create_directories(dir);
  std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost -keyout '" +
      (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  GError* raw_error = nullptr;
  auto certificate = GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_files(
      (dir / "cert.pem").c_str(), (dir / "key.pem").c_str(), &raw_error));
  GErrorPtr error(raw_error);
  ASSERT_TRUE(certificate) << error->message;

  PageServer tls(certificate.get());
  ASSERT_NE(tls.port(), 0);
  open("https://localhost:" + std::to_string(tls.port()) + "/page.html", "localhost", {},
       certificate.get());
  run("const r = await call(ECHO, {secure: window.isSecureContext}); r.case = 'https'; report(r);");
  auto r = tls.report("https");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["value"], (json{{"secure", true}})) << r->dump();
  EXPECT_FALSE(logs_contain(*r, "custom protocol failed")) << r->dump();
}

}  // namespace
}  // namespace talvo::bridge

int main(int argc, char** argv) {
  return talvo::test_support::run_display_tests(argc, argv, "talvo-bridge-test",
                                                &talvo::bridge::g_root);
}
