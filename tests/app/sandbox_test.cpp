// The sandbox probe against stand-ins for the two tools: programs that are missing, that fail as
// bubblewrap fails where namespaces are refused, and that succeed; then against the real ones.
#include "app/sandbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/files.h"

namespace talvo::app {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

void write_program(const fs::path& path, const std::string& script) {
  write_file(path, "#!/bin/sh\n" + script + "\n");
  ::chmod(path.c_str(), 0755);
}

struct Case {
  const char* what;
  const char* bubblewrap;  // script body, or nullptr for no such file
  const char* dbus_proxy;
  bool usable;
  std::string reason;  // {dir} stands for the stand-ins' folder
};

TEST(ProbeSandbox, Table) {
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
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    // Created anew for each row, so a program written for an earlier row is not found where this
    // one needs it missing.
    TempDir dir("talvo-sandbox-probe");
    // Both paths are set even when a program is not written: a path with no file behind it is how
    // a row makes a tool missing.
    SandboxTools tools{(dir.path() / "bwrap").string(), (dir.path() / "xdg-dbus-proxy").string()};
    if (row.bubblewrap) write_program(tools.bubblewrap, row.bubblewrap);
    if (row.dbus_proxy) write_program(tools.dbus_proxy, row.dbus_proxy);
    std::string reason = row.reason;
    // The folder's name is known only at run time. Replacing the first match is enough, as no row
    // names the folder twice; 5 is the length of "{dir}".
    if (auto at = reason.find("{dir}"); at != std::string::npos) {
      reason.replace(at, 5, dir.path().string());
    }
    const SandboxVerdict verdict = probe_sandbox(tools);
    EXPECT_EQ(verdict.usable, row.usable);
    EXPECT_EQ(verdict.reason, reason);
  }
}

TEST(ProbeSandbox, TheSystemsTools) {
  const SandboxVerdict verdict = probe_sandbox();
  // Whether namespaces are allowed depends on the machine, so a refusal skips the test and does
  // not fail it.
  if (!verdict.usable) GTEST_SKIP() << "no sandbox on this system: " << verdict.reason;
  EXPECT_EQ(verdict.reason, "");
}

// The package's folder is shown to the sandbox only for the package it names, and only when this
// very executable runs from inside it.
TEST(PackageTree, IsTheFolderTheExecutableRunsFrom) {
  const fs::path executable = fs::canonical("/proc/self/exe");
  // Two levels up: for /b/tests/run this is /b. The rows thus use a folder that holds the
  // executable further down, not directly.
  const fs::path parent = executable.parent_path().parent_path();
  TempDir elsewhere("talvo-package-tree");
  struct Row {
    const char* what;
    const char* bundle_type;
    std::optional<std::string> appdir;  // nullopt: unset
    std::optional<std::string> expected;
  };
  // The root contains every executable and is still refused, as is a relative folder. The "deb"
  // row has the right folder and fails on the bundle type alone.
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
    // The environment belongs to the whole process, so each row sets or clears the variable
    // itself, and it is cleared again after the loop for the tests that follow.
    if (row.appdir) {
      ::setenv("APPDIR", row.appdir->c_str(), 1);
    } else {
      ::unsetenv("APPDIR");
    }
    EXPECT_EQ(package_tree(row.bundle_type), row.expected);
  }
  ::unsetenv("APPDIR");
}

}  // namespace
}  // namespace talvo::app
