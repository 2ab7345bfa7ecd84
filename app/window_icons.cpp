#include "app/window_icons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "config/icon_resources.h"
#include "platform/gobject_ptr.h"

namespace talvo::app {

namespace {

void free_icon_list(gpointer list) noexcept {
  g_list_free_full(static_cast<GList*>(list), g_object_unref);
}

// On a worker thread: every image of the set that decodes, smallest first.
void decode_icon_set(GTask* task, gpointer, gpointer, GCancellable*) noexcept {
  GList* icons = nullptr;
  for (const char* resource : config::kWindowIconResources) {
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(resource, nullptr)) {
      icons = g_list_append(icons, icon);
    }
  }
  g_task_return_pointer(task, icons, free_icon_list);
}

// On the main thread. The task holds the window, so it is still there, if perhaps destroyed.
void set_icon_set(GObject* window, GAsyncResult* result, gpointer) noexcept {
  auto* icons = static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), nullptr));
  if (icons == nullptr) return;
  gtk_window_set_icon_list(GTK_WINDOW(window), icons);
  free_icon_list(icons);
}

}  // namespace

void give_icon_set(GtkWindow* window) {
  auto task = GObjectPtr<GTask>::adopt(g_task_new(window, nullptr, set_icon_set, nullptr));
  g_task_run_in_thread(task.get(), decode_icon_set);
}

}  // namespace talvo::app
