// The shipped binary with something odd in the settings file's place: it starts with the
// default record and says why, and a link there stays a link.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/e2e/harness.h"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

// Compared as text with the dump() of the loaded value, so key order and the absence of spaces
// count. The file on disk is checked against kDefaultSettingsText instead.
constexpr char kDefaultRecord[] = R"({"display":{"width":1280,"height":800,"mode":"windowed"}})";

// Starts with the probe page and runs its commands; see ShellTest.
using SettingsFileTest = ShellTest;

struct UnusableCase {
  const char* shows;
  // Runs once the parent folder exists and before the shell starts. The lambdas return void, which
  // the ASSERT macros need, and capture nothing, so they convert to a plain function pointer.
  void (*arrange)(const fs::path& file);
  const char* warning;
  // Null skips the save step. Error 6 is ENXIO, which a non-blocking open for writing gives on a
  // pipe without a reader.
  const char* save_error;  // what save_settings answers while it is in place
};

const UnusableCase kUnusableCases[] = {
    {"a pipe nobody writes to",
     [](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "not a regular file",
     "No such device or address (os error 6)"},
    {"a link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
     "not a regular file", nullptr},
    {"a 2 GiB file",
     [](const fs::path& file) {
       // A valid record that differs from the default: were it read despite the file's size, the
       // window would be 1920x1080 and the size check would fail.
       write_file(file, R"({"display":{"width":1920,"height":1080,"mode":"borderless"}})");
       // Extends the file with a hole, so almost no disk space is used. The off_t operand matters:
       // 2 << 30 is 2147483648, one more than a 32-bit int holds.
       ASSERT_EQ(truncate(file.c_str(), off_t{2} << 30), 0);
     },
     "larger than 1 MiB", nullptr},
};

void PrintTo(const UnusableCase& row, std::ostream* out) { *out << row.shows; }

class UnusableSettingsFile : public SettingsFileTest,
                             public testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableSettingsFile, StartsWithTheDefaultAndAWarning) {
  const fs::path file = home_.settings_file();
  fs::create_directories(file.parent_path());
  GetParam().arrange(file);
  // symlink_status does not follow links, so the /dev/zero row records a symlink here, not a
  // character device.
  const fs::file_type kind = fs::symlink_status(file).type();
  ASSERT_TRUE(start_page()) << "the page has no bridge";

  EXPECT_TRUE(x11_->wait_for_size(*window_, {1280, 800})) << x11_->client_size(*window_);
  const Json loaded = invoke("load_settings");
  EXPECT_EQ(loaded["ok"], true) << loaded;
  EXPECT_EQ(loaded["value"].dump(), kDefaultRecord);
  const std::string warning = "talvo: ignored the settings file " + file.string() + ": " +
                              GetParam().warning + "; using the default settings\n";
  EXPECT_NE(shell_->stderr_text().find(warning), std::string::npos) << shell_->stderr_text();

  if (GetParam().save_error != nullptr) {
    const Json saved =
        invoke("save_settings", Json{{"width", 1600}, {"height", 900}, {"mode", "borderless"}});
    EXPECT_EQ(saved["ok"], false) << saved;
    EXPECT_EQ(saved["value"], GetParam().save_error);
    // The shell still answers.
    EXPECT_EQ(invoke("load_settings")["value"].dump(), kDefaultRecord);
  }
  // A start or save that put a new regular file at this path would change the type in the pipe and
  // link rows.
  EXPECT_EQ(fs::symlink_status(file).type(), kind);
  close();
}

// Test names may not hold the spaces and slashes found in `shows`, so the index is used: case0,
// case1, case2.
INSTANTIATE_TEST_SUITE_P(Kinds, UnusableSettingsFile, testing::ValuesIn(kUnusableCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(SettingsFileTest, ADanglingLinkGetsItsTargetCreated) {
  const fs::path file = home_.settings_file();
  const fs::path target = home_.root() / "elsewhere" / "real.json";
  fs::create_directories(file.parent_path());
  fs::create_symlink(target, file);
  ASSERT_TRUE(start_page()) << "the page has no bridge";

  // The first run creates the file the link names, folder included.
  EXPECT_EQ(read_file(target).value_or("<missing>"), kDefaultSettingsText);
  const Json saved =
      invoke("save_settings", Json{{"width", 1600}, {"height", 900}, {"mode", "borderless"}});
  EXPECT_EQ(saved["ok"], true) << saved;
  // Reads the target directly. A save that replaced the link with a new file would leave the
  // default text here.
  EXPECT_EQ(read_file(target).value_or("<missing>"), settings_text(1600, 900, "borderless"));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(fs::read_symlink(file), target);
  // The phrase is part of the warning for ignored files, so a dangling link must count as a first
  // run and not as an unusable file.
  EXPECT_EQ(shell_->stderr_text().find("settings file"), std::string::npos)
      << shell_->stderr_text();
  close();
}

}  // namespace
}  // namespace talvo::e2e
