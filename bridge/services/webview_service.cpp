/*
 * Answers a page's queries about web views by asking the shared window host on each call, so
 * nothing is cached here. The command table ties each name to a free function, which reaches the
 * host through the service object and turns its plain values into JSON.
 */
#include "bridge/services/webview_service.h"

#include <utility>

#include "bridge/services/window_service.h"

namespace talvo::bridge::services {

namespace {

using nlohmann::json;

class WebviewService final : public Service {
 public:
  explicit WebviewService(std::shared_ptr<WindowHost> host);
  std::string name() const override { return "webview"; }
  // Public because the command handlers are free functions, not members.
  WindowHost& host() const { return *host_; }

 private:
  // Shared ownership keeps the host alive for as long as the service exists.
  std::shared_ptr<WindowHost> host_;
};

InvokeAnswer all_webviews(WebviewService& service, const ServiceCall&) {
  // Starts as an array, so that with no web views the answer is [] and not null.
  json list = json::array();
  for (const WebviewInfo& webview : service.host().webviews()) {
    list.push_back(json{{"label", webview.label}, {"windowLabel", webview.window_label}});
  }
  return InvokeAnswer::ok(list);
}

// The position inside its window, or the size, of the web view named by `label`, the caller's
// own by default.
template <bool position>
InvokeAnswer bounds(WebviewService& service, const ServiceCall& call) {
  auto label = label_argument(call.command, call.args(), call.request.webview_label);
  if (!label) return InvokeAnswer::error(label.error());
  auto bounds = service.host().webview_bounds(*label);
  // An unknown label is an error, never a zero rectangle.
  if (!bounds) return InvokeAnswer::error("webview not found: " + *label);
  // The host gives both halves in one rectangle; the template argument picks which one is sent.
  return InvokeAnswer::ok(position ? position_json(bounds->position) : size_json(bounds->size));
}

// Not `internal_toggle_devtools` (see make_webview_service).
constexpr Service::Command kWebviewCommands[] = {
    {"get_all_webviews", answers<all_webviews>},
    {"webview_position", answers<bounds<true>>},
    {"webview_size", answers<bounds<false>>},
};

WebviewService::WebviewService(std::shared_ptr<WindowHost> host)
    : Service(kWebviewCommands), host_(std::move(host)) {}

}  // namespace

std::shared_ptr<Service> make_webview_service(std::shared_ptr<WindowHost> host) {
  return std::make_shared<WebviewService>(std::move(host));
}

}  // namespace talvo::bridge::services
