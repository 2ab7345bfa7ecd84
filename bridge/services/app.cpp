#include "bridge/services/app.h"

#include "bridge/channel.h"
#include "bridge/services/resources.h"

namespace talvo::bridge::services {

std::optional<InvokeAnswer> AppService::run(std::string_view command, const InvokeRequest& request,
                                            const Resolver::ChannelOpener& channel) {
  using nlohmann::json;
  if (command == "name") return InvokeAnswer::ok(json(info_.name));
  if (command == "version") return InvokeAnswer::ok(json(info_.version));
  if (command == "identifier") return InvokeAnswer::ok(json(info_.identifier));
  if (command == "bundle_type") return InvokeAnswer::ok(json(info_.bundle_type));
  if (command == "bridge_version") return InvokeAnswer::ok(json(std::string(kBridgeVersion)));
  // The shell shows one window and refuses to create others.
  if (command == "supports_multiple_windows") return InvokeAnswer::ok(json(false));

  if (command == "register_listener") {
    auto event = arg_string(command, "event", request.body);
    if (!event) return error_text(event.error());
    auto id = arg_channel(command, "handler", request.body);
    if (!id) return error_text(id.error());
    std::shared_ptr<Channel> opened = channel ? channel(*id) : nullptr;
    if (opened == nullptr)
      return error_text("the page channel " + std::to_string(*id) + " cannot be reached");
    std::lock_guard lock(mutex_);
    PageListeners& page = listeners_[request.webview_label];
    auto& registrations = page.events[*event];
    // Registering the same channel again keeps one registration, in its place.
    if (auto same = registrations.place.find(*id); same != registrations.place.end()) {
      registrations.in_order[same->second] = std::move(opened);
      return InvokeAnswer::ok_json_text("null");
    }
    if (page.count >= kListenerLimit) {
      if (registrations.in_order.empty()) page.events.erase(*event);
      return error_text("too many listeners in this page (at most " +
                        std::to_string(kListenerLimit) + ")");
    }
    registrations.place.emplace(*id, page.next_place);
    registrations.in_order.emplace(page.next_place++, std::move(opened));
    ++page.count;
    return InvokeAnswer::ok_json_text("null");
  }

  if (command == "remove_listener") {
    auto event = arg_string(command, "event", request.body);
    if (!event) return error_text(event.error());
    auto id = arg_u32(command, "channelId", request.body);
    if (!id) return error_text(id.error());
    std::lock_guard lock(mutex_);
    auto page = listeners_.find(request.webview_label);
    if (page != listeners_.end()) {
      auto entry = page->second.events.find(*event);
      if (entry != page->second.events.end()) {
        Registrations& registrations = entry->second;
        if (auto found = registrations.place.find(*id); found != registrations.place.end()) {
          registrations.in_order.erase(found->second);
          registrations.place.erase(found);
          --page->second.count;
          if (registrations.in_order.empty()) page->second.events.erase(entry);
          return InvokeAnswer::ok_json_text("null");
        }
      }
    }
    return error_text("listener not found: channel " + std::to_string(*id) + " of event " + *event);
  }
  return std::nullopt;
}

bool AppService::handle(std::string_view command, const InvokeRequest& request,
                        const Resolver& resolver) {
  auto answer =
      run(command, request, [&resolver](std::uint32_t id) { return resolver.page_channel(id); });
  if (!answer) return false;
  resolver.resolve(std::move(*answer));
  return true;
}

void AppService::page_gone(std::string_view webview_label) {
  std::lock_guard lock(mutex_);
  auto page = listeners_.find(webview_label);
  if (page != listeners_.end()) listeners_.erase(page);
}

void AppService::notify(std::string_view event, const nlohmann::json& payload) {
  std::vector<std::shared_ptr<Channel>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, page] : listeners_) {
      auto entry = page.events.find(event);
      if (entry == page.events.end()) continue;
      for (const auto& [place, channel] : entry->second.in_order) targets.push_back(channel);
    }
  }
  const std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (const auto& channel : targets) channel->send(InvokeAnswer::ok_json_text(text));
}

std::size_t AppService::listener_count(std::string_view webview_label) const {
  std::lock_guard lock(mutex_);
  auto page = listeners_.find(webview_label);
  return page == listeners_.end() ? 0 : page->second.count;
}

}  // namespace talvo::bridge::services
