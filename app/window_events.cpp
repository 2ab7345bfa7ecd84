#include "app/window_events.h"

#include <gdk/gdkx.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/theme.h"
#include "app/window_fit.h"
#include "platform/gobject_ptr.h"
#include "platform/signals.h"

namespace talvo::app {

namespace {

using nlohmann::json;
namespace event = bridge::shell_event;

int scale_of(GtkWidget* widget) { return std::max(1, gtk_widget_get_scale_factor(widget)); }

struct WindowState {
  bridge::services::EventService* events = nullptr;
  std::string label;
  GtkWindow* window = nullptr;  // valid while `alive`
  bool alive = true;
  std::optional<std::pair<int, int>> size;  // physical, last reported
  std::optional<std::pair<int, int>> position;
  int scale = 1;
  bool active = false;
  std::unique_ptr<ThemeWatch> theme;

  void emit(std::string_view name, const json& payload) {
    if (alive) events->emit_window_event(label, name, payload);
  }

  // Reports the window's inner size (the one `inner_size` answers, menu bar included) when it
  // differs, in physical pixels, from what was reported last.
  void check_size() {
    int logical_width = 0;
    int logical_height = 0;
    gtk_window_get_size(window, &logical_width, &logical_height);
    const std::pair<int, int> now{logical_width * scale, logical_height * scale};
    if (size == now) return;
    const bool first = !size;
    size = now;
    // The first allocation comes before any page exists; there is nobody to tell.
    if (!first) emit(event::kResize, json{{"width", now.first}, {"height", now.second}});
  }

  // Reports the frame's position when it moved, as outer_position answers it: from the X
  // server, since a configure event's logical coordinates lose the odd physical pixel at a
  // scale above one.
  void check_position() {
    std::pair<int, int> now;
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (auto origin = content_origin(surface)) {
      const Margins margins = x11_frame(window).value_or(Margins{});
      now = {origin->first - margins.left, origin->second - margins.top};
    } else {
      int x = 0;
      int y = 0;
      gtk_window_get_position(window, &x, &y);
      now = {x * scale, y * scale};
    }
    if (position == now) return;
    const bool first = !position;
    position = now;
    if (!first) emit(event::kMove, json{{"x", now.first}, {"y", now.second}});
  }
};

// A drag of files from outside over the web view, as far as it has come.
struct DragState {
  enum class Phase { kNone, kWaitingForPaths, kOver, kDropRequested };

  bridge::services::EventService* events = nullptr;
  std::string label;
  GtkWidget* view = nullptr;
  Phase phase = Phase::kNone;
  GObjectPtr<GdkDragContext> context;  // the drag being followed
  std::vector<std::string> paths;
  double x = 0;  // physical, inside the view
  double y = 0;
  guint pending_leave = 0;  // idle source of a leave that a drop may still take back

  void emit(std::string_view name, const json& payload) {
    events->emit_webview_event(label, name, payload);
  }
  json position() const { return json{{"x", x}, {"y", y}}; }
  void move_to(int logical_x, int logical_y) {
    const int scale = scale_of(view);
    x = static_cast<double>(logical_x) * scale;
    y = static_cast<double>(logical_y) * scale;
  }
  bool follows(GdkDragContext* candidate) const {
    return phase != Phase::kNone && context.get() == candidate;
  }
  void reset() {
    phase = Phase::kNone;
    context.reset();
    paths.clear();
  }
  void cancel_pending_leave() {
    if (pending_leave != 0) g_source_remove(pending_leave);
    pending_leave = 0;
  }
  void drop(guint time) {
    emit(event::kDragDrop, json{{"paths", paths}, {"position", position()}});
    gtk_drag_finish(context.get(), TRUE, FALSE, time);
    reset();
  }
};

// Files from outside this program: a list of URIs offered by a source that is none of our own
// widgets (the engine's own drags of page content are left to the engine).
bool is_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* it = gdk_drag_context_list_targets(context); it != nullptr; it = it->next) {
    if (GDK_POINTER_TO_ATOM(it->data) == uri_list) return true;
  }
  return false;
}

std::vector<std::string> file_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  GStrvPtr uris(gtk_selection_data_get_uris(data));
  if (!uris) return paths;
  for (gchar** uri = uris.get(); *uri != nullptr; ++uri) {
    // Only local files have paths; other addresses in the list are left out.
    GCharPtr path(g_filename_from_uri(*uri, nullptr, nullptr));
    if (path) paths.emplace_back(path.get());
  }
  return paths;
}

gboolean on_drag_motion(DragState& drag, GdkDragContext* context, gint x, gint y, guint time) {
  GtkWidget* widget = drag.view;
  if (!drag.follows(context)) {
    if (!is_file_drag(context)) return FALSE;  // the engine's own business
    drag.reset();
    drag.context = GObjectPtr<GdkDragContext>::ref(context);
    drag.phase = DragState::Phase::kWaitingForPaths;
    drag.move_to(x, y);
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else {
    drag.cancel_pending_leave();
    drag.move_to(x, y);
    if (drag.phase == DragState::Phase::kOver)
      drag.emit(event::kDragOver, {{"position", drag.position()}});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_data_received(DragState& drag, GdkDragContext* context, gint x, gint y,
                           GtkSelectionData* selection, guint time) {
  GtkWidget* widget = drag.view;
  if (!drag.follows(context)) return;
  // The engine must not see data of a drag it was never shown.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  if (selection == nullptr || gtk_selection_data_get_length(selection) < 0) return;
  drag.paths = file_paths(selection);
  if (x != 0 || y != 0) drag.move_to(x, y);
  if (drag.phase == DragState::Phase::kWaitingForPaths) {
    drag.phase = DragState::Phase::kOver;
    drag.emit(event::kDragEnter, json{{"paths", drag.paths}, {"position", drag.position()}});
  } else if (drag.phase == DragState::Phase::kDropRequested) {
    drag.emit(event::kDragEnter, json{{"paths", drag.paths}, {"position", drag.position()}});
    drag.drop(time);
  }
}

gboolean on_drag_drop(DragState& drag, GdkDragContext* context, gint x, gint y, guint time) {
  if (!drag.follows(context)) return FALSE;
  drag.cancel_pending_leave();
  drag.move_to(x, y);
  if (drag.phase == DragState::Phase::kOver) {
    drag.drop(time);
  } else {
    // The paths have not come yet; the drop is told when they do.
    drag.phase = DragState::Phase::kDropRequested;
  }
  return TRUE;
}

void on_drag_leave(const std::shared_ptr<DragState>& held, GdkDragContext* context) {
  DragState& drag = *held;
  if (!drag.follows(context)) return;
  g_signal_stop_emission_by_name(drag.view, "drag-leave");
  // The toolkit also sends a leave just before a drop; the leave is told only if no drop follows.
  drag.cancel_pending_leave();
  drag.pending_leave = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) noexcept -> gboolean {
        DragState& drag = **static_cast<std::shared_ptr<DragState>*>(data);
        drag.pending_leave = 0;
        if (drag.phase == DragState::Phase::kDropRequested) return G_SOURCE_REMOVE;
        const bool told = drag.phase == DragState::Phase::kOver;
        drag.reset();
        if (told) drag.emit(event::kDragLeave, nullptr);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<DragState>(held),
      [](gpointer data) noexcept { delete static_cast<std::shared_ptr<DragState>*>(data); });
}

}  // namespace

void attach_window_events(GtkWindow* window, std::string window_label,
                          bridge::services::EventService& events) {
  auto state = std::make_shared<WindowState>();
  state->events = &events;
  state->label = std::move(window_label);
  state->window = window;
  state->scale = scale_of(GTK_WIDGET(window));
  state->active = gtk_window_is_active(window) != FALSE;

  // The window's own allocation, not the view's: a menu bar that comes or goes changes only the
  // latter.
  connect_signal<void(GdkRectangle*)>(window, "size-allocate", [state](GdkRectangle*) {
    if (state->alive) state->check_size();
  });
  connect_signal<gboolean(GdkEvent*)>(window, "configure-event", [state](GdkEvent*) {
    state->check_position();
    return FALSE;
  });
  connect_signal<void(GParamSpec*)>(window, "notify::scale-factor", [state](GParamSpec*) {
    WindowState& s = *state;
    const int scale = scale_of(GTK_WIDGET(s.window));
    if (scale == s.scale) return;
    s.scale = scale;
    int width = 0;
    int height = 0;
    gtk_window_get_size(s.window, &width, &height);
    s.emit(event::kScaleChange,
           json{{"scaleFactor", static_cast<double>(scale)},
                {"size", {{"width", width * scale}, {"height", height * scale}}}});
    // The same logical size is another physical one now.
    s.check_size();
  });
  connect_signal<void(GParamSpec*)>(window, "notify::is-active", [state](GParamSpec*) {
    WindowState& s = *state;
    const bool active = gtk_window_is_active(s.window) != FALSE;
    if (active == s.active) return;
    s.active = active;
    s.emit(active ? event::kFocus : event::kBlur, nullptr);
  });
  // Listeners are asked before the event is delivered, so that the decision does not depend on
  // what a listener does with it.
  connect_signal<gboolean(GdkEvent*)>(window, "delete-event", [state](GdkEvent*) {
    const bool cancel = state->events->cancels_close(state->label);
    state->emit(event::kCloseRequested, nullptr);
    return cancel ? TRUE : FALSE;
  });
  connect_signal<void()>(window, "destroy", [state] {
    state->emit(event::kDestroyed, nullptr);
    state->alive = false;
    state->theme.reset();
  });
  WindowState* raw = state.get();
  state->theme = watch_theme(window, [raw](Theme theme) {
    raw->emit(event::kThemeChanged, json(std::string(theme_text(theme))));
  });
}

void attach_webview_events(WebKitWebView* view, std::string webview_label,
                           bridge::services::EventService& events) {
  auto drag = std::make_shared<DragState>();
  drag->events = &events;
  drag->label = std::move(webview_label);
  drag->view = GTK_WIDGET(view);
  connect_signal<gboolean(GdkDragContext*, gint, gint, guint)>(
      view, "drag-motion", [drag](GdkDragContext* context, gint x, gint y, guint time) {
        return on_drag_motion(*drag, context, x, y, time);
      });
  connect_signal<void(GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint)>(
      view, "drag-data-received",
      [drag](GdkDragContext* context, gint x, gint y, GtkSelectionData* selection, guint,
             guint time) { on_drag_data_received(*drag, context, x, y, selection, time); });
  connect_signal<gboolean(GdkDragContext*, gint, gint, guint)>(
      view, "drag-drop", [drag](GdkDragContext* context, gint x, gint y, guint time) {
        return on_drag_drop(*drag, context, x, y, time);
      });
  connect_signal<void(GdkDragContext*, guint)>(
      view, "drag-leave", [drag](GdkDragContext* context, guint) { on_drag_leave(drag, context); });
}

}  // namespace talvo::app
