#include "platform/main_thread.h"

#include <glib.h>

#include "platform/thread_handoff.h"

namespace talvo {

void run_on_main(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  note_handed_off(boxed);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) noexcept -> gboolean {
        auto* fn = static_cast<std::function<void()>*>(data);
        note_taken_over(fn);
        try {
          (*fn)();
        } catch (...) {
          // A task must not throw into GLib; what it would have reported is lost with it.
        }
        return G_SOURCE_REMOVE;
      },
      boxed,
      [](gpointer data) noexcept {
        // Also where the context goes without having run the task.
        note_taken_over(data);
        delete static_cast<std::function<void()>*>(data);
      });
}

}  // namespace talvo
