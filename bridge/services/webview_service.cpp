#include "bridge/services/webview_service.h"

#include <utility>

#include "bridge/services/window_service.h"

namespace talvo::bridge::services {

namespace {

using nlohmann::json;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}
InvokeAnswer failure(std::string_view text) {
  return InvokeAnswer{InvokeAnswer::Kind::kError, dump(json(std::string(text))), {}};
}

class WebviewService final : public Service {
 public:
  explicit WebviewService(std::shared_ptr<WindowHost> host) : host_(std::move(host)) {}
  std::string name() const override { return "webview"; }
  bool handle(std::string_view command, const InvokeRequest& request,
              const Resolver& resolver) override {
    auto answer = run_webview_command(command, request.body, request.webview_label, *host_);
    if (!answer) return false;
    resolver.resolve(std::move(*answer));
    return true;
  }

 private:
  std::shared_ptr<WindowHost> host_;
};

}  // namespace

std::optional<InvokeAnswer> run_webview_command(std::string_view command, const InvokeBody& args,
                                                std::string_view calling_webview,
                                                WindowHost& host) {
  if (command == "get_all_webviews") {
    json list = json::array();
    for (const WebviewInfo& webview : host.webviews()) {
      list.push_back(json{{"label", webview.label}, {"windowLabel", webview.window_label}});
    }
    return InvokeAnswer::ok_json_text(dump(list));
  }
  const bool position = command == "webview_position";
  if (!position && command != "webview_size") return std::nullopt;
  auto label = label_argument(command, args, calling_webview);
  if (!label) return failure(label.error());
  auto bounds = host.webview_bounds(*label);
  if (!bounds) return failure("webview not found: " + *label);
  return InvokeAnswer::ok_json_text(
      dump(position ? position_json(bounds->position) : size_json(bounds->size)));
}

std::shared_ptr<Service> make_webview_service(std::shared_ptr<WindowHost> host) {
  return std::make_shared<WebviewService>(std::move(host));
}

}  // namespace talvo::bridge::services
