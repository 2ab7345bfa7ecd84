// The bridge's shared state, reached by the WebKit callbacks through a shared pointer.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/channel.h"
#include "bridge/dispatch.h"

namespace talvo::bridge {

struct Bridge::Core : std::enable_shared_from_this<Bridge::Core> {
  struct View {
    WebKitWebView* view = nullptr;  // not owned; the entry is removed when the view is destroyed
    std::string window_label;
    // The address of the document the view last committed to. Until the next commit the old
    // document is the one that can still post messages, whatever the view's address says
    // while a new page loads.
    std::string committed_uri;
  };
  struct Labels {
    std::string webview_label;
    std::string window_label;
  };

  DispatchTable table;
  std::vector<std::string> global_scripts;
  std::shared_ptr<ChannelDataStore> store = std::make_shared<ChannelDataStore>();
  // Main thread only.
  std::map<std::string, View, std::less<>> views;
  // Main thread only: each view's queued scripts in the order they came, their length together,
  // and the idle source that evaluates them (0 when none is due).
  struct Queued {
    std::vector<std::string> scripts;
    std::size_t bytes = 0;
    // Run once the scripts were handed to the engine (see BridgeLink::after_evaluations).
    std::vector<std::function<void()>> then;
  };
  std::map<std::string, Queued, std::less<>> queued;
  guint flush_source = 0;
  // Main thread only: the request body bytes each view has in flight, read but not yet
  // dispatched (see kBodyBytesInFlightLimit).
  std::map<std::string, std::size_t, std::less<>> body_bytes_in_flight;

  std::optional<Labels> labels_of(WebKitWebView* view) const;
  // The committed address of an attached view, or "about:blank" when it has none yet.
  std::string committed_uri_of(WebKitWebView* view) const;
  WebKitWebView* view_of(WebKitUserContentManager* manager) const;
  // Main thread: evaluates at once in the view with that label, if it still exists, after what
  // was queued for it.
  void evaluate_now(std::string_view webview_label, const std::string& script);
  // Main thread: the same, leaving the queue alone.
  void evaluate_alone(std::string_view webview_label, const std::string& script) const;
  // Any thread: queues the script behind the view's other queued ones (see Bridge::evaluate).
  void evaluate(std::string webview_label, std::string script);
  // Main thread: the same, once on the main thread.
  void queue_evaluation(std::string_view webview_label, std::string script);
  // Main thread: evaluates what each view has queued, one evaluation per view; or what one view
  // has queued.
  void flush_queued();
  void flush_queued(std::string_view webview_label);
  // Main thread: evaluates one view's queued scripts, then runs what waited for them.
  void flush_entry(std::string_view webview_label, Queued& entry) const noexcept;
  // Main thread: runs `then` once what is queued for the view now was evaluated; at once when
  // nothing is.
  void after_evaluations(std::string_view webview_label, std::function<void()> then);
  // Main thread: tells every service that the page of that view is gone.
  void page_gone(std::string_view webview_label) const;
  // Main thread.
  void evaluate_checked_now(std::string_view webview_label, const std::string& script,
                            std::chrono::milliseconds timeout, Bridge::EvaluationDone done);
  std::shared_ptr<Channel> open_channel(ChannelKind kind, std::string webview_label,
                                        std::uint32_t id);
};

// The "ipc" scheme's one entry point: answers `request` exactly once.
void serve_ipc_request(WebKitURISchemeRequest* request,
                       const std::shared_ptr<Bridge::Core>& core) noexcept;

// The "ipc" script-message handler's one entry point.
void serve_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                          const std::shared_ptr<Bridge::Core>& core) noexcept;

}  // namespace talvo::bridge
