// A pool of worker threads that runs tasks off the main thread.
#pragma once

#include <glib.h>

#include <functional>

namespace talvo {

class TaskRunner {
 public:
  // Starts a pool of at most `threads` workers; threads are made as tasks arrive.
  explicit TaskRunner(int threads);
  // Runs the tasks already queued, then joins the workers.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues `task` for a worker. Any thread. A task must not wait for the main thread: what it
  // has to do there goes through run_on_main. An exception leaving a task is dropped.
  void post(std::function<void()> task);

 private:
  GThreadPool* pool_ = nullptr;
};

}  // namespace talvo
