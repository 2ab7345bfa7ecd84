#include "bridge/services/app.h"

#include "bridge/channel.h"
#include "bridge/services/resources.h"

namespace talvo::bridge::services {

namespace {

// An answer fixed for the run: a field of the application's information, or a constant.
template <std::string AppInfo::*field>
InvokeAnswer info_field(AppService& service, const ServiceCall&) {
  // The member pointer is a template argument, so each field gets its own plain function that the
  // command table can name.
  return InvokeAnswer::ok(service.info().*field);
}

InvokeAnswer bridge_version(AppService&, const ServiceCall&) {
  return InvokeAnswer::ok(std::string(kBridgeVersion));
}

// The shell shows one window and refuses to create others.
InvokeAnswer supports_multiple_windows(AppService&, const ServiceCall&) {
  return InvokeAnswer::ok(false);
}

}  // namespace

const Service::Command AppService::kCommands[] = {
    {"name", answers<info_field<&AppInfo::name>>},
    {"version", answers<info_field<&AppInfo::version>>},
    {"identifier", answers<info_field<&AppInfo::identifier>>},
    {"bundle_type", answers<info_field<&AppInfo::bundle_type>>},
    {"bridge_version", answers<bridge_version>},
    {"supports_multiple_windows", answers<supports_multiple_windows>},
    {"register_listener", answers<&AppService::register_listener>},
    {"remove_listener", answers<&AppService::remove_listener>},
};

AppService::AppService(AppInfo info) : Service(kCommands), info_(std::move(info)) {}

InvokeAnswer AppService::register_listener(const ServiceCall& call) {
  const std::string_view command = call.command;
  const InvokeRequest& request = call.request;
  auto event = arg_name(command, "event", request.body);
  if (!event) return InvokeAnswer::error(event.error());
  auto id = arg_channel(command, "handler", request.body);
  if (!id) return InvokeAnswer::error(id.error());
  std::shared_ptr<Channel> opened = call.resolver.page_channel(*id);
  if (opened == nullptr)
    return InvokeAnswer::error("the page channel " + std::to_string(*id) + " cannot be reached");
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
    return InvokeAnswer::error("too many listeners in this page (at most " +
                               std::to_string(kListenerLimit) + ")");
  }
  registrations.place.emplace(*id, page.next_place);
  registrations.in_order.emplace(page.next_place++, std::move(opened));
  ++page.count;
  return InvokeAnswer::ok_json_text("null");
}

InvokeAnswer AppService::remove_listener(const ServiceCall& call) {
  const std::string_view command = call.command;
  const InvokeRequest& request = call.request;
  auto event = arg_name(command, "event", request.body);
  if (!event) return InvokeAnswer::error(event.error());
  auto id = arg_u32(command, "channelId", request.body);
  if (!id) return InvokeAnswer::error(id.error());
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
  return InvokeAnswer::error("listener not found: channel " + std::to_string(*id) + " of event " +
                             *event);
}

void AppService::page_gone(std::string_view webview_label) {
  std::lock_guard lock(mutex_);
  auto page = listeners_.find(webview_label);
  if (page != listeners_.end()) listeners_.erase(page);
}

// Copies the channel pointers under the lock and sends after releasing it, so a slow send does not
// hold up registrations. The shared pointers keep the channels alive meanwhile, and a listener
// removed after the copy can still get this event.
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
  const std::string text = dump_json(payload);
  for (const auto& channel : targets) channel->send(InvokeAnswer::ok_json_text(text));
}

std::size_t AppService::listener_count(std::string_view webview_label) const {
  std::lock_guard lock(mutex_);
  auto page = listeners_.find(webview_label);
  return page == listeners_.end() ? 0 : page->second.count;
}

}  // namespace talvo::bridge::services
