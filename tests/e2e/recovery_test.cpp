// The page comes back by itself: after its web process is killed, after a start page that refused
// connections or never answered is served again; and the shell's error page answers its keys
// through the bridge.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/process.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/inspector.h"
#include "tests/e2e/pages.h"
#include "tests/e2e/process_tree.h"

namespace talvo::e2e {
namespace {

// A start page address where nothing listens until a test says so.
constexpr std::uint16_t kLatePort = 3002;
constexpr char kLateAddress[] = "http://127.0.0.1:3002/";

// Accepts connections and never answers them, holding each open until it is destroyed.
class SilentServer {
 public:
  explicit SilentServer(std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
      }
    });
  }
  ~SilentServer() {
    stop_listening();
    for (int connection : connections_) ::close(connection);
  }
  bool listening() const { return listener_ >= 0; }
  size_t accepted() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  // Stops accepting; the connections already taken stay open and unanswered.
  void stop_listening() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> connections_;
};

class RecoveryTest : public ShellTest {
 protected:
  void start_at(const std::string& address) {
    shell_ = start({.env = {{"TALVO_DESKTOP_URL", address}}});
    window_ = window_of(*shell_);
  }

  // Gives the window the keyboard and presses `key` in it, as the player would.
  void press(const char* key) {
    xdotool({"windowactivate", "--sync", std::to_string(*window_), "key", key});
  }

  // The error page is up once a key of its own has an effect: presses `key` until `done` holds.
  bool press_until(const char* key, const std::function<bool()>& done) {
    return wait_until(
        [&] {
          if (done()) return true;
          press(key);
          return wait_until(done, 500ms);
        },
        kStartTimeout, 0ms);
  }
};

TEST_F(RecoveryTest, KilledWebProcessComesBackWithAWorkingBridge) {
  start_at(server_.url("/"));
  ASSERT_TRUE(window_);
  const auto first = wait_loaded();
  ASSERT_TRUE(first) << shell_->stderr_text();
  ASSERT_EQ(first->value("bridge", false), true) << *first;

  const auto before = web_processes(shell_->pid());
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(::kill(before.back(), SIGKILL), 0);

  const auto again = wait_loaded();
  ASSERT_TRUE(again) << "the page did not come back; stderr: " << shell_->stderr_text();
  EXPECT_EQ((*again)["href"], (*first)["href"]);
  EXPECT_EQ((*again)["bridge"], true);
  const Json answer = invoke("load_settings");
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["value"]["display"]["mode"], "windowed") << answer;
  EXPECT_TRUE(shell_->running());
  close();
}

TEST_F(RecoveryTest, RefusedStartPageShowsTheErrorPageThenLoadsWhenServed) {
  // Stored fullscreen: the error page's windowed key is the way out, and shows the page is up.
  home_.write_settings(settings_text(1600, 900, "fullscreen"));
  start_at(kLateAddress);
  ASSERT_TRUE(window_);
  ASSERT_TRUE(wait_until([&] { return x11_->fullscreen(*window_); }, kStateTimeout));

  const std::string windowed = settings_text(1600, 900, "windowed");
  ASSERT_TRUE(press_until("w", [&] { return home_.settings_text() == windowed; }))
      << "the error page did not switch to windowed mode; settings: "
      << home_.settings_text().value_or("none") << "; stderr: " << shell_->stderr_text();
  EXPECT_TRUE(wait_until([&] { return !x11_->fullscreen(*window_); }, kStateTimeout));

  TestServer served(kLatePort);
  ASSERT_EQ(served.error(), "");
  served.serve_default({.body = kProbePage});
  const auto loaded = wait_loaded(served, 2 * kStartTimeout);
  ASSERT_TRUE(loaded) << "the page did not load by itself; stderr: " << shell_->stderr_text();
  EXPECT_EQ((*loaded)["href"], kLateAddress);
  close();
}

TEST_F(RecoveryTest, ErrorPageQuitKeyEndsWithStatusZero) {
  start_at(kLateAddress);
  ASSERT_TRUE(window_);
  ASSERT_TRUE(press_until("q", [&] { return !shell_->running(); }))
      << "the error page did not quit; stderr: " << shell_->stderr_text();
  const ExitResult result = shell_->wait();
  EXPECT_TRUE(result.succeeded()) << result;
}

// A retry that fails again leaves the error page where it is and tells it the news: the page keeps
// its state (what it knows of the player's controllers) and counts down the next, longer pause.
TEST_F(RecoveryTest, FailedRetriesUpdateTheErrorPageInPlace) {
  constexpr std::uint16_t kInspectorPort = 3003;
  shell_ =
      start({.env = {{"TALVO_DESKTOP_URL", kLateAddress}, inspector_environment(kInspectorPort)}});
  window_ = window_of(*shell_);
  ASSERT_TRUE(window_);
  const auto inspect = [&](std::string_view expression) {
    return inspect_page(kInspectorPort, "bridge://localhost/error", expression);
  };
  // Marked while the first pause (2 s) runs.
  const auto marked =
      inspect("String(window.marked = document.getElementById('status').textContent)");
  ASSERT_TRUE(marked) << marked.error() << "; stderr: " << shell_->stderr_text();
  EXPECT_NE(marked->find("Trying again in 2 s"), std::string::npos) << *marked;
  // Two retries later the pause is 8 s.
  std::string seen;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto now = inspect(
            "JSON.stringify([window.marked !== undefined, "
            "document.getElementById('status').textContent, "
            "document.getElementById('address').textContent])");
        seen = now ? *now : now.error();
        return seen.find("Trying again in 8 s") != std::string::npos ||
               seen.find("Trying again in 7 s") != std::string::npos;
      },
      4 * kStateTimeout, 200ms))
      << seen;
  const Json state = Json::parse(seen, nullptr, false);
  EXPECT_EQ(state, (Json{true, state[1], kLateAddress})) << seen;
  close();
}

// A server whose certificate nobody vouches for: the shell shows its error page and never lets
// the page through.
TEST_F(RecoveryTest, UntrustedCertificateGivesTheErrorPage) {
  const auto dir = home_.root() / "tls";
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.pem").string();
  const std::string certificate = (dir / "certificate.pem").string();
  const pid_t made = test_support::spawn(
      {.program = "openssl",
       .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days",
                "1", "-keyout", key, "-out", certificate}});
  ASSERT_GT(made, 0) << "openssl is not installed";
  const auto status = test_support::wait_for_exit(made, kStartTimeout);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const pid_t server =
      test_support::spawn({.program = "openssl",
                           .args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(kLatePort),
                                    "-cert", certificate, "-key", key, "-www", "-quiet"}});
  ASSERT_GT(server, 0);
  struct Stop {
    pid_t pid;
    ~Stop() { test_support::stop_group(pid); }
  } stop{server};
  ASSERT_TRUE(wait_until(
      [] {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kLatePort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up =
            ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        return up;
      },
      kStartTimeout));

  home_.write_settings(settings_text(1600, 900, "borderless"));
  start_at("https://127.0.0.1:" + std::to_string(kLatePort) + "/");
  ASSERT_TRUE(window_);
  const std::string windowed = settings_text(1600, 900, "windowed");
  ASSERT_TRUE(press_until("w", [&] { return home_.settings_text() == windowed; }))
      << "no error page for the untrusted certificate; settings: "
      << home_.settings_text().value_or("none") << "; stderr: " << shell_->stderr_text();
  close();
}

// The game's page goes, once, to an address that redirects where the engine refuses to follow;
// back at the start it reports its load.
const std::string kLeavingPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>leaving</title></head><body><script>
"use strict";
)html" + kPageDriver + R"html(
if (!sessionStorage.getItem("went")) {
  sessionStorage.setItem("went", "1");
  setTimeout(() => { location = "/away"; }, 200);
} else {
  addEventListener("load", () => report({ event: "loaded", href: location.href }));
}
</script></body></html>
)html";

struct RefusedRedirectCase {
  const char* what;
  const char* target;
  friend void PrintTo(const RefusedRedirectCase& row, std::ostream* out) { *out << row.what; }
};

class RefusedRedirectTest : public RecoveryTest,
                            public testing::WithParamInterface<RefusedRedirectCase> {};

TEST_P(RefusedRedirectTest, ShowsTheShellsErrorPageWhoseRetryLoadsTheStartPage) {
  server_.serve("/start", {.body = kLeavingPage});
  server_.serve("/away", {.status = 302, .headers = {{"Location", GetParam().target}}});
  // Stored fullscreen: the error page's windowed key shows that it is the shell's page.
  home_.write_settings(settings_text(1600, 900, "fullscreen"));
  start_at(server_.url("/start"));
  ASSERT_TRUE(window_);
  ASSERT_TRUE(wait_until([&] { return !server_.requests_for("/away").empty(); }, kStartTimeout));
  const std::string windowed = settings_text(1600, 900, "windowed");
  ASSERT_TRUE(press_until("w", [&] { return home_.settings_text() == windowed; }))
      << "the shell's error page did not come; stderr: " << shell_->stderr_text();
  // The retry, by itself, goes to the start page and not to the address that failed.
  const auto loaded = wait_loaded(server_, 2 * kStartTimeout);
  ASSERT_TRUE(loaded) << "the start page did not come back; stderr: " << shell_->stderr_text();
  EXPECT_EQ((*loaded)["href"], server_.url("/start"));
  EXPECT_EQ(server_.requests_for("/away").size(), 1u);
  close();
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RefusedRedirectTest,
    testing::Values(RefusedRedirectCase{"ToData", "data:text/html,<p>not the shell's</p>"},
                    RefusedRedirectCase{"ToTheErrorPagesAddress", "bridge://localhost/error"}),
    [](const auto& info) { return std::string(info.param.what); });

// The window is dark from its first frame: while the page has not come, the player sees the
// shell's dark colour, never the engine's white.
TEST_F(RecoveryTest, TheWindowIsDarkUntilThePageComes) {
  SilentServer silent(kLatePort);
  ASSERT_TRUE(silent.listening());
  start_at(kLateAddress);
  ASSERT_TRUE(window_);
  int seen = 0;
  for (int i = 0; i < 20; ++i) {
    const Size size = x11_->client_size(*window_);
    for (const Point at : {Point{size.width / 2, size.height / 2}, Point{5, 5},
                           Point{size.width - 5, size.height - 5}}) {
      const auto colour = x11_->pixel(*window_, at);
      if (!colour) continue;
      ++seen;
      const unsigned long r = (*colour >> 16) & 0xFF, g = (*colour >> 8) & 0xFF, b = *colour & 0xFF;
      EXPECT_LT(r + g + b, 3u * 0x40) << "at " << at << ": " << std::hex << *colour;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(seen, 0) << "the window's pixels could not be read";
  close();
}

// One long test: the engine gets no answer, the shell gives up on it after its timeout, shows
// the error page and tries again by itself.
TEST_F(RecoveryTest, SilentStartPageLoadsWhenServedAfterTheTimeout) {
  SilentServer silent(kLatePort);
  ASSERT_TRUE(silent.listening());
  start_at(kLateAddress);
  ASSERT_TRUE(window_);
  ASSERT_TRUE(wait_until([&] { return silent.accepted() > 0; }, kStartTimeout))
      << "the shell never connected; stderr: " << shell_->stderr_text();
  silent.stop_listening();

  TestServer served(kLatePort);
  ASSERT_EQ(served.error(), "");
  served.serve_default({.body = kProbePage});
  const auto loaded = wait_loaded(served, 4 * kStartTimeout);
  ASSERT_TRUE(loaded) << "the page did not load by itself; stderr: " << shell_->stderr_text();
  EXPECT_EQ((*loaded)["href"], kLateAddress);
  close();
}

}  // namespace
}  // namespace talvo::e2e
