// Every command the shell serves, tied to its other places: the grant in the permission
// catalogue, the declaration in types/bridge.d.ts, the row in docs/commands.md and, where the
// page's API wraps it, its wrapper in the page scripts. The shell's event names are tied the same
// way to the page script's BridgeEvent, the declarations and the guide. A name missing from one
// of its places fails the test of that place; each exception is listed with its reason and
// checked, so that it goes once it no longer holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/application.h"
#include "app/services.h"
#include "bridge/channel.h"
#include "bridge/events.h"
#include "bridge/page_scripts.h"
#include "config/permissions.h"
#include "config/shell_config.h"
#include "settings/page_commands.h"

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

  // The service commands, as "plugin:<service>|<command>".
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

// ---- The other places of a command's name

// The parts one after the other (GCC warns falsely on chains of + with literals).
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

std::string read_source(const std::filesystem::path& relative) {
  std::ifstream in(std::filesystem::path(TALVO_SOURCE_DIR) / relative, std::ios::binary);
  EXPECT_TRUE(in) << relative << " cannot be read";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines after the one that is exactly `first` up to the first line that is exactly `last`,
// each with the line break before it.
std::string block_between(const std::string& text, const std::string& first,
                          const std::string& last) {
  const std::size_t start = text.find("\n" + first + "\n");
  if (start == std::string::npos) {
    ADD_FAILURE() << "no line \"" << first << "\"";
    return {};
  }
  const std::size_t body = start + first.size() + 1;
  const std::size_t end = text.find("\n" + last + "\n", body);
  if (end == std::string::npos) {
    ADD_FAILURE() << "no line \"" << last << "\" after \"" << first << "\"";
    return {};
  }
  return text.substr(body, end - body);
}

std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

// The keys of `Bridge.Commands`, one per line.
std::set<std::string> declared_commands() {
  const std::string table =
      block_between(read_source("types/bridge.d.ts"), "  interface Commands {", "  }");
  return matches(table, std::regex(R"(\n\s+'?([\w:|]+)'?: \{ args)"));
}

// The first cells of every "| Command |" table in docs/commands.md, as command keys: a row under
// "## <service>" names "plugin:<service>|<command>", one under the shell's own heading the bare
// name.
std::set<std::string> guide_rows() {
  std::set<std::string> keys;
  std::istringstream lines(read_source("docs/commands.md"));
  std::string line;
  std::string prefix;
  bool in_table = false;
  const std::regex heading(R"(^## (\w+)$)");
  const std::regex row(R"(^\| `(\w+)` \|)");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (line == "## The shell's own commands") {
      prefix.clear();
    } else if (std::regex_match(line, m, heading)) {
      prefix = "plugin:" + m[1].str() + "|";
    } else if (line.starts_with("| Command |")) {
      in_table = true;
    } else if (!line.starts_with("|")) {
      in_table = false;
    } else if (in_table && std::regex_search(line, m, row)) {
      keys.insert(prefix + m[1].str());
    }
  }
  return keys;
}

// The page scripts that wrap commands: everything the shell installs in a page, less the
// stand-ins a page's own tests use.
std::map<std::string, std::string> page_script_sources() {
  std::map<std::string, std::string> sources;
  const std::filesystem::path root = std::filesystem::path(TALVO_SOURCE_DIR) / "bridge/scripts";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".js" || entry.path().filename() == "mocks.js") continue;
    sources[entry.path().string()] =
        read_source(std::filesystem::relative(entry.path(), TALVO_SOURCE_DIR));
  }
  return sources;
}

// A script wraps a command when it names the whole key, or when it builds the keys of that
// service from a table of command names and names this one there.
bool wrapped(const std::map<std::string, std::string>& sources, const std::string& key) {
  const std::size_t bar = key.find('|');
  const std::string whole = joined({"'", key, "'"});
  for (const auto& [file, text] : sources) {
    if (text.find(whole) != std::string::npos) return true;
    if (bar == std::string::npos) continue;
    const std::string templated = joined({"`", key.substr(0, bar + 1), "${"});
    const std::string name = joined({"'", key.substr(bar + 1), "'"});
    if (text.find(templated) != std::string::npos && text.find(name) != std::string::npos)
      return true;
  }
  return false;
}

// Served but not declared for page authors: the error page's retry and copy, and the channel
// fetch that the bridge's own script sends.
const std::set<std::string> kNotDeclared = {"copy_report", "retry_load",
                                            std::string(config::kChannelFetchKey)};
// Served but kept out of the guide: the channel fetch is the bridge's own inner step.
const std::set<std::string> kNotInGuide = {std::string(config::kChannelFetchKey)};
// Served but wrapped by no function of the API:
// - the settings commands are called through core.invoke, as the guide shows;
// - retry_load and copy_report are the error page's own, which calls them through the bare
//   invoke;
// - the app's listener commands are sent for any service by core.addPluginListener, which builds
//   the key from the service's name;
// - the channel fetch is sent by the bridge's core script, which builds it at run time.
const std::set<std::string> kNotWrapped = {"load_settings",
                                           "save_settings",
                                           "retry_load",
                                           "copy_report",
                                           "plugin:app|register_listener",
                                           "plugin:app|remove_listener",
                                           std::string(config::kChannelFetchKey)};

// The served keys, the shell's own commands included.
std::set<std::string> with_shell_commands(std::set<std::string> keys) {
  for (const settings::PageCommand& row : settings::page_commands()) {
    EXPECT_TRUE(keys.insert(std::string(row.name)).second) << row.name << " has two rows";
  }
  return keys;
}

// The commands granted though no service serves them: the tray's, and the developer tools'.
std::set<std::string> granted_not_served() {
  std::set<std::string> keys(std::begin(kGrantedNotServed), std::end(kGrantedNotServed));
  for (const std::string& each : granted_by_catalogue(config::build_catalogue())) {
    if (each.starts_with(key(kUnregisteredService, ""))) keys.insert(each);
  }
  return keys;
}

// Checks `place` against the served commands, less `exceptions`; each exception must be served
// and really missing from the place. `also_listed` may be in the place without being served.
void expect_in_place(std::string_view place, const std::set<std::string>& served_keys,
                     const std::set<std::string>& in_place, const std::set<std::string>& exceptions,
                     const std::set<std::string>& also_listed) {
  for (const std::string& each : served_keys) {
    if (exceptions.contains(each)) continue;
    EXPECT_TRUE(in_place.contains(each)) << each << " is served but missing from " << place;
  }
  for (const std::string& each : in_place) {
    EXPECT_TRUE(served_keys.contains(each) || also_listed.contains(each))
        << each << " is in " << place << " but not served";
  }
  for (const std::string& each : exceptions) {
    EXPECT_TRUE(served_keys.contains(each)) << each << " is no longer served: drop the exception";
    EXPECT_FALSE(in_place.contains(each))
        << each << " is in " << place << " now: drop the exception";
  }
}

TEST_F(ServiceCatalogue, TheShellsOwnCommandsAreTheCataloguesAppGroup) {
  const config::PermissionCatalogue catalogue = config::build_catalogue();
  std::set<std::string> granted;
  for (const auto& [identifier, permission] :
       catalogue.groups.at(std::string(config::kAppGroupKey)).permissions) {
    granted.insert(permission.allowed.begin(), permission.allowed.end());
  }
  EXPECT_EQ(with_shell_commands({}), granted);
}

TEST_F(ServiceCatalogue, EveryServedCommandIsDeclaredAndEveryDeclaredOneServed) {
  expect_in_place("types/bridge.d.ts", with_shell_commands(served()), declared_commands(),
                  kNotDeclared, granted_not_served());
}

TEST_F(ServiceCatalogue, EveryServedCommandHasItsRowInTheGuide) {
  expect_in_place("docs/commands.md", with_shell_commands(served()), guide_rows(), kNotInGuide,
                  granted_not_served());
}

TEST_F(ServiceCatalogue, EveryServedCommandTheApiWrapsHasItsWrapper) {
  const auto sources = page_script_sources();
  ASSERT_FALSE(sources.empty());
  const std::set<std::string> served_keys = with_shell_commands(served());
  std::set<std::string> found;
  for (const std::string& each : served_keys) {
    if (wrapped(sources, each)) found.insert(each);
  }
  expect_in_place("the page scripts", served_keys, found, kNotWrapped, {});
}

// ---- Event names

// Named by the page script's BridgeEvent but never sent by the shell: it makes no second window
// or web view and is never suspended; "created" and "error" are sent by the API itself, to the
// page's own listeners, when it is asked to make a window.
const std::set<std::string> kNotSentByTheShell = {
    "bridge://window-created", "bridge://webview-created", "bridge://suspended",
    "bridge://resumed",        "bridge://created",         "bridge://error"};

// BridgeEvent's entries, name to value, from a block of `NAME: 'value'` lines.
std::map<std::string, std::string> event_entries(const std::string& block,
                                                 const std::string& prefix) {
  std::map<std::string, std::string> entries;
  const std::regex entry("\\n\\s+" + prefix + R"(([A-Z_]+): '([^']*)')");
  for (std::sregex_iterator it(block.begin(), block.end(), entry), end; it != end; ++it) {
    entries[(*it)[1].str()] = (*it)[2].str();
  }
  return entries;
}

TEST(EventNames, EveryShellEventIsNamedByTheScriptTheDeclarationsAndTheGuide) {
  const auto script = event_entries(
      block_between(read_source("bridge/scripts/api/event.js"), "  const BridgeEvent = {", "  }"),
      "");
  const auto declared = event_entries(
      block_between(read_source("types/bridge.d.ts"), "    const BridgeEvent: {", "    };"),
      "readonly ");
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(script, declared) << "BridgeEvent differs between event.js and bridge.d.ts";

  std::set<std::string> named;
  for (const auto& [name, value] : script) named.insert(value);
  // The first cells of the guide's event table.
  std::set<std::string> guide;
  {
    std::istringstream lines(read_source("docs/commands.md"));
    std::string line;
    bool in_table = false;
    while (std::getline(lines, line)) {
      if (line.starts_with("| Event |")) {
        in_table = true;
      } else if (!line.starts_with("|")) {
        in_table = false;
      } else if (in_table) {
        const std::string cell = line.substr(1, line.find('|', 1) - 1);
        for (const std::string& each : matches(cell, std::regex("`([^`]+)`"))) guide.insert(each);
      }
    }
  }
  std::set<std::string> sent;
  for (std::string_view event : bridge::shell_event::kAll) {
    const std::string each(event);
    EXPECT_TRUE(sent.insert(each).second) << each << " has two rows";
    EXPECT_TRUE(named.contains(each)) << each << " is sent but missing from BridgeEvent";
    EXPECT_TRUE(guide.contains(each)) << each << " is sent but has no row in docs/commands.md";
  }
  for (const std::string& each : named) {
    if (kNotSentByTheShell.contains(each)) {
      EXPECT_FALSE(sent.contains(each)) << each << " is sent now: drop the exception";
    } else {
      EXPECT_TRUE(sent.contains(each)) << each << " is in BridgeEvent but the shell never sends it";
    }
  }
  for (const std::string& each : kNotSentByTheShell) {
    EXPECT_TRUE(named.contains(each)) << each << " left BridgeEvent: drop the exception";
  }
  for (const std::string& each : guide) {
    EXPECT_TRUE(sent.contains(each)) << each << " has a row in docs/commands.md but is never sent";
  }
}

}  // namespace
}  // namespace talvo::app
