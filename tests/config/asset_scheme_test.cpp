// The bridge:// handler in a real web view on a private X display.
#include "config/asset_scheme.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "platform/gobject_ptr.h"
#include "support/display.h"
#include "tests/config/placeholder_page.h"

namespace talvo::config {
namespace {

// The rows below depend on this value: the header check expects it back character for character,
// and the CORS row that may read uses it as page address with a slash added. Change them together.
constexpr const char* kWindowOrigin = "http://127.0.0.1:3001";

// A private X server and private HOME/XDG folders for the whole test program.
class DisplayEnvironment : public ::testing::Environment {
 public:
  // The display has to exist before gtk_init_check, which opens a connection to it. A failed
  // ASSERT leaves SetUp early, and GoogleTest then runs no tests; display_ may still be null in
  // TearDown, where reset() does nothing.
  void SetUp() override {
    auto display = test_support::PrivateDisplay::start("talvo-assets");
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<test_support::PrivateDisplay> display_;
};

enum class Table { kEmbedded, kEmpty };

// kEmpty yields a table with no entries, so looking up any key misses; this is how the 500 row
// reaches the "asset not found" answer.
std::shared_ptr<const AssetTable> table_for(Table table) {
  if (table == Table::kEmbedded) return embedded_assets();
  return std::make_shared<const AssetTable>(AssetTable::Entries{});
}

// A window with one web view whose context serves bridge:// from `table`.
class Browser {
 public:
  explicit Browser(Table table)
      : context_(GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new())),
        loop_(g_main_loop_new(nullptr, FALSE)) {
    register_asset_scheme(context_.get(), table_for(table), kWindowOrigin);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // "web-context" can only be set at construction, hence g_object_new with the property instead
    // of a later setter.
    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), nullptr));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    // WebKit reports WEBKIT_LOAD_FINISHED after a failed load too, so finished_ means "the load
    // ended", not "it succeeded". Success also needs an empty failure().
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto* self = static_cast<Browser*>(data);
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       self->finished_ = true;
                       g_main_loop_quit(self->loop_.get());
                     }),
                     this);
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                    gpointer data) -> gboolean {
                       static_cast<Browser*>(data)->failure_ = error->message;
                       // FALSE lets WebKit go on with its own failure handling; the loop is not
                       // quit here because the finished event still follows.
                       return FALSE;
                     }),
                     this);
  }
  // The signal handlers hold the raw address of this object, so a copy or move would leave them
  // pointing at the wrong Browser.
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  // Handlers go first, while the view is still alive, so that tearing down the window cannot call
  // back into a Browser that is being destroyed.
  ~Browser() {
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }

  // Loads and waits for the load to finish (or fail). Returns whether it finished.
  bool load_uri(const char* uri) {
    // Cleared before each load so that a run() ended by its time limit returns false instead of
    // the previous load's result.
    finished_ = false;
    webkit_web_view_load_uri(view_, uri);
    run();
    return finished_;
  }
  // `base_uri` gives the page its address and thereby its origin; the HTML comes from the
  // argument, so no server has to listen there. The CORS test relies on this.
  bool load_html(const char* html, const char* base_uri) {
    finished_ = false;
    webkit_web_view_load_html(view_, html, base_uri);
    run();
    return finished_;
  }
  const std::optional<std::string>& failure() const { return failure_; }

  // Runs `body` as an async function in the page; its result is converted to a string.
  std::string call(const char* body) {
    struct PendingScript {
      std::string result;
      // "(no answer)" is what the caller gets when the time limit ends the wait before the script
      // settles.
      GMainLoop* loop;
    } call{"(no answer)", loop_.get()};
    // WebKit wraps `body` in an async function and waits for its promise, so scripts may use await
    // and return. The length -1 means `body` is null-terminated.
    webkit_web_view_call_async_javascript_function(
        view_, body, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<PendingScript*>(data);
          GError* raw = nullptr;
          auto value =
              GObjectPtr<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
                  WEBKIT_WEB_VIEW(source), result, &raw));
          // Takes ownership of the error, if any. A script that throws yields "error: ..." as its
          // result, so a failed comparison in a test shows the reason.
          GErrorPtr error(raw);
          if (value) {
            GCharPtr text(jsc_value_to_string(value.get()));
            c->result = text.get();
          } else {
            c->result = std::string("error: ") + (error ? error->message : "?");
          }
          g_main_loop_quit(c->loop);
        },
        &call);
    run();
    return call.result;
  }

  WebKitWebResource* main_resource() const { return webkit_web_view_get_main_resource(view_); }

  std::string main_resource_data() {
    struct Data {
      std::string body;
      GMainLoop* loop;
    } data{{}, loop_.get()};
    webkit_web_resource_get_data(
        main_resource(), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer user_data) {
          auto* d = static_cast<Data*>(user_data);
          gsize size = 0;
          GHolder<guchar, g_free> bytes(webkit_web_resource_get_data_finish(
              WEBKIT_WEB_RESOURCE(source), result, &size, nullptr));
          // The length comes from `size`, not from a terminator, so zero bytes in the resource are
          // kept. If the data cannot be fetched, body stays empty.
          if (bytes) d->body.assign(reinterpret_cast<const char*>(bytes.get()), size);
          g_main_loop_quit(d->loop);
        },
        &data);
    run();
    return data.body;
  }

 private:
  // Runs the main loop until a callback quits it; a generous limit only stops a hung test.
  void run() {
    // The timer only quits the loop and records nothing; callers notice it by the values they set
    // beforehand, such as finished_ or "(no answer)".
    guint timeout = g_timeout_add_seconds(
        30,
        +[](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop_.get());
    g_main_loop_run(loop_.get());
    g_source_remove(timeout);
  }

  GObjectPtr<WebKitWebContext> context_;
  GHolder<GMainLoop, g_main_loop_unref> loop_;
  // Both pointers are borrowed: GTK owns the toplevel window, and the window owns the view as its
  // child, so destroying the window ends both.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool finished_ = false;
  // Set by a failed load and not cleared by the next one, so a check is only meaningful on a
  // Browser with a single load, as in these tests.
  std::optional<std::string> failure_;
};

// One page load per row: what is asked for, and what the main resource must be.
struct LoadCase {
  const char* shows;
  Table table;
  const char* uri;
  guint status;
  const char* mime_type;
  std::string_view body;
};

// GoogleTest finds this by argument type and prints the text beside the test name, which itself
// holds only the row index.
void PrintTo(const LoadCase& row, std::ostream* out) { *out << row.shows; }

// The engine gives no header map for responses of non-HTTP schemes, so the page itself reads the
// headers back with a same-origin fetch.
constexpr const char* kReadHeaders = R"(
  const response = await fetch(location.href);
  const h = response.headers;
  return JSON.stringify([response.status, h.get("Access-Control-Allow-Origin"),
                         h.get("Content-Type"), h.get("Content-Security-Policy")]);
)";

class AssetScheme : public ::testing::TestWithParam<LoadCase> {};

TEST_P(AssetScheme, ServesTheMainResource) {
  const auto& row = GetParam();
  Browser browser(row.table);
  ASSERT_TRUE(browser.load_uri(row.uri)) << "the load did not finish";
  // Checked separately because load_uri also returns true for a load that failed. The 500 row must
  // pass here as well: an error status with a body is still a completed load.
  EXPECT_EQ(browser.failure(), std::nullopt);
  WebKitURIResponse* response = webkit_web_resource_get_response(browser.main_resource());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(webkit_uri_response_get_status_code(response), row.status);
  EXPECT_STREQ(webkit_uri_response_get_mime_type(response), row.mime_type);
  EXPECT_EQ(browser.main_resource_data(), row.body);
  std::string expected_headers = std::string("[") + std::to_string(row.status) + ",\"" +
                                 kWindowOrigin + "\",\"" + row.mime_type + "\",null]";
  EXPECT_EQ(browser.call(kReadHeaders), expected_headers);
}

// The embedded rows all expect the placeholder page, even for unknown paths, while "logo.svg"
// expects image/svg+xml with that same HTML: the type follows the requested name, not the content.
// The missing key is reported without its leading slash.
INSTANTIATE_TEST_SUITE_P(
    Table, AssetScheme,
    ::testing::Values(LoadCase{"bare origin", Table::kEmbedded, "bridge://localhost", 200,
                               "text/html", testing::kPlaceholderPage},
                      LoadCase{"the file", Table::kEmbedded, "bridge://localhost/index.html", 200,
                               "text/html", testing::kPlaceholderPage},
                      LoadCase{"made-up path with query and fragment", Table::kEmbedded,
                               "bridge://localhost/play/level?id=7#start", 200, "text/html",
                               testing::kPlaceholderPage},
                      LoadCase{"svg name", Table::kEmbedded, "bridge://localhost/logo.svg", 200,
                               "image/svg+xml", testing::kPlaceholderPage},
                      LoadCase{"missing key", Table::kEmpty, "bridge://localhost/nothing/here", 500,
                               "text/plain", "asset not found: nothing/here"}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// A page of another origin reads the shell's files only when it is the window's origin.
struct CorsCase {
  const char* shows;
  const char* page_origin;
  const char* answer;
};

void PrintTo(const CorsCase& row, std::ostream* out) { *out << row.shows; }

class AssetSchemeCors : public ::testing::TestWithParam<CorsCase> {};

TEST_P(AssetSchemeCors, AllowsOnlyTheWindowOrigin) {
  Browser browser(Table::kEmbedded);
  ASSERT_TRUE(browser.load_html("<p>game</p>", GetParam().page_origin));
  std::string answer = browser.call(R"(
    try {
      const response = await fetch("bridge://localhost/index.html");
      const text = await response.text();
      return "read " + new TextEncoder().encode(text).length + " bytes";
    } catch (e) {
      return "refused";
    })");
  EXPECT_EQ(answer, GetParam().answer);
}

// The rows differ only in port, which is part of an origin. The 405 counts UTF-8 bytes of the
// embedded index.html, so it must change whenever that page's size does.
INSTANTIATE_TEST_SUITE_P(
    Table, AssetSchemeCors,
    ::testing::Values(CorsCase{"the window's origin", "http://127.0.0.1:3001/", "read 405 bytes"},
                      CorsCase{"another port", "http://127.0.0.1:3002/", "refused"}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

}  // namespace
}  // namespace talvo::config

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new talvo::config::DisplayEnvironment);
  // Runs DisplayEnvironment::SetUp once before the first test, so GTK is ready when a Browser is
  // built. GoogleTest owns the registered environment and deletes it.
  return RUN_ALL_TESTS();
}
