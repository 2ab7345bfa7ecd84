#include "platform/task_runner.h"

#include <cstdio>
#include <cstdlib>

#include "platform/run_log.h"
#include "platform/thread_handoff.h"

namespace talvo {

namespace {

void run_task(gpointer data, gpointer runner) noexcept {
  auto* task = static_cast<std::function<void()>*>(data);
  note_taken_over(task);
  try {
    (*task)();
  } catch (...) {
    // A task answers its own failures; one that throws has nobody left to tell.
  }
  delete task;
  // What the task did is there for whoever ends the pool.
  note_handed_off(runner);
}

}  // namespace

TaskRunner::TaskRunner(int threads) {
  GError* error = nullptr;
  pool_ = g_thread_pool_new(run_task, this, threads, FALSE, &error);
  if (pool_ == nullptr) {
    // Only an exclusive pool can fail to start; a shared one makes its threads lazily.
    run_log::report(std::string("cannot start the worker pool: ") + (error ? error->message : ""));
    std::abort();
  }
}

TaskRunner::~TaskRunner() {
  g_thread_pool_free(pool_, FALSE, TRUE);
  note_taken_over(this);
}

void TaskRunner::post(std::function<void()> task) {
  // The task is queued even when no new thread could be started; a running worker takes it.
  auto* queued = new std::function<void()>(std::move(task));
  note_handed_off(queued);
  g_thread_pool_push(pool_, queued, nullptr);
}

}  // namespace talvo
