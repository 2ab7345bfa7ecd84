/*
 * Gives the end-to-end tests a private X display, a local web server and a launched shell, and
 * lets them look at the shell's windows through Xlib. The display environment comes up once per
 * test program and publishes the display name, which X connections and launched programs then use.
 * Each server runs on its own thread and shares its pages, queued steps and received reports with
 * the test thread under one mutex. A test queues a step, the page fetches it from /next and posts
 * its result to /report, and the test thread wakes to take it. Window state changes on the X
 * server's own time, so most checks on it are polled against a deadline.
 */
#include "tests/e2e/harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/gobject_ptr.h"
#include "support/process.h"
#include "tests/e2e/pages.h"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::spawn;
using test_support::stop_group;
using test_support::wait_for_exit;

// Written by the display environment's set-up and read afterwards without a lock. While it is
// empty, the fixture's set-up stops before opening a connection.
std::string g_display;  // set once the private X server runs

// The fallback stands in only for an unset variable; one that is set but empty is returned as the
// empty string.
std::string environment_value(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

// Launched programs get this short list instead of a copy of the caller's environment, so the
// variables of the machine running the tests do not change the outcome.
std::vector<std::string> base_environment() {
  return {"PATH=" + environment_value("PATH", "/usr/local/bin:/usr/bin:/bin"), "LANG=C.UTF-8"};
}

// Xlib's default handler ends the process on a protocol error. A window can vanish between being
// listed and being queried, so errors are dropped here and the failed Xlib calls report through
// their return values.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The error handler belongs to the whole process, so the static initialiser installs it once,
// before the first connection is opened. The caller owns the connection and closes it.
Display* open_test_display() {
  static const bool handler_set = [] {
    XSetErrorHandler(&ignore_x_errors);
    return true;
  }();
  (void)handler_set;
  return XOpenDisplay(g_display.c_str());
}

}  // namespace

std::string application_identifier() { return TALVO_IDENTIFIER; }

// TALVO_E2E_BINARY lets a run test another binary than the one fixed at build time.
std::string shell_binary() { return environment_value("TALVO_E2E_BINARY", TALVO_DESKTOP_BINARY); }

// Tests compare this with the settings file as text, so indentation, key order and the final
// newline all count. For 1600, 900 and "borderless" the width line reads four spaces, then
// "width": 1600 and a comma.
std::string settings_text(unsigned width, unsigned height, std::string_view mode) {
  return "{\n  \"display\": {\n    \"width\": " + std::to_string(width) +
         ",\n    \"height\": " + std::to_string(height) + ",\n    \"mode\": \"" +
         std::string(mode) + "\"\n  }\n}\n";
}

// The condition is checked before any sleep, and once more when the deadline has passed, so a
// change during the last sleep still counts. The condition runs on the calling thread and can
// overrun the timeout by its own duration. A condition that stays false turns this into a plain
// pause.
bool wait_until(const std::function<bool()>& condition, Milliseconds timeout, Milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(step);
  }
}

// ---------------------------------------------------------------------------------------------

const std::string& DisplayEnvironment::display() { return g_display; }

// Gives the raw wait status, which is 0 only for a normal exit with status 0. An empty result
// means that xdotool did not start or was still running after kStateTimeout; in the second case it
// is stopped only if the caller asked for that.
std::optional<int> xdotool(std::vector<std::string> args, Late late) {
  const pid_t pid = test_support::spawn(
      {.program = "xdotool",
       .args = std::move(args),
       .env = std::vector<std::string>{"DISPLAY=" + DisplayEnvironment::display(),
                                       "PATH=/usr/local/bin:/usr/bin:/bin"}});
  if (pid <= 0) return std::nullopt;
  const auto status = test_support::wait_for_exit(pid, kStateTimeout);
  if (!status && late == Late::kStop) test_support::stop_group(pid);
  return status;
}

// The order matters: folders first, since the logs go there, then the X server, then the display
// name, and only then the programs and connections that need the name.
void DisplayEnvironment::SetUp() {
  home_ = std::make_unique<test_support::UserFolders>("talvo-e2e-display");
  const fs::path home = home_->home();

  std::vector<std::string> env = base_environment();
  env.push_back("HOME=" + home.string());
  // A test program may ask for a smaller screen, as a player's laptop has.
  Size screen = kScreenSize;
  // Or a handheld's panel in its game mode, which has no window manager.
  const char* panel = std::getenv("TALVO_E2E_PANEL");
  // The panel size wins when both variables are set, and it also selects the branch below that
  // starts no window manager.
  if (const char* asked = panel != nullptr ? panel : std::getenv("TALVO_E2E_SCREEN")) {
    // A text such as "1280x800" sets width 1280 and height 800. Text that does not begin with a
    // number leaves the default size in place.
    std::sscanf(asked, "%dx%d", &screen.width, &screen.height);
  }
  auto xvfb = test_support::XServer::start({.width = screen.width,
                                            .height = screen.height,
                                            .env = env,
                                            .log = home_->root() / "xvfb.log"});
  ASSERT_TRUE(xvfb) << xvfb.error();
  xvfb_ = std::move(*xvfb);
  // Has to be set before open_test_display is called, which connects to whatever name is stored
  // here.
  g_display = xvfb_->display();

  // The game mode's X server marks its root window.
  if (panel != nullptr) {
    Display* display = open_test_display();
    ASSERT_NE(display, nullptr) << "cannot open " << g_display;
    const long id = 1;
    // Xlib takes format-32 data as an array of long, also where a long is 64 bits wide, so the
    // value passed must be a long and not a 32-bit integer.
    XChangeProperty(display, DefaultRootWindow(display),
                    XInternAtom(display, kGamescopeRootProperty, False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&id), 1);
    XCloseDisplay(display);
    // Leaving here is what keeps the panel case without a window manager.
    return;
  }

  // These join the environment only now because the X server was started without them and its
  // display name was not known before.
  env.push_back("DISPLAY=" + g_display);
  env.push_back("XDG_CONFIG_HOME=" + home_->config_home().string());
  env.push_back("XDG_RUNTIME_DIR=" + home_->runtime_dir().string());
  window_manager_ = spawn({.program = "openbox",
                           .args = {"--sm-disable"},
                           .env = env,
                           .stderr_path = home_->root() / "openbox.log"});
  ASSERT_GT(window_manager_, 0) << "cannot start openbox: " << std::strerror(errno);

  // The window manager is ready once it has announced itself on the root window.
  Display* display = open_test_display();
  ASSERT_NE(display, nullptr) << "cannot open " << g_display;
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  // The property is read afresh on each poll over the one connection. One returned item means that
  // the announcement is there; a missing property also gives Success, but with a count of zero.
  const bool ready = wait_until(
      [&] {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        const bool present =
            XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                               &type, &format, &count, &remaining, &data) == Success &&
            count == 1;
        // Each read may allocate a buffer, so it is released on every poll, whether or not the
        // property was found.
        if (data != nullptr) XFree(data);
        return present;
      },
      20s);
  XCloseDisplay(display);
  ASSERT_TRUE(ready) << "openbox did not start; its log: "
                     << read_file(home_->root() / "openbox.log").value_or("");
}

// Takes things down in the reverse order of set-up: the window manager is a client of the X
// server, and both write their logs into the folders removed last.
void DisplayEnvironment::TearDown() {
  if (window_manager_ > 0) stop_group(window_manager_);
  window_manager_ = -1;
  xvfb_.reset();
  home_.reset();
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> Request::header(std::string_view name) const {
  // Header names are compared without regard to ASCII case, and the first match wins when a header
  // was sent more than once.
  for (const auto& [key, value] : headers) {
    if (g_ascii_strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
  }
  return std::nullopt;
}

// Blocks until the server thread has reported that it listens or why it cannot, so a constructed
// server has a settled error text. After a failure the thread has ended and is joined at once, and
// the destructor then finds nothing to stop.
TestServer::TestServer(std::uint16_t port) : port_(port) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<std::string> listening;
  auto outcome = listening.get_future();
  thread_ = std::thread([this, &listening] { run(listening); });
  error_ = outcome.get();
  if (!error_.empty()) {
    thread_.join();
  }
}

// The loop and its context are released only after the thread that uses them has been joined.
TestServer::~TestServer() {
  if (thread_.joinable()) {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Runs on the server thread. The context must be made the thread's default before libsoup sets up
// its sources, because those attach to the default context of the moment, and that is the one this
// loop serves.
void TestServer::run(std::promise<std::string>& listening) {
  g_main_context_push_thread_default(context_);
  {
    // The inner block makes the server and the addresses go out of scope while the context is
    // still the thread's default.
    auto server = GObjectPtr<SoupServer>::adopt(soup_server_new(nullptr, nullptr));
    soup_server_add_handler(server.get(), nullptr, &TestServer::handle, this, nullptr);
    auto address = GObjectPtr<GInetAddress>::adopt(g_inet_address_new_from_string("127.0.0.1"));
    auto socket_address =
        GObjectPtr<GSocketAddress>::adopt(g_inet_socket_address_new(address.get(), port_));
    // The port may still be held by another run's server on this machine; wait for it a while.
    GError* raw_error = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Only an address in use is tried again, every 200 ms for up to 120 seconds. Success, another
    // error or the deadline ends the loop, and raw_error then tells success from failure.
    while (!soup_server_listen(server.get(), socket_address.get(), SoupServerListenOptions(0),
                               &raw_error) &&
           g_error_matches(raw_error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE) &&
           std::chrono::steady_clock::now() < deadline) {
      // GLib wants the error pointer to be null when a call is given it, so the old error is
      // cleared before the next attempt.
      g_clear_error(&raw_error);
      std::this_thread::sleep_for(200ms);
    }
    if (raw_error != nullptr) {
      GErrorPtr error(raw_error);
      // This text becomes the error the constructor stores; the empty string in the other branch
      // means that the server is listening.
      listening.set_value("cannot listen on 127.0.0.1:" + std::to_string(port_) + ": " +
                          error->message);
    } else {
      listening.set_value("");
      g_main_loop_run(loop_);
      soup_server_disconnect(server.get());
    }
  }
  g_main_context_pop_thread_default(context_);
}

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// A second call for a path replaces the first response. The path is stored without a query, since
// requests are looked up by path alone: "/index.html?automation" is answered by what is served as
// "/index.html".
void TestServer::serve(std::string path, Response response) {
  std::lock_guard lock(mutex_);
  pages_[std::move(path)] = std::move(response);
}

void TestServer::serve_default(Response response) {
  std::lock_guard lock(mutex_);
  default_page_ = std::move(response);
}

// Steps are handed out in the order queued, one for each request to /next.
void TestServer::queue_step(Json step) {
  std::lock_guard lock(mutex_);
  steps_.push_back(std::move(step));
}

// Returns a copy made under the lock, so the caller can go through it while the server thread goes
// on recording.
std::vector<Request> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<Request> TestServer::requests_for(std::string_view path) const {
  std::vector<Request> matching;
  for (auto& request : requests()) {
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

// Takes the oldest report out of the queue, so each report is given out once. A report that
// arrived before the call is returned without waiting.
std::optional<Json> TestServer::wait_for_report(Milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return !reports_.empty(); })) return std::nullopt;
  Json report = std::move(reports_.front());
  reports_.pop_front();
  return report;
}

// Reports that do not match are taken from the queue and lost to later calls, so the predicate is
// the place to keep them. The timeout covers the whole search: with 10 seconds allowed and an
// unwanted report after 3, the next wait gets about 7.
std::optional<Json> TestServer::wait_for_report(const std::function<bool(const Json&)>& wanted,
                                                Milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto report = wait_for_report(left);
    if (!report || wanted(*report)) return report;
  }
}

// Searches everything recorded since the server started, so a request made before the call
// satisfies it at once. Nothing is consumed.
bool TestServer::wait_for_request(std::string_view path, Milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& request : requests_) {
      if (request.path == path) return true;
    }
    return false;
  });
}

// Runs on the server thread with the lock held throughout, so recording a request and choosing its
// answer form one step for the test thread. A POST to /report and any request for /next are
// settled before the served pages, which therefore cannot replace them; the default page comes
// last, before the 404.
Response TestServer::answer(const Request& request) {
  std::lock_guard lock(mutex_);
  // Recorded before the answer is chosen, so requests that end in 404 are listed too.
  requests_.push_back(request);
  Response response;
  if (request.path == "/report" && request.method == "POST") {
    // Parsing is told not to throw. A body that is not JSON is kept under "unparsed", so the test
    // sees what the page sent instead of timing out.
    auto report = Json::parse(request.body, nullptr, false);
    if (report.is_discarded()) report = Json{{"unparsed", request.body}};
    reports_.push_back(std::move(report));
    response.status = 204;
  } else if (request.path == "/next") {
    if (steps_.empty()) {
      // With no step queued the page gets an empty 204 at once, not a held request, so it has to
      // ask again.
      response.status = 204;
    } else {
      response.content_type = "application/json";
      response.body = steps_.front().dump();
      steps_.pop_front();
    }
  } else if (auto page = pages_.find(request.path); page != pages_.end()) {
    response = page->second;
  } else if (default_page_) {
    response = *default_page_;
  } else {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "not found";
  }
  // Every request wakes the waiters, since one may be waiting for a report and another for a
  // request; each checks its own condition again.
  changed_.notify_all();
  return response;
}

// Called by libsoup from C code on the server thread, with the pointer given at registration as
// self. An exception must not pass through C frames, so it is caught here and turned into status
// 500.
void TestServer::handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                        gpointer self) noexcept {
  try {
    Request request;
    request.method = soup_server_message_get_method(message);
    request.path = path;
    // The query pointer is null when the address has none, and the request's query then stays
    // empty.
    if (const char* query = g_uri_get_query(soup_server_message_get_uri(message))) {
      request.query = query;
    }
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(message));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      request.headers.emplace_back(name, value);
    }
    // Flattening gives the body as one block, which the smart pointer releases. The data pointer
    // can be null for an empty body, hence the check before the copy.
    GBytesPtr body(soup_message_body_flatten(soup_server_message_get_request_body(message)));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
    if (data != nullptr) request.body.assign(data, size);

    const Response response = static_cast<TestServer*>(self)->answer(request);
    soup_server_message_set_status(message, response.status, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    // Keeps the page from answering a repeated request out of its cache, which would hide newly
    // queued steps or a replaced page.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    for (const auto& [header, header_value] : response.headers) {
      soup_message_headers_append(headers, header.c_str(), header_value.c_str());
    }
    // A 204 response carries no body, so neither content nor content type is set for it.
    if (response.status != 204) {
      // The bytes must be copied: the response is a local object that is gone before libsoup has
      // sent them.
      soup_server_message_set_response(message, response.content_type.c_str(), SOUP_MEMORY_COPY,
                                       response.body.data(), response.body.size());
    }
  } catch (...) {
    soup_server_message_set_status(message, 500, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------

void ShellHome::write_settings(std::string_view text) const { write_file(settings_file(), text); }

std::ostream& operator<<(std::ostream& out, const ExitResult& result) {
  if (result.timed_out) out << "timed out; ";
  if (result.exited) {
    out << "exit status " << result.status;
  } else {
    out << "killed by signal " << result.signal;
  }
  return out << "; stderr: \"" << result.stderr_text << "\"";
}

// The environment is built in layers: the defaults here, then the home's variables, then the
// caller's changes. A failed start does not throw; it is stored as a finished result.
Shell::Shell(const ShellHome& home, ShellOptions options) {
  // Counts the shells of the whole test program, so each gets output files of its own, such as
  // shell-1.stderr and shell-2.stderr.
  static int counter = 0;
  stderr_path_ = home.root() / ("shell-" + std::to_string(++counter) + ".stderr");

  std::vector<EnvChange> env{
      {"NO_AT_BRIDGE", "1"},
      {"DISPLAY", g_display},
      {"TALVO_DESKTOP_URL", "http://127.0.0.1:3001/"},
  };
  for (auto& [name, value] : home.variables()) env.emplace_back(std::move(name), std::move(value));
  for (auto& change : options.env) {
    // Earlier entries of the same name are dropped first, so a caller's TALVO_DESKTOP_URL replaces
    // the default instead of standing beside it.
    std::erase_if(env, [&](const EnvChange& existing) { return existing.first == change.first; });
    env.push_back(std::move(change));
  }
  std::vector<std::string> entries = base_environment();
  for (const auto& [name, value] : env) {
    // A change without a value is left out here. Since it has already displaced the earlier entry,
    // this is how a caller unsets a default such as DISPLAY.
    if (value) entries.push_back(name + "=" + *value);
  }

  std::string program = shell_binary();
  std::vector<std::string> args = std::move(options.args);
  // The wrapper becomes the program and the shell its argument. A wrapper of {"w", "-a"} with the
  // shell argument "--x" runs w with -a, the shell's path and --x, in that order.
  if (!options.wrapper.empty()) {
    args.insert(args.begin(), program);
    args.insert(args.begin(), options.wrapper.begin() + 1, options.wrapper.end());
    program = options.wrapper.front();
  }
  pid_ = spawn({.program = std::move(program),
                .args = std::move(args),
                .env = std::move(entries),
                .stdout_path = home.root() / ("shell-" + std::to_string(counter) + ".stdout"),
                .stderr_path = stderr_path_,
                .cwd = home.root()});
  // With the result already filled in, running() gives false and wait() returns at once, so
  // neither waits on a process that never existed.
  if (pid_ < 0) {
    result_ =
        ExitResult{.stderr_text = "cannot start " + shell_binary() + ": " + std::strerror(errno)};
  }
}

// A shell still without a result is stopped together with its process group, so a test that ends
// early leaves no process behind.
Shell::~Shell() {
  if (!result_ && pid_ > 0) reap(stop_group(pid_));
}

// Must run once the process has been waited for. The stored result then keeps the other methods
// from using the process number again, which the system may give to another process.
void Shell::reap(int wait_status) {
  ExitResult result;
  result.exited = WIFEXITED(wait_status);
  result.status = result.exited ? WEXITSTATUS(wait_status) : -1;
  result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  result.stderr_text = stderr_text();
  result_ = std::move(result);
}

// Not a pure query: when the process has ended, this call collects its status. With WNOHANG,
// waitpid returns 0 while the child still runs.
bool Shell::running() {
  if (result_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reap(status);
    return false;
  }
  return true;
}

// Can be called repeatedly; after the first call the stored result is returned.
ExitResult Shell::wait(Milliseconds timeout) {
  if (!result_) {
    if (auto status = wait_for_exit(pid_, timeout)) {
      reap(*status);
    } else {
      reap(stop_group(pid_));
      // Set after reap, which replaces the whole result and would otherwise wipe the mark.
      result_->timed_out = true;
    }
  }
  return *result_;
}

std::string Shell::stderr_text() const { return read_file(stderr_path_).value_or(""); }

ExitResult run_shell(const ShellHome& home, ShellOptions options, Milliseconds timeout) {
  Shell shell(home, std::move(options));
  return shell.wait(timeout);
}

// ---------------------------------------------------------------------------------------------

X11::X11() : display_(open_test_display()) {
  // Throwing here means that the other methods can rely on an open connection.
  if (display_ == nullptr) throw std::runtime_error("cannot open the test display " + g_display);
}

X11::~X11() { XCloseDisplay(display_); }

unsigned long X11::atom(const char* name) { return XInternAtom(display_, name, False); }

// Gives an empty list when the property is missing, has another type or is not in format 32, so
// callers cannot tell these apart. The length limit counts 32-bit units, which makes 64 MiB,
// enough for large icon sets.
std::vector<unsigned long> X11::cardinals(Window window, const char* property, unsigned long type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display_, window, atom(property), 0, 1L << 24, False, type, &actual_type,
                         &format, &count, &remaining, &data) == Success &&
      data != nullptr) {
    // Xlib hands format-32 data out as longs whatever their size on the wire.
    if (format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    XFree(data);
  }
  return values;
}

std::vector<Window> X11::client_list() {
  std::vector<Window> windows;
  for (unsigned long window :
       cardinals(DefaultRootWindow(display_), "_NET_CLIENT_LIST", XA_WINDOW)) {
    windows.push_back(window);
  }
  // An empty list is believed when a window manager has announced itself: it then means that no
  // window is managed. Otherwise the root's children are searched.
  if (!windows.empty() ||
      !cardinals(DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty()) {
    return windows;
  }
  // Without a window manager every top-level window is a child of the root.
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0)
    return windows;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    // A child may have gone since the query, in which case it is skipped. Override-redirect
    // windows, such as menus, are left out because a window manager would not list them either.
    if (XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
        !attributes.override_redirect) {
      windows.push_back(children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  return windows;
}

void X11::set_root_marker(bool present) {
  const Atom property = atom(kGamescopeRootProperty);
  if (present) {
    const long id = 1;
    XChangeProperty(display_, DefaultRootWindow(display_), property, XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&id), 1);
  } else {
    XDeleteProperty(display_, DefaultRootWindow(display_), property);
  }
  // Waits until the server has processed the change, so a program started afterwards sees it over
  // its own connection.
  XSync(display_, False);
}

// A window counts only if it names this process in _NET_WM_PID and is viewable, so one that exists
// but is not yet mapped is passed over.
std::vector<Window> X11::windows_of(pid_t pid) {
  std::vector<Window> found;
  for (Window window : client_list()) {
    const auto owner = cardinals(window, "_NET_WM_PID", XA_CARDINAL);
    XWindowAttributes attributes{};
    if (owner.size() == 1 && owner[0] == static_cast<unsigned long>(pid) &&
        XGetWindowAttributes(display_, window, &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      found.push_back(window);
    }
  }
  return found;
}

// Looks at the root's children directly, because override-redirect windows bypass the window
// manager and are missing from its client list. They are not matched to a process, so those of any
// client are returned.
std::vector<Window> X11::popups() {
  std::vector<Window> found;
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) {
    return found;
  }
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
        attributes.override_redirect && attributes.map_state == IsViewable) {
      found.push_back(children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Takes the first window in list order if the process has several. Empty after the timeout.
std::optional<Window> X11::wait_for_window(pid_t pid, Milliseconds timeout) {
  std::optional<Window> window;
  wait_until(
      [&] {
        auto windows = windows_of(pid);
        if (!windows.empty()) window = windows.front();
        return window.has_value();
      },
      timeout);
  return window;
}

namespace {

// The value is taken by its length and not up to the first zero byte, since a property such as
// WM_CLASS holds zero bytes inside. A property that is missing or not in format 8 gives an empty
// string.
std::string string_property(Display* display, Window window, Atom property, Atom type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::string value;
  if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type, &format,
                         &count, &remaining, &data) == Success &&
      data != nullptr) {
    if (format == 8) value.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  return value;
}

}  // namespace

std::string X11::wm_name(Window window) {
  // Any type is accepted because clients may store this older title in different text encodings.
  return string_property(display_, window, XA_WM_NAME, AnyPropertyType);
}

std::string X11::net_wm_name(Window window) {
  return string_property(display_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
}

// The property holds two strings, each ended by a zero byte: "a\0B\0" gives instance "a" and class
// "B". Without a separator the whole text is the instance and the class stays empty.
std::pair<std::string, std::string> X11::wm_class(Window window) {
  const std::string both = string_property(display_, window, XA_WM_CLASS, XA_STRING);
  const std::string instance = both.substr(0, both.find('\0'));
  std::string klass;
  if (instance.size() < both.size()) {
    klass = both.substr(instance.size() + 1);
    klass = klass.substr(0, klass.find('\0'));
  }
  return {instance, klass};
}

// The icons lie one after another, each as width, height and then one value per pixel. A 16 by 16
// icon takes 2 + 256 values, so the next one starts at index 258.
std::vector<Size> X11::icon_sizes(Window window) {
  const auto data = cardinals(window, "_NET_WM_ICON", XA_CARDINAL);
  std::vector<Size> sizes;
  for (size_t at = 0; at + 2 <= data.size();) {
    const Size size{static_cast<int>(data[at]), static_cast<int>(data[at + 1])};
    const size_t pixels = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
    // A size that is not positive, or that claims more pixels than are left, ends the walk; the
    // icons read so far are kept.
    if (size.width <= 0 || size.height <= 0 || at + 2 + pixels > data.size()) break;
    sizes.push_back(size);
    at += 2 + pixels;
  }
  return sizes;
}

std::vector<std::string> X11::net_wm_state(Window window) {
  std::vector<std::string> names;
  for (unsigned long state : cardinals(window, "_NET_WM_STATE", XA_ATOM)) {
    // The name is allocated by Xlib and must be freed; an atom without a name is skipped.
    if (char* name = XGetAtomName(display_, state)) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  return names;
}

bool X11::fullscreen(Window window) {
  const auto states = net_wm_state(window);
  return std::find(states.begin(), states.end(), "_NET_WM_STATE_FULLSCREEN") != states.end();
}

std::optional<MotifHints> X11::motif_hints(Window window) {
  const Atom property = atom("_MOTIF_WM_HINTS");
  // This property uses its own atom as its type as well, so the same atom is passed for both.
  const auto values = cardinals(window, "_MOTIF_WM_HINTS", property);
  if (values.size() < 3) return std::nullopt;
  return MotifHints{values[0], values[1], values[2]};
}

std::optional<NormalHints> X11::normal_hints(Window window) {
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(display_, window, &hints, &supplied) == 0) return std::nullopt;
  NormalHints result;
  // Xlib marks in the flags which limits the client set. The fields of an unset limit carry no
  // meaning, so they are not copied.
  if ((hints.flags & PMinSize) != 0) result.min = {hints.min_width, hints.min_height};
  if ((hints.flags & PMaxSize) != 0) result.max = {hints.max_width, hints.max_height};
  return result;
}

std::optional<FrameExtents> X11::frame_extents(Window window) {
  const auto values = cardinals(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  // The extents come as left, right, top and bottom. Any other count is treated as no answer.
  if (values.size() != 4) return std::nullopt;
  return FrameExtents{static_cast<long>(values[0]), static_cast<long>(values[1]),
                      static_cast<long>(values[2]), static_cast<long>(values[3])};
}

// The size of the client area without the window manager's frame. A window that cannot be queried
// gives a default Size.
Size X11::client_size(Window window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return {};
  return {attributes.width, attributes.height};
}

std::optional<Point> X11::origin(Window window) {
  int x = 0, y = 0;
  ::Window child = 0;
  // Translates the window's own corner to the root, since the position in its attributes is
  // relative to its parent, which is the frame once a window manager has reparented it.
  if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child))
    return std::nullopt;
  return Point{x, y};
}

// Climbs from the window to the ancestor that is a direct child of the root, which is the
// outermost frame. Without a window manager that is the window itself.
std::optional<Rect> X11::frame_geometry(Window window) {
  ::Window current = window;
  for (;;) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, current, &root, &parent, &children, &count) == 0) return std::nullopt;
    // Only the parent is wanted, but Xlib allocates the list of children on each step up.
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) break;
    current = parent;
  }
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, current, &attributes) == 0) return std::nullopt;
  // The frame's own border, if any, is part of what the window manager draws.
  const int border = attributes.border_width;
  // X reports width and height without the border, so it is added on both sides: 100 wide with a
  // border of 2 gives 104. The reported position is already the border's outer corner.
  return Rect{{attributes.x, attributes.y},
              {attributes.width + 2 * border, attributes.height + 2 * border}};
}

// Empty when the server refuses the read, as it does for a point outside the window or a window
// that is not viewable. The mask keeps the low 24 bits, so any alpha or padding above them does
// not disturb comparisons.
std::optional<unsigned long> X11::pixel(Window window, Point at) {
  XImage* image = XGetImage(display_, window, at.x, at.y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
  XDestroyImage(image);
  return value;
}

Size X11::screen_size() {
  const int screen = DefaultScreen(display_);
  return {DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
}

void X11::close_window(Window window) {
  // Without a window manager nobody would act on a message to the root, so the window's client is
  // addressed directly.
  if (cardinals(DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty()) {
    // No window manager to ask: the close request it would send.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
    return;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom("_NET_CLOSE_WINDOW");
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // on the user's behalf
  // Requests to a window manager go to the root window with these two masks, which is how it
  // receives them. It then closes the window by its own rules.
  XSendEvent(display_, DefaultRootWindow(display_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // No reply is awaited, so without the flush the message could stay in Xlib's buffer while the
  // test waits for its effect.
  XFlush(display_);
}

// Under a window manager this is only a request that it may alter or refuse, so the new size has
// to be waited for and not assumed.
void X11::request_size(Window window, Size size) {
  XResizeWindow(display_, window, static_cast<unsigned>(size.width),
                static_cast<unsigned>(size.height));
  XFlush(display_);
}

// Sends the resize through the window manager, so it has an effect only where one is running.
void X11::user_resize(Window window, Size size) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom("_NET_MOVERESIZE_WINDOW");
  event.xclient.format = 32;
  // Gravity left to the window, width and height present, on the user's behalf.
  event.xclient.data.l[0] = (1L << 10) | (1L << 11) | (2L << 12);
  // Slots 1 and 2 would hold a position. They stay zero and their presence bits are unset, so the
  // window is not asked to move.
  event.xclient.data.l[3] = size.width;
  event.xclient.data.l[4] = size.height;
  XSendEvent(display_, DefaultRootWindow(display_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display_);
}

bool X11::wait_for_size(Window window, Size size, Milliseconds timeout) {
  return wait_until([&] { return client_size(window) == size; }, timeout);
}

// ---------------------------------------------------------------------------------------------

void ShellTest::SetUp() {
  // Each of these checks leaves the set-up on failure, so the X connection, whose constructor
  // throws, is not tried without a display.
  ASSERT_TRUE(fs::exists(shell_binary())) << "the shell binary is not built: " << shell_binary();
  ASSERT_EQ(server_.error(), "");
  ASSERT_FALSE(DisplayEnvironment::display().empty()) << "no test display";
  // Paths that a test has not served itself get the probe page, so a test can start the shell on
  // the server's root without further preparation.
  server_.serve_default({.body = kProbePage});
  x11_ = std::make_unique<X11>();
}

// Records the failure itself, along with the shell's error output, but does not end the test; the
// caller has to check for an empty result.
std::optional<Window> ShellTest::window_of(Shell& shell) {
  auto window = x11_->wait_for_window(shell.pid());
  if (!window) {
    ADD_FAILURE() << "no window appeared; running: " << shell.running()
                  << "; stderr: " << shell.stderr_text();
  }
  return window;
}

std::optional<Json> ShellTest::wait_loaded(TestServer& server, Milliseconds timeout) {
  return server.wait_for_report(
      [this](const Json& report) {
        if (report.value("event", "") == "loaded") return true;
        // Reports that come before the load are handed on here, because the search removes them
        // from the queue.
        passed_over(report);
        return false;
      },
      timeout);
}

ExitResult ShellTest::close_and_wait(Shell& shell, Window window) {
  x11_->close_window(window);
  return shell.wait();
}

// Starts the shell, then waits for its window and for the page's load report, in that order. False
// means that a step failed or that the page reported no bridge; only the failed steps record a
// failure of their own.
bool ShellTest::start_page(TestServer& server, ShellOptions options) {
  const bool addressed = std::ranges::any_of(
      options.env, [](const EnvChange& change) { return change.first == "TALVO_DESKTOP_URL"; });
  // The server's address is added only if the caller named none. An entry that unsets the variable
  // counts as named and is respected.
  if (!addressed) options.env.emplace_back("TALVO_DESKTOP_URL", server.url("/"));
  shell_ = start(std::move(options));
  // Clears the report of an earlier start, so a failed one does not leave old data behind.
  loaded_.reset();
  window_ = window_of(*shell_);
  if (!window_) return false;
  loaded_ = wait_loaded(server);
  if (!loaded_) {
    ADD_FAILURE() << "the page did not report; stderr: " << shell_->stderr_text();
    return false;
  }
  return loaded_->value("bridge", false);
}

void ShellTest::close() {
  // Does nothing if the start failed or the shell has already ended, so it can be called after
  // either.
  if (shell_ && window_ && shell_->running()) {
    const ExitResult result = close_and_wait(*shell_, *window_);
    EXPECT_TRUE(result.succeeded()) << result;
  }
}

// Queues one step and waits for its answer, known by its "step" key. Other reports that arrive
// meanwhile, such as page events, go to the callback if there is one and are otherwise dropped.
Json run_step(TestServer& server, Json step, const Shell* shell, const PassedOver& passed_over) {
  // Kept for the failure message, since the step itself is moved into the queue.
  const std::string what = step.dump();
  server.queue_step(std::move(step));
  auto report = server.wait_for_report([&](const Json& report) {
    if (report.contains("step")) return true;
    if (passed_over) passed_over(report);
    return false;
  });
  if (!report) {
    ADD_FAILURE() << "the page did not answer " << what
                  << "; stderr: " << (shell ? shell->stderr_text() : "(no shell)");
    // A null "ok" equals neither true nor false, so a caller's comparison fails as an ordinary
    // expectation instead of stopping on a missing key.
    return Json{{"ok", nullptr}, {"value", nullptr}};
  }
  return *report;
}

// Needs both signs: no hint asking for an undecorated window, and a top extent above 5, as a title
// bar gives. Without reported extents this and undecorated() are both false, so one is not the
// negation of the other.
bool X11::decorated(Window window) {
  const auto hints = motif_hints(window);
  const auto extents = frame_extents(window);
  return !(hints && hints->undecorated()) && extents && extents->top > 5;
}

// The hint shows what the client asked for and the extents what the window manager did; both have
// to agree.
bool X11::undecorated(Window window) {
  const auto hints = motif_hints(window);
  const auto extents = frame_extents(window);
  // The window manager may keep a thin border on undecorated windows, never a title bar.
  return hints && hints->undecorated() && extents && extents->top <= 5;
}

}  // namespace talvo::e2e

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The shell inherits this mask; a fixed one keeps the folder-mode checks independent of the
  // caller's own.
  umask(022);
  // Writing to a connection whose other end has closed then fails with an error instead of ending
  // the test program.
  signal(SIGPIPE, SIG_IGN);
  // GoogleTest takes ownership of the environment, sets it up before the first test and tears it
  // down after the last.
  testing::AddGlobalTestEnvironment(new talvo::e2e::DisplayEnvironment);
  return RUN_ALL_TESTS();
}
