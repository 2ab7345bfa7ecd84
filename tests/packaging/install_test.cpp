// What `cmake --install` puts into a prefix: every file in its place, the desktop entry and the
// AppStream record accepted by their validators, the manual page rendered by man.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace talvo::packaging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::TempDir;

// Installs the build into a temporary prefix by running CMake as a child process, then inspects
// the result: paths and modes, PNG sizes, and the metadata files and manual page through external
// tools. run() starts each child and collects its status and both output streams. The fixture
// keeps the prefix and the installer's outcome in static members, which the suite's setup fills
// before a test reads them. Tests whose external tool is absent skip instead of failing. The
// identifier that the build passes in ties file names to the values expected inside the files.
const std::string kIdentifier = TALVO_IDENTIFIER;

// A real exit status lies between 0 and 255, so the default of -1 makes a failed start, a timeout
// and a death by signal all fail a comparison with 0.
struct Outcome {
  int status = -1;  // the exit status; -1 when the program did not run or did not exit
  std::string out;
  std::string err;
};

// Runs `program` to its end with the given arguments and gives its status and output.
Outcome run(const std::string& program, std::vector<std::string> args,
            std::vector<std::string> env = {}) {
  // Output goes to files, not pipes, so a talkative child cannot block on a full pipe while this
  // function waits for it. The files are read before `dir` goes out of scope.
  TempDir dir("talvo-install-run");
  const fs::path out = dir.path() / "out";
  const fs::path err = dir.path() / "err";
  test_support::SpawnOptions options{
      .program = program, .args = std::move(args), .stdout_path = out, .stderr_path = err};
  // An empty list leaves options.env at its default. A list with variables gets a PATH as well,
  // naming the same three folders that have_program searches.
  if (!env.empty()) {
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    options.env = std::move(env);
  }
  Outcome outcome;
  const pid_t pid = test_support::spawn(options);
  if (pid < 0) return outcome;
  const auto status = test_support::wait_for_exit(pid, 120s);
  // No status after 120 seconds means the child still runs: its group is stopped and the status
  // stays -1. The output is read all the same, so a failure message can show how far the child
  // got.
  if (!status) {
    test_support::stop_group(pid);
  } else if (WIFEXITED(*status)) {
    outcome.status = WEXITSTATUS(*status);
  }
  outcome.out = read_file(out).value_or("");
  outcome.err = read_file(err).value_or("");
  return outcome;
}

// Looks in fixed folders, not in the caller's PATH, so a tool installed elsewhere counts as absent
// and its test skips.
bool have_program(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    if (access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// One installation of this build, shared by every test of the program.
class InstallTest : public testing::Test {
 protected:
  // GoogleTest calls this once per test suite. InstalledFileTest inherits it and is a suite of its
  // own, so a full run installs twice, each time into a new prefix.
  static void SetUpTestSuite() {
    prefix_ = std::make_unique<TempDir>("talvo-install");
    install_ =
        run(TALVO_CMAKE_COMMAND, {"--install", TALVO_BUILD_DIR, "--prefix", prefix_->path()});
  }
  static void TearDownTestSuite() { prefix_.reset(); }
  // The installer's status is checked here, before each test body, so after a failed installation
  // every test reports the installer's output instead of a missing file.
  void SetUp() override { ASSERT_EQ(install_.status, 0) << install_.out << install_.err; }
  // The path operator drops its left side when the right side is absolute, so `relative`,
  // including the games folder from the build, must not start with a slash.
  static fs::path installed(const std::string& relative) { return prefix_->path() / relative; }

  static inline std::unique_ptr<TempDir> prefix_;
  static inline Outcome install_;
};

// The width and height of a PNG file from its header, or nullopt when it is not one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const fs::path& path) {
  const auto bytes = read_file(path);
  // The 24 bytes are the 8-byte signature, a 4-byte chunk length, the name IHDR at 12, the width
  // at 16 and the height at 20. The size test comes first so that no later read passes the end.
  if (!bytes || bytes->size() < 24 || bytes->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes->compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  // PNG numbers are big-endian: the bytes 00 00 01 00 give 256. The cast keeps a byte of 0x80 or
  // more from being sign-extended into the higher bits.
  const auto be32 = [&](size_t at) {
    std::uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
      value = value << 8 | static_cast<unsigned char>((*bytes)[at + i]);
    return value;
  };
  return std::pair{be32(16), be32(20)};
}

struct FileCase {
  // Becomes the test's name, so it must be unique among the rows and hold only letters, digits and
  // underscores.
  const char* what;
  std::string path;         // relative to the prefix
  std::uint32_t icon_size;  // the image's width and height for an icon; 0 otherwise
  bool executable = false;
};

class InstalledFileTest : public InstallTest, public testing::WithParamInterface<FileCase> {};

TEST_P(InstalledFileTest, IsInItsPlace) {
  const auto& row = GetParam();
  const fs::path path = installed(row.path);
  ASSERT_TRUE(fs::is_regular_file(path)) << path;
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // Permissions must match exactly, so a stray group-write bit fails as surely as a missing read
  // bit.
  EXPECT_EQ(info.st_mode & 0777, row.executable ? 0755u : 0644u) << std::oct << info.st_mode;
  if (row.icon_size != 0) {
    EXPECT_EQ(png_size(path), std::pair(row.icon_size, row.icon_size));
  }
}

std::string icon(const std::string& folder) {
  return "share/icons/hicolor/" + folder + "/apps/" + kIdentifier + ".png";
}

// An icon's pixel size equals its folder's nominal size times the scale: 128x128@2 must hold an
// image of 128 * 2 = 256 pixels.
INSTANTIATE_TEST_SUITE_P(
    Tree, InstalledFileTest,
    testing::Values(FileCase{"Executable", std::string(TALVO_INSTALL_GAMESDIR) + "/talvo-desktop",
                             0, true},
                    FileCase{"DesktopEntry", "share/applications/" + kIdentifier + ".desktop", 0},
                    FileCase{"AppStream", "share/metainfo/" + kIdentifier + ".metainfo.xml", 0},
                    FileCase{"ManualPage", "share/man/man1/talvo-desktop.1.gz", 0},
                    FileCase{"Copyright", "share/doc/talvo-desktop/copyright", 0},
                    FileCase{"Changelog", "share/doc/talvo-desktop/changelog.Debian.gz", 0},
                    FileCase{"Icon32", icon("32x32"), 32}, FileCase{"Icon64", icon("64x64"), 64},
                    FileCase{"Icon128", icon("128x128"), 128},
                    FileCase{"Icon128AtScale2", icon("128x128@2"), 256},
                    FileCase{"Icon256", icon("256x256"), 256},
                    FileCase{"Icon512", icon("512x512"), 512}),
    [](const auto& info) { return std::string(info.param.what); });

// The value of `key` in the desktop entry's main group, or nullopt.
std::optional<std::string> desktop_value(const std::string& entry, const std::string& key) {
  std::istringstream lines(entry);
  bool main_group = false;
  for (std::string line; std::getline(lines, line);) {
    // Each group header switches the flag on or off, so a Name in a later action group is not
    // taken for the program's.
    if (!line.empty() && line.front() == '[') main_group = line == "[Desktop Entry]";
    // The equals sign is part of the match, so asking for "Name" skips a translated line such as
    // "Name[de]=". The first match wins.
    if (main_group && line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

TEST_F(InstallTest, DesktopEntryIsValidAndNamesTheWindowAndTheProgram) {
  const fs::path path = installed("share/applications/" + kIdentifier + ".desktop");
  if (!have_program("desktop-file-validate")) {
    GTEST_SKIP() << "desktop-file-validate is not installed (package desktop-file-utils)";
  }
  const Outcome validated = run("desktop-file-validate", {path});
  EXPECT_EQ(validated.status, 0);
  // A warning can leave the status at 0, so both streams must be empty too.
  EXPECT_EQ(validated.out + validated.err, "");

  const std::string entry = read_file(path).value_or("");
  EXPECT_EQ(desktop_value(entry, "Name"), "Talvo");
  // By its absolute path in the prefix it was installed into: launchers without the games folder
  // on their PATH start it too.
  const fs::path program = installed(std::string(TALVO_INSTALL_GAMESDIR) + "/talvo-desktop");
  EXPECT_EQ(desktop_value(entry, "Exec"), program.string());
  EXPECT_EQ(access(program.c_str(), X_OK), 0) << program;
  EXPECT_EQ(desktop_value(entry, "Icon"), kIdentifier);
  // Desktops use this key to match an open window to its entry.
  EXPECT_EQ(desktop_value(entry, "StartupWMClass"), kIdentifier);
  EXPECT_EQ(desktop_value(entry, "Categories"), "Game;");
}

TEST_F(InstallTest, AppStreamRecordIsValidAndLaunchesTheDesktopEntry) {
  const fs::path path = installed("share/metainfo/" + kIdentifier + ".metainfo.xml");
  if (!have_program("appstreamcli")) {
    GTEST_SKIP() << "appstreamcli is not installed (package appstream)";
  }
  // Without network access the result does not depend on remote servers, and without colour no
  // escape sequences get into the text searched below.
  const Outcome validated = run("appstreamcli", {"validate", "--no-net", "--no-color", path});
  EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
  // Warnings, errors and hints each carry their own mark, and hints alone do not change the exit
  // status.
  EXPECT_EQ(validated.out.find("W:"), std::string::npos) << validated.out;
  EXPECT_EQ(validated.out.find("E:"), std::string::npos) << validated.out;
  EXPECT_EQ(validated.out.find("I:"), std::string::npos) << validated.out;

  const std::string record = read_file(path).value_or("");
  EXPECT_NE(record.find("<id>" + kIdentifier + "</id>"), std::string::npos);
  EXPECT_NE(record.find("<launchable type=\"desktop-id\">" + kIdentifier + ".desktop</launchable>"),
            std::string::npos);
  // This text and the next stop before the tag's end, so further attributes may follow. The
  // searches read raw text, so attribute order and spacing count.
  EXPECT_NE(record.find("<content_rating type=\"oars-1.1\""), std::string::npos);
  EXPECT_NE(record.find("<release version=\"0.2.1\""), std::string::npos);
}

TEST_F(InstallTest, ManualPageRendersWithEverySection) {
  const fs::path path = installed("share/man/man1/talvo-desktop.1.gz");
  if (!have_program("man")) GTEST_SKIP() << "man is not installed (package man-db)";
  // -l takes a file instead of looking up a page by name, and cat as pager keeps man from waiting
  // for a key. The fixed locale and width make the rendering repeatable; formatter warnings go to
  // the error stream, which must stay empty.
  const Outcome rendered =
      run("man", {"--warnings", "-l", path}, {"LANG=C.UTF-8", "MANWIDTH=80", "MANPAGER=cat"});
  EXPECT_EQ(rendered.status, 0);
  EXPECT_EQ(rendered.err, "");
  for (const char* text : {"NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "FILES", "EXIT STATUS",
                           "TALVO_DESKTOP_URL", "TALVO_DESKTOP_DEVTOOLS", "WEBKIT_INSPECTOR_SERVER",
                           "XDG_CONFIG_HOME", "XDG_DATA_HOME", "settings.json", "cookies"}) {
    EXPECT_NE(rendered.out.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace talvo::packaging
