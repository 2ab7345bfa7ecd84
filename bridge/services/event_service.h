// The `event` service: listen, unlisten, emit and emit_to for pages, and the shell's own events
// about its windows and web views.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/events.h"

namespace talvo::bridge {

// What the service needs from the program around it.
class EventServiceHost {
 public:
  virtual ~EventServiceHost() = default;
  // Runs `task` on the worker pool.
  virtual void run_task(std::function<void()> task) = 0;
  // Evaluates a script in the web view with that label, on the main thread. Any thread.
  virtual void evaluate(std::string webview_label, std::string script) = 0;
  // The same, telling on the main thread whether the script ran (see Bridge::evaluate_checked).
  virtual void evaluate_checked(std::string webview_label, std::string script,
                                Bridge::EvaluationDone done) = 0;
  // Keeps a large payload for the page to fetch (see Bridge::stash_for_fetch). Any thread.
  virtual std::uint32_t stash_for_fetch(std::string json_text) = 0;
};

// How long `listen` waits for the page to run its registration script.
inline constexpr std::chrono::milliseconds k_registration_timeout{10'000};

class EventService final : public Service {
 public:
  // `host` outlives the service and every task it started.
  explicit EventService(EventServiceHost& host);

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
  void deliver(const std::vector<Delivery>& deliveries, std::string_view event,
               const std::string& payload_json);

  EventServiceHost& host_;
  std::shared_ptr<ListenerTable> table_ = std::make_shared<ListenerTable>();
};

// Serialises an event payload as JSON text for a delivery script; text that is not UTF-8 is
// replaced, so that the result is always valid JSON.
std::string payload_text(const nlohmann::json& payload);

}  // namespace talvo::bridge
