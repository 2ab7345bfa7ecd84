#include "support/display.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "support/process.h"

namespace talvo::test_support {

using namespace std::chrono_literals;

namespace {

std::string log_text(const std::optional<std::filesystem::path>& log) {
  return log ? read_file(*log).value_or("") : "(discarded)";
}

}  // namespace

namespace {

// Sandboxed web processes have no network of their own, so they reach the server through its
// socket file in /tmp/.X11-unix alone, which all network namespaces share: servers started side by
// side in separate namespaces must not take the same number, or one's clients end up at the other.
// So the number is one whose socket file and lock file are not there, picked from a spread-out
// start rather than from zero.
constexpr int kFirstDisplay = 100;
constexpr int kDisplaySpread = 800;
constexpr int kDisplayAttempts = 40;

bool display_taken(int number) {
  const std::string n = std::to_string(number);
  std::string socket = "/tmp/.X11-unix/X";
  socket.append(n);
  std::string lock = "/tmp/.X";
  lock.append(n).append("-lock");
  return std::filesystem::exists(socket) || std::filesystem::exists(lock);
}

}  // namespace

std::expected<XServer, std::string> XServer::start(const XServerOptions& options) {
  std::string last_error = "no free display number";
  const int first = kFirstDisplay + static_cast<int>(getpid() % kDisplaySpread);
  for (int attempt = 0, number = first; attempt < kDisplayAttempts; ++attempt, number += 13) {
    if (display_taken(number)) continue;
    std::string display = ":";
    display.append(std::to_string(number));
    auto server = start_on(options, display);
    if (server) return server;
    last_error = server.error();
  }
  return std::unexpected(last_error);
}

std::expected<XServer, std::string> XServer::start_on(const XServerOptions& options,
                                                      const std::string& display) {
  // Xvfb writes the display's number to the pipe once it is ready.
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::unexpected("cannot make a pipe for Xvfb: " + std::string(std::strerror(errno)));
  }
  const std::string screen =
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  // -noreset keeps the server as it is when its last client leaves, as between two tests.
  const pid_t pid = spawn(
      {.program = "Xvfb",
       .args = {display, "-displayfd", "9", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
       .env = options.env,
       .stderr_path = options.log.value_or("/dev/null"),
       .inherited_fd = pipe_fds[1],
       .inherited_fd_target = 9});
  const int spawn_error = errno;
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return std::unexpected("cannot start Xvfb: " + std::string(std::strerror(spawn_error)));
  }
  XServer server(pid, "");

  // A generous limit that only stops a server that hangs before it is ready.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{pipe_fds[0], POLLIN, 0};
    if (poll(&readable, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);
  if (number.find('\n') == std::string::npos) {
    return std::unexpected("Xvfb gave no display number; its log: " + log_text(options.log));
  }
  number.resize(number.find('\n'));
  server.display_ = ":" + number;
  return server;
}

XServer::XServer(XServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}

XServer& XServer::operator=(XServer&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    display_ = std::move(other.display_);
  }
  return *this;
}

XServer::~XServer() { stop(); }

void XServer::stop() {
  if (pid_ > 0) stop_group(pid_);
  pid_ = -1;
}

PrivateDisplay::PrivateDisplay(std::unique_ptr<UserFolders> folders, XServer server)
    : folders_(std::move(folders)), server_(std::move(server)) {}

std::expected<std::unique_ptr<PrivateDisplay>, std::string> PrivateDisplay::start(
    std::string_view prefix, XServerOptions options) {
  std::unique_ptr<UserFolders> folders;
  try {
    folders = std::make_unique<UserFolders>(prefix);
  } catch (const std::exception& error) {
    return std::unexpected(std::string("cannot make the test folders: ") + error.what());
  }
  for (const auto& [name, value] : folders->variables()) setenv(name.c_str(), value.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("WAYLAND_DISPLAY");

  if (!options.log) options.log = folders->root() / "xvfb.log";
  auto server = XServer::start(options);
  if (!server) return std::unexpected(server.error());
  setenv("DISPLAY", server->display().c_str(), 1);
  return std::unique_ptr<PrivateDisplay>(
      new PrivateDisplay(std::move(folders), std::move(*server)));
}

}  // namespace talvo::test_support
