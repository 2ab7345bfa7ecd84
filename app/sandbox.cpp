#include "app/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "app/session_bus.h"
#include "platform/gobject_ptr.h"
#include "platform/os_error.h"
#include "platform/run_log.h"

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

// The portal the engine's Flatpak launch goes through, asked for its version as the engine asks.
constexpr char kFlatpakPortal[] = "org.freedesktop.portal.Flatpak";
constexpr char kFlatpakPortalPath[] = "/org/freedesktop/portal/Flatpak";
constexpr int kPortalLimitMilliseconds = 3000;

bool flatpak_portal_answers() {
  if (!session_bus_present()) return false;
  GError* raw_error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
  GErrorPtr error(raw_error);
  if (bus == nullptr) return false;
  // The connection is the process's shared one, kept for its life.
  raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kFlatpakPortal, kFlatpakPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kFlatpakPortal, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kPortalLimitMilliseconds, nullptr, &raw_error);
  GErrorPtr call_error(raw_error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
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
  if (::access(tools.flatpak_info.c_str(), F_OK) == 0) {
    // The engine trusts the file alone; it confines nothing where no portal answers.
    if (flatpak_portal_answers()) return {true, {}};
    return {false, tools.flatpak_info +
                       " marks this as a Flatpak, but the Flatpak portal does not answer on the "
                       "session bus"};
  }
  if (::access(tools.bubblewrap.c_str(), X_OK) != 0) {
    return {false, "bubblewrap (" + tools.bubblewrap + ") cannot be run: " + last_os_error_text()};
  }
  if (::access(tools.dbus_proxy.c_str(), X_OK) != 0) {
    return {false,
            "xdg-dbus-proxy (" + tools.dbus_proxy + ") cannot be run: " + last_os_error_text()};
  }
  for (const std::string& path : tools.required_paths) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      return {false, "the sandbox needs " + path + ", which is missing here"};
    }
  }
  // The namespaces and the mounts the engine asks for when it starts a web process: its own
  // root, the folders it binds without "-try", the libraries. The command inside is bubblewrap's
  // own version query, bound in alone as the engine binds the bus proxy.
  std::vector<std::string> args = {tools.bubblewrap, "--unshare-all", "--die-with-parent",
                                   "--dev",          "/dev",          "--proc",
                                   "/proc",          "--tmpfs",       "/tmp"};
  for (const std::string& path : tools.required_paths) {
    args.insert(args.end(), {"--ro-bind", path, path});
  }
  for (const char* libraries : {"/lib", "/usr/lib", "/lib64", "/usr/lib64"}) {
    args.insert(args.end(), {"--ro-bind-try", libraries, libraries});
  }
  args.insert(args.end(), {"--ro-bind", tools.bubblewrap, tools.bubblewrap, "--", tools.bubblewrap,
                           "--version"});
  auto run = run_trial(args);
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
    run_log::report(sandbox_off_message(g_verdict->reason));
  }
  return *g_verdict;
}

std::vector<pid_t> web_processes_of(pid_t pid) {
  std::vector<pid_t> found;
  std::vector<pid_t> waiting = {pid};
  // The engine's web processes are its children or, through bubblewrap, their grandchildren;
  // the walk stops at a depth no launcher reaches.
  for (int depth = 0; depth < 8 && !waiting.empty(); ++depth) {
    std::vector<pid_t> next;
    for (pid_t parent : waiting) {
      const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
      DIR* folder = ::opendir(tasks.c_str());
      if (folder == nullptr) continue;
      while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream children(tasks + "/" + entry->d_name + "/children");
        for (pid_t child = 0; children >> child;) next.push_back(child);
      }
      ::closedir(folder);
    }
    for (pid_t child : next) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      std::getline(comm, name);
      // The kernel keeps the first 15 bytes of the program's name.
      if (name == std::string_view("WebKitWebProcess").substr(0, 15)) found.push_back(child);
    }
    waiting = std::move(next);
  }
  return found;
}

void check_web_process_confined() {
  static bool checked = false;
  if (checked) return;
  checked = true;
  if (!sandbox_verdict().usable) return;  // already said
  std::array<char, PATH_MAX> own{};
  if (::readlink("/proc/self/ns/mnt", own.data(), own.size() - 1) <= 0) return;
  for (pid_t web : web_processes_of(::getpid())) {
    std::array<char, PATH_MAX> theirs{};
    const std::string link = "/proc/" + std::to_string(web) + "/ns/mnt";
    if (::readlink(link.c_str(), theirs.data(), theirs.size() - 1) <= 0) continue;
    if (std::string_view(own.data()) != std::string_view(theirs.data())) continue;
    run_log::report(sandbox_off_message("the engine started it in the shell's own namespaces"));
    return;
  }
}

std::string sandbox_off_message(const std::string& reason) {
  return "talvo: the web process runs without its sandbox: " + reason;
}

}  // namespace talvo::app
