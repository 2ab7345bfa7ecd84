#include "bridge/bridge.h"

#include <sys/random.h>

#include <cerrno>

#include "bridge/core.h"
#include "bridge/page_origins.h"
#include "bridge/page_scripts.h"
#include "platform/gobject_ptr.h"
#include "platform/main_thread.h"
#include "platform/os_error.h"
#include "platform/signals.h"
#include "platform/z85.h"

namespace talvo::bridge {
namespace {

using CoreRef = std::shared_ptr<Bridge::Core>;
using WeakCoreRef = std::weak_ptr<Bridge::Core>;

// What the services hold for a page goes with it: when a new page is committed in the main frame,
// and when the view is destroyed.
void watch_page(WebKitWebView* view, const CoreRef& core, std::string webview_label) {
  auto gone = [core = WeakCoreRef(core), label = std::move(webview_label)] {
    if (auto live = core.lock()) live->page_gone(label);
  };
  connect_signal<void(WebKitLoadEvent)>(view, "load-changed", [gone](WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_COMMITTED) gone();
  });
  connect_signal<void()>(view, "destroy", gone);
}

}  // namespace

std::optional<Bridge::Core::Labels> Bridge::Core::labels_of(WebKitWebView* view) const {
  for (const auto& [label, entry] : views) {
    if (entry.view == view) return Labels{label, entry.window_label};
  }
  return std::nullopt;
}

std::string Bridge::Core::committed_uri_of(WebKitWebView* view) const {
  for (const auto& [label, entry] : views) {
    if (entry.view == view && !entry.committed_uri.empty()) return entry.committed_uri;
  }
  return "about:blank";
}

WebKitWebView* Bridge::Core::view_of(WebKitUserContentManager* manager) const {
  for (const auto& [label, entry] : views) {
    if (webkit_web_view_get_user_content_manager(entry.view) == manager) return entry.view;
  }
  return nullptr;
}

void Bridge::Core::evaluate_now(std::string_view webview_label, const std::string& script) {
  flush_queued(webview_label);
  evaluate_alone(webview_label, script);
}

void Bridge::Core::evaluate_alone(std::string_view webview_label, const std::string& script) const {
  auto it = views.find(webview_label);
  if (it == views.end()) return;
  webkit_web_view_evaluate_javascript(it->second.view, script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void Bridge::Core::evaluate(std::string webview_label, std::string script) {
  if (g_main_context_is_owner(g_main_context_default())) {
    queue_evaluation(webview_label, std::move(script));
    return;
  }
  run_on_main(
      [weak = weak_from_this(), label = std::move(webview_label), script = std::move(script)] {
        if (auto core = weak.lock()) core->queue_evaluation(label, std::move(script));
      });
}

namespace {

// Just above the redraw: what came in during one pass of the main loop reaches the page before
// the frame that follows it, in one evaluation per view.
constexpr int kFlushPriority = GDK_PRIORITY_REDRAW - 1;
// A queue that grows past this is evaluated at once, so that a flood never builds one huge script
// (the engine keeps the text of what it evaluated for a while).
constexpr std::size_t kQueuedBytesLimit = 512 * 1024;

// The queued scripts as one: each in its own try block, so that a listener that throws stops only
// its own delivery, as it did when each was evaluated alone.
std::string joined(std::vector<std::string>& scripts) {
  if (scripts.size() == 1) return std::move(scripts.front());
  std::size_t size = 0;
  for (const std::string& script : scripts) size += script.size() + 24;
  std::string out;
  out.reserve(size);
  for (const std::string& script : scripts) {
    out.append("try {\n");
    out.append(script);
    out.append("\n} catch (e) {}\n");
  }
  return out;
}

}  // namespace

void Bridge::Core::queue_evaluation(std::string_view webview_label, std::string script) {
  if (!views.contains(webview_label)) return;
  auto it = queued.find(webview_label);
  if (it == queued.end()) it = queued.emplace(std::string(webview_label), Queued{}).first;
  it->second.bytes += script.size();
  it->second.scripts.push_back(std::move(script));
  if (it->second.bytes >= kQueuedBytesLimit) {
    flush_queued(webview_label);
    return;
  }
  if (flush_source != 0) return;
  flush_source = g_idle_add_full(
      kFlushPriority,
      [](gpointer data) noexcept -> gboolean {
        if (auto core = static_cast<WeakCoreRef*>(data)->lock()) {
          core->flush_source = 0;
          core->flush_queued();
        }
        return G_SOURCE_REMOVE;
      },
      new WeakCoreRef(weak_from_this()),
      [](gpointer data) noexcept { delete static_cast<WeakCoreRef*>(data); });
}

void Bridge::Core::flush_queued() {
  auto batch = std::move(queued);
  queued.clear();
  for (auto& [label, entry] : batch) flush_entry(label, entry);
}

void Bridge::Core::flush_queued(std::string_view webview_label) {
  auto it = queued.find(webview_label);
  if (it == queued.end()) return;
  Queued entry = std::move(it->second);
  queued.erase(it);
  flush_entry(webview_label, entry);
}

void Bridge::Core::flush_entry(std::string_view webview_label, Queued& entry) const noexcept {
  try {
    if (!entry.scripts.empty()) evaluate_alone(webview_label, joined(entry.scripts));
  } catch (...) {
    // Out of memory while joining: the scripts are dropped, as a failed evaluation would be.
  }
  // What waited runs in any case: it may be a request's one answer.
  for (auto& then : entry.then) {
    try {
      then();
    } catch (...) {
    }
  }
}

void Bridge::Core::after_evaluations(std::string_view webview_label, std::function<void()> then) {
  auto it = queued.find(webview_label);
  if (it == queued.end()) {
    then();
    return;
  }
  it->second.then.push_back(std::move(then));
}

void Bridge::Core::page_gone(std::string_view webview_label) const {
  for (const auto& service : table.services) {
    try {
      service->page_gone(webview_label);
    } catch (...) {
      // A service that fails to let go keeps its state; the others still let go of theirs.
    }
  }
}

namespace {

// One checked evaluation: answered by the engine or by its time limit, whichever comes first.
struct PendingEvaluation {
  Bridge::EvaluationDone done;
  GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  guint timeout_source = 0;
  bool finished = false;

  void finish(std::expected<void, std::string> outcome) {
    if (finished) return;
    finished = true;
    if (timeout_source != 0) g_source_remove(timeout_source);
    timeout_source = 0;
    auto call = std::move(done);
    try {
      call(std::move(outcome));
    } catch (...) {
      // The caller answers its own failures; nothing may reach the engine's callback.
    }
  }
};
using PendingRef = std::shared_ptr<PendingEvaluation>;

}  // namespace

void Bridge::Core::evaluate_checked_now(std::string_view webview_label, const std::string& script,
                                        std::chrono::milliseconds timeout,
                                        Bridge::EvaluationDone done) {
  // What was queued for the view before this script is evaluated before it.
  flush_queued(webview_label);
  auto it = views.find(webview_label);
  if (it == views.end()) {
    done(std::unexpected(std::string("failed to acquire webview reference")));
    return;
  }
  auto pending = std::make_shared<PendingEvaluation>();
  pending->done = std::move(done);
  // The engine answers every evaluation in the end, when its page goes at the latest; the time
  // limit answers the caller earlier, and the late answer then finds the request finished.
  pending->timeout_source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(timeout.count()),
      [](gpointer data) noexcept -> gboolean {
        auto& p = *static_cast<PendingRef*>(data);
        p->timeout_source = 0;
        g_cancellable_cancel(p->cancellable.get());
        p->finish(std::unexpected(std::string("the page did not answer")));
        return G_SOURCE_REMOVE;
      },
      new PendingRef(pending),
      [](gpointer data) noexcept { delete static_cast<PendingRef*>(data); });
  webkit_web_view_evaluate_javascript(
      it->second.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
      pending->cancellable.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
        std::unique_ptr<PendingRef> p(static_cast<PendingRef*>(data));
        GError* raw_error = nullptr;
        auto value = GObjectPtr<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(
            WEBKIT_WEB_VIEW(source), result, &raw_error));
        GErrorPtr error(raw_error);
        if (error) {
          (*p)->finish(std::unexpected(std::string(error->message)));
        } else {
          (*p)->finish({});
        }
      },
      new PendingRef(pending));
}

std::shared_ptr<Channel> Bridge::Core::open_channel(ChannelKind kind, std::string webview_label,
                                                    std::uint32_t id) {
  std::string label = webview_label;
  return std::make_shared<ScriptChannel>(
      kind, id, std::move(label), store,
      [weak = weak_from_this(), label = std::move(webview_label)](std::string script) {
        if (auto core = weak.lock()) core->evaluate(label, std::move(script));
      });
}

Bridge::Bridge(BridgeOptions options) : core_(std::make_shared<Core>()) {
  core_->table.invoke_key = std::move(options.invoke_key);
  core_->table.permissions = std::move(options.permissions);
  core_->table.handler = std::move(options.handler);
  core_->table.services.push_back(std::make_shared<ChannelFetchService>(core_->store));
  for (auto& service : options.services) {
    if (service != nullptr) core_->table.services.push_back(std::move(service));
  }
  for (const auto& service : core_->table.services) service->bridge_ = BridgeLink(core_);
  core_->global_scripts = std::move(options.global_scripts);
}

Bridge::~Bridge() = default;

void Bridge::register_schemes(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(
      context, "ipc",
      [](WebKitURISchemeRequest* request, gpointer data) noexcept {
        serve_ipc_request(request, *static_cast<CoreRef*>(data));
      },
      new CoreRef(core_), [](gpointer data) noexcept { delete static_cast<CoreRef*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
}

void Bridge::install(WebKitUserContentManager* manager) {
  PageScriptOptions options;
  options.invoke_key = core_->table.invoke_key;
  for (const auto& service : core_->table.services) {
    std::string script = service->page_script();
    if (!script.empty()) options.service_scripts.push_back(std::move(script));
  }
  options.global_scripts = core_->global_scripts;
  // The scripts carry the invoke key: only the top documents of admitted origins get them. The
  // engine's allow-list narrows them to the admitted hosts; the scripts themselves test the rest
  // of the origin (the port), which the engine's patterns cannot express.
  PageOrigins origins;
  if (core_->table.permissions != nullptr) {
    origins = admitted_page_origins(*core_->table.permissions);
  }
  options.admitted_origins = origins.origins;
  std::vector<const char*> allow_list;
  for (const std::string& pattern : origins.allow_list) allow_list.push_back(pattern.c_str());
  // An empty list would admit every page to the engine; the scripts' own test still refuses.
  allow_list.push_back(nullptr);
  const std::string source = installed_page_script(options);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             allow_list.size() > 1 ? allow_list.data() : nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  webkit_user_content_manager_register_script_message_handler(manager, "ipc");
  connect_signal<void(WebKitJavascriptResult*)>(
      manager, "script-message-received::ipc",
      [manager, core = core_](WebKitJavascriptResult* message) {
        serve_script_message(manager, message, core);
      });
}

void Bridge::attach(WebKitWebView* view, std::string webview_label, std::string window_label) {
  const char* uri = webkit_web_view_get_uri(view);
  core_->views.insert_or_assign(webview_label,
                                Core::View{view, std::move(window_label), uri ? uri : ""});
  watch_page(view, core_, webview_label);
  // Forget the view when it goes, so that a label never names a dead view.
  connect_signal<void(WebKitLoadEvent)>(
      view, "load-changed",
      [view, weak = WeakCoreRef(core_), label = webview_label](WebKitLoadEvent event) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        auto core = weak.lock();
        if (core == nullptr) return;
        auto it = core->views.find(label);
        if (it == core->views.end() || it->second.view != view) return;
        const char* committed = webkit_web_view_get_uri(view);
        try {
          it->second.committed_uri = committed != nullptr ? committed : "";
        } catch (...) {
          it->second.committed_uri.clear();  // judged as about:blank: refused
        }
      });
  connect_signal<void()>(view, "destroy",
                         [view, weak = WeakCoreRef(core_), label = std::move(webview_label)] {
                           auto core = weak.lock();
                           if (core == nullptr) return;
                           auto it = core->views.find(label);
                           if (it != core->views.end() && it->second.view == view)
                             core->views.erase(it);
                         });
}

void Bridge::evaluate(std::string_view webview_label, std::string script) {
  core_->evaluate(std::string(webview_label), std::move(script));
}

void Bridge::evaluate_checked(std::string_view webview_label, std::string script,
                              std::chrono::milliseconds timeout, EvaluationDone done) {
  BridgeLink(core_).evaluate_checked(webview_label, std::move(script), timeout, std::move(done));
}

std::expected<std::uint32_t, std::string> Bridge::stash_for_fetch(std::string_view webview_label,
                                                                  std::string json_text) {
  return BridgeLink(core_).stash_for_fetch(webview_label, std::move(json_text));
}

void BridgeLink::evaluate(std::string_view webview_label, std::string script) const {
  if (auto core = core_.lock()) core->evaluate(std::string(webview_label), std::move(script));
}

void BridgeLink::evaluate_checked(std::string_view webview_label, std::string script,
                                  std::chrono::milliseconds timeout,
                                  Bridge::EvaluationDone done) const {
  auto run = [](const std::shared_ptr<Bridge::Core>& core, std::string_view label,
                const std::string& script, std::chrono::milliseconds timeout,
                Bridge::EvaluationDone done) {
    if (core == nullptr) {
      done(std::unexpected(std::string("failed to acquire webview reference")));
      return;
    }
    core->evaluate_checked_now(label, script, timeout, std::move(done));
  };
  if (g_main_context_is_owner(g_main_context_default())) {
    run(core_.lock(), webview_label, script, timeout, std::move(done));
    return;
  }
  run_on_main([run, weak = core_, label = std::string(webview_label), script = std::move(script),
               timeout, done = std::move(done)]() mutable {
    run(weak.lock(), label, script, timeout, std::move(done));
  });
}

void BridgeLink::after_evaluations(std::string_view webview_label,
                                   std::function<void()> then) const {
  if (g_main_context_is_owner(g_main_context_default())) {
    if (auto core = core_.lock()) {
      core->after_evaluations(webview_label, std::move(then));
    } else {
      then();
    }
    return;
  }
  // Behind the evaluations this thread asked for before, which take the same way to the main
  // thread.
  run_on_main([weak = core_, label = std::string(webview_label), then = std::move(then)]() mutable {
    if (auto core = weak.lock()) {
      core->after_evaluations(label, std::move(then));
    } else {
      then();
    }
  });
}

std::expected<std::uint32_t, std::string> BridgeLink::stash_for_fetch(
    std::string_view webview_label, std::string json_text) const {
  auto core = core_.lock();
  // Without the bridge there is no page to fetch it.
  if (core == nullptr) return 0;
  return core->store->put(webview_label, InvokeAnswer::ok_json_text(std::move(json_text)));
}

std::shared_ptr<Channel> Bridge::page_channel(std::string_view webview_label, std::uint32_t id) {
  return core_->open_channel(ChannelKind::kPage, std::string(webview_label), id);
}

std::expected<std::string, std::string> draw_invoke_key() {
  std::uint8_t bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    filled += static_cast<std::size_t>(n);
  }
  auto key = z85_encode(bytes);
  if (!key) return std::unexpected("the invoke key could not be encoded");
  return *key;
}

}  // namespace talvo::bridge
