/*
 * Turns named permissions into per-command grant and deny lists, then decides from those lists
 * whether a page may call a command. When the tables are built, set names unfold recursively into
 * permissions, whose commands become table keys, and a key collects one entry per context of the
 * capability that names it. For a request, the page URL is classed as local or remote, deny
 * entries are checked first, and the matching grant entries are copied out. The tables are then
 * only read, under one mutex, and a decision consults neither the catalogue nor the capability
 * definitions.
 */
#include "config/permissions.h"

#include <array>
#include <utility>

namespace talvo::config {

namespace {

// The shell's own content is served under this origin.
constexpr std::string_view kAssetScheme = "bridge";
constexpr std::string_view kAssetHost = "localhost";
// No development server is configured, so the application base URL is the asset origin.
constexpr std::string_view kAppBaseUrl = "bridge://localhost";
// Every scheme the shell registers with the web view: its own content and the bridge transport.
constexpr std::array<std::string_view, 2> kCustomSchemes = {"bridge", "ipc"};

constexpr std::string_view kServiceGroupPrefix = "core:";
// Guards set expansion against a catalogue whose sets contain each other.
constexpr int kMaxSetDepth = 8;

struct ResolvedPermission {
  // The group the permission was found in, not the one its name was written in; command_key builds
  // the table key from it.
  std::string group_key;
  // Points into the catalogue, which must therefore stay in place until resolve_tables has
  // returned.
  const Permission* permission;
};

// Expands a permission or set name into permissions. A name without a group refers to
// `current_group`; "group:identifier" names a member of another group.
std::expected<void, std::string> expand(const PermissionCatalogue& catalogue, std::string_view name,
                                        std::string_view current_group, int depth,
                                        std::vector<ResolvedPermission>& out) {
  // The first call has depth 0, so depths 0 to 8 pass and a ninth nested step fails. Sets that
  // contain each other thus end in an error instead of endless recursion.
  if (depth > kMaxSetDepth) {
    return std::unexpected("permission sets nest too deeply at " + std::string(name));
  }
  std::string_view group_key = current_group;
  std::string_view identifier = name;
  // Splits at the last colon because group keys contain colons themselves: "core:svc:default" is
  // "default" in group "core:svc", while "core:default" is "default" in group "core".
  if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    group_key = name.substr(0, colon);
    identifier = name.substr(colon + 1);
  }
  auto group = catalogue.groups.find(group_key);
  if (group != catalogue.groups.end()) {
    // Sets are looked up first, so a set hides a permission of the same name in its group.
    if (auto set = group->second.sets.find(identifier); set != group->second.sets.end()) {
      for (const std::string& member : set->second.members) {
        // Members resolve against the set's own group, so a bare member name keeps its meaning
        // whichever group the set was reached from. Repeats are not filtered: a permission reached
        // twice is appended twice.
        if (auto expanded = expand(catalogue, member, group_key, depth + 1, out); !expanded) {
          return expanded;
        }
      }
      return {};
    }
    if (auto permission = group->second.permissions.find(identifier);
        permission != group->second.permissions.end()) {
      out.push_back({std::string(group_key), &permission->second});
      return {};
    }
  }
  // Reached for an unknown group as well as for an unknown name within a known one.
  return std::unexpected("unknown permission " + std::string(name));
}

// The shell's own commands are keyed by their bare names, a service's as "plugin:svc|command".
std::string command_key(std::string_view group_key, std::string_view command) {
  // For example, "core:svc" with command "run" gives "plugin:svc|run", while the key "__app-acl__"
  // leaves "run" as it is.
  if (group_key.starts_with(kServiceGroupPrefix)) {
    return "plugin:" + std::string(group_key.substr(kServiceGroupPrefix.size())) + "|" +
           std::string(command);
  }
  return std::string(command);
}

std::expected<std::vector<Wildcard>, std::string> compile_labels(
    const std::vector<std::string>& patterns) {
  std::vector<Wildcard> out;
  for (const std::string& pattern : patterns) {
    auto compiled = Wildcard::compile(pattern);
    // The first pattern that does not compile ends the whole build of the tables, and the message
    // carries its text.
    if (!compiled) return std::unexpected(compiled.error() + ": " + pattern);
    out.push_back(std::move(*compiled));
  }
  return out;
}

bool context_matches(const ExecutionContext& context, const Origin& origin) {
  if (std::holds_alternative<LocalContext>(context)) {
    return std::holds_alternative<LocalOrigin>(origin);
  }
  // A local origin leaves this null, so a remote pattern never applies to the shell's own content,
  // whatever its URL.
  const auto* remote = std::get_if<RemoteOrigin>(&origin);
  return remote != nullptr && std::get<RemoteContext>(context).pattern->matches(remote->url);
}

// An empty list matches no label; it does not stand for every label.
bool any_label_matches(const std::vector<Wildcard>& patterns, std::string_view label) {
  for (const Wildcard& pattern : patterns) {
    if (pattern.matches(label)) return true;
  }
  return false;
}

}  // namespace

std::expected<ResolvedTables, std::string> resolve_tables(
    const PermissionCatalogue& catalogue, const std::vector<CapabilityDefinition>& capabilities) {
  ResolvedTables tables;
  // One compiled pattern per text, shared by every entry that names it.
  std::map<std::string, std::shared_ptr<const url::UrlPattern>, std::less<>> patterns;
  for (const CapabilityDefinition& capability : capabilities) {
    std::vector<ExecutionContext> contexts;
    if (capability.local == CapabilityDefinition::Local::kIncluded) {
      contexts.emplace_back(LocalContext{});
    }
    for (const std::string& text : capability.remote_patterns) {
      auto found = patterns.find(text);
      if (found == patterns.end()) {
        auto compiled = url::UrlPattern::compile(text);
        if (!compiled) {
          return std::unexpected("invalid URL pattern " + text + ": " + compiled.error());
        }
        found =
            patterns.emplace(text, std::make_shared<const url::UrlPattern>(std::move(*compiled)))
                .first;
      }
      // The entry shares ownership, so the compiled pattern outlives the local map once the tables
      // are returned.
      contexts.emplace_back(RemoteContext{found->second});
    }
    auto windows = compile_labels(capability.windows);
    if (!windows) return std::unexpected(windows.error());
    auto webviews = compile_labels(capability.webviews);
    if (!webviews) return std::unexpected(webviews.error());

    std::vector<ResolvedPermission> granted;
    for (const std::string& name : capability.permissions) {
      // Starting in the shell's own group lets a capability name the shell's permissions without a
      // prefix; service permissions need their group key.
      if (auto expanded = expand(catalogue, name, kAppGroupKey, 0, granted); !expanded) {
        return std::unexpected(expanded.error());
      }
    }
    auto add_entries = [&](auto& table, std::string key) {
      // This creates the key even when there are no contexts to add, which is why empty lists are
      // erased at the end. Otherwise grant_keys and deny_key_count would report commands that have
      // no entries.
      auto& entries = table[std::move(key)];
      for (const ExecutionContext& context : contexts) {
        // One entry per context: a capability with local content and two remote patterns adds
        // three entries for each command. Each holds its own copy of the label lists.
        entries.push_back({context, *windows, *webviews, std::nullopt});
      }
    };
    for (const ResolvedPermission& resolved : granted) {
      for (const std::string& command : resolved.permission->allowed) {
        add_entries(tables.grants, command_key(resolved.group_key, command));
      }
      for (const std::string& command : resolved.permission->denied) {
        add_entries(tables.denies, command_key(resolved.group_key, command));
      }
    }
  }
  // A key is only ever present with entries; a capability without contexts adds none.
  std::erase_if(tables.grants, [](const auto& item) { return item.second.empty(); });
  std::erase_if(tables.denies, [](const auto& item) { return item.second.empty(); });
  return tables;
}

Origin classify_origin(const url::Url& url) {
  // 1. The bridge asset origin, by scheme and domain.
  if (url.scheme() == kAssetScheme && url.host() == kAssetHost) return LocalOrigin{};
  // 2. The application base URL, by scheme, host and port.
  static const std::optional<url::Url> base = [] {
    // Parsed once, on the first call, and shared by later ones; the language makes this
    // initialisation thread-safe. If parsing failed, step 2 would be skipped and the other steps
    // would still decide.
    auto parsed = url::parse(kAppBaseUrl);
    return parsed ? std::optional<url::Url>(std::move(*parsed)) : std::nullopt;
  }();
  if (base && url.scheme() == base->scheme() && url.host() == base->host() &&
      url.port() == base->port()) {
    return LocalOrigin{};
  }
  // 3. The schemes the shell registers with the web view.
  for (std::string_view scheme : kCustomSchemes) {
    // The scheme alone decides here; host and port are not compared.
    if (url.scheme() == scheme) return LocalOrigin{};
  }
  return RemoteOrigin{url};
}

std::optional<std::vector<GrantEntry>> resolve_grants(
    const GrantTable& grants, const DenyTable& denies, std::string_view command_key,
    std::string_view window_label, std::string_view webview_label, const Origin& origin) {
  // 1. A matching deny entry wins over any grant.
  if (auto denied = denies.find(command_key); denied != denies.end()) {
    for (const GrantEntry& entry : denied->second) {
      // Only the context is compared, not the labels: a deny entry refuses the command to a
      // matching origin in every window and web view, even if its capability names just one
      // window.
      if (context_matches(entry.context, origin)) return std::nullopt;
    }
  }
  // 2.
  auto granted = grants.find(command_key);
  if (granted == grants.end()) return std::nullopt;
  // 3. Entries for this origin that cover the web view or its window, in table order.
  std::vector<GrantEntry> selected;
  for (const GrantEntry& entry : granted->second) {
    if (!context_matches(entry.context, origin)) continue;
    if (any_label_matches(entry.webview_labels, webview_label) ||
        any_label_matches(entry.window_labels, window_label)) {
      selected.push_back(entry);
    }
  }
  // 4.
  if (selected.empty()) return std::nullopt;
  // A returned list is never empty here; refusal is always nullopt.
  return selected;
}

Permissions::Permissions(PermissionCatalogue catalogue, GrantTable grants, DenyTable denies)
    : catalogue_(std::move(catalogue)), grants_(std::move(grants)), denies_(std::move(denies)) {}

std::optional<std::vector<GrantEntry>> Permissions::resolve_grants(std::string_view command_key,
                                                                   std::string_view window_label,
                                                                   std::string_view webview_label,
                                                                   const Origin& origin) const {
  std::lock_guard lock(mutex_);
  // The qualification is needed because the member function hides the free function of the same
  // name.
  return config::resolve_grants(grants_, denies_, command_key, window_label, webview_label, origin);
}

// Takes the web view label before the window label, the reverse of resolve_grants; both are string
// views, so a swap would compile unnoticed. It must not lock the mutex itself, since
// resolve_grants does and std::mutex is not recursive. The channel fetch key passes even when a
// deny entry matches, then with an empty list.
std::expected<std::vector<GrantEntry>, std::string> Permissions::check_invoke(
    std::string_view command_key, const url::Url& page_url, std::string_view webview_label,
    std::string_view window_label) const {
  Origin origin = classify_origin(page_url);
  std::optional<std::vector<GrantEntry>> resolved =
      resolve_grants(command_key, window_label, webview_label, origin);
  // 1. Fetching a result in pieces needs no grant.
  if (command_key == kChannelFetchKey)
    return std::move(resolved).value_or(std::vector<GrantEntry>{});
  // 2.
  if (!resolved) {
    return std::unexpected("Command " + std::string(command_key) + " not allowed by ACL");
  }
  // 3.
  return std::move(*resolved);
}

std::vector<std::string> Permissions::grant_keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  keys.reserve(grants_.size());
  for (const auto& [key, entries] : grants_) keys.push_back(key);
  return keys;
}

std::vector<GrantEntry> Permissions::grant_entries(std::string_view command_key) const {
  std::lock_guard lock(mutex_);
  auto found = grants_.find(command_key);
  // Returns a copy, so the caller can use the entries after the lock is released; an unknown key
  // gives an empty list.
  return found == grants_.end() ? std::vector<GrantEntry>{} : found->second;
}

std::size_t Permissions::deny_key_count() const {
  std::lock_guard lock(mutex_);
  // Counts denied commands, not the entries behind them.
  return denies_.size();
}

DevelopmentOrigins development_origins_for(const url::Url& start_url) {
  const bool development_host = start_url.host() == "localhost" || start_url.host() == "127.0.0.1";
  return start_url.scheme() == "http" && development_host && start_url.port() == 3001
             ? DevelopmentOrigins::kAdmitted
             : DevelopmentOrigins::kRefused;
}

std::expected<std::shared_ptr<const Permissions>, std::string> make_permissions(
    std::string_view game_host, DevelopmentOrigins development) {
  PermissionCatalogue catalogue = build_catalogue();
  auto tables = resolve_tables(catalogue, build_capabilities(game_host, development));
  if (!tables) return std::unexpected(tables.error());
  // The catalogue may be moved only now, after resolve_tables has read it by reference. The tables
  // keep copies of its strings and no pointers into it.
  return std::make_shared<const Permissions>(std::move(catalogue), std::move(tables->grants),
                                             std::move(tables->denies));
}

std::shared_ptr<const Permissions> build_permissions(std::string_view game_host,
                                                     DevelopmentOrigins development) {
  auto permissions = make_permissions(game_host, development);
  // The error text is dropped here; a caller that wants to report the cause uses make_permissions.
  return permissions ? std::move(*permissions) : nullptr;
}

}  // namespace talvo::config
