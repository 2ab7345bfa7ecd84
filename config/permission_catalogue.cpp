// The permission vocabulary of this build as plain tables: the commands of each built-in service,
// split by membership of its "default" set, and the shell's own commands.
#include <array>
#include <span>
#include <string_view>

#include "config/permissions.h"

namespace talvo::config {

namespace {

using Names = std::span<const std::string_view>;

// Whatever stands in a Default array is granted along with "core:default", which the game's pages
// hold. Moving a name between a Default and an Other array therefore changes what those pages may
// call.
constexpr std::string_view kAppDefault[] = {
    "bundle_type",       "identifier",      "name",
    "register_listener", "remove_listener", "supports_multiple_windows",
    "bridge_version",    "version",
};
// These get allow and deny permissions too, but belong to no set, so a capability has to name them
// one by one.
constexpr std::string_view kAppOther[] = {
    "app_hide",          "app_show",      "default_window_icon", "fetch_data_store_identifiers",
    "remove_data_store", "set_app_theme", "set_dock_visibility",
};
constexpr std::string_view kEventDefault[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImageDefault[] = {"from_bytes", "from_path", "new", "rgba", "size"};
// Names may repeat across services: "new" is also in the image and tray lists, and "is_enabled" in
// the window list. Each service has its own group, so the equal identifiers do not collide.
constexpr std::string_view kMenuDefault[] = {
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
};
constexpr std::string_view kPathDefault[] = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory",
};
constexpr std::string_view kResourcesDefault[] = {"close"};
constexpr std::string_view kTrayDefault[] = {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};
// A name here creates a permission, not a handler: internal_toggle_devtools is granted by default
// although the webview service does not serve it.
constexpr std::string_view kWebviewDefault[] = {"get_all_webviews", "internal_toggle_devtools",
                                                "webview_position", "webview_size"};
constexpr std::string_view kWebviewOther[] = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_show",
};
// Kept equal to the command table of the window service, including the two commands that only
// answer "not supported".
constexpr std::string_view kWindowDefault[] = {
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title",
};
// "toggle_maximize" here and "internal_toggle_maximize" in the default list are separate
// permissions; granting the internal one does not grant this one.
constexpr std::string_view kWindowOther[] = {
    "center",
    "close",
    "create",
    "destroy",
    "hide",
    "maximize",
    "minimize",
    "request_user_attention",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};

// Holds only views into the constant arrays above, which have static storage. An empty
// outside_default means the service's whole vocabulary is in its default set.
struct ServiceCommands {
  std::string_view service;
  Names in_default;
  Names outside_default;
};

// In the order the "core" default set lists the services' default sets.
constexpr ServiceCommands kServices[] = {
    {"path", kPathDefault, {}},
    {"event", kEventDefault, {}},
    {"window", kWindowDefault, kWindowOther},
    {"webview", kWebviewDefault, kWebviewOther},
    {"app", kAppDefault, kAppOther},
    {"image", kImageDefault, {}},
    {"resources", kResourcesDefault, {}},
    {"menu", kMenuDefault, {}},
    {"tray", kTrayDefault, {}},
};

// The shell's own commands. copy_report and retry_load are its error page's: they copy the
// report for the game's support, and load the lost page again now.
constexpr std::string_view kShellCommands[] = {"copy_report", "load_settings", "quit_app",
                                               "retry_load", "save_settings"};

// "set_as_help_menu_for_nsapp" becomes "set-as-help-menu-for-nsapp".
std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    // Two names differing only in '_' and '-' would end up with one identifier; no command above
    // contains a hyphen.
    if (c == '_') c = '-';
  }
  return out;
}

// Only the identifier is hyphenated, while the command list keeps the name as it is called:
// "quit_app" gives "allow-quit-app" allowing "quit_app".
Permission allow_permission(std::string_view command) {
  return {"allow-" + hyphenated(command), {std::string(command)}, {}};
}

}  // namespace

// Builds one group for the shell's commands, one per service, and a "core" group whose single set
// ties the services' defaults together.
PermissionCatalogue build_catalogue() {
  PermissionCatalogue catalogue;

  // This group gets allow permissions only, with no deny counterparts and no default set, so
  // capabilities list the shell's commands singly.
  PermissionGroup& app = catalogue.groups[std::string(kAppGroupKey)];
  for (std::string_view command : kShellCommands) {
    Permission allow = allow_permission(command);
    app.permissions.emplace(allow.identifier, allow);
  }

  // Collects names of sets, not of commands; it is filled during the loop and stored once the loop
  // has ended.
  PermissionSet core_default{"default", {}};
  for (const ServiceCommands& service : kServices) {
    std::string group_key = "core:" + std::string(service.service);
    // Indexing creates the group on first use. The reference is used only within this pass of the
    // loop, before another group is added.
    PermissionGroup& group = catalogue.groups[group_key];
    PermissionSet service_default{"default", {}};
    // Stores the allow and deny permission of a command in the current group and returns the allow
    // identifier, for the caller to put in a set or ignore.
    auto add_command = [&](std::string_view command) {
      Permission allow = allow_permission(command);
      // The command goes in the third member here, the denied list, where allow_permission fills
      // the second.
      Permission deny{"deny-" + hyphenated(command), {}, {std::string(command)}};
      group.permissions.emplace(allow.identifier, allow);
      group.permissions.emplace(deny.identifier, deny);
      return allow.identifier;
    };
    for (std::string_view command : service.in_default) {
      service_default.members.push_back(add_command(command));
    }
    // The returned identifier is dropped on purpose: the permissions exist, but the default set
    // does not mention them.
    for (std::string_view command : service.outside_default) add_command(command);
    group.sets.emplace("default", std::move(service_default));
    // Qualified with the group, as in "core:window:default", because this set lives in another
    // group; the members of service_default are bare, as in "allow-title".
    core_default.members.push_back(group_key + ":default");
  }
  // The "core" group holds this set and no permissions of its own.
  catalogue.groups["core"].sets.emplace("default", std::move(core_default));
  return catalogue;
}

// Returns two capabilities, both for the window "main": one for the shell's own pages and one for
// the game's remote pages. The development switch affects only the second.
std::vector<CapabilityDefinition> build_capabilities(std::string_view game_host,
                                                     DevelopmentOrigins development) {
  // The shell's own pages hold no more than the error page uses: the stored settings (for its
  // windowed key), quitting, retrying and copying the report. Its placeholder page uses nothing.
  CapabilityDefinition local_content{
      .identifier = "local-content",
      .local = CapabilityDefinition::Local::kIncluded,
      .remote_patterns = {},
      .windows = {"main"},
      .webviews = {},
      .permissions = {"allow-copy-report", "allow-load-settings", "allow-quit-app",
                      "allow-retry-load", "allow-save-settings"},
  };
  // The host is inserted as given between the scheme and the path, so it must come without either;
  // with a scheme of its own the pattern would carry two.
  std::vector<std::string> game_origins = {"https://" + std::string(game_host) + "/*"};
  // Both spellings of the local machine are needed, since a browser treats the name and the
  // numeric address as different origins.
  if (development == DevelopmentOrigins::kAdmitted) {
    game_origins.push_back("http://localhost:3001/*");
    game_origins.push_back("http://127.0.0.1:3001/*");
  }
  // Excludes local content, so the two capabilities do not overlap. Game pages get the core
  // defaults, which the shell's pages lack, but neither allow-copy-report nor allow-retry-load.
  CapabilityDefinition game_pages{
      .identifier = "game-pages",
      .local = CapabilityDefinition::Local::kExcluded,
      .remote_patterns = std::move(game_origins),
      .windows = {"main"},
      .webviews = {},
      .permissions = {"core:default", "allow-load-settings", "allow-quit-app",
                      "allow-save-settings"},
  };
  return {std::move(local_content), std::move(game_pages)};
}

}  // namespace talvo::config
