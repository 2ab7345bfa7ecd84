// The web process runs confined by bubblewrap where the system lets it create namespaces, and the
// shell starts unconfined, saying so once, where it cannot.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/process_tree.h"

extern char** environ;

namespace talvo::e2e {
namespace {

// Start of the stderr line by which the shell admits to running without confinement. The tests of
// this file turn on it: the two confinement tests skip when such a line is there, NoSandboxTest
// demands exactly one and checks the reason behind it.
constexpr char kSandboxOff[] = "talvo: the web process runs without its sandbox: ";

// Matches only at the start of a line, so the prefix quoted in the middle of another message does
// not count. A last line without a newline is still looked at; no match gives an empty list.
std::vector<std::string> lines_starting_with(const std::string& text, std::string_view prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

class SandboxTest : public ShellTest {
 protected:
  // Starts the shell and waits for its page and its web process.
  std::optional<pid_t> start_and_find_web_process(ShellOptions options = {}) {
    // A page without a bridge is recorded as a failure but the search goes on; only a page that
    // never reported ends it here.
    const bool bridge = start_page(std::move(options));
    if (!loaded_) return std::nullopt;
    EXPECT_TRUE(bridge) << *loaded_;
    std::vector<pid_t> found;
    // The condition assigns and tests in one go, so `found` holds the last poll's answer even when
    // the wait runs out.
    wait_until([&] { return !(found = web_processes(shell_->pid())).empty(); }, kStateTimeout);
    if (found.empty()) ADD_FAILURE() << "the shell has no web process";
    // The list is in order of pid: of 120 and 134 this takes 134.
    return found.empty() ? std::nullopt : std::optional<pid_t>(found.back());
  }
};

TEST_F(SandboxTest, WebProcessRunsUnderBubblewrap) {
  const auto web = start_and_find_web_process();
  ASSERT_TRUE(web.has_value());
  const auto off = lines_starting_with(shell_->stderr_text(), kSandboxOff);
  if (!off.empty()) GTEST_SKIP() << "this system cannot run the sandbox: " << off.front();

  const pid_t shell = shell_->pid();
  EXPECT_NE(namespace_of(*web, "mnt"), namespace_of(shell, "mnt"));
  EXPECT_NE(namespace_of(*web, "pid"), namespace_of(shell, "pid"));
  EXPECT_NE(namespace_of(*web, "net"), namespace_of(shell, "net"));
  // One id per pid namespace: a shell with "500" counts 1, a web process with "512 3" counts 2.
  // Comparing counts instead of expecting 2 lets the test itself run inside a container.
  EXPECT_GT(namespace_pids(*web).size(), namespace_pids(shell).size());
  std::string chain;
  const auto tree = descendants(shell);
  // The chain runs from the web process's parent up to, but without, the shell, so "bwrap" can
  // only come from a process between the two.
  for (pid_t up : tree.at(*web)) chain += process_name(up) + " ";
  EXPECT_NE(chain.find("bwrap"), std::string::npos)
      << "between the shell and its web process: " << chain;
  close();
}

// Every mount point the confined web process sees, with whether it is read-only.
struct MountPoint {
  std::string path;
  bool read_only = false;
};
// Reads the list through the process's own /proc entry, which gives the mounts of its namespace
// and not of the test's. An unreadable file gives an empty list.
std::vector<MountPoint> mounts_of(pid_t pid) {
  std::vector<MountPoint> found;
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/mountinfo").value_or(""));
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point options ...
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options;
    fields >> id >> parent >> device >> root >> point >> options;
    // Compares the whole first option: "ro" and "ro,nosuid" are read-only, while "rw,nosuid" is
    // not, nor a longer word that merely begins with "ro".
    const bool read_only = options == "ro" || options.starts_with("ro,");
    found.push_back({point, read_only});
  }
  return found;
}

// The web process sees of the player's folders only the shell's own caches and data, and the
// desktop's settings, fonts and sound server, read-only where it does not need to write.
TEST_F(SandboxTest, WebProcessSeesOnlyTheShellsOwnFolders) {
  write_file(home_.cache_home() / "thumbnails" / "secret.png", "x");
  write_file(home_.data_home() / "other-program" / "secret", "x");
  const auto web = start_and_find_web_process();
  ASSERT_TRUE(web.has_value());
  const auto off = lines_starting_with(shell_->stderr_text(), kSandboxOff);
  if (!off.empty()) GTEST_SKIP() << "this system cannot run the sandbox: " << off.front();

  const std::string root = home_.root().string();
  const std::string own_cache = (home_.cache_home() / application_identifier()).string();
  const std::string own_data = (home_.data_home() / application_identifier()).string();
  std::string seen;
  for (const MountPoint& mount : mounts_of(*web)) {
    if (!mount.path.starts_with(root)) continue;
    seen += mount.path + (mount.read_only ? " (ro)\n" : " (rw)\n");
    // The added slash keeps out a neighbour whose name only begins with the identifier. It also
    // means that a mount exactly on the own folder is not `own` and has to be read-only.
    const bool own =
        mount.path.starts_with(own_cache + "/") || mount.path.starts_with(own_data + "/");
    EXPECT_TRUE(own || mount.read_only) << mount.path << " is writable in the web process";
    // A read-only bind of a whole folder would pass the check above, so these three paths are
    // refused by name.
    EXPECT_NE(mount.path, home_.cache_home().string()) << "the whole cache folder is bound";
    EXPECT_NE(mount.path, home_.data_home().string());
    EXPECT_NE(mount.path, home_.home().string());
  }
  std::cout << "mounts under the test's folders:\n" << seen;
  EXPECT_TRUE(
      std::filesystem::exists(home_.cache_home() / application_identifier() / "gstreamer-1.0"))
      << "the media registry has a folder of the shell's own";
  close();
}

// The font cache files a process has mapped.
std::vector<std::string> font_caches_of(pid_t pid) {
  std::vector<std::string> found;
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/maps").value_or(""));
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find('/');
    if (at == std::string::npos) continue;
    const std::string file = line.substr(at);
    if (file.find(".cache-") != std::string::npos && file.find("fontconfig") != std::string::npos &&
        std::find(found.begin(), found.end(), file) == found.end()) {
      found.push_back(file);
    }
  }
  return found;
}

// A font of the player's own needs a cache; the shell keeps it where every program keeps it, not
// in the folder the engine lets the web process write, from which the shell would map whatever a
// compromised web process left there.
TEST_F(SandboxTest, TheShellMapsNoFontCacheTheWebProcessCanWrite) {
  std::optional<std::filesystem::path> font;
  for (const auto& entry : std::filesystem::recursive_directory_iterator("/usr/share/fonts")) {
    if (entry.path().extension() == ".ttf") {
      font = entry.path();
      break;
    }
  }
  if (!font) GTEST_SKIP() << "no TrueType font in /usr/share/fonts";
  std::filesystem::create_directories(home_.data_home() / "fonts");
  std::filesystem::copy_file(*font, home_.data_home() / "fonts" / font->filename());
  // As root fontconfig would write the cache into the system's folder instead: it stays as it is.
  std::vector<std::string> wrapper;
  if (::geteuid() == 0) {
    wrapper = {"unshare", "-m", "sh", "-c",
               "mount --bind /var/cache/fontconfig /var/cache/fontconfig && mount -o "
               "remount,bind,ro /var/cache/fontconfig && exec \"$0\" \"$@\""};
  }
  // The first run writes the caches; the second maps them.
  ASSERT_TRUE(start_and_find_web_process({.wrapper = wrapper}).has_value());
  close();
  const auto web = start_and_find_web_process({.wrapper = wrapper});
  ASSERT_TRUE(web.has_value());
  const auto off = lines_starting_with(shell_->stderr_text(), kSandboxOff);
  if (!off.empty()) GTEST_SKIP() << "this system cannot run the sandbox: " << off.front();

  const std::string user_cache = (home_.cache_home() / "fontconfig").string() + "/";
  const std::string own_cache = (home_.cache_home() / application_identifier()).string() + "/";
  std::vector<std::string> writable;
  for (const MountPoint& mount : mounts_of(*web)) {
    // The test's folders are the player's; the sandbox's own /tmp is a fresh one.
    if (!mount.read_only && mount.path.starts_with(home_.root().string())) {
      writable.push_back(mount.path + "/");
    }
  }
  bool user_font_cache = false;
  for (const std::string& file : font_caches_of(shell_->pid())) {
    user_font_cache = user_font_cache || file.starts_with(user_cache);
    EXPECT_FALSE(file.starts_with(own_cache)) << file;
    for (const std::string& folder : writable) {
      EXPECT_FALSE(file.starts_with(folder))
          << "the shell maps " << file << ", which the web process can write";
    }
  }
  EXPECT_TRUE(user_font_cache) << "no cache of the player's font in " << user_cache;
  close();
}

struct NoSandboxCase {
  const char* what;
  std::vector<std::string> wrapper;
  std::string reason_start;
  // A command that must succeed for the case to be possible here.
  std::vector<std::string> needs;
};

class NoSandboxTest : public SandboxTest, public testing::WithParamInterface<NoSandboxCase> {};

TEST_P(NoSandboxTest, StartsUnconfinedAndSaysSoOnce) {
  const auto& row = GetParam();
  if (!row.needs.empty()) {
    std::string command;
    for (const auto& word : row.needs) command += "'" + word + "' ";
    // The single quotes keep a script with spaces as one argument of `sh -c`; a word in `needs`
    // must therefore hold no single quote. The trial mount vanishes with the namespace that
    // `unshare -m` made for it.
    const int status = std::system((command + ">/dev/null 2>&1").c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      GTEST_SKIP() << "not possible here: " << command;
    }
  }
  const auto web = start_and_find_web_process({.wrapper = row.wrapper});
  ASSERT_TRUE(web.has_value());
  const auto off = lines_starting_with(shell_->stderr_text(), kSandboxOff);
  ASSERT_EQ(off.size(), 1u) << shell_->stderr_text();
  EXPECT_TRUE(off.front().starts_with(kSandboxOff + row.reason_start)) << off.front();
  // Compared with the shell, not with the test: under `unshare -m` the shell already has a mount
  // namespace of its own.
  EXPECT_EQ(namespace_of(*web, "mnt"), namespace_of(shell_->pid(), "mnt"));
  EXPECT_EQ(namespace_of(*web, "pid"), namespace_of(shell_->pid(), "pid"));
  close();
}

// After `sh -c script`, the next word becomes $0 and the rest $@, so the exec turns into the
// wrapped command, under the same pid. The bind leaves a bwrap that exists but cannot be executed.
const std::string kMaskBubblewrap = "mount --bind /dev/null /usr/bin/bwrap && exec \"$0\" \"$@\"";

INSTANTIATE_TEST_SUITE_P(
    Cases, NoSandboxTest,
    testing::Values(NoSandboxCase{"NamespacesRefused",
                                  {TALVO_NO_NAMESPACES},
                                  "bubblewrap cannot create its namespaces here (",
                                  {}},
                    NoSandboxCase{
                        "BubblewrapMissing",
                        {"unshare", "-m", "sh", "-c", kMaskBubblewrap},
                        "bubblewrap (/usr/bin/bwrap) cannot be run: ",
                        {"unshare", "-m", "sh", "-c", "mount --bind /dev/null /usr/bin/bwrap"}}),
    [](const auto& info) { return std::string(info.param.what); });

// Where the engine's sandbox would fail or silently confine nothing, and where its bus proxy would
// leave "/.flatpak-info" at the root. Each runs in a root of its own, so that a fault cannot leave
// the file on the machine; each shows the page, says what it does in one line and ends well.
struct PrivateRootCase {
  const char* what;
  const char* mode;  // how tests/e2e/private_root.sh makes the root
  std::vector<EnvChange> env;
  std::string line;  // the start of the one line on standard error
  bool confined;
  bool portal = false;  // a session bus of the test's own, where the Flatpak portal answers
};

// A program the test starts and stops, killed when it goes out of scope.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Helper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class PrivateRootTest : public SandboxTest, public testing::WithParamInterface<PrivateRootCase> {};

std::set<std::string> root_entries(const std::filesystem::path& root) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST_P(PrivateRootTest, ShowsThePageAndSaysSoInOneLine) {
  const auto& row = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "a root of its own needs root";
  const std::set<std::string> real_root = root_entries("/");
  std::vector<EnvChange> env = row.env;
  std::optional<Helper> bus;
  std::optional<Helper> portal;
  if (row.portal) {
    const std::string socket = (home_.runtime_dir() / "bus").string();
    const std::string ready = (home_.root() / "portal-ready").string();
    // A bus that starts no services of its own: only the stand-in answers there.
    const std::string config = (home_.root() / "bus.conf").string();
    write_file(config,
               "<busconfig><type>session</type><listen>unix:path=" + socket +
                   "</listen><auth>EXTERNAL</auth><policy context='default'>"
                   "<allow send_destination='*'/><allow receive_sender='*'/><allow own='*'/>"
                   "</policy></busconfig>");
    bus.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork"});
    ASSERT_TRUE(bus->started()) << "dbus-daemon cannot be run";
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(socket); }, kStateTimeout));
    portal.emplace(std::vector<std::string>{TALVO_FLATPAK_PORTAL, "unix:path=" + socket, ready});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, kStateTimeout))
        << "the portal's stand-in did not start";
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket);
  }
  env.emplace_back("TALVO_DESKTOP_URL", server_.url("/"));
  shell_ = start({.env = env, .wrapper = {TALVO_PRIVATE_ROOT, row.mode}});
  loaded_ = wait_loaded();
  ASSERT_TRUE(loaded_.has_value()) << "the page did not report: " << shell_->stderr_text();
  EXPECT_TRUE(loaded_->value("bridge", false)) << *loaded_;
  // Where the toolkit believes it runs in a Flatpak it leaves out _NET_WM_PID: the window is
  // found by its class.
  const std::string search = "DISPLAY='" + DisplayEnvironment::display() +
                             "' xdotool search --onlyvisible --classname '^" +
                             application_identifier() + "$'";
  if (FILE* found = ::popen(search.c_str(), "r")) {
    unsigned long id = 0;
    if (std::fscanf(found, "%lu", &id) == 1) window_ = id;
    ::pclose(found);
  }
  ASSERT_TRUE(window_.has_value()) << "no window of class " << application_identifier();
  std::vector<pid_t> found;
  wait_until([&] { return !(found = web_processes(shell_->pid())).empty(); }, kStateTimeout);
  ASSERT_FALSE(found.empty()) << "the shell has no web process";
  const std::optional<pid_t> web = found.back();
  const std::string text = shell_->stderr_text();
  const auto talvo_lines = lines_starting_with(text, "talvo: ");
  ASSERT_EQ(talvo_lines.size(), 1u) << text;
  EXPECT_TRUE(talvo_lines.front().starts_with(row.line)) << talvo_lines.front();
  if (row.confined) {
    EXPECT_NE(namespace_of(*web, "mnt"), namespace_of(shell_->pid(), "mnt"));
  } else {
    EXPECT_EQ(namespace_of(*web, "mnt"), namespace_of(shell_->pid(), "mnt"));
  }
  // The root the shell runs in holds what the real one does, and nothing more.
  std::set<std::string> expected = real_root;
  if (std::string_view(row.mode) == "flatpak-info") expected.insert(".flatpak-info");
  const auto private_root = "/proc/" + std::to_string(shell_->pid()) + "/root";
  EXPECT_EQ(root_entries(private_root), expected);
  close();
  EXPECT_FALSE(std::filesystem::exists("/.flatpak-info"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateRootTest,
    testing::Values(
        PrivateRootCase{"EmptySys",
                        "empty-sys",
                        {},
                        std::string(kSandboxOff) + "the sandbox needs /sys/block, which is missing",
                        false},
        PrivateRootCase{"FlatpakInfoWithoutPortal",
                        "flatpak-info",
                        {},
                        std::string(kSandboxOff) +
                            "/.flatpak-info marks this as a Flatpak, but the Flatpak portal "
                            "does not answer on the session bus",
                        false},
        PrivateRootCase{"DanglingBusAddress",
                        "plain",
                        {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
                        "talvo: the session bus is left out: no socket at /nonexistent",
                        true},
        // The portal answers, but the engine finds no way to reach it and starts the web
        // process unconfined: the shell sees that once the page commits.
        PrivateRootCase{
            "FlatpakInfoTheEngineDoesNotUse",
            "flatpak-info",
            {},
            std::string(kSandboxOff) + "the engine started it in the shell's own namespaces",
            false,
            true}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace talvo::e2e
