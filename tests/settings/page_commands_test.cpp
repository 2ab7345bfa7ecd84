// The shell's own page commands over a recording host.

#include "settings/page_commands.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace talvo::settings {
namespace {

using nlohmann::json;
using testing::TempDir;
using Kind = PageCommandResult::Kind;

// The answer for the default record, as compact JSON text. The same record on disk is the indented
// testing::kDefaultText, so answers and file contents are compared with different constants.
constexpr const char* kDefaultAnswer =
    R"({"display":{"width":1280,"height":800,"mode":"windowed"}})";

// Stands in for the program around the commands: each call that would act is recorded, and the
// fields below choose its outcome. The environment points into the test's TempDir, so declare that
// folder before the host and it outlives it.
struct FakeHost : CommandHost {
  explicit FakeHost(const TempDir& dir) : env(testing::environment_in(dir)) {}

  const Environment& environment() const override { return env; }
  const std::string& identifier() const override { return id; }
  DisplayApplyResult apply_display_settings(const DisplaySettings& display) override {
    // Without a window nothing is recorded, whereas a failing window, below, still counts as an
    // attempt in `applied`.
    if (!has_window) return DisplayApplyResult::no_window();
    applied.push_back(display);
    if (apply_error) return DisplayApplyResult::failed(*apply_error);
    return DisplayApplyResult::applied();
  }
  // The request is recorded even when the answer is false, which tells the command that no run
  // loop is left to carry it out.
  bool request_exit(int status) override {
    exit_requests.push_back(status);
    return run_loop_alive;
  }
  // Returns here instead of ending the process, so a test can still look at the result the command
  // gives afterwards.
  void exit_now(int status) override { immediate_exits.push_back(status); }
  std::expected<void, std::string> retry_load() override {
    ++retries;
    if (retry_error) return std::unexpected(*retry_error);
    return {};
  }
  std::expected<void, std::string> copy_report() override {
    ++copies;
    if (copy_error) return std::unexpected(*copy_error);
    return {};
  }

  Environment env;
  std::string id = testing::kIdentifier;
  bool has_window = true;
  std::optional<std::string> apply_error;
  bool run_loop_alive = true;
  std::vector<DisplaySettings> applied;
  std::vector<int> exit_requests;
  std::vector<int> immediate_exits;
  int retries = 0;
  std::optional<std::string> retry_error;
  int copies = 0;
  std::optional<std::string> copy_error;
};

// `ok` takes text that is already JSON, while `failure` wraps a plain message into a JSON string
// value.
InvokeAnswer ok(std::string text) { return InvokeAnswer::ok_json_text(std::move(text)); }
InvokeAnswer failure(std::string text) { return InvokeAnswer::error(json(std::move(text))); }

// The kind is asserted first because the answer is only worth comparing for an answered command.
// That assertion leaves this helper alone; the calling test goes on.
void expect_answer(const PageCommandResult& result, const InvokeAnswer& expected,
                   const char* shows) {
  ASSERT_EQ(result.kind, Kind::kAnswered) << shows;
  EXPECT_EQ(result.answer.kind, expected.kind) << shows;
  EXPECT_EQ(result.answer.json, expected.json) << shows;
}

struct SaveCase {
  const char* shows;
  InvokeBody args;
  InvokeAnswer answer;
  std::optional<std::string> file;  // nullopt: the earlier file is left as it was
};

// Has to stay above kSaveCases, which copies it while being initialised: objects in one source
// file are initialised in the order of their definitions.
const std::string kBorderlessAnswer =
    R"({"display":{"width":1920,"height":1080,"mode":"borderless"}})";
const std::string kArgs = "invalid args ";

// Two outcomes are covered. Arguments of the right types are accepted, but one unlisted value
// replaces the whole record: "Windowed" with 1920x1080 gives 1280x800 windowed, not just another
// mode. Arguments of the wrong type, out of range or missing are refused, and the first bad one in
// the order width, height, mode is named. The height 4294968376 is 2^32 + 1080, so cutting it to
// 32 bits would turn it into the acceptable 1080.
const SaveCase kSaveCases[] = {
    {"accepted record is stored, applied and answered",
     json{{"width", 1920}, {"height", 1080}, {"mode", "borderless"}, {"extra", {1, 2}}},
     ok(kBorderlessAnswer), testing::kBorderlessText},
    {"unlisted size becomes the default",
     json{{"width", 1366}, {"height", 768}, {"mode", "windowed"}}, ok(kDefaultAnswer),
     testing::kDefaultText},
    {"mode word in another case becomes the default",
     json{{"width", 1920}, {"height", 1080}, {"mode", "Windowed"}}, ok(kDefaultAnswer),
     testing::kDefaultText},
    {"width as a string", json{{"width", "1920"}, {"height", 1080}, {"mode", "borderless"}},
     failure(
         R"(invalid args `width` for command `save_settings`: invalid type: string "1920", expected u32)"),
     std::nullopt},
    {"height missing", json{{"width", 1920}, {"mode", "borderless"}},
     failure("invalid args `height` for command `save_settings`: command save_settings missing "
             "required key height"),
     std::nullopt},
    {"width is checked before height", json{{"width", -1}, {"mode", 3}},
     failure("invalid args `width` for command `save_settings`: invalid value: integer `-1`, "
             "expected u32"),
     std::nullopt},
    {"height above 32 bits",
     json{{"width", 1920}, {"height", 4294968376ull}, {"mode", "borderless"}},
     failure("invalid args `height` for command `save_settings`: invalid value: integer "
             "`4294968376`, expected u32"),
     std::nullopt},
    {"width with a fraction", json{{"width", 1920.5}, {"height", 1080}, {"mode", "borderless"}},
     failure("invalid args `width` for command `save_settings`: invalid type: floating point "
             "`1920.5`, expected u32"),
     std::nullopt},
    {"mode as a number", json{{"width", 1920}, {"height", 1080}, {"mode", 7}},
     failure("invalid args `mode` for command `save_settings`: invalid type: integer `7`, "
             "expected a string"),
     std::nullopt},
    {"mode as null", json{{"width", 1920}, {"height", 1080}, {"mode", nullptr}},
     failure(
         "invalid args `mode` for command `save_settings`: invalid type: null, expected a string"),
     std::nullopt},
    {"arguments not an object", json::array({1920, 1080, "borderless"}),
     failure("invalid args `width` for command `save_settings`: command save_settings missing "
             "required key width"),
     std::nullopt},
    {"binary payload", Bytes{1, 2, 3},
     failure("invalid args `width` for command `save_settings`: command save_settings expected a "
             "value for key width but the IPC call used a bytes payload"),
     std::nullopt},
};

// Each row gets its own folder and host, so no row sees another's file or calls. The earlier
// record, 2560x1440 fullscreen, differs from every record the rows expect, so a file that was not
// rewritten can't pass for a stored one.
TEST(SaveSettings, StoresAppliesAndAnswersOrRejectsTheArguments) {
  const std::string earlier = R"({"display":{"width":2560,"height":1440,"mode":"fullscreen"}})";
  for (const auto& row : kSaveCases) {
    TempDir dir;
    testing::write_file(testing::settings_file_in(dir), earlier);
    FakeHost host(dir);
    expect_answer(handle_page_command("save_settings", row.args, host), row.answer, row.shows);
    EXPECT_EQ(testing::read_file(testing::settings_file_in(dir)), row.file.value_or(earlier))
        << row.shows;
    // An expected file also means that the window must have been changed; a refused row must leave
    // both alone.
    if (row.file) {
      // Asserted rather than expected, because the next line reads element 0.
      ASSERT_EQ(host.applied.size(), 1u) << row.shows;
      // The expected settings are parsed from the answer, which ties what the window received to
      // what the page was told.
      EXPECT_EQ(SettingsFile{host.applied[0]}, parse_settings(row.answer.json)) << row.shows;
    } else {
      EXPECT_TRUE(host.applied.empty()) << row.shows;
    }
  }
}

const json kBorderlessArgs{{"width", 1920}, {"height", 1080}, {"mode", "borderless"}};

TEST(SaveSettings, WriteFailureLeavesTheWindowAlone) {
  TempDir dir;
  // A plain file sits where the folder for settings.json belongs, so the folder can't be made.
  // Error 17 is EEXIST on Linux.
  testing::write_file(dir / "config/" + testing::kIdentifier, "not a folder");
  FakeHost host(dir);
  expect_answer(handle_page_command("save_settings", kBorderlessArgs, host),
                failure("File exists (os error 17)"), "folder's place taken");
  EXPECT_TRUE(host.applied.empty());
}

// The file is written before the window is touched, so a failure answer here does not mean that
// nothing was saved: the new record stays on disk.
TEST(SaveSettings, MissingOrFailingWindowIsReportedAfterTheFileWasWritten) {
  TempDir dir;
  FakeHost host(dir);
  host.has_window = false;
  expect_answer(handle_page_command("save_settings", kBorderlessArgs, host),
                failure("missing window"), "no main window");
  EXPECT_EQ(testing::read_file(testing::settings_file_in(dir)), testing::kBorderlessText);

  host.has_window = true;
  // The second save uses a different record from the first, so finding the default text afterwards
  // shows that this save reached the disk too.
  host.apply_error = "window operation failed";
  expect_answer(
      handle_page_command("save_settings",
                          json{{"width", 1280}, {"height", 800}, {"mode", "windowed"}}, host),
      failure("window operation failed"), "window fails");
  EXPECT_EQ(testing::read_file(testing::settings_file_in(dir)), testing::kDefaultText);
}

TEST(LoadSettings, AnswersTheStoredRecordWithoutTouchingFileOrWindow) {
  TempDir dir;
  FakeHost host(dir);
  expect_answer(handle_page_command("load_settings", json::object(), host), ok(kDefaultAnswer),
                "first run");
  EXPECT_FALSE(testing::read_file(testing::settings_file_in(dir))) << "loading creates nothing";

  // Its answer is not checked here; this is the single save that the count of applied settings at
  // the end refers to.
  handle_page_command("save_settings", kBorderlessArgs, host);
  expect_answer(handle_page_command("load_settings", json{{"ignored", true}}, host),
                ok(kBorderlessAnswer), "after a save");

  // 1366x768 is not a listed size, so the answer falls back to the default, but loading must not
  // write that correction back to the file.
  const std::string hand_edited = R"({"display":{"width":1366,"height":768,"mode":"windowed"}})";
  testing::write_file(testing::settings_file_in(dir), hand_edited);
  // An empty byte payload is accepted as well, since the command reads no arguments.
  expect_answer(handle_page_command("load_settings", Bytes{}, host), ok(kDefaultAnswer),
                "unlisted size on disk");
  EXPECT_EQ(testing::read_file(testing::settings_file_in(dir)), hand_edited);
  EXPECT_EQ(host.applied.size(), 1u) << "only the save touched the window";
}

// The page's `status` of 3 has no effect: the exit is requested with 0.
TEST(QuitApp, PostsTheExitRequestAndAnswersNull) {
  TempDir dir;
  FakeHost host(dir);
  expect_answer(handle_page_command("quit_app", json{{"status", 3}}, host), ok("null"), "quit");
  EXPECT_EQ(host.exit_requests, std::vector<int>{0});
  EXPECT_TRUE(host.immediate_exits.empty());
}

// When request_exit returns false the command falls back to exit_now with status 0, and its result
// is kNoAnswer rather than an answer of null.
TEST(QuitApp, EndsAtOnceWithoutAnswerWhenTheRunLoopIsGone) {
  TempDir dir;
  FakeHost host(dir);
  host.run_loop_alive = false;
  EXPECT_EQ(handle_page_command("quit_app", json::object(), host).kind, Kind::kNoAnswer);
  EXPECT_EQ(host.immediate_exits, std::vector<int>{0});
}

// One host serves both calls, so a count of 2 shows that each command asked exactly once, the
// refused one included.
TEST(RetryLoad, AsksTheHostAndAnswersNullOrItsReason) {
  TempDir dir;
  FakeHost host(dir);
  expect_answer(handle_page_command("retry_load", json::object(), host), ok("null"), "retried");
  host.retry_error = "no page is waiting to be loaded again";
  expect_answer(handle_page_command("retry_load", json::object(), host),
                failure("no page is waiting to be loaded again"), "nothing to retry");
  EXPECT_EQ(host.retries, 2);
  EXPECT_TRUE(host.applied.empty() && host.exit_requests.empty());
}

TEST(CopyReport, AsksTheHostAndAnswersNullOrItsReason) {
  TempDir dir;
  FakeHost host(dir);
  expect_answer(handle_page_command("copy_report", json::object(), host), ok("null"), "copied");
  host.copy_error = "window not found: main";
  expect_answer(handle_page_command("copy_report", json::object(), host),
                failure("window not found: main"), "no window");
  EXPECT_EQ(host.copies, 2);
  // Retrying and copying have the same shape, so the retry count is checked too, in case one
  // command reaches the other's host call.
  EXPECT_TRUE(host.applied.empty() && host.exit_requests.empty() && host.retries == 0);
}

// Valid save arguments go with every name, so a loosely matched "SAVE_SETTINGS" would show itself
// by writing the file and changing the window, not only by its result kind.
TEST(PageCommands, OnlyTheExactNamesAreHandled) {
  // The explicit length of 9 keeps the trailing NUL in one of the names; built without it, the
  // string would end at the NUL and be the real "quit_app".
  const std::string names[] = {"Load_settings",
                               "quit_app ",
                               " quit_app",
                               "save_settings\n",
                               "SAVE_SETTINGS",
                               "quit",
                               "",
                               std::string("quit_app\0", 9),
                               "load_setting",
                               "retry_load\n",
                               "plugin:app|retry_load",
                               "copy_report ",
                               "plugin:app|copy_report",
                               "plugin:app|quit_app"};
  for (const auto& name : names) {
    TempDir dir;
    FakeHost host(dir);
    EXPECT_EQ(handle_page_command(name, kBorderlessArgs, host).kind, Kind::kNotHandled) << name;
    EXPECT_TRUE(host.exit_requests.empty() && host.immediate_exits.empty() &&
                host.applied.empty() && host.retries == 0 && host.copies == 0)
        << name;
    EXPECT_FALSE(testing::read_file(testing::settings_file_in(dir))) << name;
  }
}

}  // namespace
}  // namespace talvo::settings
