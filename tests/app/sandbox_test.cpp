// The sandbox probe against stand-ins for the two tools: programs that are missing, that fail as
// bubblewrap fails where namespaces are refused, and that succeed; then against the real ones.
#include "app/sandbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/session_bus.h"
#include "support/files.h"

namespace talvo::app {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Builds a folder of small shell scripts for each case, points probe_sandbox at them and compares
// both the verdict and its exact wording; the scripts are made executable so that they can be
// started like the real tools. Two further checks cover which package folder is accepted and which
// session bus addresses are usable, the latter against a socket that is really bound. The tests
// change the environment of the whole process: the bus address is put back after each probe, while
// APPDIR is left unset at the end.
void write_program(const fs::path& path, const std::string& script) {
  write_file(path, "#!/bin/sh\n" + script + "\n");
  ::chmod(path.c_str(), 0755);
}

struct Case {
  const char* what;
  const char* bubblewrap;  // script body, or nullptr for no such file
  const char* dbus_proxy;
  bool usable;
  // A placeholder is needed because the table is built before any row has its temporary folder.
  std::string reason;         // {dir} stands for the stand-ins' folder
  bool flatpak_info = false;  // the Flatpak marker is there (and no portal answers: no bus)
  bool missing_path = false;  // a folder the engine binds is missing
};

TEST(ProbeSandbox, Table) {
  // The failing scripts differ in what they leave to report: words on the error stream are quoted
  // up to the first line break, a silent exit gives its status, and a script that kills itself
  // through $$ gives the signal number.
  const Case cases[] = {
      {"bubblewrap missing", nullptr, "exit 0", false,
       "bubblewrap ({dir}/bwrap) cannot be run: No such file or directory (os error 2)"},
      {"the proxy missing", "exit 0", nullptr, false,
       "xdg-dbus-proxy ({dir}/xdg-dbus-proxy) cannot be run: No such file or directory (os error "
       "2)"},
      {"namespaces refused: bubblewrap's own words are quoted, first line only",
       "echo 'bwrap: No permissions to creating new namespace' >&2; echo second >&2; exit 1",
       "exit 0", false,
       "bubblewrap cannot create its namespaces here (bwrap: No permissions to creating new "
       "namespace)"},
      {"a silent failure gives its status", "exit 3", "exit 0", false,
       "bubblewrap cannot create its namespaces here (exit status 3)"},
      {"killed by a signal", "kill -9 $$", "exit 0", false,
       "bubblewrap cannot create its namespaces here (signal 9)"},
      {"a trial run that succeeds", "exit 0", "exit 0", true, ""},
      {"a folder the engine binds is missing", "exit 0", "exit 0", false,
       "the sandbox needs {dir}/sys-block, which is missing here", false, true},
      {"marked as a Flatpak with no portal to confine it", "exit 0", "exit 0", false,
       "{dir}/flatpak-info marks this as a Flatpak, but the Flatpak portal does not answer on the "
       "session bus",
       true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    TempDir dir("talvo-sandbox-probe");
    // The list of required paths starts with the temporary folder itself, which exists, so this
    // check passes unless a row adds a missing path.
    SandboxTools tools{(dir.path() / "bwrap").string(),
                       (dir.path() / "xdg-dbus-proxy").string(),
                       (dir.path() / "flatpak-info").string(),
                       {dir.path().string()}};
    if (row.flatpak_info) write_file(tools.flatpak_info, "");
    // Nothing creates sys-block, so adding it to the list is enough to make the row fail.
    if (row.missing_path) tools.required_paths.push_back((dir.path() / "sys-block").string());
    // For a nullptr no file is written, and starting the program then fails with error 2, "No such
    // file or directory".
    if (row.bubblewrap) write_program(tools.bubblewrap, row.bubblewrap);
    if (row.dbus_proxy) write_program(tools.dbus_proxy, row.dbus_proxy);
    std::string reason = row.reason;
    // Replaces the first placeholder only, 5 characters long; no row has more than one.
    if (auto at = reason.find("{dir}"); at != std::string::npos) {
      reason.replace(at, 5, dir.path().string());
    }
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable. The optional also keeps an unset variable apart from an empty one.
    const std::optional<std::string> saved_bus =
        bus ? std::optional<std::string>(bus) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    // The bus address now leads nowhere, so the Flatpak row gets no answer from a portal even on a
    // desktop that has one.
    const SandboxVerdict verdict = probe_sandbox(tools);
    if (saved_bus) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    EXPECT_EQ(verdict.usable, row.usable);
    EXPECT_EQ(verdict.reason, reason);
  }
}

// Uses the probe's default tools, so the outcome depends on the machine. An unusable sandbox skips
// the test with its reason; a usable one must leave the reason empty.
TEST(ProbeSandbox, TheSystemsTools) {
  const SandboxVerdict verdict = probe_sandbox();
  if (!verdict.usable) GTEST_SKIP() << "no sandbox on this system: " << verdict.reason;
  EXPECT_EQ(verdict.reason, "");
}

// The package's folder is shown to the sandbox only for the package it names, and only when this
// very executable runs from inside it.
TEST(PackageTree, IsTheFolderTheExecutableRunsFrom) {
  // Resolves the /proc link to the real path of the test program, so the folders derived from it
  // contain no symbolic links.
  const fs::path executable = fs::canonical("/proc/self/exe");
  // Two levels up, so the executable lies in a subfolder of the accepted folder and not directly
  // in it.
  const fs::path parent = executable.parent_path().parent_path();
  TempDir elsewhere("talvo-package-tree");
  struct Row {
    const char* what;
    const char* bundle_type;
    std::optional<std::string> appdir;  // nullopt: unset
    std::optional<std::string> expected;
  };
  // Containing the executable is not enough: the "deb" row names the right folder and "/" contains
  // every path, yet both give nullopt. An accepted folder comes back normalised, without the "/./"
  // step.
  const Row rows[] = {
      {"its folder", "appimage", parent.string(), parent.string()},
      {"its folder through a relative step", "appimage", parent.string() + "/./", parent.string()},
      {"the Debian package's executable", "deb", parent.string(), std::nullopt},
      {"a folder it is not in", "appimage", elsewhere.path().string(), std::nullopt},
      {"a relative folder", "appimage", "build", std::nullopt},
      {"a missing folder", "appimage", (elsewhere.path() / "gone").string(), std::nullopt},
      {"the root", "appimage", "/", std::nullopt},
      {"no variable", "appimage", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row either sets or removes the variable, so no value carries over from the row before.
    if (row.appdir) {
      ::setenv("APPDIR", row.appdir->c_str(), 1);
    } else {
      ::unsetenv("APPDIR");
    }
    EXPECT_EQ(package_tree(row.bundle_type), row.expected);
  }
  ::unsetenv("APPDIR");
}

// A bus address is handed to the engine only with a socket at its path, outside the root folder.
TEST(UnusableSessionBus, Table) {
  TempDir dir("talvo-session-bus");
  const std::string file = (dir.path() / "file").string();
  // A plain file shows that a path which merely exists is refused; it has to be a socket.
  write_file(file, "");
  const std::string socket = (dir.path() / "bus").string();
  // Binding alone creates the socket's entry in the file system. Nothing listens on it, so the
  // accepted rows cannot depend on a connection being made.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array, so the copy is bounded by its size.
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  struct Row {
    std::string address;
    std::optional<std::string> reason;
  };
  // The path ends at the comma, so a trailing guid does not become part of the file name. Abstract
  // and TCP addresses name no file that could be checked and give no reason against them.
  const Row rows[] = {
      {"unix:path=" + socket, std::nullopt},
      {"unix:path=" + socket + ",guid=0123", std::nullopt},
      {"unix:path=/nonexistent", "no socket at /nonexistent"},
      {"unix:path=" + file, "no socket at " + file},
      {"unix:path=relative/bus", "its socket \"relative/bus\" is not an absolute path"},
      {"unix:abstract=/tmp/dbus-x", std::nullopt},
      {"tcp:host=127.0.0.1,port=1", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(unusable_session_bus(row.address), row.reason) << row.address;
  }
  ::close(fd);
}

}  // namespace
}  // namespace talvo::app
