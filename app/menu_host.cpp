#include "app/menu_host.h"

#include "app/application.h"
#include "app/main_window.h"
#include "platform/gobject_ptr.h"

namespace talvo::app {

namespace {

class AppMenuHost final : public bridge::services::MenuHost {
 public:
  explicit AppMenuHost(AppContext& context) : context_(context) {}

  GtkWindow* window(std::string_view label) override {
    MainWindow* window = context_.window(label);
    return window != nullptr ? window->gtk_window() : nullptr;
  }

  // The window and its web view share their label.
  WebKitWebView* web_view(std::string_view label) override {
    MainWindow* window = context_.window(label);
    return window != nullptr ? window->web_view() : nullptr;
  }

  // The window's content is the web view alone until a menu bar is asked for; then it becomes a
  // vertical box of the bar above the web view, and stays one.
  bool set_menu_bar(std::string_view label, GtkWidget* bar) override {
    MainWindow* window = context_.window(label);
    if (window == nullptr || window->web_view() == nullptr) return false;
    GtkWidget* view = GTK_WIDGET(window->web_view());
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(window->gtk_window()));
    if (content == view) {
      if (bar == nullptr) return true;
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      // The view is held while it has no container.
      auto held = GObjectPtr<GtkWidget>::ref(view);
      gtk_container_remove(GTK_CONTAINER(window->gtk_window()), view);
      gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
      held.reset();
      gtk_container_add(GTK_CONTAINER(window->gtk_window()), box);
      gtk_widget_show(box);
      content = box;
    }
    if (content == nullptr || !GTK_IS_BOX(content)) return false;
    GListPtr children(gtk_container_get_children(GTK_CONTAINER(content)));
    for (GList* each = children.get(); each != nullptr; each = each->next) {
      if (each->data != view) gtk_container_remove(GTK_CONTAINER(content), GTK_WIDGET(each->data));
    }
    if (bar != nullptr) {
      gtk_box_pack_start(GTK_BOX(content), bar, FALSE, FALSE, 0);
      gtk_widget_show_all(bar);
    }
    // A widget taken out of the window (the view moved into the box, an old bar removed) takes
    // the window's focus with it; the keys belong to the page again.
    if (gtk_window_get_focus(window->gtk_window()) == nullptr) gtk_widget_grab_focus(view);
    return true;
  }

  void quit() override {
    if (!context_.request_exit(0)) context_.exit_now(0);
  }

 private:
  AppContext& context_;
};

}  // namespace

std::shared_ptr<bridge::services::MenuHost> make_menu_host(AppContext& context) {
  return std::make_shared<AppMenuHost>(context);
}

}  // namespace talvo::app
