// The baseline: one GTK 3 window holding one WebKitWebView that loads the URL given as the last
// argument, and nothing else. Whatever the shell does beyond this is its own cost.
//  --sandbox  turns the engine's web-process sandbox on before the first load, as the shell does.
//  --events   hands every configure event of the window to the page the way the shell delivers a
//             window event: one evaluated script that calls a page function with the event record.
//  --echo     answers every `window.webkit.messageHandlers.bench.postMessage(value)` of the page
//             with one evaluated script that hands the value back to the page's `__bench_echo`:
//             the engine's own round trip, against which the shell's emit to a page's own
//             listener is measured.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void deliver(WebKitWebView* view, const char* function, const std::string& record) {
  const std::string script =
      std::string("(function(){var f=window.") + function + ";if(f)f(" + record + ");})()";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bool events = false, sandbox = false, echo = false;
  int arg = 1;
  for (; arg < argc - 1; ++arg) {
    const std::string_view flag = argv[arg];
    if (flag == "--events") {
      events = true;
    } else if (flag == "--sandbox") {
      sandbox = true;
    } else if (flag == "--echo") {
      echo = true;
    } else {
      break;
    }
  }
  if (arg != argc - 1) {
    std::fprintf(stderr, "usage: %s [--sandbox] [--events] [--echo] URL\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open a display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Before the first web process starts, which the view's first load does.
  if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  if (events) {
    g_signal_connect(window, "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer data) {
                       deliver(WEBKIT_WEB_VIEW(data), "__bench_event",
                               "{event:'bridge://move',payload:{x:" + std::to_string(event->x) +
                                   ",y:" + std::to_string(event->y) + "},id:1}");
                       return FALSE;
                     }),
                     view);
  }
  if (echo) {
    WebKitUserContentManager* manager =
        webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    webkit_user_content_manager_register_script_message_handler(manager, "bench");
    g_signal_connect(
        manager, "script-message-received::bench",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
          JSCValue* value = webkit_javascript_result_get_js_value(result);
          char* json = jsc_value_to_json(value, 0);
          deliver(WEBKIT_WEB_VIEW(data), "__bench_echo",
                  std::string("{event:'bench-tick',payload:") + (json ? json : "null") + ",id:1}");
          g_free(json);
        }),
        view);
  }
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[argc - 1]);
  gtk_main();
  return 0;
}
