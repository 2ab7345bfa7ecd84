// Whether the web process can run confined. The engine confines it with bubblewrap, which needs
// the kernel to let it create namespaces; where that is refused (some containers, locked-down
// kernels) the engine could not start a web process at all, so the shell looks first and starts
// unconfined instead, saying so once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app {

// The programs the engine runs for its sandbox, at the paths it was built to use.
struct SandboxTools {
  std::string bubblewrap = "/usr/bin/bwrap";
  std::string dbus_proxy = "/usr/bin/xdg-dbus-proxy";
  // The file that marks a Flatpak; the engine then asks the Flatpak portal to confine its
  // processes instead of running bubblewrap.
  std::string flatpak_info = "/.flatpak-info";
  // The folders the engine binds into every web process's sandbox without "-try": where one is
  // missing, its launch fails and the engine ends the whole program.
  std::vector<std::string> required_paths = {"/etc",       "/sys/block", "/sys/bus",
                                             "/sys/class", "/sys/dev",   "/sys/devices"};
};

struct SandboxVerdict {
  bool usable = false;
  std::string reason;  // why not, when not usable
};

// Inside a Flatpak: whether the Flatpak portal answers on the session bus. Elsewhere: whether
// both tools and the folders the engine binds are there and bubblewrap can create the namespaces
// and mounts the engine asks for, by running it once with a command that does nothing. Blocks
// for a few milliseconds (up to a few seconds while a portal starts); any thread.
SandboxVerdict probe_sandbox(const SandboxTools& tools = {});

// Starts the probe on a thread of its own, so that it runs while the rest of start-up does.
// Call once, early.
void start_sandbox_probe();

// The probe's verdict, waiting for it if it has not finished yet (and running it here if it was
// never started). The first call that finds the sandbox unusable writes the one line saying so
// to standard error.
const SandboxVerdict& sandbox_verdict();

// The folder this executable runs from when it was started from the single-file package: $APPDIR
// (made absolute and free of links) where the executable is marked as that kind of package and
// lies inside that folder. The engine's helper processes and libraries live there, so the
// sandbox must show it to the web process.
std::optional<std::string> package_tree(std::string_view bundle_type);

// The line written to standard error when the web process runs without the sandbox.
std::string sandbox_off_message(const std::string& reason);

// Once the first web process runs: where the sandbox was meant to be on but a web process of
// this program shares its mount namespace, the engine started it unconfined after all; writes
// the one line saying so (at most once a run). Main thread.
void check_web_process_confined();

// The web processes among the descendants of `pid` (which the engine names by their program).
std::vector<pid_t> web_processes_of(pid_t pid);

}  // namespace talvo::app
