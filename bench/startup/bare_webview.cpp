// The baseline: one GTK 3 window holding one WebKitWebView that loads the URL given as the last
// argument, and nothing else. Whatever the shell does beyond this is its own cost. With --events,
// every configure event of the window is handed to the page the way the shell delivers a window
// event: one evaluated script that calls a page function with the event record.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const bool events = argc == 3 && std::strcmp(argv[1], "--events") == 0;
  if (argc != 2 && !events) {
    std::fprintf(stderr, "usage: %s [--events] URL\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open a display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  if (events) {
    g_signal_connect(
        window, "configure-event",
        G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer data) {
          const std::string script =
              "(function(){var f=window.__bench_event;if(f)f({event:'bridge://move',"
              "payload:{x:" +
              std::to_string(event->x) + ",y:" + std::to_string(event->y) + "},id:1});})()";
          webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(data), script.c_str(), -1, nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
          return FALSE;
        }),
        view);
  }
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[argc - 1]);
  gtk_main();
  return 0;
}
