// Start-up, the start page and the end of the run, seen from outside the process.
#include <filesystem>
#include <string>

#include "tests/e2e/harness.h"

namespace talvo::e2e {
namespace {

// True when `text` holds `message` as the end of one of its lines.
bool has_line_ending_with(const std::string& text, const std::string& message) {
  // An occurrence in mid-line does not end the search. With message "ab" and text "abc\nab\n", the
  // match at 0 is followed by 'c', so the search resumes at 1, finds 4, and the newline at 6 makes
  // it true.
  for (size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) {
    const size_t end = at + message.size();
    // The size test comes first, so a last line without a newline counts too.
    if (end == text.size() || text[end] == '\n') return true;
  }
  return false;
}

class StartupTest : public ShellTest {};

// nullopt takes a variable out of the child's environment, so the toolkit has neither an X nor a
// Wayland display to open.
TEST_F(StartupTest, WithoutAnyDisplayReportsTheBackendAndWritesNothing) {
  const ExitResult result =
      run_shell(home_, {.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}});
  EXPECT_FALSE(result.timed_out) << result;
  // `exited` rules out death by a signal: the shell has to end by itself with a failure status.
  EXPECT_TRUE(result.exited && result.status != 0) << result;
  EXPECT_NE(result.stderr_text.find("Failed to initialize gtk backend!"), std::string::npos)
      << result;
  // The backend failure has to come before the settings are touched, since a first run that gets
  // further creates the file.
  EXPECT_FALSE(std::filesystem::exists(home_.settings_file()));
  EXPECT_TRUE(server_.requests().empty());
}

struct InvalidUrlCase {
  // Becomes the test name's suffix, so it must be unique among the rows and hold only letters,
  // digits and underscores.
  const char* what;
  const char* value;
  const char* reason;
};

class InvalidStartUrlTest : public ShellTest, public testing::WithParamInterface<InvalidUrlCase> {};

// The reason must close its line, with no further detail after it. The BareHostName row expects
// "TALVO_DESKTOP_URL is not a valid URL (localhost): relative URL without a base".
TEST_P(InvalidStartUrlTest, EndsStartUpWithTheParsersReason) {
  const auto& row = GetParam();
  const ExitResult result = run_shell(home_, {.env = {{"TALVO_DESKTOP_URL", row.value}}});
  EXPECT_FALSE(result.timed_out) << result;
  EXPECT_TRUE(result.exited && result.status != 0) << result;
  const std::string message =
      std::string("TALVO_DESKTOP_URL is not a valid URL (") + row.value + "): " + row.reason;
  EXPECT_TRUE(has_line_ending_with(result.stderr_text, message))
      << "expected \"" << message << "\"; " << result;
  // The settings are read (and a missing file created) before the start page is resolved.
  EXPECT_EQ(home_.settings_text().value_or("<missing>"), kDefaultSettingsText);
  EXPECT_TRUE(server_.requests().empty());
}

// Each value breaks one rule of URL parsing: 99999 exceeds the highest port, 65535; an IPv4
// address has at most four parts; "::" may appear only once in an IPv6 address.
INSTANTIATE_TEST_SUITE_P(
    Values, InvalidStartUrlTest,
    testing::Values(
        InvalidUrlCase{"Empty", "", "relative URL without a base"},
        InvalidUrlCase{"BareHostName", "localhost", "relative URL without a base"},
        InvalidUrlCase{"PortTooLarge", "http://127.0.0.1:99999/", "invalid port number"},
        InvalidUrlCase{"FiveNumericParts", "http://1.2.3.4.5/", "invalid IPv4 address"},
        InvalidUrlCase{"UnclosedBracket", "http://[::1/", "invalid IPv6 address"},
        InvalidUrlCase{"TwoCompressions", "http://[1:2::3::4]/", "invalid IPv6 address"},
        InvalidUrlCase{"ForbiddenHostCharacter", "http://a<b/", "invalid domain character"},
        InvalidUrlCase{"NoHost", "http://", "empty host"}),
    [](const auto& info) { return std::string(info.param.what); });

struct LoadedUrlCase {
  const char* what;
  const char* value;
  const char* href;  // what the page sees as its address
};

class StartUrlTest : public ShellTest, public testing::WithParamInterface<LoadedUrlCase> {};

// The window is looked up and the page's report awaited before closing, so status zero is that of
// a shell which had fully started.
TEST_P(StartUrlTest, LoadsTheParsedAddressAndClosesWithStatusZero) {
  const auto& row = GetParam();
  auto shell = start({.env = {{"TALVO_DESKTOP_URL", row.value}}});
  auto window = window_of(*shell);
  ASSERT_TRUE(window);
  auto loaded = wait_loaded();
  ASSERT_TRUE(loaded) << shell->stderr_text();
  EXPECT_EQ((*loaded)["href"], row.href);

  const ExitResult result = close_and_wait(*shell, *window);
  EXPECT_TRUE(result.succeeded()) << result;
}

// The expected addresses are the parser's normal form. Outer spaces are dropped, a tab inside
// "/t\tab" vanishes to give "/tab", the scheme becomes lower case, and a space within the path
// turns into %20.
INSTANTIATE_TEST_SUITE_P(
    Values, StartUrlTest,
    testing::Values(LoadedUrlCase{"Plain", "http://127.0.0.1:3001/", "http://127.0.0.1:3001/"},
                    LoadedUrlCase{"SurroundingSpaces", "  http://127.0.0.1:3001/spaced  ",
                                  "http://127.0.0.1:3001/spaced"},
                    LoadedUrlCase{"TabsAndNewlinesRemoved", "\thttp://127.0.0.1:3001/t\tab\n",
                                  "http://127.0.0.1:3001/tab"},
                    LoadedUrlCase{"UpperCaseSchemeAndSpaceInPath", "HTTP://127.0.0.1:3001/a b",
                                  "http://127.0.0.1:3001/a%20b"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(StartupTest, ArgumentsChangeNothing) {
  // Run one copy without arguments and one with arguments that a toolkit or an application
  // object would act on, side by side, and compare what they show.
  auto plain = start();
  // Each argument would show if it were obeyed: --help or --version could end the run, --display
  // names another X server, --name and --class alter the window class, and the URL would change
  // the reported address.
  auto with_arguments =
      start({.args = {"--help", "--version", "--display=:12345", "--name=other", "--class=Other",
                      "--gtk-module=nothing", "http://127.0.0.1:3001/argument", "-"}});
  auto plain_window = window_of(*plain);
  auto argument_window = window_of(*with_arguments);
  ASSERT_TRUE(plain_window && argument_window);
  // Both copies report to the same server in either order, so `first` need not belong to `plain`.
  // That is harmless because both must give the same address.
  auto first = wait_loaded();
  auto second = wait_loaded();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["href"], "http://127.0.0.1:3001/");
  EXPECT_EQ((*second)["href"], "http://127.0.0.1:3001/");
  // The two windows are compared with each other, not with fixed values, so a changed title or
  // default size needs no edit here.
  EXPECT_EQ(x11_->net_wm_name(*argument_window), x11_->net_wm_name(*plain_window));
  EXPECT_EQ(x11_->wm_class(*argument_window), x11_->wm_class(*plain_window));
  EXPECT_EQ(x11_->client_size(*argument_window), x11_->client_size(*plain_window));

  EXPECT_TRUE(close_and_wait(*with_arguments, *argument_window).succeeded());
  EXPECT_TRUE(close_and_wait(*plain, *plain_window).succeeded());
}

TEST_F(StartupTest, TwoCopiesRunSideBySideWithAWindowEach) {
  auto first = start();
  auto second = start();
  auto first_window = window_of(*first);
  auto second_window = window_of(*second);
  ASSERT_TRUE(first_window && second_window);
  EXPECT_NE(*first_window, *second_window);
  // One window per process shows that the second start did not hand its work to the first copy and
  // that neither opened an extra window.
  EXPECT_EQ(x11_->windows_of(first->pid()).size(), 1u);
  EXPECT_EQ(x11_->windows_of(second->pid()).size(), 1u);
  // One report is taken for each copy; the second wait is skipped when the first fails.
  EXPECT_TRUE(wait_loaded() && wait_loaded());

  // Closing one leaves the other running.
  EXPECT_TRUE(close_and_wait(*first, *first_window).succeeded());
  EXPECT_TRUE(second->running());
  EXPECT_TRUE(close_and_wait(*second, *second_window).succeeded());
}

// A data URL parses, so it passes the check that InvalidStartUrlTest covers and fails only when
// the window is created. The text after "invalid window url: " is left open, hence a plain search
// and not has_line_ending_with.
TEST_F(StartupTest, DataUrlFailsWindowCreation) {
  const ExitResult result =
      run_shell(home_, {.env = {{"TALVO_DESKTOP_URL", "data:text/html,<p>hello</p>"}}});
  EXPECT_FALSE(result.timed_out) << result;
  EXPECT_TRUE(result.exited && result.status != 0) << result;
  EXPECT_NE(result.stderr_text.find(
                "Failed to setup app: error encountered during setup hook: invalid window url: "),
            std::string::npos)
      << result;
}

}  // namespace
}  // namespace talvo::e2e
