// The shell half of the page bridge: the two receivers of invoke messages (the "ipc" URL scheme and
// the "ipc" script-message handler), the dispatcher, the resolver and the reply path into the page.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/invoke.h"
#include "platform/url.h"

namespace talvo::config {
class Permissions;
}

namespace talvo::bridge {

// What the dispatcher works on, whatever the transport.
struct InvokeRequest {
  std::string command;
  std::uint32_t callback = 0;
  std::uint32_t error = 0;
  url::Url page_url;
  InvokeBody body;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string invoke_key;
  std::string webview_label;
  std::string window_label;
};

// A stream of values sent to one callback id of the page. Usable from any thread; the evaluations
// it produces are carried to the main thread.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::uint32_t id() const = 0;
  // Sends one message: `message` is success JSON text or success bytes.
  virtual void send(InvokeAnswer message) = 0;
  // Releases a page channel: the page gets the end message with the number of messages sent.
  // Sending after close is ignored.
  virtual void close() = 0;
};

// A copyable handle through which a handler answers its request. Only the first answer counts;
// it may be given from any thread and is carried to the main thread.
class Resolver {
 public:
  using Sink = std::function<void(InvokeAnswer)>;
  using ChannelOpener = std::function<std::shared_ptr<Channel>(std::uint32_t)>;

  explicit Resolver(Sink sink, ChannelOpener channel_opener = {});

  void resolve(InvokeAnswer answer) const;
  // True once an answer was given.
  bool resolved() const;
  // The page channel owned by callback id `id` of the requesting page (see parse_channel_id), or
  // null when the request came from nowhere a channel can reach.
  std::shared_ptr<Channel> page_channel(std::uint32_t id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Returns false when it does not serve the command ("Command {} not found").
using CommandHandler = std::function<bool(const InvokeRequest&, const Resolver&)>;

class Service;

struct BridgeOptions {
  std::string invoke_key;
  std::shared_ptr<const config::Permissions> permissions;
  CommandHandler handler;                          // the shell's own bare-name commands
  std::vector<std::shared_ptr<Service>> services;  // in registration order
  std::vector<std::string> global_scripts;         // injected last; may be empty
};

class Bridge {
 public:
  explicit Bridge(BridgeOptions options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Registers the "ipc" scheme on the context and marks it secure and CORS-enabled.
  void register_schemes(WebKitWebContext* context);
  // Adds the page scripts (in order) and the "ipc" script-message handler to a content manager.
  void install(WebKitUserContentManager* manager);
  // Remembers the view under its label, with the label of its window; requests from views that
  // were never attached get "failed to acquire webview reference". The entry goes with the view.
  void attach(WebKitWebView* view, std::string webview_label, std::string window_label);
  // Fire-and-forget evaluation of a script in the view with that label. Any thread. The scripts
  // a view is given in one pass of the main loop are evaluated together, in the order they came,
  // in one evaluation just before the next redraw; any other evaluation in that view comes after
  // them. A script that throws stops only itself.
  void evaluate(std::string_view webview_label, std::string script);
  // Evaluates a script in the view with that label and tells on the main thread whether it ran:
  // nothing, or the error text. No view of that label, an exception in the script, and a page
  // that gives no answer within `timeout` (it is stuck, or went away) are failures; `done` runs
  // exactly once. Any thread.
  using EvaluationDone = std::function<void(std::expected<void, std::string>)>;
  void evaluate_checked(std::string_view webview_label, std::string script,
                        std::chrono::milliseconds timeout, EvaluationDone done);
  // Keeps a JSON body in the channel data store until the page of that view fetches it (see
  // channel_fetch_script) or goes; gives its data id, or the store's refusal when the view
  // holds too much already. Any thread.
  std::expected<std::uint32_t, std::string> stash_for_fetch(std::string_view webview_label,
                                                            std::string json_text);
  // The page channel owned by callback id `id` in the view with that label.
  std::shared_ptr<Channel> page_channel(std::string_view webview_label, std::uint32_t id);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// A service's way to the bridge it is registered with: the bridge's evaluations and its channel
// data store (see Bridge), for a service that answers later or speaks to a page unasked. Any
// thread. Once the bridge is gone nothing is evaluated, and a checked evaluation fails.
class BridgeLink {
 public:
  BridgeLink() = default;
  void evaluate(std::string_view webview_label, std::string script) const;
  void evaluate_checked(std::string_view webview_label, std::string script,
                        std::chrono::milliseconds timeout, Bridge::EvaluationDone done) const;
  std::expected<std::uint32_t, std::string> stash_for_fetch(std::string_view webview_label,
                                                            std::string json_text) const;
  // Runs `then` on the main thread once the scripts queued for that view so far, this thread's
  // included, were handed to the engine; at once when none are. An answer sent this way reaches
  // the page after those scripts, so that a page waiting on both gets the script first. Runs
  // `then` also when the bridge is gone.
  void after_evaluations(std::string_view webview_label, std::function<void()> then) const;

 private:
  friend class Bridge;
  explicit BridgeLink(std::weak_ptr<Bridge::Core> core) : core_(std::move(core)) {}
  std::weak_ptr<Bridge::Core> core_;
};

// One call of a service's command, as the function of its table row gets it.
struct ServiceCall {
  std::string_view command;
  const InvokeRequest& request;
  const Resolver& resolver;

  const InvokeBody& args() const { return request.body; }
};

// A built-in service reached as "plugin:<name>|<command>". It serves the commands of its table and
// no others; each row's function answers through the call's resolver, at once or later.
class Service {
 public:
  struct Command {
    std::string_view name;
    void (*run)(Service& service, const ServiceCall& call);
  };

  virtual ~Service() = default;
  virtual std::string name() const = 0;
  // Injected into every page after the core scripts; may be empty.
  virtual std::string page_script() const { return {}; }
  // Runs the row of `command`; false when the table has none.
  bool handle(std::string_view command, const InvokeRequest& request, const Resolver& resolver);
  std::span<const Command> commands() const { return commands_; }
  // Main thread: the page of the web view with that label is gone, because a new page was
  // committed in its main frame or the view was destroyed. Whatever the service holds for that
  // page goes with it.
  virtual void page_gone(std::string_view /*webview_label*/) {}

 protected:
  // `commands` is a table fixed at build time: it outlives the service.
  explicit Service(std::span<const Command> commands) : commands_(commands) {}
  // The bridge the service is registered with, linked before its first command.
  const BridgeLink& bridge() const { return bridge_; }

 private:
  friend class Bridge;
  std::span<const Command> commands_;
  BridgeLink bridge_;
};

namespace service_detail {
template <typename>
struct ServiceOf;
template <typename S, typename R>
struct ServiceOf<R (S::*)(const ServiceCall&)> {
  using type = S;
};
template <typename S, typename R>
struct ServiceOf<R (*)(S&, const ServiceCall&)> {
  using type = S;
};
}  // namespace service_detail

// The function of a row that answers at once: `answer` is a member function of the service,
// `InvokeAnswer (S::*)(const ServiceCall&)`, or a function `InvokeAnswer (*)(S&, const
// ServiceCall&)`.
template <auto answer>
void answers(Service& service, const ServiceCall& call) {
  using Self = typename service_detail::ServiceOf<decltype(answer)>::type;
  call.resolver.resolve(std::invoke(answer, static_cast<Self&>(service), call));
}

// 16 bytes from getrandom(2), Z85-encoded to 20 characters.
std::expected<std::string, std::string> draw_invoke_key();

}  // namespace talvo::bridge
