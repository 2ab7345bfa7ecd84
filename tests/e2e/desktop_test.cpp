// What the desktop sees of the shell: the window's class and icons, sound that starts with the
// page, and the developer tools a page author turns on.
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "tests/e2e/desktop_pages.h"
#include "tests/e2e/harness.h"

namespace talvo::e2e {
namespace {

class DesktopTest : public ShellTest {
 protected:
  // The next report whose "event" is `event`, skipping others.
  std::optional<Json> wait_event(const std::string& event) {
    return server_.wait_for_report(
        [&](const Json& report) { return report.value("event", "") == event; });
  }
};

TEST_F(DesktopTest, TheWindowIsKnownByTheIdentifierAndCarriesEverySizeOfTheIcon) {
  auto shell = start();
  auto window = window_of(*shell);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_loaded()) << shell->stderr_text();

  const std::string id = application_identifier();
  EXPECT_EQ(x11_->wm_class(*window), std::make_pair(id, id));
  // The larger sizes are decoded after the window shows. The 512 x 512 image would not fit beside
  // them in the toolkit's icon property; it serves the desktop's menus only.
  const std::vector<Size> all{{32, 32}, {64, 64}, {128, 128}, {256, 256}};
  EXPECT_TRUE(wait_until([&] { return x11_->icon_sizes(*window) == all; }, kStateTimeout))
      << testing::PrintToString(x11_->icon_sizes(*window));

  EXPECT_TRUE(close_and_wait(*shell, *window).succeeded());
}

TEST_F(DesktopTest, SoundPlaysFromThePageWithoutAnyInput) {
  server_.serve_default({.body = kAudioPage});
  auto shell = start();
  auto window = window_of(*shell);
  ASSERT_TRUE(window);
  auto outcome = wait_event("audio");
  ASSERT_TRUE(outcome) << shell->stderr_text();
  EXPECT_EQ((*outcome)["context"], "running");
  EXPECT_EQ((*outcome)["play"], "resolved");

  EXPECT_TRUE(close_and_wait(*shell, *window).succeeded());
}

struct DeveloperToolsCase {
  const char* what;
  std::optional<std::string> value;  // of TALVO_DESKTOP_DEVTOOLS; nullopt: unset
  bool enabled;                      // the inspector and the console on standard error
  friend void PrintTo(const DeveloperToolsCase& row, std::ostream* out) { *out << row.what; }
};

class DeveloperToolsTest : public DesktopTest,
                           public testing::WithParamInterface<DeveloperToolsCase> {};

TEST_P(DeveloperToolsTest, ThePageConsoleReachesStandardErrorOnlyWhenAsked) {
  const auto& row = GetParam();
  server_.serve_default({.body = kConsolePage});
  auto shell = start({.env = {{"TALVO_DESKTOP_DEVTOOLS", row.value}}});
  auto window = window_of(*shell);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_event("logged")) << shell->stderr_text();

  const ExitResult result = close_and_wait(*shell, *window);
  EXPECT_TRUE(result.succeeded()) << result;
  EXPECT_EQ(result.stderr_text.find(kConsoleLine) != std::string::npos, row.enabled)
      << result.stderr_text;
}

INSTANTIATE_TEST_SUITE_P(Variable, DeveloperToolsTest,
                         testing::Values(DeveloperToolsCase{"On", "1", true},
                                         DeveloperToolsCase{"Unset", std::nullopt, false},
                                         DeveloperToolsCase{"Zero", "0", false},
                                         DeveloperToolsCase{"Empty", "", false}),
                         [](const auto& info) { return std::string(info.param.what); });

// How many web processes run below `process`: one for the shell's page, one more while an
// inspector is open. The sandbox starts each one below a process of its own.
long web_processes(pid_t process) {
  namespace fs = std::filesystem;
  long count = 0;
  std::error_code error;
  for (const auto& task :
       fs::directory_iterator("/proc/" + std::to_string(process) + "/task", error)) {
    std::istringstream children(read_file(task.path() / "children").value_or(""));
    for (pid_t child = 0; children >> child;) {
      const std::string name = read_file("/proc/" + std::to_string(child) + "/comm").value_or("");
      if (name.starts_with("WebKitWebProces")) ++count;
      count += web_processes(child);
    }
  }
  return count;
}

// Presses keys in the window as the player would, through the X server's test extension, after a
// click that gives the page the keyboard.
bool press_keys(Window window, const std::vector<std::string>& keys) {
  const std::string id = std::to_string(window);
  std::vector<std::string> args{"windowactivate", "--sync", id,    "mousemove",
                                "--window",       id,       "200", "200",
                                "click",          "1",      "key", "--clearmodifiers"};
  args.insert(args.end(), keys.begin(), keys.end());
  return xdotool(std::move(args)) == 0;
}

class InspectorTest : public DesktopTest, public testing::WithParamInterface<DeveloperToolsCase> {};

TEST_P(InspectorTest, ItsShortcutOpensTheInspectorOnlyWhenAsked) {
  const auto& row = GetParam();
  server_.serve_default({.body = kKeysPage});
  auto shell = start({.env = {{"TALVO_DESKTOP_DEVTOOLS", row.value}}});
  auto window = window_of(*shell);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_event("loaded")) << shell->stderr_text();
  ASSERT_EQ(web_processes(shell->pid()), 1);

  ASSERT_TRUE(press_keys(*window, {"ctrl+shift+i", "a"}));
  if (row.enabled) {
    EXPECT_TRUE(wait_until([&] { return web_processes(shell->pid()) == 2; }, kStartTimeout));
  } else {
    // The page hears the shortcut's keys and the next one: the shortcut has been handled by then.
    std::vector<std::string> heard;
    while (std::find(heard.begin(), heard.end(), "a") == heard.end()) {
      auto key = wait_event("key");
      ASSERT_TRUE(key) << "heard " << testing::PrintToString(heard);
      heard.push_back(key->value("key", ""));
    }
    EXPECT_NE(std::find(heard.begin(), heard.end(), "I"), heard.end());
    EXPECT_EQ(web_processes(shell->pid()), 1);
  }

  EXPECT_TRUE(close_and_wait(*shell, *window).succeeded());
}

INSTANTIATE_TEST_SUITE_P(Variable, InspectorTest,
                         testing::Values(DeveloperToolsCase{"On", "1", true},
                                         DeveloperToolsCase{"Unset", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace talvo::e2e
