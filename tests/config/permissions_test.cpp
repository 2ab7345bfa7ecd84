/*
 * Checks which page may call which command, and from which window. The decision rows run
 * check_invoke on the tables of this build; later tests look inside those tables, at the sorting
 * of URLs into local and remote, and at the catalogue that permission names are resolved against.
 * The last tests feed made-up capabilities to resolve_tables and resolve_grants to reach deny
 * entries, webview labels and failures that this build's own tables do not show. The two sets of
 * tables in permissions() are built once and shared, so tests must only read them.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/build_settings.h"
#include "tests/support/case_name.h"

namespace talvo::config {
namespace {

const std::string kHost = build::kGameHost;

// The tables of a run started on the development server, and of one started elsewhere.
std::shared_ptr<const Permissions> permissions(
    DevelopmentOrigins development = DevelopmentOrigins::kAdmitted) {
  // Both tables are built on the first call, whichever one is asked for. A failed build leaves a
  // null pointer that stays for the whole run, which is why tests check for null before they use
  // the result.
  static const std::shared_ptr<const Permissions> admitting =
      build_permissions(kHost, DevelopmentOrigins::kAdmitted);
  static const std::shared_ptr<const Permissions> refusing =
      build_permissions(kHost, DevelopmentOrigins::kRefused);
  return development == DevelopmentOrigins::kAdmitted ? admitting : refusing;
}

// ASSERT macros need a function that returns void, so a bad address is recorded with EXPECT and an
// empty Url is returned. The test then goes on, and later failures in it may only follow from this
// one.
url::Url parsed(const std::string& text) {
  auto url = url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(url::Url{});
}

// The complete refusal text. The key appears exactly as the caller wrote it, so a call to
// LOAD_SETTINGS is refused under that spelling.
std::string refused(const std::string& key) { return "Command " + key + " not allowed by ACL"; }

struct DecisionCase {
  // Address of the page that makes the call.
  std::string url;
  // Used as both the window label and the webview label.
  std::string window;
  std::string key;
  std::string refusal;  // empty: the call passes
  // Says what the row proves; it is printed on failure and also goes into the test's name.
  std::string shows;
  // Comes last and has a default, so only rows about a run started elsewhere need to name it.
  DevelopmentOrigins run = DevelopmentOrigins::kAdmitted;
};

class CheckInvoke : public testing::TestWithParam<DecisionCase> {};

// An allowed call returns a value and a refused one returns the refusal text as its error. The two
// outcomes are checked in separate branches because reading the error of a successful result, or
// the value of a failed one, is not valid.
TEST_P(CheckInvoke, DecidesByOriginLabelAndKey) {
  const DecisionCase& c = GetParam();
  ASSERT_NE(permissions(c.run), nullptr);
  auto decision = permissions(c.run)->check_invoke(c.key, parsed(c.url), c.window, c.window);
  if (c.refusal.empty()) {
    EXPECT_TRUE(decision.has_value()) << c.shows << ": " << decision.error();
  } else {
    // Must stop the test here, since the next line reads the error.
    ASSERT_FALSE(decision.has_value()) << c.shows;
    EXPECT_EQ(decision.error(), c.refusal) << c.shows;
  }
}

// Strings at namespace scope are initialised in the order they are defined in a file, so this must
// stay below kHost.
const std::string kGame = "https://" + kHost;

// The game pattern names no port, so :8443 passes, while the development patterns name 3001, so
// :3000 does not. Scheme and host must match too: http on the game host and a subdomain are both
// refused. The shell's own pages may call the five commands of the program but no service, and
// retry_load and copy_report are granted to them alone. Changing a capability should therefore
// change rows here for the pages that gain a command as well as for those that must not.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckInvoke,
    testing::Values(
        DecisionCase{kGame + "/steam", "main", "load_settings", "", "the game page"},
        DecisionCase{kGame + "/steam", "main", "save_settings", "", "the game page"},
        DecisionCase{kGame + "/steam", "main", "quit_app", "", "the game page"},
        DecisionCase{kGame + ":8443/steam", "main", "load_settings", "", "another port"},
        DecisionCase{kGame + "/other/path?x=1#f", "main", "load_settings", "",
                     "another path, a query and a fragment"},
        DecisionCase{"https://sub." + kHost + "/steam", "main", "load_settings",
                     refused("load_settings"), "a subdomain of the game host"},
        DecisionCase{"http://" + kHost + "/steam", "main", "load_settings",
                     refused("load_settings"), "http on the game host"},
        DecisionCase{"http://localhost:3001/", "main", "load_settings", "", "localhost:3001"},
        DecisionCase{"http://127.0.0.1:3001/anything", "main", "load_settings", "",
                     "127.0.0.1:3001"},
        DecisionCase{"http://localhost:3000/", "main", "load_settings", refused("load_settings"),
                     "port 3000"},
        DecisionCase{"https://localhost:3001/", "main", "load_settings", refused("load_settings"),
                     "https on 3001"},
        DecisionCase{"http://[::1]:3001/", "main", "load_settings", refused("load_settings"),
                     "IPv6 loopback"},
        DecisionCase{"bridge://localhost/index.html", "main", "plugin:window|title",
                     refused("plugin:window|title"), "the shell's own pages reach no service"},
        DecisionCase{"bridge://localhost/error", "main", "plugin:image|from_path",
                     refused("plugin:image|from_path"), "the error page cannot read files"},
        DecisionCase{"bridge://localhost/error", "main", "retry_load", "",
                     "the error page may retry"},
        DecisionCase{kGame + "/steam", "main", "retry_load", refused("retry_load"),
                     "the game page may not retry"},
        DecisionCase{"http://localhost:3001/", "main", "retry_load", refused("retry_load"),
                     "the development page may not retry"},
        DecisionCase{"bridge://localhost/error", "main", "copy_report", "",
                     "the error page may copy the report"},
        DecisionCase{kGame + "/steam", "main", "copy_report", refused("copy_report"),
                     "the game page may not touch the clipboard"},
        DecisionCase{"http://127.0.0.1:3001/", "main", "copy_report", refused("copy_report"),
                     "the development page may not touch the clipboard"},
        DecisionCase{"http://localhost:3001/", "main", "load_settings", refused("load_settings"),
                     "localhost:3001 in a run started elsewhere", DevelopmentOrigins::kRefused},
        DecisionCase{"http://127.0.0.1:3001/", "main", "plugin:image|from_path",
                     refused("plugin:image|from_path"), "127.0.0.1:3001 in a run started elsewhere",
                     DevelopmentOrigins::kRefused},
        DecisionCase{kGame + "/steam", "main", "plugin:image|from_path", "",
                     "the game page in a run started elsewhere", DevelopmentOrigins::kRefused},
        DecisionCase{"bridge://localhost/error", "main", "quit_app", "",
                     "the error page in a run started elsewhere", DevelopmentOrigins::kRefused},
        DecisionCase{"ipc://localhost/", "main", "save_settings", "", "the transport is local"},
        DecisionCase{"bridge://elsewhere/", "main", "quit_app", "", "every bridge: URL is local"},
        DecisionCase{"file:///tmp/x.html", "main", "load_settings", refused("load_settings"),
                     "file pages are remote"},
        DecisionCase{"about:blank", "main", "load_settings", refused("load_settings"),
                     "about pages are remote"},
        DecisionCase{kGame + "/steam", "main", "foo", refused("foo"),
                     "an unknown command is refused, not reported missing"},
        DecisionCase{kGame + "/steam", "main", "plugin:nosuch|thing",
                     refused("plugin:nosuch|thing"), "an unknown service is refused too"},
        DecisionCase{kGame + "/steam", "main", "LOAD_SETTINGS", refused("LOAD_SETTINGS"),
                     "keys are case-sensitive"},
        DecisionCase{kGame + "/steam", "main", "plugin:__BRIDGE_CHANNEL__|fetch", "",
                     "the channel fetch passes"},
        DecisionCase{"https://foreign.example/", "main", "plugin:__BRIDGE_CHANNEL__|fetch", "",
                     "the channel fetch passes from a foreign site"},
        DecisionCase{"https://foreign.example/", "main", "load_settings", refused("load_settings"),
                     "a foreign site"},
        DecisionCase{kGame + "/steam", "other", "load_settings", refused("load_settings"),
                     "a window other than main"},
        DecisionCase{"bridge://localhost/index.html", "other", "load_settings",
                     refused("load_settings"), "a window other than main, local page"},
        DecisionCase{kGame + "/steam", "Main", "load_settings", refused("load_settings"),
                     "labels are case-sensitive"},
        DecisionCase{kGame + "/steam", "main", "plugin:tray|new", "", "a granted tray command"},
        DecisionCase{kGame + "/steam", "main", "plugin:window|set_size",
                     refused("plugin:window|set_size"), "set_size is not granted"},
        DecisionCase{kGame + "/steam", "main", "plugin:window|start_dragging",
                     refused("plugin:window|start_dragging"), "dragging is not granted"},
        DecisionCase{"bridge://localhost/index.html", "main", "plugin:webview|set_webview_zoom",
                     refused("plugin:webview|set_webview_zoom"), "zoom is not granted"},
        DecisionCase{kGame + "/steam", "main", "plugin:window|internal_toggle_maximize", "",
                     "the maximize toggle is granted"},
        DecisionCase{kGame + "/steam", "main", "plugin:app|app_hide",
                     refused("plugin:app|app_hide"), "a non-default app command"}),
    [](const auto& info) { return talvo::test_support::case_name(info.param.shows, info.index); });

// What the grant table holds is checked against the services' tables in
// tests/app/service_catalogue_test.cpp; here, how it holds them.
TEST(GrantTable, HoldsSortedKeysWithoutDenies) {
  ASSERT_NE(permissions(), nullptr);
  const std::vector<std::string> keys = permissions()->grant_keys();
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Looks for equal neighbours, which finds all duplicates only because the keys are sorted.
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  for (const char* own :
       {"copy_report", "load_settings", "quit_app", "retry_load", "save_settings"}) {
    // A binary search is valid only on sorted keys, as checked above.
    EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), own)) << own;
  }
  // With no deny keys, a refusal by these tables means that no grant fitted, not that a deny entry
  // stepped in.
  EXPECT_EQ(permissions()->deny_key_count(), 0u);
}

// Which pages each key is granted to, in table order: "" stands for the shell's own pages.
TEST(GrantTable, EveryKeyHasItsEntriesInOrder) {
  const std::string game = "https://" + kHost + "/*";
  const std::vector<std::string> development = {"http://localhost:3001/*",
                                                "http://127.0.0.1:3001/*"};
  // Both kinds of run are checked, because the expected entries differ only by the two development
  // patterns.
  for (DevelopmentOrigins run : {DevelopmentOrigins::kAdmitted, DevelopmentOrigins::kRefused}) {
    ASSERT_NE(permissions(run), nullptr);
    // The order matters, since entries are compared by position: the game host first, then
    // localhost, then 127.0.0.1.
    std::vector<std::string> remote = {game};
    if (run == DevelopmentOrigins::kAdmitted) {
      remote.insert(remote.end(), development.begin(), development.end());
    }
    const std::vector<std::string> keys = permissions(run)->grant_keys();
    ASSERT_FALSE(keys.empty());
    for (const std::string& key : keys) {
      // The expected list is worked out from the key. In an admitted run load_settings has four
      // entries, namely local, game and the two development origins; in a refused run it has two.
      // A service key such as plugin:window|title has three or one, and retry_load has just the
      // local entry in both.
      std::vector<std::string> expected;
      const bool error_page_only = key == "retry_load" || key == "copy_report";
      if (key == "load_settings" || key == "save_settings" || key == "quit_app" ||
          error_page_only) {
        expected.push_back("");
      }
      if (!error_page_only) expected.insert(expected.end(), remote.begin(), remote.end());
      std::vector<GrantEntry> entries = permissions(run)->grant_entries(key);
      // Stops on a different length, because the loop below indexes both lists with the same i.
      ASSERT_EQ(entries.size(), expected.size()) << key;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const GrantEntry& entry = entries[i];
        if (expected[i].empty()) {
          EXPECT_TRUE(std::holds_alternative<LocalContext>(entry.context)) << key << " #" << i;
        } else {
          // get_if gives null when the entry is a local one, so a wrong kind is reported with its
          // key and position, where std::get would throw.
          const auto* remote_context = std::get_if<RemoteContext>(&entry.context);
          ASSERT_NE(remote_context, nullptr) << key << " #" << i;
          EXPECT_EQ(remote_context->pattern->text(), expected[i]) << key << " #" << i;
        }
        // With one window label and no webview labels, an entry can apply only through the window
        // named main.
        ASSERT_EQ(entry.window_labels.size(), 1u);
        EXPECT_EQ(entry.window_labels[0].text(), "main");
        EXPECT_TRUE(entry.webview_labels.empty());
        EXPECT_FALSE(entry.scope_id.has_value());
      }
    }
  }
}

TEST(DevelopmentOrigins, AdmittedOnlyForARunStartedThere) {
  struct Row {
    const char* start;
    DevelopmentOrigins expected;
  };
  for (const Row& row : std::vector<Row>{
           {"http://localhost:3001/", DevelopmentOrigins::kAdmitted},
           {"http://127.0.0.1:3001/game/index.html?x=1", DevelopmentOrigins::kAdmitted},
           {"http://LOCALHOST:3001", DevelopmentOrigins::kAdmitted},
           {"https://talvo.pruvel.com/steam", DevelopmentOrigins::kRefused},
           {"https://localhost:3001/", DevelopmentOrigins::kRefused},
           {"http://localhost:3000/", DevelopmentOrigins::kRefused},
           {"http://localhost/", DevelopmentOrigins::kRefused},
           {"http://[::1]:3001/", DevelopmentOrigins::kRefused},
           {"http://127.0.0.2:3001/", DevelopmentOrigins::kRefused},
           {"bridge://localhost/", DevelopmentOrigins::kRefused},
           {"file:///tmp/x.html", DevelopmentOrigins::kRefused},
       }) {
    EXPECT_EQ(development_origins_for(parsed(row.start)), row.expected) << row.start;
  }
}

TEST(GrantTable, PatternsAreCompiledOncePerText) {
  ASSERT_NE(permissions(), nullptr);
  auto first = permissions()->grant_entries("load_settings");
  auto second = permissions()->grant_entries("plugin:window|title");
  // Compares pattern addresses, not their text. The entries of load_settings start with the local
  // one, so localhost:3001 is at index 2, while the service key has no local entry and holds it at
  // index 1. This relies on the default admitted run: in a refused run load_settings has only two
  // entries and index 2 would be out of range.
  EXPECT_EQ(std::get<RemoteContext>(first[2].context).pattern,
            std::get<RemoteContext>(second[1].context).pattern);
}

// A successful check returns the entries that let the call through, not all entries of the key.
// load_settings has four, and a call from localhost:3001 must bring back only the one with that
// pattern.
TEST(CheckInvokeGrants, CarriesTheMatchingEntries) {
  ASSERT_NE(permissions(), nullptr);
  auto remote = permissions()->check_invoke("load_settings", parsed("http://localhost:3001/"),
                                            "main", "main");
  ASSERT_TRUE(remote.has_value());
  ASSERT_EQ(remote->size(), 1u);
  EXPECT_EQ(std::get<RemoteContext>((*remote)[0].context).pattern->text(),
            "http://localhost:3001/*");

  auto local =
      permissions()->check_invoke("load_settings", parsed("bridge://localhost/"), "main", "main");
  ASSERT_TRUE(local.has_value());
  // Only the local entry fits a page of the shell; the three remote ones are left out.
  EXPECT_EQ(local->size(), 1u);

  auto foreign = permissions()->check_invoke(std::string(kChannelFetchKey),
                                             parsed("https://foreign.example/"), "main", "main");
  ASSERT_TRUE(foreign.has_value());
  // The channel fetch is allowed without any grant, so success comes with an empty list. Callers
  // must tell a refusal by the missing value, not by an empty list.
  EXPECT_TRUE(foreign->empty());
}

TEST(ClassifyOrigin, LocalOnlyForTheShellsOwnSchemes) {
  struct Row {
    const char* url;
    bool local;
  };
  for (const Row& row : std::vector<Row>{{"bridge://localhost/index.html", true},
                                         {"bridge://localhost", true},
                                         {"bridge://other/", true},
                                         {"ipc://localhost/load_settings", true},
                                         {"http://localhost/", false},
                                         {"https://localhost/", false},
                                         {"file:///index.html", false},
                                         {"data:text/html,x", false},
                                         {"about:blank", false}}) {
    Origin origin = classify_origin(parsed(row.url));
    EXPECT_EQ(std::holds_alternative<LocalOrigin>(origin), row.local) << row.url;
    if (!row.local) {
      // A remote origin carries the page's address, which the grant patterns are matched against,
      // so it must arrive unchanged.
      EXPECT_EQ(std::get<RemoteOrigin>(origin).url.href(), parsed(row.url).href());
    }
  }
}

TEST(Catalogue, DerivesPermissionsFromTheCommandLists) {
  ASSERT_NE(permissions(), nullptr);
  const PermissionCatalogue& catalogue = permissions()->catalogue();
  std::set<std::string> groups;
  for (const auto& [key, group] : catalogue.groups) groups.insert(key);
  // Comparing whole sets catches an extra group as well as a missing one.
  EXPECT_EQ(groups, (std::set<std::string>{"__app-acl__", "core", "core:app", "core:event",
                                           "core:image", "core:menu", "core:path", "core:resources",
                                           "core:tray", "core:webview", "core:window"}));

  const PermissionGroup& app = catalogue.groups.at("__app-acl__");
  // One permission for each of the program's own five commands. The core groups below count two
  // per command, an allow and a deny.
  EXPECT_EQ(app.permissions.size(), 5u);
  EXPECT_TRUE(app.sets.empty());
  EXPECT_EQ(app.permissions.at("allow-quit-app").allowed, std::vector<std::string>{"quit_app"});

  const PermissionGroup& menu = catalogue.groups.at("core:menu");
  // Permission names are written with dashes, but the command inside keeps its underscores, since
  // that is the form the call uses.
  const Permission& help = menu.permissions.at("allow-set-as-help-menu-for-nsapp");
  EXPECT_EQ(help.allowed, std::vector<std::string>{"set_as_help_menu_for_nsapp"});
  EXPECT_TRUE(help.denied.empty());
  const Permission& deny = menu.permissions.at("deny-set-as-help-menu-for-nsapp");
  EXPECT_EQ(deny.denied, std::vector<std::string>{"set_as_help_menu_for_nsapp"});
  EXPECT_TRUE(deny.allowed.empty());

  const PermissionGroup& window = catalogue.groups.at("core:window");
  // 28 commands belong to the default set and 50 do not. Each has an allow and a deny permission,
  // which makes 2 * 78 = 156. The counts for webview (36) and app (30) are formed in the same way,
  // so adding a command means changing the number for its part.
  EXPECT_EQ(window.permissions.size(), 2u * (28 + 50));
  EXPECT_EQ(window.sets.at("default").members.size(), 28u);
  // Commands outside the default set are in the catalogue too. Being listed there grants nothing:
  // the decision rows above refuse start_dragging.
  EXPECT_TRUE(window.permissions.contains("deny-start-dragging"));
  EXPECT_EQ(catalogue.groups.at("core:webview").permissions.size(), 2u * (4 + 14));
  EXPECT_EQ(catalogue.groups.at("core:app").permissions.size(), 2u * (8 + 7));
  EXPECT_TRUE(catalogue.groups.at("core:app").permissions.contains("allow-bridge-version"));

  // This group has no permissions of its own. Its default set names the default sets of the nine
  // core: groups, so a set may contain other sets. The members are compared in order.
  const PermissionGroup& core = catalogue.groups.at("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_EQ(core.sets.at("default").members,
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
}

// Tables resolved from capabilities other than this build's, to reach deny entries, webview
// labels and wildcards.
ResolvedTables resolve(std::vector<CapabilityDefinition> capabilities) {
  // A failure is recorded and empty tables are returned, so the calling test goes on and its grant
  // checks then find nothing.
  auto tables = resolve_tables(build_catalogue(), capabilities);
  EXPECT_TRUE(tables.has_value()) << tables.error();
  return tables.value_or(ResolvedTables{});
}

// The first capability does not set local, and its grant reaches the shell's own pages as well as
// e.test. The second denies only the title command and only for e.test. So title is refused there
// but allowed to a local page, and theme, which no deny names, stays allowed for e.test.
TEST(ResolveGrants, ADenyForTheOriginWinsOverAGrant) {
  ResolvedTables tables = resolve({
      {.identifier = "grant",
       .remote_patterns = {"https://e.test/*"},
       .windows = {"main"},
       .permissions = {"core:window:default"}},
      {.identifier = "deny",
       .local = CapabilityDefinition::Local::kExcluded,
       .remote_patterns = {"https://e.test/*"},
       .windows = {"main"},
       .permissions = {"core:window:deny-title"}},
  });
  Origin remote = RemoteOrigin{parsed("https://e.test/")};
  EXPECT_FALSE(
      resolve_grants(tables.grants, tables.denies, "plugin:window|title", "main", "main", remote));
  EXPECT_TRUE(resolve_grants(tables.grants, tables.denies, "plugin:window|title", "main", "main",
                             LocalOrigin{}))
      << "the deny entry is for the remote site only";
  EXPECT_TRUE(
      resolve_grants(tables.grants, tables.denies, "plugin:window|theme", "main", "main", remote));
}

// The capability names no windows, so only the webview label can match. In window any, the webview
// game-1 fits game-* and is granted. With the labels the other way round the call is refused,
// because a window label is not compared with webview patterns.
TEST(ResolveGrants, AWebviewLabelCoversItWhateverTheWindow) {
  ResolvedTables tables = resolve({
      {.identifier = "views",
       .windows = {},
       .webviews = {"game-*"},
       .permissions = {"allow-load-settings"}},
  });
  EXPECT_TRUE(resolve_grants(tables.grants, tables.denies, "load_settings", "any", "game-1",
                             LocalOrigin{}));
  EXPECT_FALSE(resolve_grants(tables.grants, tables.denies, "load_settings", "game-1", "other",
                              LocalOrigin{}));
}

TEST(ResolveTables, RefusesWhatDoesNotResolve) {
  // An unknown permission fails the whole resolution, and the error gives its full name, so a
  // misspelt capability cannot pass as one that merely grants less.
  auto unknown = resolve_tables(
      build_catalogue(),
      {{.identifier = "x", .windows = {"main"}, .permissions = {"core:window:allow-fly"}}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "unknown permission core:window:allow-fly");

  // The space makes the host unusable in a URL pattern. make_permissions reports this as an error,
  // and build_permissions turns the same failure into a null pointer.
  auto bad_pattern = make_permissions("exa mple.com", DevelopmentOrigins::kRefused);
  ASSERT_FALSE(bad_pattern.has_value());
  EXPECT_EQ(build_permissions("exa mple.com", DevelopmentOrigins::kRefused), nullptr);

  // The bracket opens a character class that is never closed, so the label is not a valid pattern.
  // The permission list is empty, which leaves the label as the only possible cause of the
  // failure.
  auto bad_label = resolve_tables(build_catalogue(),
                                  {{.identifier = "x", .windows = {"[main"}, .permissions = {}}});
  ASSERT_FALSE(bad_label.has_value());
}

}  // namespace
}  // namespace talvo::config
