#include "bridge/services/app.h"

#include <algorithm>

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
    auto& events = listeners_[request.webview_label];
    std::size_t total = 0;
    for (const auto& [name, channels] : events) total += channels.size();
    auto& channels = events[*event];
    // Registering the same channel again keeps one registration.
    auto same = std::find_if(channels.begin(), channels.end(),
                             [&](const auto& each) { return each->id() == *id; });
    if (same != channels.end()) {
      *same = std::move(opened);
    } else {
      if (total >= kListenerLimit) {
        return error_text("too many listeners in this page (at most " +
                          std::to_string(kListenerLimit) + ")");
      }
      channels.push_back(std::move(opened));
    }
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
      auto entry = page->second.find(*event);
      if (entry != page->second.end()) {
        auto& channels = entry->second;
        auto found = std::find_if(channels.begin(), channels.end(),
                                  [&](const auto& each) { return each->id() == *id; });
        if (found != channels.end()) {
          channels.erase(found);
          if (channels.empty()) page->second.erase(entry);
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
    for (const auto& [label, events] : listeners_) {
      auto entry = events.find(event);
      if (entry != events.end()) {
        targets.insert(targets.end(), entry->second.begin(), entry->second.end());
      }
    }
  }
  const std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (const auto& channel : targets) channel->send(InvokeAnswer::ok_json_text(text));
}

std::size_t AppService::listener_count(std::string_view webview_label) const {
  std::lock_guard lock(mutex_);
  auto page = listeners_.find(webview_label);
  if (page == listeners_.end()) return 0;
  std::size_t total = 0;
  for (const auto& [name, channels] : page->second) total += channels.size();
  return total;
}

}  // namespace talvo::bridge::services
