// The service "app": the application's name, version and identifier, the package kind, the
// bridge's version, and page channels attached as listeners of the service's events.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/bridge.h"

namespace talvo::bridge::services {

// The version of the bridge's page protocol, reported by `bridge_version`.
inline constexpr std::string_view kBridgeVersion = "2.0.0";

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
  std::string bundle_type;
};

class AppService final : public Service {
 public:
  // At most this many listeners per page.
  static constexpr std::size_t kListenerLimit = 4096;

  explicit AppService(AppInfo info);
  std::string name() const override { return "app"; }
  void page_gone(std::string_view webview_label) override;
  const AppInfo& info() const { return info_; }

  // Sends `payload` to every channel listening to `event`, in every page.
  void notify(std::string_view event, const nlohmann::json& payload);
  std::size_t listener_count(std::string_view webview_label) const;

 private:
  // The channels of one event in registration order, and where each channel id is in it.
  struct Registrations {
    std::map<std::uint64_t, std::shared_ptr<Channel>> in_order;
    std::unordered_map<std::uint32_t, std::uint64_t> place;
  };
  struct PageListeners {
    std::size_t count = 0;  // over all events
    std::uint64_t next_place = 0;
    std::map<std::string, Registrations, std::less<>> events;
  };

  static const Command kCommands[];
  InvokeAnswer register_listener(const ServiceCall& call);
  InvokeAnswer remove_listener(const ServiceCall& call);
  AppInfo info_;
  mutable std::mutex mutex_;
  // By web view label.
  std::map<std::string, PageListeners, std::less<>> listeners_;
};

}  // namespace talvo::bridge::services
