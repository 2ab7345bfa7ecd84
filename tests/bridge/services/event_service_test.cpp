// The event service as the bridge runs it: each call is handed to the worker pool, and its answer
// comes back to the main thread. No web view is attached here, so the page side of a listen is
// refused; the real pages' side is in the end-to-end tests.
#include "bridge/services/event_service.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "platform/task_runner.h"

namespace talvo::bridge::services {
namespace {

using nlohmann::json;

class EventServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    BridgeOptions options;
    options.services = {events_};
    bridge_ = std::make_unique<Bridge>(std::move(options));
  }
  void TearDown() override { g_main_context_release(g_main_context_default()); }

  struct Answer {
    InvokeAnswer answer;
    std::thread::id thread;
  };

  // Sends the call as the bridge does; its answer is appended to `answers_` when it comes.
  void send(std::string command, json args, std::string webview = "main") {
    InvokeRequest request;
    request.command = command;
    request.webview_label = std::move(webview);
    request.window_label = "main";
    request.body = std::move(args);
    Resolver resolver([this](InvokeAnswer given) {
      answers_.push_back({std::move(given), std::this_thread::get_id()});
    });
    ASSERT_TRUE(events_->handle(command, request, resolver)) << command;
  }

  // Turns the main loop until `count` answers came, or fails after a while.
  void wait_for(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answers_.size() < count && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(answers_.size(), count);
  }

  // The one answer of one call.
  std::pair<bool, json> outcome(std::string command, json args) {
    answers_.clear();
    send(std::move(command), std::move(args));
    wait_for(1);
    if (answers_.size() != 1) return {false, "no answer"};
    const InvokeAnswer& given = answers_[0].answer;
    return {given.kind != InvokeAnswer::Kind::kError, json::parse(given.json)};
  }

  TaskRunner tasks_{4};
  std::shared_ptr<EventService> events_ = std::make_shared<EventService>(tasks_);
  std::unique_ptr<Bridge> bridge_;
  std::vector<Answer> answers_;
};

const json kAny = {{"kind", "Any"}};

struct Failure {
  const char* command;
  json args;
  std::string error;
};

TEST_F(EventServiceTest, RefusesBadArgumentsWithTheirTexts) {
  const std::string bad_name =
      "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  const Failure rows[] = {
      {"listen",
       {{"event", "a b"}, {"target", kAny}, {"handler", 1}},
       "invalid args `event` for command `listen`: " + bad_name},
      {"emit", {{"event", "x\"y"}}, "invalid args `event` for command `emit`: " + bad_name},
      // A name the shell keeps is at most 4 KiB.
      {"listen",
       {{"event", std::string(4097, 'e')}, {"target", kAny}, {"handler", 1}},
       "invalid args `event` for command `listen`: a text of 4097 bytes is longer than the limit "
       "of 4096 bytes"},
      {"emit",
       {{"event", std::string(20 << 20, 'e')}},
       "invalid args `event` for command `emit`: a text of 20971520 bytes is longer than the "
       "limit of 4096 bytes"},
      {"listen",
       {{"event", "e"}, {"target", {{"kind", "Nowhere"}}}, {"handler", 1}},
       "invalid args `target` for command `listen`: unknown variant `Nowhere`, expected one of "
       "`Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`"},
      {"listen",
       {{"event", "e"}, {"target", {{"kind", "Window"}}}, {"handler", 1}},
       "invalid args `target` for command `listen`: missing field `label`"},
      {"listen",
       {{"event", "e"}, {"target", kAny}},
       "invalid args `handler` for command `listen`: command listen missing required key "
       "handler"},
      {"unlisten",
       {{"event", "e"}, {"eventId", -1}},
       "invalid args `eventId` for command `unlisten`: invalid value: integer `-1`, expected u32"},
      // emit_to reads its target first.
      {"emit_to",
       {{"event", "a b"}},
       "invalid args `target` for command `emit_to`: command emit_to missing required key "
       "target"},
  };
  for (const Failure& row : rows) {
    EXPECT_EQ(outcome(row.command, row.args), std::pair(false, json(row.error)))
        << row.command << " " << row.args;
  }
}

TEST_F(EventServiceTest, AListenThePageCannotRunAddsNoListener) {
  EXPECT_EQ(outcome("listen", {{"event", "saved"}, {"target", kAny}, {"handler", 3}}),
            std::pair(false, json("failed to acquire webview reference")));
  EXPECT_TRUE(events_->table().for_emit("saved").empty());
  EXPECT_FALSE(events_->cancels_close("main"));
}

TEST_F(EventServiceTest, EmitsToNobodyAndUnknownUnlistensAnswerNull) {
  EXPECT_EQ(outcome("emit", {{"event", "saved"}, {"payload", {{"slot", 2}}}}),
            std::pair(true, json(nullptr)));
  EXPECT_EQ(
      outcome("emit_to", {{"target", {{"kind", "Window"}, {"label", "main"}}}, {"event", "saved"}}),
      std::pair(true, json(nullptr)));
  EXPECT_EQ(outcome("unlisten", {{"event", "saved"}, {"eventId", 99}}),
            std::pair(true, json(nullptr)));
}

// Calls from pages run on the workers side by side; every one is answered once, on the main
// thread, whatever order the workers finish in.
TEST_F(EventServiceTest, ManyCallsAtOnceAreEachAnsweredOnceOnTheMainThread) {
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    const std::string page = "page-" + std::to_string(i % 7);
    send("emit", {{"event", "tick"}, {"payload", i}}, page);
    send("emit_to", {{"target", {{"kind", "AnyLabel"}, {"label", page}}}, {"event", "tick"}}, page);
    send("unlisten", {{"event", "tick"}, {"eventId", i}}, page);
    send("listen", {{"event", "tick"}, {"target", kAny}, {"handler", i}}, page);
    if (i % 50 == 0) events_->page_gone(page);
  }
  wait_for(4 * kRounds);
  int refused = 0;
  for (const Answer& each : answers_) {
    EXPECT_EQ(each.thread, std::this_thread::get_id());
    if (each.answer.kind == InvokeAnswer::Kind::kError) {
      // A listen taken before its page went is refused as the old page's.
      const json text = json::parse(each.answer.json);
      EXPECT_TRUE(text == "failed to acquire webview reference" ||
                  text == "the page that listened was replaced")
          << text;
      ++refused;
    } else {
      EXPECT_EQ(each.answer.json, "null");
    }
  }
  EXPECT_EQ(refused, kRounds);
}

}  // namespace
}  // namespace talvo::bridge::services
