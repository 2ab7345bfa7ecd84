// Which page may call which command: the permission catalogue, the grant and deny tables resolved
// from it when the shell is built, and the decision taken for every bridge request.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/url.h"
#include "platform/url_pattern.h"
#include "platform/wildcard.h"

namespace talvo::config {

// ---- Catalogue: the vocabulary the tables are resolved from ----------------------------------

// A permission allows and denies commands by their names within the group's service.
struct Permission {
  std::string identifier;
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

// A named list of permissions; a member outside the set's group is "group key:identifier".
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> members;
};

struct PermissionGroup {
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> sets;
};

// Groups by key: "__app-acl__" for the shell's own commands, "core:" + service for each built-in
// service, and "core" for the set that joins the services' default sets.
struct PermissionCatalogue {
  std::map<std::string, PermissionGroup, std::less<>> groups;
};

inline constexpr std::string_view kAppGroupKey = "__app-acl__";
// The bridge's own command for fetching a large result in pieces; it needs no grant.
inline constexpr std::string_view kChannelFetchKey = "plugin:__BRIDGE_CHANNEL__|fetch";

// The catalogue of this build, made from the command lists of the shell and of each service.
PermissionCatalogue build_catalogue();

// Whether the local development server's two origins (http://localhost:3001 and
// http://127.0.0.1:3001) are admitted. Any local process, or another user of the machine, can
// listen there, and any page can send the window there; so a run admits them only when it was
// started on one of them.
enum class DevelopmentOrigins { kRefused, kAdmitted };

// kAdmitted when `start_url` is on one of the development server's origins.
DevelopmentOrigins development_origins_for(const url::Url& start_url);

// ---- Resolved tables ------------------------------------------------------------------------

// The shell's own content.
struct LocalContext {};
// Pages whose URL matches a pattern; the compiled pattern is shared by every entry that uses it.
struct RemoteContext {
  std::shared_ptr<const url::UrlPattern> pattern;
};
using ExecutionContext = std::variant<LocalContext, RemoteContext>;

struct GrantEntry {
  ExecutionContext context;
  std::vector<Wildcard> window_labels;
  std::vector<Wildcard> webview_labels;
  std::optional<std::uint64_t> scope_id;
};

// Command key to its non-empty, ordered entries; keys sorted.
using GrantTable = std::map<std::string, std::vector<GrantEntry>, std::less<>>;
using DenyTable = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

// A capability definition: which permissions it grants, to which pages, in which windows. Read
// when the tables are built and not kept.
struct CapabilityDefinition {
  std::string identifier;
  enum class Local { kIncluded, kExcluded } local = Local::kIncluded;
  std::vector<std::string> remote_patterns = {};
  std::vector<std::string> windows = {};
  std::vector<std::string> webviews = {};
  std::vector<std::string> permissions = {};  // "core:default", "allow-load-settings", ...
};

// The two capability definitions of this build: the shell's own pages get what they use (the
// error page: the settings, quitting and retrying), and the game's pages the services and the
// shell's commands.
std::vector<CapabilityDefinition> build_capabilities(std::string_view game_host,
                                                     DevelopmentOrigins development);

struct ResolvedTables {
  GrantTable grants;
  DenyTable denies;
};

// Expands every capability's permissions through the catalogue into grant and deny entries,
// compiling each pattern once. Fails on an unknown permission or a pattern that does not compile.
std::expected<ResolvedTables, std::string> resolve_tables(
    const PermissionCatalogue& catalogue, const std::vector<CapabilityDefinition>& capabilities);

// ---- The decision -----------------------------------------------------------------------------

struct LocalOrigin {};
struct RemoteOrigin {
  url::Url url;
};
using Origin = std::variant<LocalOrigin, RemoteOrigin>;

// Local for the shell's own content and its bridge transport, remote for everything else.
Origin classify_origin(const url::Url& url);

// The entries that allow the request, or nullopt when it is not allowed.
std::optional<std::vector<GrantEntry>> resolve_grants(
    const GrantTable& grants, const DenyTable& denies, std::string_view command_key,
    std::string_view window_label, std::string_view webview_label, const Origin& origin);

// The tables of one build behind one lock. They never change, but every decision takes the lock,
// copies its entries out and releases it before the command runs.
class Permissions {
 public:
  Permissions(PermissionCatalogue catalogue, GrantTable grants, DenyTable denies);

  // Passes with the grant entries (possibly none, for the channel fetch command) or refuses with
  // "Command <key> not allowed by ACL".
  std::expected<std::vector<GrantEntry>, std::string> check_invoke(
      std::string_view command_key, const url::Url& page_url, std::string_view webview_label,
      std::string_view window_label) const;

  std::optional<std::vector<GrantEntry>> resolve_grants(std::string_view command_key,
                                                        std::string_view window_label,
                                                        std::string_view webview_label,
                                                        const Origin& origin) const;

  // Read access for inspection.
  std::vector<std::string> grant_keys() const;
  std::vector<GrantEntry> grant_entries(std::string_view command_key) const;
  std::size_t deny_key_count() const;
  const PermissionCatalogue& catalogue() const { return catalogue_; }

 private:
  const PermissionCatalogue catalogue_;  // never consulted by a decision
  mutable std::mutex mutex_;
  GrantTable grants_;
  DenyTable denies_;
};

// Builds the catalogue, the capability definitions for `game_host` and the tables of this build.
std::expected<std::shared_ptr<const Permissions>, std::string> make_permissions(
    std::string_view game_host, DevelopmentOrigins development);

// As make_permissions; nullptr only when a build setting is malformed (the game host does not
// make a valid pattern), which start-up must treat as fatal.
std::shared_ptr<const Permissions> build_permissions(std::string_view game_host,
                                                     DevelopmentOrigins development);

}  // namespace talvo::config
