// End-to-end test harness: a private X display with a window manager, a local HTTP server that
// records what the shell's web view asked for and what test pages reported, a runner for the built
// shell binary with its own HOME and XDG folders, and readers of the shell window's X11 state.
#pragma once

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/display.h"
#include "support/files.h"

struct _XDisplay;

namespace talvo::e2e {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::milliseconds;
// Reports keep their members in the order the page wrote them.
using Json = nlohmann::ordered_json;

// Generous limits that only stop a hung test; nothing is asserted about speed.
inline constexpr Milliseconds kStartTimeout = 30s;
inline constexpr Milliseconds kExitTimeout = 20s;
inline constexpr Milliseconds kStateTimeout = 10s;

// The application identifier the binary was built with; it names the per-user folders.
std::string application_identifier();

// The shell binary under test: the one built beside the tests, or $TALVO_E2E_BINARY.
std::string shell_binary();

// The settings file as the shell writes it for a record.
std::string settings_text(unsigned width, unsigned height, std::string_view mode);
// What a first run writes.
inline const std::string kDefaultSettingsText =
    "{\n  \"display\": {\n    \"width\": 1280,\n    \"height\": 800,\n"
    "    \"mode\": \"windowed\"\n  }\n}\n";

// Polls `condition` until it holds or `timeout` passes; gives its last answer.
bool wait_until(const std::function<bool()>& condition, Milliseconds timeout,
                Milliseconds step = 50ms);

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// ---------------------------------------------------------------------------------------------
// Display: Xvfb with openbox, started once per test process.

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Size& size) {
    return out << size.width << "x" << size.height;
  }
};

// The screen of the private X server; large enough for a 1280 x 800 window at scale 2 plus frame.
// A test program may ask for another size with TALVO_E2E_SCREEN=WxH, or with TALVO_E2E_PANEL=WxH
// for a handheld's panel in its game mode: no window manager, and the root window marked with
// kGamescopeRootProperty.
inline constexpr Size kScreenSize{3840, 2160};
inline constexpr char kGamescopeRootProperty[] = "GAMESCOPE_XWAYLAND_SERVER_ID";

class DisplayEnvironment : public testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  // ":N" of the running private server; empty before SetUp.
  static const std::string& display();

 private:
  std::unique_ptr<test_support::UserFolders> home_;
  std::optional<test_support::XServer> xvfb_;
  pid_t window_manager_ = -1;
};

// Runs xdotool with `args` on the test display, as a player's mouse and keys: its exit status,
// or nullopt when it could not be started or had not ended within kStateTimeout. A late one is
// stopped then, or left to finish: "mousemove --sync" to where the pointer already is waits for
// the next move, which the next call makes, and clicks after it.
enum class Late { kStop, kLeave };
std::optional<int> xdotool(std::vector<std::string> args, Late late = Late::kStop);

// ---------------------------------------------------------------------------------------------
// Local HTTP server.

struct Request {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // The first value of a header (names compared without case), if present.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
};

// Serves pages from a table on 127.0.0.1:<port>, on a thread of its own. Besides the table it
// answers two paths for test pages: POST /report records a JSON report, and GET /next hands out
// the next queued step (200 with JSON) or 204 when none is queued.
class TestServer {
 public:
  explicit TestServer(std::uint16_t port = 3001);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Empty when the server listens; otherwise why it could not.
  const std::string& error() const { return error_; }
  std::string url(std::string_view path = "/") const;

  void serve(std::string path, Response response);
  // The answer for paths not in the table (404 unless set).
  void serve_default(Response response);
  void queue_step(Json step);

  std::vector<Request> requests() const;
  std::vector<Request> requests_for(std::string_view path) const;
  // Takes the oldest report not taken yet, waiting for one up to `timeout`.
  std::optional<Json> wait_for_report(Milliseconds timeout = kStartTimeout);
  // Takes reports until one satisfies `wanted`, which sees every report taken; `timeout` is for
  // them all.
  std::optional<Json> wait_for_report(const std::function<bool(const Json&)>& wanted,
                                      Milliseconds timeout = kStartTimeout);
  // Waits until some request for `path` has arrived.
  bool wait_for_request(std::string_view path, Milliseconds timeout = kStartTimeout) const;

 private:
  static void handle(SoupServer* server, SoupServerMessage* message, const char* path,
                     GHashTable* query, gpointer self) noexcept;
  void run(std::promise<std::string>& listening);
  Response answer(const Request& request);

  std::uint16_t port_;
  std::string error_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Response, std::less<>> pages_;
  std::optional<Response> default_page_;
  std::vector<Request> requests_;
  std::deque<Json> reports_;
  std::deque<Json> steps_;
};

// ---------------------------------------------------------------------------------------------
// The shell process.

// Fresh HOME and XDG folders for one test.
class ShellHome : public test_support::UserFolders {
 public:
  ShellHome() : UserFolders("talvo-e2e-home") {}
  std::filesystem::path settings_file() const {
    return config_home() / application_identifier() / "settings.json";
  }
  std::filesystem::path storage_dir() const { return data_home() / application_identifier(); }
  std::filesystem::path cookies_file() const { return storage_dir() / "cookies"; }

  void write_settings(std::string_view text) const;
  std::optional<std::string> settings_text() const { return read_file(settings_file()); }
};

// An environment change for one run: a value to set, or nullopt to remove the variable.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

struct ShellOptions {
  std::vector<std::string> args{};
  // Applied after the defaults (HOME, XDG folders, DISPLAY, NO_AT_BRIDGE, TALVO_DESKTOP_URL
  // pointing at the test server's root).
  std::vector<EnvChange> env{};
  // A command the binary is started under, which runs the binary given after these words (with
  // its arguments) in the same process, as `exec` would; empty: the binary itself.
  std::vector<std::string> wrapper{};
};

struct ExitResult {
  bool timed_out = false;
  bool exited = false;  // normal exit; otherwise killed by `signal`
  int status = -1;
  int signal = 0;
  std::string stderr_text{};
  bool succeeded() const { return exited && status == 0; }
};
std::ostream& operator<<(std::ostream& out, const ExitResult& result);

class Shell {
 public:
  Shell(const ShellHome& home, ShellOptions options = {});
  // Stops the process group if it is still running.
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the process to end; kills its process group once `timeout` has passed.
  ExitResult wait(Milliseconds timeout = kExitTimeout);
  std::string stderr_text() const;

 private:
  void reap(int wait_status);

  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<ExitResult> result_;
};

// Runs the shell to its end (or the timeout) and gives the outcome.
ExitResult run_shell(const ShellHome& home, ShellOptions options = {},
                     Milliseconds timeout = kExitTimeout);

// A report the page made about something else than what a wait was for.
using PassedOver = std::function<void(const Json&)>;

// Queues `step` for the page of `server` and gives the page's report of it: the next report
// that carries "step". Reports met on the way go to `passed_over`. When none comes, a failure is
// recorded, with the standard error of `shell` if given, and the answer is
// {"ok": null, "value": null}.
Json run_step(TestServer& server, Json step, const Shell* shell,
              const PassedOver& passed_over = nullptr);
// The step that invokes `command` with `args` in the page.
inline Json invoke_step(const std::string& command, Json args = Json::object()) {
  return Json{{"cmd", command}, {"args", std::move(args)}};
}

// ---------------------------------------------------------------------------------------------
// X11 state of the shell's window, read from outside.

struct MotifHints {
  unsigned long flags = 0;
  unsigned long functions = 0;
  unsigned long decorations = 0;
  // The decorations field is in force and asks for none.
  bool undecorated() const { return (flags & 2) != 0 && decorations == 0; }
};

// The parts of WM_NORMAL_HINTS the tests look at; zero where a size is not given.
struct NormalHints {
  Size min;
  Size max;
};

struct FrameExtents {
  long left = 0, right = 0, top = 0, bottom = 0;
};

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Point& point) {
    return out << point.x << "," << point.y;
  }
};

struct Rect {
  Point position;
  Size size;
  friend bool operator==(const Rect&, const Rect&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Rect& rect) {
    return out << rect.size << "+" << rect.position;
  }
};

// An X11 window id; Xlib itself stays out of this header because its macros clash with gtest.
using Window = unsigned long;

class X11 {
 public:
  X11();
  ~X11();
  X11(const X11&) = delete;
  X11& operator=(const X11&) = delete;

  // The mapped top-level client window whose _NET_WM_PID is `pid`.
  std::optional<Window> wait_for_window(pid_t pid, Milliseconds timeout = kStartTimeout);
  std::vector<Window> windows_of(pid_t pid);

  std::string wm_name(Window window);
  std::string net_wm_name(Window window);
  std::pair<std::string, std::string> wm_class(Window window);
  // Sizes of the icons in _NET_WM_ICON.
  std::vector<Size> icon_sizes(Window window);
  std::vector<std::string> net_wm_state(Window window);
  bool fullscreen(Window window);
  std::optional<MotifHints> motif_hints(Window window);
  std::optional<NormalHints> normal_hints(Window window);
  std::optional<FrameExtents> frame_extents(Window window);
  // The client area, the size the toolkit gave the window.
  Size client_size(Window window);
  // The client area's top-left corner on the screen.
  std::optional<Point> origin(Window window);
  // The window manager's frame around the client (its ancestor just below the root window), as
  // xwininfo -frame shows it; the client's own geometry when it is not reparented.
  std::optional<Rect> frame_geometry(Window window);
  Size screen_size();
  // The colour (0xRRGGBB) the window shows at a point of its client area, if it can be read.
  std::optional<unsigned long> pixel(Window window, Point at);

  // Puts the handheld session's mark on the root window, or takes it away.
  void set_root_marker(bool present);

  // What a click on the close button does: the window manager is asked to close the window.
  void close_window(Window window);
  // A configure request from another client, as `xdotool windowsize` sends.
  void request_size(Window window, Size size);
  // A resize on the user's behalf, through the window manager.
  void user_resize(Window window, Size size);

  bool wait_for_size(Window window, Size size, Milliseconds timeout = kStateTimeout);
  // The window manager has given the window a title bar and the toolkit did not ask for none.
  bool decorated(Window window);
  // The toolkit asked for no decorations and the window manager drew no title bar.
  bool undecorated(Window window);
  // The mapped override-redirect windows on the screen: menus and other pop-ups, which the
  // window manager never sees.
  std::vector<Window> popups();

 private:
  unsigned long atom(const char* name);
  std::vector<unsigned long> cardinals(Window window, const char* property, unsigned long type);
  std::vector<Window> client_list();

  _XDisplay* display_ = nullptr;
};

// ---------------------------------------------------------------------------------------------

// A test with its own home, a server on 127.0.0.1:3001 that answers every path with the probe
// page, and a connection to the test display. The shell a test starts with start_page is shell_,
// its window window_ and the page's load report loaded_.
class ShellTest : public testing::Test {
 protected:
  void SetUp() override;

  std::unique_ptr<Shell> start(ShellOptions options = {}) {
    return std::make_unique<Shell>(home_, std::move(options));
  }
  // The shell's window, or nullopt (with a failure recorded) when none appears.
  std::optional<Window> window_of(Shell& shell);
  // The next report with "event": "loaded"; the others go to passed_over.
  std::optional<Json> wait_loaded(TestServer& server, Milliseconds timeout = kStartTimeout);
  std::optional<Json> wait_loaded() { return wait_loaded(server_); }
  // Closes the window as its close button would and waits for the process to end.
  ExitResult close_and_wait(Shell& shell, Window window);

  // Starts the shell on `server`'s root (unless `options` name another address) and waits for
  // its window and the page's load report.
  // Gives whether the page has the bridge; a failure is recorded when the window or the page
  // does not come.
  bool start_page(TestServer& server, ShellOptions options = {});
  bool start_page(ShellOptions options = {}) { return start_page(server_, std::move(options)); }
  // Runs one command in the page of `server` and gives the page's report {ok, value, step}.
  Json invoke(TestServer& server, const std::string& command, Json args = Json::object()) {
    return run_step(server, invoke_step(command, std::move(args)), shell_.get(),
                    [this](const Json& report) { passed_over(report); });
  }
  Json invoke(const std::string& command, Json args = Json::object()) {
    return invoke(server_, command, std::move(args));
  }
  // Closes the window of shell_, when it still runs, and expects a clean exit.
  void close();

  // Where the waits of this fixture put the reports they were not waiting for; dropped unless a
  // test keeps them.
  virtual void passed_over(const Json& report) { (void)report; }

  ShellHome home_;
  TestServer server_{3001};
  std::unique_ptr<X11> x11_;
  std::unique_ptr<Shell> shell_;
  std::optional<Window> window_;
  std::optional<Json> loaded_;
};

}  // namespace talvo::e2e
