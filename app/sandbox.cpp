#include "app/sandbox.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/os_error.h"

extern char** environ;

namespace talvo::app {

namespace {

// A trial run takes milliseconds; this only stops a bubblewrap that hangs from holding up
// start-up for good.
constexpr int kTrialLimitMilliseconds = 5000;
constexpr size_t kKeptOutput = 4096;
constexpr size_t kShownOutput = 200;

std::string first_line(std::string text) {
  if (auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  if (text.size() > kShownOutput) text.resize(kShownOutput);
  return text;
}

long long now_milliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Runs `argv` with its standard error captured; gives the wait status and what it wrote there,
// or the reason it could not be run to its end.
struct TrialRun {
  int wait_status = 0;
  std::string error_output;
};

std::expected<TrialRun, std::string> run_trial(const std::vector<std::string>& args) {
  std::array<int, 2> pipe_ends{};
  if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) return std::unexpected(last_os_error_text());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    return std::unexpected(os_error_text(spawned));
  }

  TrialRun run;
  bool finished = false;
  const long long deadline = now_milliseconds() + kTrialLimitMilliseconds;
  for (;;) {
    const long long left = deadline - now_milliseconds();
    if (left <= 0) break;
    pollfd wanted{pipe_ends[0], POLLIN, 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    std::array<char, 512> chunk{};
    const ssize_t got = ::read(pipe_ends[0], chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      finished = true;  // end of output: the run is over or about to be
      break;
    }
    if (run.error_output.size() < kKeptOutput) run.error_output.append(chunk.data(), got);
  }
  ::close(pipe_ends[0]);
  if (!finished) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &run.wait_status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) return std::unexpected(std::string("its trial run did not finish"));
  return run;
}

std::mutex g_mutex;
std::optional<std::future<SandboxVerdict>> g_probe;
std::optional<SandboxVerdict> g_verdict;

}  // namespace

std::optional<std::string> package_tree(std::string_view bundle_type) {
  if (bundle_type != "appimage") return std::nullopt;
  const char* tree = std::getenv("APPDIR");
  if (tree == nullptr || tree[0] != '/') return std::nullopt;
  std::array<char, PATH_MAX> resolved{};
  std::array<char, PATH_MAX> executable{};
  if (::realpath(tree, resolved.data()) == nullptr ||
      ::realpath("/proc/self/exe", executable.data()) == nullptr) {
    return std::nullopt;
  }
  const std::string folder(resolved.data());
  if (folder == "/" || !std::string_view(executable.data()).starts_with(folder + "/")) {
    return std::nullopt;
  }
  return folder;
}

SandboxVerdict probe_sandbox(const SandboxTools& tools) {
  // Inside a Flatpak the engine asks the host to confine its processes and needs neither tool.
  if (::access("/.flatpak-info", F_OK) == 0) return {true, {}};
  if (::access(tools.bubblewrap.c_str(), X_OK) != 0) {
    return {false, "bubblewrap (" + tools.bubblewrap + ") cannot be run: " + last_os_error_text()};
  }
  if (::access(tools.dbus_proxy.c_str(), X_OK) != 0) {
    return {false,
            "xdg-dbus-proxy (" + tools.dbus_proxy + ") cannot be run: " + last_os_error_text()};
  }
  // The namespaces and the kinds of mount the engine asks for when it starts a web process. The
  // command inside is bubblewrap's own version query: a program sure to be there.
  auto run =
      run_trial({tools.bubblewrap, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                 "--dev", "/dev", "--proc", "/proc", "--", tools.bubblewrap, "--version"});
  if (!run) return {false, "bubblewrap could not be tried: " + run.error()};
  if (WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0) return {true, {}};
  std::string detail = first_line(run->error_output);
  if (detail.empty()) {
    detail = WIFEXITED(run->wait_status)
                 ? "exit status " + std::to_string(WEXITSTATUS(run->wait_status))
                 : "signal " + std::to_string(WTERMSIG(run->wait_status));
  }
  return {false, "bubblewrap cannot create its namespaces here (" + detail + ")"};
}

void start_sandbox_probe() {
  std::lock_guard lock(g_mutex);
  if (g_probe || g_verdict) return;
  try {
    g_probe = std::async(std::launch::async, [] { return probe_sandbox(); });
  } catch (const std::exception&) {
    // No thread to spare: the probe runs when its verdict is asked for.
  }
}

const SandboxVerdict& sandbox_verdict() {
  std::lock_guard lock(g_mutex);
  if (g_verdict) return *g_verdict;
  try {
    g_verdict = g_probe ? g_probe->get() : probe_sandbox();
  } catch (const std::exception& e) {
    g_verdict = SandboxVerdict{false, std::string("the sandbox could not be probed: ") + e.what()};
  }
  g_probe.reset();
  if (!g_verdict->usable) {
    std::string line = sandbox_off_message(g_verdict->reason) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  return *g_verdict;
}

std::string sandbox_off_message(const std::string& reason) {
  return "talvo: the web process runs without its sandbox: " + reason;
}

}  // namespace talvo::app
