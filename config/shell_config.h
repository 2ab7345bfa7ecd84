// The configuration record fixed when the shell is built: who the application is, its icon, its
// security policy, the scripts it injects, its permission tables and its embedded files.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/semver.h"

namespace talvo::config {

class Permissions;  // config/permissions.h
enum class DevelopmentOrigins;
class AssetTable;  // config/assets.h

// An RGBA image: width x height pixels, 8 bits per channel, rows from the top.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

enum class InvokePattern { kDirect, kIsolated };

struct SecurityPolicy {
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  bool freeze_prototype = false;
  std::optional<std::vector<std::pair<std::string, std::string>>> extra_headers;
  InvokePattern invoke_pattern = InvokePattern::kDirect;
  std::vector<std::string> capabilities;  // empty: every capability of the build
};

// A window the configuration would create at start-up; this build declares none.
struct WindowDescription {
  std::string label;
};

struct ShellConfig {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::string package_name;
  std::string package_authors;
  std::string package_description;
  std::string build_unit_name;
  bool use_identifier_as_toolkit_id = false;
  std::vector<WindowDescription> declared_windows;
  std::optional<Icon> default_window_icon;
  std::string frontend_folder;
  std::optional<std::string> dev_server_url;
  SecurityPolicy security;
  std::map<std::string, nlohmann::json> service_config;
  // Every page gets the bridge's script interface __BRIDGE__ as its one global script.
  bool global_api = false;
  std::string bundle_type;  // the package kind the executable is marked with
  std::string game_host;    // host of the game's web server (a build setting)
  std::shared_ptr<const Permissions> permissions;
  std::shared_ptr<const AssetTable> assets;

  // The URL against which the shell's own pages are recognised.
  std::string app_base_url() const;
  // "https://" + game host + "/steam": the page the window opens unless overridden.
  std::string default_start_url() const;
};

// Builds the complete record. Called once, at start-up; fails only in a broken build.
// `development` says whether the development server's origins are admitted in this run.
std::expected<ShellConfig, std::string> build_shell_config(DevelopmentOrigins development);

}  // namespace talvo::config
