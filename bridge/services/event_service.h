// The `event` service: listen, unlisten, emit and emit_to for pages, and the shell's own events
// about its windows and web views.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/events.h"
#include "platform/task_runner.h"

namespace talvo::bridge::services {

// How long `listen` waits for the page to run its registration script.
inline constexpr std::chrono::milliseconds kRegistrationTimeout{10'000};

class EventService final : public Service {
 public:
  // The commands run on `tasks`, which outlives the service and every task it started.
  explicit EventService(TaskRunner& tasks);

  std::string name() const override { return "event"; }
  std::string page_script() const override;

  // The shell's own events, on the main thread. `payload` is the event's JSON value.
  void emit_window_event(std::string_view window_label, std::string_view event,
                         const nlohmann::json& payload);
  void emit_webview_event(std::string_view webview_label, std::string_view event,
                          const nlohmann::json& payload);
  // Whether a close request of that window is to be cancelled (before its event is delivered).
  bool cancels_close(std::string_view window_label) const;
  // A new main-frame load was committed in the web view, or the view was destroyed: the old
  // page's listeners are gone with it.
  void page_gone(std::string_view webview_label) override;

  const ListenerTable& table() const { return *table_; }

  struct WorkerCall;

 private:
  static const Command kCommands[];
  // The row of a command that answers later: on the main thread it copies what the command works
  // on off the request and hands it to a worker.
  template <void (EventService::*run)(const WorkerCall&)>
  static void on_worker(Service& service, const ServiceCall& call);
  void listen(const WorkerCall& call);
  void unlisten(const WorkerCall& call);
  void emit(const WorkerCall& call);
  void emit_to(const WorkerCall& call);
  void answer_after_deliveries(const WorkerCall& call,
                               const std::expected<void, std::string>& delivered);
  // Hands the event to each page; the first refusal of the channel data store, if any.
  std::expected<void, std::string> deliver(const std::vector<Delivery>& deliveries,
                                           std::string_view event, const std::string& payload_json);

  TaskRunner& tasks_;
  std::shared_ptr<ListenerTable> table_ = std::make_shared<ListenerTable>();
};

}  // namespace talvo::bridge::services
