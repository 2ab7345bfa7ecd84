// The shipped shell on a Wayland desktop: a headless compositor of its own per test, the shell
// started with WAYLAND_DISPLAY and without DISPLAY or GDK_BACKEND, its page driven over the bridge.
//
// The compositor has no input devices, so the toolkit logs criticals about a missing keyboard on
// standard error; that is the test's setup, and standard error is not checked here.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "support/process.h"
#include "tests/e2e/event_pages.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pages.h"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::spawn;
using test_support::stop_group;

// The compositor's one output; larger than every stored size, so that none is clamped.
inline constexpr Size kOutputSize{2560, 1600};

constexpr char kNoBridge[] = "the page has no window.__BRIDGE_INTERNALS__.invoke";

// A headless compositor in a process group of its own, listening on a socket in a runtime
// folder of its own; stopped with the group when destroyed.
class Compositor {
 public:
  explicit Compositor(const ShellHome& home) : runtime_("talvo-e2e-wayland") {
    static std::atomic<int> counter = 0;
    socket_ = "talvo-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    fs::permissions(runtime_.path(), fs::perms::owner_all, fs::perm_options::replace);
    log_ = home.root() / (socket_ + ".log");
    const char* path = std::getenv("PATH");
    pid_ = spawn(
        {.program = "weston",
         .args = {"--backend=headless-backend.so", "--socket=" + socket_,
                  "--width=" + std::to_string(kOutputSize.width),
                  "--height=" + std::to_string(kOutputSize.height), "--idle-time=0"},
         .env =
             std::vector<std::string>{
                 "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"), "LANG=C.UTF-8",
                 "HOME=" + home.home().string(), "XDG_CONFIG_HOME=" + home.config_home().string(),
                 "XDG_RUNTIME_DIR=" + runtime_.path().string()},
         .stderr_path = log_});
    if (pid_ < 0) error_ = std::string("cannot start weston: ") + std::strerror(errno);
  }
  ~Compositor() {
    if (pid_ > 0) stop_group(pid_);
  }
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // Waits until the socket is there; gives why not otherwise.
  std::string wait_ready() {
    if (!error_.empty()) return error_;
    const fs::path socket = runtime_.path() / socket_;
    int status = 0;
    bool ended = false;
    const bool ready = wait_until(
        [&] {
          ended = ended || waitpid(pid_, &status, WNOHANG) == pid_;
          return ended || fs::is_socket(socket);
        },
        kStartTimeout);
    if (ended) {
      pid_ = -1;
      return "weston ended at start-up; its log: " + read_file(log_).value_or("");
    }
    if (!ready) return "weston made no socket " + socket.string();
    return "";
  }

  const std::string& socket() const { return socket_; }
  const fs::path& runtime_dir() const { return runtime_.path(); }

 private:
  TempDir runtime_;
  std::string socket_;
  fs::path log_;
  std::string error_;
  pid_t pid_ = -1;
};

Json record(unsigned width, unsigned height, const char* mode) {
  return Json{{"display", Json{{"width", width}, {"height", height}, {"mode", mode}}}};
}

class WaylandTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(shell_binary())) << "the shell binary is not built: " << shell_binary();
    ASSERT_EQ(server_.error(), "");
    server_.serve_default({.body = kProbePage});
    const std::string error = compositor_.wait_ready();
    ASSERT_EQ(error, "");
  }

  // The shell as a Wayland session starts it: the compositor's socket and runtime folder, no X
  // display, and no backend forced on the toolkit.
  std::unique_ptr<Shell> start(std::vector<EnvChange> more = {}) {
    ShellOptions options{.env = {{"WAYLAND_DISPLAY", compositor_.socket()},
                                 {"XDG_RUNTIME_DIR", compositor_.runtime_dir().string()},
                                 {"DISPLAY", std::nullopt},
                                 {"GDK_BACKEND", std::nullopt}}};
    for (auto& change : more) options.env.push_back(std::move(change));
    return std::make_unique<Shell>(home_, std::move(options));
  }

  std::optional<Json> wait_loaded() {
    return server_.wait_for_report(
        [](const Json& report) { return report.value("event", "") == "loaded"; });
  }

  // Runs one step in the page and gives its report {ok, value, step}.
  Json run_step(Json step) { return e2e::run_step(server_, std::move(step), shell_.get()); }
  Json invoke(const std::string& command, Json args = Json::object()) {
    return run_step(invoke_step(command, std::move(args)));
  }

  // The page's inner size once it is `expected`, or the last one seen when it never becomes so.
  Size wait_inner_size(Size expected) {
    Size seen;
    wait_until(
        [&] {
          const Json state = run_step(Json{{"probe", true}})["value"];
          if (!state.is_object()) return true;
          seen = {state.value("innerWidth", 0), state.value("innerHeight", 0)};
          return seen == expected;
        },
        kStateTimeout, 100ms);
    return seen;
  }

  ShellHome home_;
  TestServer server_{3001};
  Compositor compositor_{home_};
  std::unique_ptr<Shell> shell_;
};

// The compositor is told the app id in the client's own protocol traffic, which the Wayland
// library writes to standard error on request.
TEST_F(WaylandTest, TheWindowsAppIdIsTheIdentifier) {
  shell_ = start({{"WAYLAND_DEBUG", "client"}});
  ASSERT_TRUE(wait_loaded()) << "running: " << shell_->running() << "; " << shell_->wait(1s);
  const std::string request = "set_app_id(\"" + application_identifier() + "\")";
  const std::string trace = shell_->stderr_text();
  EXPECT_NE(trace.find(request), std::string::npos) << "no " << request << " in the trace";
}

// The window's size reaches an event listener of the page as it does under X11, in physical
// pixels; the size comes from the toolkit's own allocation, which the compositor does not alter.
TEST_F(WaylandTest, ResizeReachesAnEventListener) {
  server_.serve_default({.body = kEventPage});
  shell_ = start();
  const auto loaded = wait_loaded();
  ASSERT_TRUE(loaded) << "running: " << shell_->running() << "; " << shell_->wait(1s);
  ASSERT_TRUE(loaded->value("bridge", false)) << kNoBridge;
  const Json listened =
      run_step(Json{{"listen", "bridge://resize"}, {"target", Json{{"kind", "Any"}}}});
  ASSERT_EQ(listened["ok"], true) << listened;
  const auto id = listened["value"].get<std::uint32_t>();

  server_.queue_step(
      invoke_step("save_settings", Json{{"width", 1600}, {"height", 900}, {"mode", "windowed"}}));
  bool answered = false;
  bool resized = false;
  std::vector<std::string> seen;
  server_.wait_for_report([&](const Json& report) {
    if (report.contains("step")) answered = report["ok"] == true;
    if (report.contains("delivered")) {
      const Json& d = report["delivered"];
      seen.push_back(d.dump());
      resized = resized ||
                (d["id"] == id && d["event"] == "bridge://resize" &&
                 d["payload"].value("width", 0) == 1600 && d["payload"].value("height", 0) == 900);
    }
    return answered && resized;
  });
  EXPECT_TRUE(answered);
  EXPECT_TRUE(resized) << testing::PrintToString(seen);

  server_.queue_step(Json{{"cmd", "quit_app"}, {"args", Json::object()}});
  const ExitResult result = shell_->wait();
  EXPECT_TRUE(result.succeeded()) << result;
}

struct WaylandCase {
  const char* what;
  std::optional<std::string> stored;  // the settings file before the start; nullopt: a first run
  Size at_load;                       // the page's inner size after the start; empty: the output's
  const char* command;                // a shell command run after the page has loaded
  Json args;
  Json answer;
  std::string settings;  // the settings file afterwards
  Size inner;            // the page's inner size afterwards; empty: the output's
  friend void PrintTo(const WaylandCase& row, std::ostream* out) { *out << row.what; }
};

class WaylandSessionTest : public WaylandTest, public testing::WithParamInterface<WaylandCase> {};

Size or_output(Size size) { return size == Size{} ? kOutputSize : size; }

// Every row starts the shell, runs one command, looks at the page and the file, and ends the
// shell through the page.
TEST_P(WaylandSessionTest, CommandTakesEffectAndQuitEndsTheShell) {
  const auto& row = GetParam();
  if (row.stored) home_.write_settings(*row.stored);
  shell_ = start();
  const auto loaded = wait_loaded();
  ASSERT_TRUE(loaded) << "running: " << shell_->running() << "; " << shell_->wait(1s);
  EXPECT_FALSE(server_.requests_for("/").empty());
  ASSERT_TRUE(loaded->value("bridge", false)) << kNoBridge;
  EXPECT_EQ(home_.settings_text().value_or("<missing>"), row.stored.value_or(kDefaultSettingsText));
  EXPECT_EQ(wait_inner_size(or_output(row.at_load)), or_output(row.at_load));

  const Json answer = invoke(row.command, row.args);
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["value"].dump(), row.answer.dump());
  EXPECT_EQ(home_.settings_text().value_or("<missing>"), row.settings);
  EXPECT_EQ(wait_inner_size(or_output(row.inner)), or_output(row.inner)) << shell_->stderr_text();

  server_.queue_step(Json{{"cmd", "quit_app"}, {"args", Json::object()}});
  const ExitResult result = shell_->wait();
  EXPECT_TRUE(result.succeeded()) << result;
}

Json save_args(unsigned width, unsigned height, const char* mode) {
  return Json{{"width", width}, {"height", height}, {"mode", mode}};
}

INSTANTIATE_TEST_SUITE_P(Commands, WaylandSessionTest,
                         testing::Values(WaylandCase{"FirstRunLoadSettings",
                                                     std::nullopt,
                                                     {1280, 800},
                                                     "load_settings",
                                                     Json::object(),
                                                     record(1280, 800, "windowed"),
                                                     kDefaultSettingsText,
                                                     {1280, 800}},
                                         WaylandCase{"FirstRunSaveBorderless",
                                                     std::nullopt,
                                                     {1280, 800},
                                                     "save_settings",
                                                     save_args(1920, 1080, "borderless"),
                                                     record(1920, 1080, "borderless"),
                                                     settings_text(1920, 1080, "borderless"),
                                                     {1920, 1080}},
                                         WaylandCase{"FirstRunSaveWindowed",
                                                     std::nullopt,
                                                     {1280, 800},
                                                     "save_settings",
                                                     save_args(1600, 900, "windowed"),
                                                     record(1600, 900, "windowed"),
                                                     settings_text(1600, 900, "windowed"),
                                                     {1600, 900}},
                                         WaylandCase{"FirstRunSaveFullscreen",
                                                     std::nullopt,
                                                     {1280, 800},
                                                     "save_settings",
                                                     save_args(1600, 900, "fullscreen"),
                                                     record(1600, 900, "fullscreen"),
                                                     settings_text(1600, 900, "fullscreen"),
                                                     {}},
                                         WaylandCase{"StoredBorderlessLoadSettings",
                                                     settings_text(1920, 1080, "borderless"),
                                                     {1920, 1080},
                                                     "load_settings",
                                                     Json::object(),
                                                     record(1920, 1080, "borderless"),
                                                     settings_text(1920, 1080, "borderless"),
                                                     {1920, 1080}},
                                         WaylandCase{"StoredBorderlessSaveWindowed",
                                                     settings_text(1920, 1080, "borderless"),
                                                     {1920, 1080},
                                                     "save_settings",
                                                     save_args(1600, 900, "windowed"),
                                                     record(1600, 900, "windowed"),
                                                     settings_text(1600, 900, "windowed"),
                                                     {1600, 900}},
                                         WaylandCase{"StoredFullscreenSaveBorderless",
                                                     settings_text(1600, 900, "fullscreen"),
                                                     {},
                                                     "save_settings",
                                                     save_args(1920, 1080, "borderless"),
                                                     record(1920, 1080, "borderless"),
                                                     settings_text(1920, 1080, "borderless"),
                                                     {1920, 1080}},
                                         WaylandCase{"StoredFullscreenSaveWindowed",
                                                     settings_text(1600, 900, "fullscreen"),
                                                     {},
                                                     "save_settings",
                                                     save_args(1280, 720, "windowed"),
                                                     record(1280, 720, "windowed"),
                                                     settings_text(1280, 720, "windowed"),
                                                     {1280, 720}}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace talvo::e2e
