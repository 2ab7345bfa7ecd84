// What the desktop sees of the shell: the window's class and icons, sound that starts with the
// page, and the developer tools a page author turns on.
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/desktop_pages.h"
#include "tests/e2e/harness.h"

namespace talvo::e2e {
namespace {

class DesktopTest : public ShellTest {
 protected:
  // The next report whose "event" is `event`, skipping others.
  std::optional<Json> wait_event(const std::string& event) {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto report = server_.wait_for_report(left);
      if (!report) return std::nullopt;
      if (report->value("event", "") == event) return report;
    }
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
  bool console_on_stderr;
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
  EXPECT_EQ(result.stderr_text.find(kConsoleLine) != std::string::npos, row.console_on_stderr)
      << result.stderr_text;
}

INSTANTIATE_TEST_SUITE_P(Variable, DeveloperToolsTest,
                         testing::Values(DeveloperToolsCase{"On", "1", true},
                                         DeveloperToolsCase{"Unset", std::nullopt, false},
                                         DeveloperToolsCase{"Zero", "0", false},
                                         DeveloperToolsCase{"Empty", "", false}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace talvo::e2e
