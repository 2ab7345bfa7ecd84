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

  explicit AppService(AppInfo info) : info_(std::move(info)) {}
  std::string name() const override { return "app"; }
  bool handle(std::string_view command, const InvokeRequest& request,
              const Resolver& resolver) override;
  void page_gone(std::string_view webview_label) override;

  // The answer to one command, or nullopt when the service has no such command. `channel` opens
  // the page channel of a callback id (null when it cannot be reached).
  std::optional<InvokeAnswer> run(std::string_view command, const InvokeRequest& request,
                                  const Resolver::ChannelOpener& channel);

  // Sends `payload` to every channel listening to `event`, in every page.
  void notify(std::string_view event, const nlohmann::json& payload);
  std::size_t listener_count(std::string_view webview_label) const;

 private:
  AppInfo info_;
  mutable std::mutex mutex_;
  // Web view label -> event name -> channels, in registration order.
  std::map<std::string, std::map<std::string, std::vector<std::shared_ptr<Channel>>, std::less<>>,
           std::less<>>
      listeners_;
};

}  // namespace talvo::bridge::services
