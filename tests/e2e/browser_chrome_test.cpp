// What the game's window keeps of a web browser: no engine context menu (unless the developer
// tools are on), new windows only as links the player clicked, opened in the default browser, and
// F11 for fullscreen. The "default browser" is a script that the test home's desktop entry and
// mimeapps.list name for http and https; it records what it was started with.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/page_driver.h"
#include "tests/e2e/process_tree.h"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

// Reports what the player does to it (context menu, keys, resizes) and runs the steps queued on
// /next: {"name", "js": body of an async function}, answered with {"event": "step", "name",
// "value"}.
const std::string kChromePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>chrome</title></head>
<body style="margin: 0; height: 100vh"><p>chrome</p><script>
"use strict";
)html" + kPageDriver + R"html(
addEventListener("contextmenu", (event) => report({ event: "contextmenu", button: event.button }));
addEventListener("keydown", (event) => report({ event: "key", key: event.key }));
addEventListener("resize", () => report({ event: "resize", width: innerWidth, height: innerHeight }));
// A target the player clicks that covers the whole window.
window.cover = (element) => {
  element.style.cssText = "position: fixed; inset: 0; display: block; background: #333";
  element.textContent = "click";
  document.body.append(element);
};
const AsyncFunction = (async () => {}).constructor;
async function run(step) {
  let value;
  try { value = await new AsyncFunction(step.js)(); } catch (error) { value = "threw " + error; }
  return { event: "step", name: step.name, value: value === undefined ? null : value };
}
addEventListener("load", () => {
  const internals = window.__BRIDGE_INTERNALS__;
  report({ event: "loaded", bridge: !!internals && typeof internals.invoke === "function" });
  drive(run, 100);
});
</script></body></html>
)html";

// One start of the test browser: its lines "name=value".
using Launch = std::map<std::string, std::string>;

class BrowserChromeTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    server_.serve_default({.body = kChromePage});
  }

  // The others are kept for later calls of next_report.
  void passed_over(const Json& report) override { kept_.push_back(report); }

  // The first report of `event` that `accept` takes, from those kept or arriving; the others are
  // kept for later calls.
  std::optional<Json> next_report(const std::string& event,
                                  const std::function<bool(const Json&)>& accept = nullptr,
                                  Milliseconds timeout = kStartTimeout) {
    auto matches = [&](const Json& report) {
      return report.value("event", "") == event && (!accept || accept(report));
    };
    for (std::size_t at = 0; at < kept_.size(); ++at) {
      if (!matches(kept_[at])) continue;
      Json found = kept_[at];
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(at));
      return found;
    }
    return server_.wait_for_report(
        [&](const Json& report) {
          if (matches(report)) return true;
          passed_over(report);
          return false;
        },
        timeout);
  }
  // Drops the kept reports of `event`, so that only later ones count.
  void forget(const std::string& event) {
    std::erase_if(kept_, [&](const Json& report) { return report.value("event", "") == event; });
  }
  bool any_report(const std::string& event, const std::function<bool(const Json&)>& accept) {
    return std::any_of(kept_.begin(), kept_.end(), [&](const Json& report) {
      return report.value("event", "") == event && accept(report);
    });
  }

  Json step(const std::string& name, const std::string& js) {
    server_.queue_step(Json{{"name", name}, {"js", js}});
    auto answer =
        next_report("step", [&](const Json& report) { return report.value("name", "") == name; });
    if (!answer) {
      ADD_FAILURE() << "no answer to " << name << "; stderr: " << shell_->stderr_text();
      return nullptr;
    }
    return (*answer)["value"];
  }

  // The player's click in the middle of the page.
  bool click(int button = 1) {
    const std::string id = std::to_string(*window_);
    const Size size = x11_->client_size(*window_);
    return xdotool({"windowactivate", "--sync", id, "mousemove", "--window", id,
                    std::to_string(size.width / 2), std::to_string(size.height / 2), "click",
                    std::to_string(button)}) == 0;
  }
  bool press(const std::string& key) {
    return xdotool({"windowactivate", "--sync", std::to_string(*window_), "key", "--clearmodifiers",
                    key}) == 0;
  }

  // The test browser: a desktop entry for http and https, made the default in the test's
  // mimeapps.list, whose program writes one file per start.
  void install_browser() {
    const fs::path program = home_.root() / "browser.sh";
    write_file(program,
               "#!/bin/sh\n"
               "out='" +
                   launches().string() +
                   "'/$$\n"
                   "{\n"
                   "  printf 'argc=%s\\n' \"$#\"\n"
                   "  printf 'launcher=%s\\n' \"${TALVO_TEST_LAUNCHER-the shell}\"\n"
                   "  printf 'arg=%s\\n' \"$1\"\n"
                   "  printf 'XDG_CACHE_HOME=%s\\n' \"${XDG_CACHE_HOME-(unset)}\"\n"
                   "  printf 'GST_REGISTRY=%s\\n' \"${GST_REGISTRY-(unset)}\"\n"
                   "  printf 'XDG_DATA_DIRS=%s\\n' \"${XDG_DATA_DIRS-(unset)}\"\n"
                   "  printf 'FROM_PACKAGE=%s\\n' \"${TALVO_TEST_FROM_PACKAGE-(unset)}\"\n"
                   "  printf 'REPLACED=%s\\n' \"${TALVO_REPLACED_VARIABLES-(unset)}\"\n"
                   "  printf 'ORIGINAL=%s\\n' \"${TALVO_ORIGINAL_XDG_DATA_DIRS-(unset)}\"\n"
                   "} > \"$out.part\" && mv \"$out.part\" \"$out.txt\"\n");
    fs::permissions(program, fs::perms::owner_all);
    fs::create_directories(launches());
    write_file(home_.data_home() / "applications" / "talvo-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + program.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_file(home_.config_home() / "mimeapps.list",
               "[Default Applications]\n"
               "x-scheme-handler/http=talvo-test-browser.desktop\n"
               "x-scheme-handler/https=talvo-test-browser.desktop\n");
  }
  fs::path launches() const { return home_.root() / "launches"; }
  std::vector<Launch> read_launches() const {
    std::vector<Launch> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(launches(), error)) {
      if (entry.path().extension() != ".txt") continue;
      Launch launch;
      std::istringstream lines(read_file(entry.path()).value_or(""));
      for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) launch[line.substr(0, equals)] = line.substr(equals + 1);
      }
      found.push_back(std::move(launch));
    }
    return found;
  }
  // Waits until the browser has been started `count` times in all.
  std::vector<Launch> wait_for_launches(std::size_t count) {
    std::vector<Launch> found;
    wait_until(
        [&] {
          found = read_launches();
          return found.size() >= count;
        },
        kStateTimeout);
    return found;
  }

  // Stricter than ShellTest's: the shell must still run.
  void close() {
    ASSERT_TRUE(shell_->running()) << shell_->wait(0ms);
    const ExitResult result = close_and_wait(*shell_, *window_);
    EXPECT_TRUE(result.succeeded()) << result;
  }

  std::vector<Json> kept_;
};

std::size_t count_lines_starting(const std::string& text, const std::string& start) {
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += line.starts_with(start) ? 1 : 0;
  return count;
}

// ---------------------------------------------------------------------------------------------
// The context menu.

struct MenuCase {
  const char* what;
  std::optional<std::string> devtools;  // TALVO_DESKTOP_DEVTOOLS
  bool menu;                            // the engine's menu shows
  friend void PrintTo(const MenuCase& row, std::ostream* out) { *out << row.what; }
};

class ContextMenuTest : public BrowserChromeTest, public testing::WithParamInterface<MenuCase> {};

TEST_P(ContextMenuTest, RightClickReachesThePageAndShowsTheEnginesMenuOnlyForDevelopers) {
  const MenuCase& row = GetParam();
  ASSERT_TRUE(start_page({.env = {{"TALVO_DESKTOP_DEVTOOLS", row.devtools}}}));
  const std::vector<Window> before = x11_->popups();
  ASSERT_TRUE(click(3));
  const auto heard = next_report("contextmenu");
  ASSERT_TRUE(heard) << "the page got no contextmenu event; stderr: " << shell_->stderr_text();
  EXPECT_EQ((*heard)["button"], 2);
  // The engine's menu follows the page's event at once; a few seconds leave it time enough.
  const bool shown = wait_until(
      [&] {
        for (Window popup : x11_->popups()) {
          if (std::find(before.begin(), before.end(), popup) == before.end()) return true;
        }
        return false;
      },
      row.menu ? kStateTimeout : 2000ms);
  EXPECT_EQ(shown, row.menu);
  if (shown) {
    ASSERT_TRUE(press("Escape"));
    EXPECT_TRUE(wait_until([&] { return x11_->popups() == before; }, kStateTimeout));
  }
  close();
}

INSTANTIATE_TEST_SUITE_P(Variable, ContextMenuTest,
                         testing::Values(MenuCase{"Unset", std::nullopt, false},
                                         MenuCase{"Zero", "0", false},
                                         MenuCase{"DeveloperTools", "1", true}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------------------------
// New windows.

// The session bus a run of the shell has.
enum class Bus {
  kNone,             // no bus at all, as in the other tests
  kWithoutServices,  // a bus on which nothing runs or can be started
  kWithPortal,       // a bus on which the desktop's own portal runs
};

struct LinkCase {
  const char* what;
  const char* element;  // the page's script that makes the clicked element, before cover()
  std::string opened;   // what the browser is given
  Bus bus = Bus::kNone;
  friend void PrintTo(const LinkCase& row, std::ostream* out) { *out << row.what; }
};

constexpr const char* kBlankLink =
    R"(const a = document.createElement("a"); a.target = "_blank";
       a.href = "http://127.0.0.1:3001/store?from=game#top"; cover(a);)";
const std::string kBlankLinkOpens = "http://127.0.0.1:3001/store?from=game#top";

const LinkCase kLinks[] = {
    {"TargetBlankLink", kBlankLink, kBlankLinkOpens},
    // The browser gets the address as the parser serialises it.
    {"WindowOpenOnClick",
     R"(const d = document.createElement("div");
        d.onclick = () => report({ event: "opened", isNull: window.open(" HTTPS://Support.Example:443/a b") === null });
        cover(d);)",
     "https://support.example/a%20b"},
    {"BesideABusWithoutPortal", kBlankLink, kBlankLinkOpens, Bus::kWithoutServices},
    {"ThroughThePortal", kBlankLink, kBlankLinkOpens, Bus::kWithPortal},
};

// A session bus of the test's own, stopped with everything it started.
class SessionBus {
 public:
  SessionBus(const fs::path& folder, std::vector<std::string> env, bool with_services) {
    std::vector<std::string> args{"--nofork", "--nosyslog", "--print-address"};
    if (with_services) {
      args.push_back("--session");
    } else {
      const fs::path config = folder / "bus.conf";
      write_file(
          config,
          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig><type>session</type><listen>unix:tmpdir=" +
              folder.string() +
              "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
              "<allow own=\"*\"/></policy></busconfig>\n");
      args.push_back("--config-file=" + config.string());
    }
    const fs::path address_file = folder / "bus-address";
    pid_ = test_support::spawn({.program = "dbus-daemon",
                                .args = std::move(args),
                                .env = std::move(env),
                                .stdout_path = address_file});
    if (pid_ < 0) return;
    wait_until(
        [&] {
          address_ = read_file(address_file).value_or("");
          return address_.ends_with("\n");
        },
        kStateTimeout);
    if (address_.ends_with("\n")) address_.pop_back();
  }
  ~SessionBus() {
    if (pid_ > 0) test_support::stop_group(pid_);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Empty when the bus did not start.
  const std::string& address() const { return address_; }

  // Starts a service of the bus and waits until it runs.
  bool start_service(const std::string& name) const {
    const pid_t pid = test_support::spawn(
        {.program = "gdbus",
         .args = {"call", "--address", address_, "--dest", "org.freedesktop.DBus", "--object-path",
                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.StartServiceByName",
                  name, "0"},
         .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
    if (pid < 0) return false;
    const auto status = test_support::wait_for_exit(pid, kStartTimeout);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class NewWindowTest : public BrowserChromeTest, public testing::WithParamInterface<LinkCase> {
 protected:
  // The test home's, as a desktop session gives its bus and the services it starts, with a mark
  // that tells the test browser who started it.
  std::vector<std::string> bus_environment() const {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "DISPLAY=" + DisplayEnvironment::display(),
                                 "NO_AT_BRIDGE=1", "TALVO_TEST_LAUNCHER=the bus"};
    for (const auto& [name, value] : home_.variables()) env.push_back(name + "=" + value);
    return env;
  }
};

TEST_P(NewWindowTest, ClickedWebAddressOpensOnceInTheDefaultBrowserWithTheUsersCaches) {
  const LinkCase& row = GetParam();
  install_browser();
  ShellOptions options;
  std::optional<SessionBus> bus;
  if (row.bus != Bus::kNone) {
    if (row.bus == Bus::kWithPortal && !fs::exists("/usr/libexec/xdg-desktop-portal")) {
      GTEST_SKIP() << "the desktop portal (xdg-desktop-portal) is not installed";
    }
    bus.emplace(home_.root(), bus_environment(), row.bus == Bus::kWithPortal);
    if (bus->address().empty()) GTEST_SKIP() << "dbus-daemon is not installed or did not start";
    if (row.bus == Bus::kWithPortal) {
      ASSERT_TRUE(bus->start_service("org.freedesktop.portal.Desktop"));
    }
    options.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus->address());
  }
  // As the AppImage's start script leaves them: values pointing into the package, with the
  // player's own kept beside them (none for a variable that was unset).
  const std::string system_data = "/usr/local/share:/usr/share";
  options.env.emplace_back("XDG_DATA_DIRS",
                           (home_.root() / "package/share").string() + ":" + system_data);
  options.env.emplace_back("TALVO_ORIGINAL_XDG_DATA_DIRS", system_data);
  options.env.emplace_back("TALVO_TEST_FROM_PACKAGE", (home_.root() / "package").string());
  options.env.emplace_back("TALVO_REPLACED_VARIABLES", "XDG_DATA_DIRS TALVO_TEST_FROM_PACKAGE");
  ASSERT_TRUE(start_page(std::move(options)));
  step("element", std::string(row.element) + "return true;");
  ASSERT_TRUE(click());
  const auto launches = wait_for_launches(1);
  ASSERT_EQ(launches.size(), 1u) << "the browser did not start; stderr: " << shell_->stderr_text();
  const Launch& launch = launches.front();
  EXPECT_EQ(launch.at("argc"), "1");
  EXPECT_EQ(launch.at("arg"), row.opened);
  // Where a portal runs, it opens the address; elsewhere the shell starts the browser itself.
  EXPECT_EQ(launch.at("launcher"), row.bus == Bus::kWithPortal ? "the bus" : "the shell");
  // The user's own cache folder, not the one the shell keeps for its web process.
  EXPECT_EQ(launch.at("XDG_CACHE_HOME"), home_.cache_home().string());
  EXPECT_EQ(launch.at("GST_REGISTRY"), "(unset)");
  if (row.bus != Bus::kWithPortal) {
    // The player's own values, not the package's, which go when the game ends.
    EXPECT_EQ(launch.at("XDG_DATA_DIRS"), system_data);
    EXPECT_EQ(launch.at("FROM_PACKAGE"), "(unset)");
    EXPECT_EQ(launch.at("REPLACED"), "(unset)");
    EXPECT_EQ(launch.at("ORIGINAL"), "(unset)");
  }
  if (std::string(row.what) == "WindowOpenOnClick") {
    const auto opened = next_report("opened");
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["isNull"], true) << "the page got a window";
  }
  // The game stays where it was, in its one window.
  EXPECT_EQ(step("where", "return location.href;"), server_.url("/"));
  EXPECT_EQ(x11_->windows_of(shell_->pid()).size(), 1u);
  EXPECT_EQ(shell_->stderr_text().find("no new window"), std::string::npos)
      << shell_->stderr_text();
  close();
  // Opened once only: not by both the portal and the shell.
  EXPECT_EQ(read_launches().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Links, NewWindowTest, testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(BrowserChromeTest, PopUpsAndOtherAddressesOpenNothingAndAreReportedWithinALimit) {
  install_browser();
  ASSERT_TRUE(start_page());

  // A script opens a window by itself: null, and one line.
  EXPECT_EQ(step("popup", R"(return window.open("http://127.0.0.1:3001/popup") === null;)"), true);
  EXPECT_TRUE(wait_until(
      [&] {
        return shell_->stderr_text().find(
                   "talvo: no new window for http://127.0.0.1:3001/popup: "
                   "not asked for by a click or a key press\n") != std::string::npos;
      },
      kStateTimeout))
      << shell_->stderr_text();

  // Links of other schemes, clicked by the player.
  const struct {
    const char* href;
    const char* line;
  } others[] = {
      {"javascript:report({event: 'ran'})",
       "talvo: no new window for a javascript: address: only http and https addresses open in "
       "the browser\n"},
      {"data:text/html,<p>data</p>",
       "talvo: no new window for a data: address: only http and https addresses open in the "
       "browser\n"},
  };
  for (const auto& other : others) {
    step("link", std::string(R"(document.querySelectorAll("a").forEach((a) => a.remove());
      const a = document.createElement("a"); a.target = "_blank"; a.href = )") +
                     Json(other.href).dump() + "; cover(a); return true;");
    ASSERT_TRUE(click());
    EXPECT_TRUE(wait_until(
        [&] { return shell_->stderr_text().find(other.line) != std::string::npos; }, kStateTimeout))
        << other.href << "; stderr: " << shell_->stderr_text();
  }

  // A burst of pop-ups: two more lines, then one summary, then silence.
  EXPECT_EQ(step("burst", R"(
    let nulls = 0;
    for (let i = 0; i < 10; ++i) nulls += window.open("https://ads.example/" + i) === null ? 1 : 0;
    return nulls;)"),
            10);

  // The player's own web link still opens, and it is the only thing that ever did.
  step("link", R"(document.querySelectorAll("a").forEach((a) => a.remove());
    const a = document.createElement("a"); a.target = "_blank";
    a.href = "https://store.example/"; cover(a); return true;)");
  ASSERT_TRUE(click());
  const auto launches = wait_for_launches(1);
  ASSERT_EQ(launches.size(), 1u) << shell_->stderr_text();
  EXPECT_EQ(launches.front().at("arg"), "https://store.example/");

  EXPECT_FALSE(any_report("ran", [](const Json&) { return true; })) << "the javascript: link ran";
  EXPECT_EQ(step("where", "return location.href;"), server_.url("/"));
  EXPECT_EQ(x11_->windows_of(shell_->pid()).size(), 1u);
  const std::string stderr_text = shell_->stderr_text();
  EXPECT_EQ(count_lines_starting(stderr_text, "talvo: no new window for "), 5u) << stderr_text;
  EXPECT_EQ(count_lines_starting(stderr_text,
                                 "talvo: no new window for https://ads.example/1: "
                                 "not asked for by a click or a key press "
                                 "(further ones are summarised)"),
            1u)
      << stderr_text;
  EXPECT_EQ(count_lines_starting(stderr_text,
                                 "talvo: dropped 1 more requests for a new window (6 in this run)"),
            1u)
      << stderr_text;
  EXPECT_EQ(count_lines_starting(stderr_text, "talvo: dropped "), 1u) << stderr_text;
  close();
}

// ---------------------------------------------------------------------------------------------
// The keyboard.

// The page has the keyboard from the start, with no click: once the window is up, after the page
// gave the window a menu bar (and lost it again by reloading itself) and after its web process
// was lost and the page came back.
TEST_F(BrowserChromeTest, KeysReachThePageWithoutAClick) {
  ASSERT_TRUE(start_page());
  const auto expect_keys = [&](const char* when) {
    EXPECT_TRUE(wait_until([&] { return step("focus", "return document.hasFocus();") == true; },
                           kStateTimeout))
        << when << ": the page does not have the focus";
    const std::pair<const char*, const char*> keys[] = {
        {"a", "a"}, {"space", " "}, {"Escape", "Escape"}};
    for (const auto& [pressed, key] : keys) {
      ASSERT_TRUE(press(pressed));
      EXPECT_TRUE(next_report(
          "key", [&](const Json& report) { return report["key"] == key; }, kStateTimeout))
          << when << ": " << pressed << " did not reach the page";
    }
  };
  expect_keys("at start");

  // The window menu moves the view into a box of its own below the bar.
  EXPECT_EQ(step("menu", R"(const internals = window.__BRIDGE_INTERNALS__;
    const made = await internals.invoke("plugin:menu|create_default", {});
    await internals.invoke("plugin:menu|set_as_window_menu", { rid: made.rid });
    return true;)"),
            true);
  expect_keys("after the page set a window menu");

  forget("loaded");
  // Whether the step's answer leaves before the page does is left open: the new page's load
  // report is what counts.
  server_.queue_step(Json{{"name", "reload"}, {"js", "location.reload(); return true;"}});
  ASSERT_TRUE(next_report("loaded")) << shell_->stderr_text();
  expect_keys("after a reload");

  forget("loaded");
  const auto web = web_processes(shell_->pid());
  ASSERT_FALSE(web.empty());
  ASSERT_EQ(::kill(web.back(), SIGKILL), 0);
  ASSERT_TRUE(next_report("loaded")) << shell_->stderr_text();
  expect_keys("after the web process was lost");
  close();
}

// ---------------------------------------------------------------------------------------------
// One browser launch per press.

TEST_F(BrowserChromeTest, OneClickOpensTheBrowserOnceHoweverManyWindowsItsHandlerAsksFor) {
  install_browser();
  ASSERT_TRUE(start_page());
  // One click: twenty window.open calls and a hundred target=_blank links clicked by script.
  step("element", R"(
    const links = [];
    const hidden = document.createElement("div"); hidden.hidden = true;
    for (let i = 0; i < 100; ++i) {
      const a = document.createElement("a"); a.target = "_blank";
      a.href = "https://store.example/link/" + i; links.push(a); hidden.append(a);
    }
    document.body.append(hidden);
    const d = document.createElement("div");
    d.onclick = () => {
      let nulls = 0;
      for (let i = 0; i < 20; ++i) nulls += window.open("https://store.example/open/" + i) === null ? 1 : 0;
      links.forEach((a) => a.click());
      report({ event: "opened", nulls });
    };
    cover(d); return true;)");
  ASSERT_TRUE(click());
  const auto opened = next_report("opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["nulls"], 20);
  auto launches = wait_for_launches(1);
  ASSERT_EQ(launches.size(), 1u) << shell_->stderr_text();
  EXPECT_EQ(launches.front().at("arg"), "https://store.example/open/0");
  // The others are told of in a few lines, then summarised at most once a minute.
  ASSERT_TRUE(wait_until(
      [&] {
        return shell_->stderr_text().find(
                   "talvo: dropped 1 more requests for a new window (6 in this run)\n") !=
               std::string::npos;
      },
      kStateTimeout))
      << shell_->stderr_text();
  EXPECT_EQ(count_lines_starting(shell_->stderr_text(),
                                 "talvo: no new window for https://store.example/open/1: one "
                                 "browser window opens per click or key press"),
            1u)
      << shell_->stderr_text();
  EXPECT_EQ(count_lines_starting(shell_->stderr_text(), "talvo: "), 6u) << shell_->stderr_text();

  // The next click is the next launch, and only one.
  ASSERT_TRUE(click());
  ASSERT_TRUE(next_report("opened"));
  launches = wait_for_launches(2);
  EXPECT_EQ(launches.size(), 2u) << shell_->stderr_text();
  // A script's window.open after the clicks opens nothing: the press is used up.
  EXPECT_EQ(step("later", R"(return window.open("https://store.example/later") === null;)"), true);
  close();
  EXPECT_EQ(read_launches().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Downloads and frames that would send the window away.

// The page of another origin that the game embeds, as an ad: does what its query says once
// loaded, and reports to its own server.
const std::string kAdPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>ad</title></head>
<body style="margin: 0; height: 100vh; background: #543"><script>
"use strict";
)html" + kPageDriver + R"html(
function blobDownload() {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob(["[Desktop Entry]\nExec=sh\n"]));
  a.download = "game-update.desktop";
  document.body.append(a);
  a.click();
}
const does = new URLSearchParams(location.search).get("do");
addEventListener("load", () => {
  report({ event: "ad", does });
  if (does === "download") {
    blobDownload();
    setTimeout(() => { location = "/dl"; }, 300);
  } else if (does === "click-download") {
    document.body.onclick = () => blobDownload();
  } else if (does === "top") {
    setTimeout(() => { top.location = "http://127.0.0.1:3002/phish"; }, 300);
  } else if (does === "top-redirect") {
    setTimeout(() => { top.location = "http://127.0.0.1:3002/r302"; }, 300);
  }
});
</script></body></html>
)html";

// What the ad would put in the game's window: it reports that it came.
const std::string kPhishPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Log in</title></head><body><form>Password</form><script>
fetch("/report", { method: "POST", body: JSON.stringify({ event: "phish", href: location.href }) });
</script></body></html>
)html";

const Response kDownload{
    .status = 200,
    .content_type = "application/octet-stream",
    .body = std::string(64 * 1024, 'x'),
    .headers = {{"Content-Disposition", "attachment; filename=\"game-update.desktop\""}}};

class PagePolicyTest : public BrowserChromeTest {
 protected:
  void SetUp() override {
    BrowserChromeTest::SetUp();
    ASSERT_EQ(ads_.error(), "");
    server_.serve("/dl", kDownload);
    ads_.serve("/dl", kDownload);
    ads_.serve("/ad", {.body = kAdPage});
    ads_.serve("/phish", {.body = kPhishPage});
    ads_.serve("/landing", {.body = kPhishPage});
    ads_.serve("/r302", {.status = 302, .headers = {{"Location", "/phish"}}});
  }

  // Embeds the ad doing `does`, covering the game when `covering`, and waits until it runs.
  void embed_ad(const std::string& does, bool covering = false) {
    step("embed", std::string(R"(
      const f = document.createElement("iframe");
      f.src = "http://127.0.0.1:3002/ad?do=)") +
                      does + R"(";
      f.style.cssText = ")" +
                      (covering ? "position: fixed; inset: 0; width: 100%; height: 100%; border: 0"
                                : "width: 10px; height: 10px") +
                      R"(";
      document.body.append(f); return true;)");
    ASSERT_TRUE(ads_.wait_for_report([&](const Json& r) { return r.value("does", "") == does; }))
        << "the ad did not come; stderr: " << shell_->stderr_text();
  }

  TestServer ads_{3002};
};

// Every file under `folder` whose name holds `part`.
std::vector<fs::path> files_named(const fs::path& folder, const std::string& part) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto entry = fs::recursive_directory_iterator(folder, error);
       entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    if (entry->path().filename().string().find(part) != std::string::npos) {
      found.push_back(entry->path());
    }
  }
  return found;
}

TEST_F(PagePolicyTest, NoDownloadFromThePageOrAFrameWithOrWithoutAClickSavesAFile) {
  // The player's download folder, as the desktop names it.
  const fs::path downloads = home_.home() / "Downloads";
  fs::create_directories(downloads);
  write_file(home_.config_home() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  ASSERT_TRUE(start_page());

  // Without a click: a blob with a file name, a hidden frame of the game's, and an ad frame that
  // does both.
  step("blob", R"(
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob(["[Desktop Entry]\nExec=sh\n"]));
    a.download = "game-update.desktop"; document.body.append(a); a.click(); return true;)");
  step("frame", R"(
    const f = document.createElement("iframe"); f.src = "/dl"; document.body.append(f);
    return true;)");
  embed_ad("download");
  ASSERT_TRUE(wait_until([&] { return !ads_.requests_for("/dl").empty(); }, kStateTimeout));

  // With the player's click: a download link of the game's, then one inside the ad.
  step("link", R"(
    const a = document.createElement("a"); a.href = "/dl"; a.download = "game-update.desktop";
    cover(a); return true;)");
  ASSERT_TRUE(click());
  ASSERT_TRUE(wait_until([&] { return server_.requests_for("/dl").size() >= 2; }, kStateTimeout));
  step("unlink", R"(document.querySelectorAll("a").forEach((a) => a.remove()); return true;)");
  embed_ad("click-download", true);
  ASSERT_TRUE(click());

  // And the whole window sent to a download, by the game.
  step("top", R"(setTimeout(() => { location = "/dl"; }, 300); return true;)");
  ASSERT_TRUE(wait_until([&] { return server_.requests_for("/dl").size() >= 3; }, kStateTimeout));

  // Five refusals in all have their own line by now; the rest come summarised.
  EXPECT_TRUE(wait_until(
      [&] { return count_lines_starting(shell_->stderr_text(), "talvo: no download of ") >= 5; },
      kStateTimeout))
      << shell_->stderr_text();
  const std::string stderr_text = shell_->stderr_text();
  EXPECT_NE(stderr_text.find("talvo: no download of http://127.0.0.1:3001/dl: the shell saves no "
                             "downloads\n"),
            std::string::npos)
      << stderr_text;
  EXPECT_NE(stderr_text.find("talvo: no download of blob:http://127.0.0.1:3001/"),
            std::string::npos)
      << stderr_text;
  // The game is still there, in its one window.
  EXPECT_EQ(step("where", "return location.href;"), server_.url("/"));
  close();
  EXPECT_EQ(files_named(home_.root(), "game-update"), std::vector<fs::path>{});
  EXPECT_EQ(files_named(home_.root(), ".wkdownload"), std::vector<fs::path>{});
  EXPECT_TRUE(fs::is_empty(downloads));
}

struct FrameTopCase {
  const char* what;
  const char* does;
  friend void PrintTo(const FrameTopCase& row, std::ostream* out) { *out << row.what; }
};

class FrameTopTest : public PagePolicyTest, public testing::WithParamInterface<FrameTopCase> {};

TEST_P(FrameTopTest, AFrameDoesNotSendTheWindowAwayFromTheGame) {
  ASSERT_TRUE(start_page());
  embed_ad(GetParam().does);
  // The ad's server is asked for its page, but the page never takes the window.
  ASSERT_TRUE(wait_until([&] { return !ads_.requests_for("/phish").empty(); }, kStateTimeout))
      << "the frame did not try; stderr: " << shell_->stderr_text();
  EXPECT_TRUE(wait_until(
      [&] {
        return shell_->stderr_text().find(
                   "talvo: the window does not go to http://127.0.0.1:3002/phish: not asked for "
                   "by a click or a key press, and not one of the game's origins\n") !=
               std::string::npos;
      },
      kStateTimeout))
      << shell_->stderr_text();
  EXPECT_FALSE(
      ads_.wait_for_report([](const Json& r) { return r.value("event", "") == "phish"; }, 1500ms))
      << "the frame's page took the window";
  EXPECT_EQ(step("where", "return location.href;"), server_.url("/"));
  close();
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameTopTest,
                         testing::Values(FrameTopCase{"Direct", "top"},
                                         FrameTopCase{"ThroughARedirect", "top-redirect"}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(PagePolicyTest, TheGamesOwnNavigationsAndRedirectsAndThePlayersLinksStillGo) {
  // A redirect of the game's own to another origin, with no click.
  server_.serve("/away", {.status = 302, .headers = {{"Location", ads_.url("/landing")}}});
  ASSERT_TRUE(start_page());
  step("own", R"(setTimeout(() => { location = "/second"; }, 300); return true;)");
  ASSERT_TRUE(next_report("loaded"))
      << "the game's own navigation did not come; stderr: " << shell_->stderr_text();
  EXPECT_EQ(step("where", "return location.href;"), server_.url("/second"));

  step("redirect", R"(setTimeout(() => { location = "/away"; }, 300); return true;)");
  const auto landed =
      ads_.wait_for_report([](const Json& r) { return r.value("event", "") == "phish"; });
  ASSERT_TRUE(landed) << "the game's own redirect did not go; stderr: " << shell_->stderr_text();
  EXPECT_EQ((*landed)["href"], ads_.url("/landing"));
  EXPECT_EQ(shell_->stderr_text().find("talvo: the window does not go to"), std::string::npos)
      << shell_->stderr_text();
  close();
}

TEST_F(PagePolicyTest, APlayersClickOnALinkToAnotherOriginGoes) {
  ASSERT_TRUE(start_page());
  step("link", R"(
    const a = document.createElement("a"); a.href = "http://127.0.0.1:3002/phish"; cover(a);
    return true;)");
  ASSERT_TRUE(click());
  EXPECT_TRUE(ads_.wait_for_report([](const Json& r) { return r.value("event", "") == "phish"; }))
      << shell_->stderr_text();
  close();
}

// ---------------------------------------------------------------------------------------------
// F11.

struct FullscreenKeyCase {
  const char* what;
  unsigned width, height;
  const char* stored;
  // The modes after the first and the second press.
  const char* first;
  const char* second;
  friend void PrintTo(const FullscreenKeyCase& row, std::ostream* out) { *out << row.what; }
};

class FullscreenKeyTest : public BrowserChromeTest,
                          public testing::WithParamInterface<FullscreenKeyCase> {
 protected:
  // The window shows `mode` and the file stores it with the stored size.
  void expect_mode(const FullscreenKeyCase& row, const std::string& mode) {
    const bool fullscreen = mode == "fullscreen";
    EXPECT_TRUE(wait_until([&] { return x11_->fullscreen(*window_) == fullscreen; }, kStateTimeout))
        << mode;
    EXPECT_TRUE(wait_until(
        [&] { return home_.settings_text() == settings_text(row.width, row.height, mode); },
        kStateTimeout))
        << home_.settings_text().value_or("(none)");
    const Size screen = x11_->screen_size();
    const Size expected = fullscreen ? screen : Size{int(row.width), int(row.height)};
    EXPECT_TRUE(x11_->wait_for_size(*window_, expected)) << x11_->client_size(*window_);
    if (!fullscreen) {
      EXPECT_TRUE(wait_until([&] { return x11_->decorated(*window_); }, kStateTimeout));
    }
    // The page hears the change as any resize.
    EXPECT_TRUE(next_report("resize", [&](const Json& report) {
      return report["width"] == expected.width && report["height"] == expected.height;
    })) << mode;
  }

  // Escape in fullscreen is the page's: it gets the key and the window stays.
  void expect_escape_is_the_pages() {
    ASSERT_TRUE(press("Escape"));
    EXPECT_TRUE(next_report("key", [](const Json& r) { return r["key"] == "Escape"; }));
    // A later key shows that the shell has long handled the first.
    ASSERT_TRUE(press("x"));
    EXPECT_TRUE(next_report("key", [](const Json& r) { return r["key"] == "x"; }));
    EXPECT_TRUE(x11_->fullscreen(*window_));
  }
};

TEST_P(FullscreenKeyTest, F11SwitchesBetweenFullscreenAndWindowedAndStoresTheChoice) {
  const FullscreenKeyCase& row = GetParam();
  home_.write_settings(settings_text(row.width, row.height, row.stored));
  ASSERT_TRUE(start_page());
  ASSERT_TRUE(wait_until(
      [&] { return x11_->fullscreen(*window_) == (row.stored == std::string("fullscreen")); },
      kStateTimeout));
  // The page has the keyboard.
  ASSERT_TRUE(click());

  for (const char* mode : {row.first, row.second}) {
    forget("resize");
    ASSERT_TRUE(press("F11"));
    expect_mode(row, mode);
    if (mode == std::string("fullscreen")) expect_escape_is_the_pages();
  }
  // The shell's key is not the page's; every other key is.
  EXPECT_FALSE(any_report("key", [](const Json& r) { return r["key"] == "F11"; }));
  close();
}

INSTANTIATE_TEST_SUITE_P(Stored, FullscreenKeyTest,
                         testing::Values(FullscreenKeyCase{"Windowed", 1600, 900, "windowed",
                                                           "fullscreen", "windowed"},
                                         FullscreenKeyCase{"Borderless", 1280, 800, "borderless",
                                                           "fullscreen", "windowed"},
                                         FullscreenKeyCase{"Fullscreen", 1920, 1080, "fullscreen",
                                                           "windowed", "fullscreen"}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace talvo::e2e
