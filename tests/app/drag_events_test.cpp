// Files dragged over a real web view under a private X server: the drag is driven through the
// toolkit's drag signals on the view, and the page, served by a local server, listens through the
// bridge's event service and reports what it heard.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/window_events.h"
#include "bridge/bridge.h"
#include "bridge/services/event_service.h"
#include "config/permissions.h"
#include "platform/gobject_ptr.h"
#include "platform/task_runner.h"
#include "support/display.h"
#include "tests/support/web_view.h"

namespace talvo::app {
namespace {

using test_support::wait_until;

namespace fs = std::filesystem;
using nlohmann::json;

fs::path g_root;

// Listens to the drag events of its web view and reports each delivery, and once when listening.
constexpr std::string_view kDragPage = R"(<!doctype html><html><head><meta charset="utf-8"><script>
const report = (r) => fetch('/report', {method: 'POST', body: JSON.stringify(r)});
window.reportHref = () => report({case: 'href', href: location.href});
addEventListener('load', async () => {
  const internals = window.__BRIDGE_INTERNALS__;
  const target = {kind: 'Webview', label: 'main'};
  for (const event of ['bridge://drag-enter', 'bridge://drag-over', 'bridge://drag-drop',
                       'bridge://drag-leave']) {
    const handler = internals.transformCallback((e) => report({case: e.event, payload: e.payload}));
    await internals.invoke('plugin:event|listen', {event, target, handler});
  }
  report({case: 'listening'});
});
</script></head><body>drop here</body></html>)";

class PageServer {
 public:
  PageServer() {
    server_ = GObjectPtr<SoupServer>::adopt(soup_server_new(nullptr, nullptr));
    soup_server_add_handler(server_.get(), nullptr, &PageServer::serve, this, nullptr);
    GError* raw_error = nullptr;
    if (!soup_server_listen_local(server_.get(), 3001, SOUP_SERVER_LISTEN_IPV4_ONLY, &raw_error)) {
      GErrorPtr error(raw_error);
      ADD_FAILURE() << "cannot listen: " << error->message;
    }
  }
  ~PageServer() { soup_server_disconnect(server_.get()); }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // The first report of that case not taken yet, waiting while the main loop runs.
  std::optional<json> take(const std::string& name, int timeout_ms = 20000) {
    std::optional<json> found;
    wait_until(
        [&] {
          for (auto it = reports_.begin(); it != reports_.end(); ++it) {
            if ((*it).value("case", "") == name) {
              found = *it;
              reports_.erase(it);
              return true;
            }
          }
          return false;
        },
        timeout_ms);
    return found;
  }
  std::size_t count(const std::string& name) const {
    std::size_t n = 0;
    for (const json& r : reports_) n += r.value("case", "") == name ? 1 : 0;
    return n;
  }

 private:
  static void serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                    gpointer data) {
    auto* self = static_cast<PageServer*>(data);
    if (std::string_view(path) == "/report") {
      SoupMessageBody* body = soup_server_message_get_request_body(message);
      self->reports_.push_back(json::parse(std::string_view(body->data, body->length)));
      soup_server_message_set_status(message, 204, nullptr);
      return;
    }
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, kDragPage.data(),
                                     kDragPage.size());
  }

  GObjectPtr<SoupServer> server_;
  std::vector<json> reports_;
};

// A uri list as the toolkit hands it to a drop target, taken from a clipboard of this process.
GtkSelectionData* uri_list_selection(const std::vector<std::string>& uris) {
  static std::vector<std::string> offered;
  offered = uris;
  GtkClipboard* clipboard = gtk_clipboard_get(gdk_atom_intern_static_string("TALVO_TEST_DRAG"));
  GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_clipboard_set_with_data(
      clipboard, &entry, 1,
      [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
        std::vector<gchar*> list;
        for (auto& uri : offered) list.push_back(uri.data());
        list.push_back(nullptr);
        gtk_selection_data_set_uris(data, list.data());
      },
      nullptr, nullptr);
  return gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string("text/uri-list"));
}

// A drag from outside the program: a drag context of the display that no widget of ours began.
GObjectPtr<GdkDragContext> outside_drag(GtkWidget* window) {
  GList* targets =
      g_list_append(nullptr, GDK_ATOM_TO_POINTER(gdk_atom_intern_static_string("text/uri-list")));
  auto drag =
      GObjectPtr<GdkDragContext>::adopt(gdk_drag_begin(gtk_widget_get_window(window), targets));
  g_list_free(targets);
  return drag;
}

TEST(DragEvents, FilesDroppedOnThePageAreReportedAndTheViewStaysOnItsPage) {
  PageServer server;
  TaskRunner tasks{2};
  auto events = std::make_shared<bridge::services::EventService>(tasks);
  bridge::BridgeOptions options;
  options.invoke_key = *bridge::draw_invoke_key();
  options.permissions =
      config::build_permissions("talvo.pruvel.com", config::DevelopmentOrigins::kAdmitted);
  options.handler = [](const bridge::InvokeRequest&, const bridge::Resolver&) { return false; };
  options.services.push_back(events);
  bridge::Bridge bridge(std::move(options));

  auto context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
  bridge.register_schemes(context.get());
  auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  bridge.install(manager.get());
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "user-content-manager", manager.get(), nullptr));
  bridge.attach(view, "main", "main");
  attach_webview_events(view, "main", *events);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  const std::string address = "http://127.0.0.1:3001/drag.html";
  int loads_started = 0;
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(data);
                   }),
                   &loads_started);
  webkit_web_view_load_uri(view, address.c_str());
  ASSERT_TRUE(server.take("listening"));
  ASSERT_EQ(loads_started, 1);

  const fs::path file = g_root / "a dropped file.txt";
  std::ofstream(file) << "x";
  GCharPtr uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
  GtkSelectionData* selection = uri_list_selection({uri.get(), "https://example.com/not-a-file"});
  ASSERT_NE(selection, nullptr);

  auto drag = outside_drag(window);
  ASSERT_TRUE(drag);

  gboolean handled = FALSE;
  g_signal_emit_by_name(view, "drag-motion", drag.get(), 10, 20, GDK_CURRENT_TIME, &handled);
  EXPECT_TRUE(handled);
  g_signal_emit_by_name(view, "drag-data-received", drag.get(), 10, 20, selection, 0u,
                        GDK_CURRENT_TIME);
  gtk_selection_data_free(selection);
  auto entered = server.take("bridge://drag-enter");
  ASSERT_TRUE(entered);
  EXPECT_EQ((*entered)["payload"],
            (json{{"paths", {file.string()}}, {"position", {{"x", 10.0}, {"y", 20.0}}}}));

  g_signal_emit_by_name(view, "drag-motion", drag.get(), 30, 40, GDK_CURRENT_TIME, &handled);
  auto over = server.take("bridge://drag-over");
  ASSERT_TRUE(over);
  EXPECT_EQ((*over)["payload"], (json{{"position", {{"x", 30.0}, {"y", 40.0}}}}));

  // The toolkit sends a leave right before a drop; it is not a leave of the drag.
  g_signal_emit_by_name(view, "drag-leave", drag.get(), GDK_CURRENT_TIME);
  g_signal_emit_by_name(view, "drag-drop", drag.get(), 30, 40, GDK_CURRENT_TIME, &handled);
  EXPECT_TRUE(handled);
  auto dropped = server.take("bridge://drag-drop");
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)["payload"],
            (json{{"paths", {file.string()}}, {"position", {{"x", 30.0}, {"y", 40.0}}}}));

  // Still on its page: nothing was loaded, and the page itself says where it is.
  webkit_web_view_evaluate_javascript(view, "reportHref()", -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  auto href = server.take("href");
  ASSERT_TRUE(href);
  EXPECT_EQ((*href)["href"], address);
  EXPECT_EQ(loads_started, 1);
  EXPECT_EQ(server.count("bridge://drag-leave"), 0u);

  // A drag that leaves without a drop is told as a leave.
  auto second = outside_drag(window);
  g_signal_emit_by_name(view, "drag-motion", second.get(), 5, 5, GDK_CURRENT_TIME, &handled);
  GtkSelectionData* again = uri_list_selection({uri.get()});
  g_signal_emit_by_name(view, "drag-data-received", second.get(), 5, 5, again, 0u,
                        GDK_CURRENT_TIME);
  gtk_selection_data_free(again);
  ASSERT_TRUE(server.take("bridge://drag-enter"));
  g_signal_emit_by_name(view, "drag-leave", second.get(), GDK_CURRENT_TIME);
  auto left = server.take("bridge://drag-leave");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["payload"], nullptr);

  gtk_widget_destroy(window);
  wait_until([] { return false; }, 100);
}

}  // namespace
}  // namespace talvo::app

int main(int argc, char** argv) {
  return talvo::test_support::run_display_tests(argc, argv, "talvo-drag-test", &talvo::app::g_root);
}
