// The one way back to the GTK main thread from a worker.
#pragma once

#include <functional>

namespace talvo {

// Runs `task` on the default main context (the GTK main thread) at its next iteration. Safe to
// call from any thread. The task is destroyed on the main thread after it ran, or with the
// context if the loop never runs it again.
void run_on_main(std::function<void()> task);

}  // namespace talvo
