// The worker pool and the way back to the main thread, which the rest of the program uses from any
// thread: every task runs once, off the main thread, and every result comes back on it. Also run
// under ThreadSanitizer (scripts/sanitize.sh --thread).
#include "platform/task_runner.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_thread.h"

namespace talvo {
namespace {

TEST(TaskRunner, TasksFromManyThreadsComeBackOnTheMainThread) {
  constexpr int kPosters = 4;
  constexpr int kTasksEach = 50;
  const std::thread::id main_thread = std::this_thread::get_id();
  std::vector<std::string> results;  // touched on the main thread only
  int off_main = 0;                  // tasks that ran off the main thread
  // This thread holds the main context from the start, as the program's run loop does.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  {
    TaskRunner runner(3);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kTasksEach; ++i) {
          // What the task works on is made here, on the posting thread.
          std::string input = std::to_string(p) + ":" + std::to_string(i);
          runner.post([&, input = std::move(input), main_thread] {
            const bool on_worker = std::this_thread::get_id() != main_thread;
            std::string output = input + (on_worker ? "" : "!");
            run_on_main([&, output = std::move(output)] {
              results.push_back(output);
              if (output.back() != '!') ++off_main;
            });
          });
        }
      });
    }
    for (std::thread& poster : posters) poster.join();
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (results.size() < kPosters * kTasksEach && g_get_monotonic_time() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  g_main_context_release(nullptr);
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kPosters * kTasksEach));
  EXPECT_EQ(off_main, kPosters * kTasksEach);
  EXPECT_EQ(std::set<std::string>(results.begin(), results.end()).size(), results.size())
      << "each task ran once";
}

TEST(TaskRunner, QueuedTasksRunBeforeThePoolEnds) {
  std::atomic<int> ran = 0;
  {
    TaskRunner runner(1);
    for (int i = 0; i < 20; ++i) runner.post([&ran] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace talvo
