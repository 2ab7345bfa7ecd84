// The permission catalogue against the tables of the services the shell registers: a command a
// page is granted that no service serves, or a command served that no page is ever granted,
// fails here.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/application.h"
#include "app/services.h"
#include "bridge/channel.h"
#include "config/permissions.h"
#include "config/shell_config.h"

namespace talvo::app {
namespace {

// Granted by the catalogue's default sets but deliberately not served:
// - the tray: no tray service is registered, so each of its commands answers "plugin tray not
//   found", as on a desktop without a tray;
// - no page opens the developer tools: they come with the environment of the run.
// The exceptions are checked too: serving one of them fails until it leaves this list.
constexpr std::string_view kUnregisteredService = "tray";
constexpr std::string_view kGrantedNotServed[] = {"plugin:webview|internal_toggle_devtools"};

std::string key(std::string_view service, std::string_view command) {
  return "plugin:" + std::string(service) + "|" + std::string(command);
}

// Every service command the page may call, by the catalogue's default sets.
std::set<std::string> granted_by_catalogue(const config::PermissionCatalogue& catalogue) {
  std::set<std::string> keys;
  const config::PermissionSet& core = catalogue.groups.at("core").sets.at("default");
  for (const std::string& member : core.members) {
    // "core:window:default"
    const std::string group_key = member.substr(0, member.rfind(':'));
    const config::PermissionGroup& group = catalogue.groups.at(group_key);
    const std::string service = group_key.substr(std::string_view("core:").size());
    for (const std::string& identifier : group.sets.at("default").members) {
      for (const std::string& command : group.permissions.at(identifier).allowed) {
        keys.insert(key(service, command));
      }
    }
  }
  return keys;
}

class ServiceCatalogue : public testing::Test {
 protected:
  void SetUp() override {
    auto config = config::build_shell_config(config::DevelopmentOrigins::kAdmitted);
    ASSERT_TRUE(config.has_value()) << config.error();
    context_ = std::make_unique<AppContext>(std::move(*config), "key", Environment{});
    services_ = builtin_services(*context_);
    // The bridge adds its own channel service to the registered ones.
    services_.push_back(std::make_shared<bridge::ChannelFetchService>(
        std::make_shared<bridge::ChannelDataStore>()));
  }

  std::set<std::string> served() const {
    std::set<std::string> keys;
    for (const auto& service : services_) {
      for (const bridge::Service::Command& row : service->commands()) {
        EXPECT_TRUE(keys.insert(key(service->name(), row.name)).second)
            << key(service->name(), row.name) << " has two rows";
      }
    }
    return keys;
  }

  std::unique_ptr<AppContext> context_;
  std::vector<std::shared_ptr<bridge::Service>> services_;
};

TEST_F(ServiceCatalogue, EveryGrantedCommandIsServedAndEveryServedOneGranted) {
  const std::set<std::string> served_keys = served();
  std::set<std::string> granted = granted_by_catalogue(config::build_catalogue());
  // The channel fetch needs no grant: every page that was answered may fetch its answer.
  granted.insert(std::string(config::kChannelFetchKey));

  std::set<std::string> expected_unserved(std::begin(kGrantedNotServed),
                                          std::end(kGrantedNotServed));
  for (const std::string& each : granted) {
    if (each.starts_with(key(kUnregisteredService, ""))) expected_unserved.insert(each);
  }
  ASSERT_FALSE(expected_unserved.empty());

  for (const std::string& each : granted) {
    if (expected_unserved.contains(each)) {
      EXPECT_FALSE(served_keys.contains(each)) << each << " is served: grant it as usual";
    } else {
      EXPECT_TRUE(served_keys.contains(each)) << each << " is granted but no service serves it";
    }
  }
  for (const std::string& each : served_keys) {
    EXPECT_TRUE(granted.contains(each)) << each << " is served but never granted";
  }
  for (const std::string& each : expected_unserved) {
    EXPECT_TRUE(granted.contains(each)) << each << " is no longer granted: drop the exception";
  }
  for (const auto& service : services_) {
    EXPECT_NE(service->name(), kUnregisteredService);
  }
}

// The grant table of a run is what the catalogue's default sets give the game's pages: its
// service commands are the ones above.
TEST_F(ServiceCatalogue, TheGrantTableHoldsTheDefaultSets) {
  std::set<std::string> in_table;
  for (const std::string& each : context_->config().permissions->grant_keys()) {
    if (each.starts_with("plugin:")) in_table.insert(each);
  }
  EXPECT_EQ(in_table, granted_by_catalogue(config::build_catalogue()));
}

}  // namespace
}  // namespace talvo::app
