// Whether the web process can run confined. The engine confines it with bubblewrap, which needs
// the kernel to let it create namespaces; where that is refused (some containers, locked-down
// kernels) the engine could not start a web process at all, so the shell looks first and starts
// unconfined instead, saying so once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo::app {

// The programs the engine runs for its sandbox, at the paths it was built to use.
struct SandboxTools {
  std::string bubblewrap = "/usr/bin/bwrap";
  std::string dbus_proxy = "/usr/bin/xdg-dbus-proxy";
};

struct SandboxVerdict {
  bool usable = false;
  std::string reason;  // why not, when not usable
};

// Checks that both tools are there and that bubblewrap can create the namespaces the engine asks
// for, by running it once with a command that does nothing. Blocks for a few milliseconds; any
// thread.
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

}  // namespace talvo::app
