// The shell's own page commands, called by a real page through the bridge.
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/e2e/pages.h"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

// Streamed after each ASSERT_TRUE(start_page()), so a test stops there with this text before any
// later invoke.
constexpr char kNoBridge[] = "the page has no window.__BRIDGE_INTERNALS__.invoke";

// Builds the answer a command should give. Tests compare dump() text, so key order counts: width,
// height, mode, as the first-run test spells out.
Json record(unsigned width, unsigned height, const char* mode) {
  return Json{{"display", Json{{"width", width}, {"height", height}, {"mode", mode}}}};
}

// The arguments are flat, while the stored and answered record nests the same three keys under
// "display".
Json save_args(unsigned width, unsigned height, const char* mode) {
  return Json{{"width", width}, {"height", height}, {"mode", mode}};
}

class CommandTest : public ShellTest {
 protected:
  // Window changes reach the X server some time after a command answers, so each property is
  // polled until it matches or times out. The checks are EXPECTs, so a wrong size doesn't hide a
  // wrong frame or fullscreen state.
  void expect_window(Size size, bool decorated, bool fullscreen) {
    EXPECT_TRUE(x11_->wait_for_size(*window_, size)) << x11_->client_size(*window_);
    EXPECT_TRUE(
        wait_until([&] { return x11_->fullscreen(*window_) == fullscreen; }, kStateTimeout));
    if (decorated) {
      EXPECT_TRUE(wait_until([&] { return x11_->decorated(*window_); }, kStateTimeout));
    } else {
      EXPECT_TRUE(wait_until([&] { return x11_->undecorated(*window_); }, kStateTimeout));
    }
  }
};

TEST_F(CommandTest, LoadSettingsOnFirstRunGivesTheDefault) {
  ASSERT_TRUE(start_page()) << kNoBridge;
  const Json answer = invoke("load_settings");
  EXPECT_EQ(answer["ok"], true) << answer;
  // Compared as text, which pins the key order as well as the values.
  EXPECT_EQ(answer["value"].dump(), R"({"display":{"width":1280,"height":800,"mode":"windowed"}})");
  close();
}

TEST_F(CommandTest, PageSeesTheServicesScripts) {
  ASSERT_TRUE(start_page()) << kNoBridge;
  server_.queue_step(Json{{"probe", true}});
  const auto state = server_.wait_for_report();
  // An ASSERT, because the lines below dereference the report.
  ASSERT_TRUE(state.has_value());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((*state)["value"]["pathSeparators"], (Json{{"sep", "/"}, {"delimiter", ":"}}));
  EXPECT_EQ((*state)["value"]["eventInternals"], "object");
  close();
}

// A page whose content security policy blocks the custom scheme falls back to script messages;
// the commands answer the same way.
TEST_F(CommandTest, ScriptMessageFallbackServesTheCommands) {
  // Must come before start_page(), since the policy takes effect when the page loads. 'self' still
  // lets the page connect to its own origin.
  server_.serve_default(
      {.body = kProbePage, .headers = {{"Content-Security-Policy", "connect-src 'self'"}}});
  ASSERT_TRUE(start_page()) << kNoBridge;

  const Json loaded = invoke("load_settings");
  EXPECT_EQ(loaded["ok"], true) << loaded;
  EXPECT_EQ(loaded["value"].dump(), record(1280, 800, "windowed").dump());
  const Json saved = invoke("save_settings", save_args(1600, 900, "borderless"));
  EXPECT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["value"].dump(), record(1600, 900, "borderless").dump());
  EXPECT_EQ(home_.settings_text(), settings_text(1600, 900, "borderless"));
  expect_window({1600, 900}, false, false);
  // A refusal has to come through the fallback too: ok is false and value is the bare error
  // string.
  const Json refused = invoke("plugin:window|set_size", Json{{"label", "main"}});
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_EQ(refused["value"], "Command plugin:window|set_size not allowed by ACL");
  close();
}

TEST_F(CommandTest, SaveSettingsStoresAppliesAndAnswersTheRecord) {
  ASSERT_TRUE(start_page()) << kNoBridge;
  // Settles the starting state first, so the borderless 1920x1080 window seen later can only come
  // from the save.
  expect_window({1280, 800}, true, false);

  const Json saved = invoke("save_settings", save_args(1920, 1080, "borderless"));
  EXPECT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["value"].dump(), record(1920, 1080, "borderless").dump());
  EXPECT_EQ(home_.settings_text(), settings_text(1920, 1080, "borderless"));
  expect_window({1920, 1080}, false, false);

  // An argument the command doesn't know is ignored, and the answer is the record just saved.
  const Json loaded = invoke("load_settings", Json{{"ignored", 1}});
  EXPECT_EQ(loaded["ok"], true) << loaded;
  EXPECT_EQ(loaded["value"].dump(), record(1920, 1080, "borderless").dump());
  close();
}

struct NormalisedCase {
  // Becomes the test name suffix, so it must be unique within the suite and hold only characters
  // GoogleTest accepts in names.
  const char* what;
  unsigned width;
  unsigned height;
  const char* mode;
};

class NormalisedSaveTest : public CommandTest,
                           public testing::WithParamInterface<NormalisedCase> {};

TEST_P(NormalisedSaveTest, StoresAppliesAndAnswersTheDefault) {
  const auto& row = GetParam();
  // Starts from a record that differs from the default in size and mode, so falling back to
  // 1280x800 windowed shows up in the file and in the window.
  home_.write_settings(settings_text(1920, 1080, "borderless"));
  ASSERT_TRUE(start_page()) << kNoBridge;
  expect_window({1920, 1080}, false, false);

  const Json answer = invoke("save_settings", save_args(row.width, row.height, row.mode));
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["value"].dump(), record(1280, 800, "windowed").dump());
  EXPECT_EQ(home_.settings_text(), kDefaultSettingsText);
  expect_window({1280, 800}, true, false);
  close();
}

// One bad value resets the whole record. "Windowed" with 1920x1080 gives 1280x800, although that
// size is accepted with "borderless" in other tests.
INSTANTIATE_TEST_SUITE_P(Values, NormalisedSaveTest,
                         testing::Values(NormalisedCase{"UnlistedSize", 1366, 768, "windowed"},
                                         NormalisedCase{"ModeInOtherCase", 1920, 1080, "Windowed"}),
                         [](const auto& info) { return std::string(info.param.what); });

struct ArgumentErrorCase {
  const char* what;
  // Kept as JSON text so a row can give a wrong type or leave out a key, which save_args() cannot
  // express.
  const char* args;  // JSON
  const char* error;
};

class ArgumentErrorTest : public CommandTest,
                          public testing::WithParamInterface<ArgumentErrorCase> {};

TEST_P(ArgumentErrorTest, RejectsTheCallAndChangesNothing) {
  const auto& row = GetParam();
  const std::string stored = settings_text(1920, 1080, "borderless");
  home_.write_settings(stored);
  ASSERT_TRUE(start_page()) << kNoBridge;
  expect_window({1920, 1080}, false, false);

  const Json answer = invoke("save_settings", Json::parse(row.args));
  EXPECT_EQ(answer["ok"], false) << answer;
  EXPECT_EQ(answer["value"], row.error);
  // Compares the full file text with what was written before the start, so even a rewrite in
  // another format would fail.
  EXPECT_EQ(home_.settings_text(), stored);
  expect_window({1920, 1080}, false, false);
  close();
}

// The two rows pin different wordings: a value of the wrong type names the type found and the one
// expected, while an absent key is named as missing.
INSTANTIATE_TEST_SUITE_P(
    Values, ArgumentErrorTest,
    testing::Values(
        ArgumentErrorCase{
            "WidthAsString", R"({"width":"1920","height":1080,"mode":"borderless"})",
            "invalid args `width` for command `save_settings`: invalid type: string \"1920\", "
            "expected u32"},
        ArgumentErrorCase{"HeightMissing", R"({"width":1920,"mode":"windowed"})",
                          "invalid args `height` for command `save_settings`: command "
                          "save_settings missing required key height"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(CommandTest, UnwritableConfigurationFolderGivesTheSystemsError) {
  // A regular file where the configuration folder belongs.
  write_file(home_.config_home() / application_identifier(), "not a folder\n");
  ASSERT_TRUE(start_page()) << kNoBridge;
  // The shell still starts, with the default window.
  expect_window({1280, 800}, true, false);

  const Json answer = invoke("save_settings", save_args(1920, 1080, "borderless"));
  EXPECT_EQ(answer["ok"], false) << answer;
  // A non-string value becomes an empty string, which fails the pattern below instead of throwing
  // from get().
  const std::string error = answer["value"].is_string() ? answer["value"].get<std::string>() : "";
  // The pattern leaves the system's wording and number open: "Not a directory (os error 20)" would
  // match. It needs a leading capital and no parentheses before the final group.
  EXPECT_TRUE(std::regex_match(error, std::regex(R"([A-Z][^()]* \(os error [0-9]+\))")))
      << "\"" << error << "\"";
  std::cout << "[ info ] the unwritable folder gives \"" << error << "\"\n";
  EXPECT_EQ(read_file(home_.config_home() / application_identifier()), "not a folder\n");
  expect_window({1280, 800}, true, false);
  close();
}

TEST_F(CommandTest, WindowedSaveLeavesFullscreen) {
  home_.write_settings(settings_text(1600, 900, "fullscreen"));
  ASSERT_TRUE(start_page()) << kNoBridge;
  // The stored 1600x900 does not size a fullscreen window; it takes the screen's size and has no
  // decorations.
  expect_window(x11_->screen_size(), false, true);

  // 1280x720 differs from the default 1280x800, so the result shows the requested size was
  // applied.
  const Json answer = invoke("save_settings", save_args(1280, 720, "windowed"));
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["value"].dump(), record(1280, 720, "windowed").dump());
  expect_window({1280, 720}, true, false);
  close();
}

TEST_F(CommandTest, QuitAppEndsWithStatusZero) {
  ASSERT_TRUE(start_page()) << kNoBridge;
  // Queued directly because the command ends the shell; the test waits for the process to exit
  // instead of for an answer, and so needs no close().
  server_.queue_step(Json{{"cmd", "quit_app"}, {"args", Json::object()}});
  const ExitResult result = shell_->wait();
  EXPECT_TRUE(result.succeeded()) << result;
}

// A page of an origin the grant table does not admit gets no bridge at all, so it never holds
// the invoke key; what it sends by hand is covered by the bridge security tests.
TEST_F(CommandTest, PageOnAnotherPortGetsNoBridge) {
  TestServer other(3000);
  ASSERT_EQ(other.error(), "");
  other.serve_default({.body = kProbePage});
  const std::string stored = settings_text(1920, 1080, "borderless");
  home_.write_settings(stored);
  EXPECT_FALSE(start_page(other));
  // expect_window() dereferences window_, so the test must stop here if no window appeared.
  ASSERT_TRUE(window_.has_value());
  // Holds both when the page sent no load report and when its report has no true "bridge" entry; a
  // missing key counts as false.
  EXPECT_FALSE(loaded_ && loaded_->value("bridge", false));
  EXPECT_EQ(home_.settings_text(), stored);
  expect_window({1920, 1080}, false, false);
  close();
}

}  // namespace
}  // namespace talvo::e2e
