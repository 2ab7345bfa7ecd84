// Writing the settings file: exact bytes, folders, replacement and failures that leave the
// earlier file as it was. The failures chosen here fail for root too.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <functional>

#include "settings/settings.h"
#include "test_support.h"

namespace talvo::settings {
namespace {

using testing::TempDir;

// Differs from the default record in all three fields, so a check against kBorderlessText cannot
// pass on default text that was there before the write.
const SettingsFile kBorderless{{1920, 1080, "borderless"}};

// Sets the file-creation mask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask() returns the mask it replaces, so one call sets the new mask and yields the one to
  // restore. The mask belongs to the whole process, so later tests would inherit it if it were not
  // put back.
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// The 07777 mask drops the file-type bits and keeps the permission, set-ID and sticky bits. If
// stat fails, the test is marked as failed but goes on, and the zeroed struct gives 0.
mode_t permission_bits(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(WriteSettings, CreatesTheFolderChainAndTheExactDefaultText) {
  // Fixes the expected modes whatever mask the test was started with: 0666 & ~022 is 0644 for the
  // file, and 0777 & ~022 is 0755 for folders.
  ScopedUmask mask(022);
  TempDir dir;
  Environment env = testing::make_environment({{"XDG_CONFIG_HOME", dir / "a/b/c"}});
  auto written = write_settings(env, testing::kIdentifier, SettingsFile{});
  ASSERT_TRUE(written) << written.error();

  std::string file = dir / "a/b/c/" + testing::kIdentifier + "/settings.json";
  EXPECT_EQ(testing::read_file(file), testing::kDefaultText);
  EXPECT_EQ(permission_bits(file), 0644u);
  for (const char* folder : {"a", "a/b", "a/b/c"}) {
    // The check starts at "a" because the temporary folder above it comes from mkdtemp, which
    // gives it mode 0700 whatever the write does.
    EXPECT_EQ(permission_bits(dir / folder), 0755u) << folder;
  }
  EXPECT_EQ(permission_bits(dir / "a/b/c/" + testing::kIdentifier), 0755u);
  // Only the file itself is left behind in its folder.
  EXPECT_EQ(testing::entries_of(dir / "a/b/c/" + testing::kIdentifier),
            std::vector<std::string>{"settings.json"});
  EXPECT_EQ(read_settings(env, testing::kIdentifier), SettingsFile{});
}

TEST(WriteSettings, RelativeHomeIsRelativeToTheWorkingFolder) {
  TempDir dir;
  std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Without XDG_CONFIG_HOME the path is built from HOME plus .config, so "rel" leads to
  // rel/.config under the current folder.
  auto written = write_settings(testing::make_environment({{"HOME", "rel"}}), testing::kIdentifier,
                                kBorderless);
  // Must come before the assertion: a failed ASSERT leaves the test at once, and later tests would
  // then run in a folder that has been deleted.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(testing::read_file(dir / "rel/.config/" + testing::kIdentifier + "/settings.json"),
            testing::kBorderlessText);
}

TEST(WriteSettings, ShorterTextOverALongerFileLeavesNoOldBytes) {
  TempDir dir;
  std::string file = testing::settings_file_in(dir);
  // These 5002 bytes are far longer than the default text, so a write that did not cut the file
  // would leave a tail of x's. They are not JSON either, so the write must not depend on reading
  // the old content.
  testing::write_file(file, std::string(5000, 'x') + "\r\n");
  ASSERT_TRUE(write_settings(testing::environment_in(dir), testing::kIdentifier, SettingsFile{}));
  EXPECT_EQ(testing::read_file(file), testing::kDefaultText);
}

TEST(WriteSettings, KeepsThePermissionBitsOfAnExistingFile) {
  TempDir dir;
  std::string file = testing::settings_file_in(dir);
  testing::write_file(file, testing::kDefaultText);
  // 0600 is not what a new file gets under the usual mask 022, so a replacement file created with
  // default bits would show up as 0644.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(write_settings(testing::environment_in(dir), testing::kIdentifier, kBorderless));
  EXPECT_EQ(permission_bits(file), 0600u);
  EXPECT_EQ(testing::read_file(file), testing::kBorderlessText);
}

TEST(WriteSettings, WritesThroughASymbolicLinkToTheFileItNames) {
  TempDir dir;
  std::string file = testing::settings_file_in(dir);
  testing::write_file(dir / "elsewhere/real.json", testing::kDefaultText);
  // write_file made only the folders of the link's target; the folder that holds the link must
  // exist before create_symlink.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::filesystem::create_symlink(dir / "elsewhere/real.json", file);
  ASSERT_TRUE(write_settings(testing::environment_in(dir), testing::kIdentifier, kBorderless));
  // is_symlink looks at the link itself, so this fails if the write put a regular file in the
  // link's place. The next check shows that the new text reached the target.
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(testing::read_file(dir / "elsewhere/real.json"), testing::kBorderlessText);
}

struct RenderCase {
  const char* shows;
  // A std::string rather than a C string so that a row can hold a zero byte. That row passes the
  // length 3 itself, because conversion from the bare literal would stop at the leading \x00 and
  // give an empty mode.
  std::string mode;
  std::string written;  // the mode as it appears in both texts
};

const RenderCase kRenderCases[] = {
    {"plain word", "windowed", R"("windowed")"},
    {"quotation mark and reverse solidus", "a\"b\\c", R"("a\"b\\c")"},
    {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
    {"other control characters in lower-case hex", std::string("\x00\x01\x1f", 3),
     R"("\u0000\u0001\u001f")"},
    {"solidus and DEL stay as they are", "/\x7f", "\"/\x7f\""},
    {"non-ASCII stays UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
     "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
};

TEST(RenderSettings, EscapesTheModeAndReadsBackTheSame) {
  for (const auto& row : kRenderCases) {
    // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value, and 0 the smallest. A detour
    // through a signed 32-bit type would print the width as -1.
    SettingsFile record{{4294967295u, 0, row.mode}};
    EXPECT_EQ(render_settings(record),
              "{\n  \"display\": {\n    \"width\": 4294967295,\n    "
              "\"height\": 0,\n    \"mode\": " +
                  row.written + "\n  }\n}\n")
        << row.shows;
    EXPECT_EQ(render_settings_compact(record),
              R"({"display":{"width":4294967295,"height":0,"mode":)" + row.written + "}}")
        << row.shows;
    // The comparisons above fix the exact spelling; these two show that the parser undoes each
    // escape and accepts both the indented and the compact layout.
    EXPECT_EQ(parse_settings(render_settings(record)), record) << row.shows;
    EXPECT_EQ(parse_settings(render_settings_compact(record)), record) << row.shows;
  }
}

TEST(RenderSettings, DefaultTexts) {
  EXPECT_EQ(render_settings(SettingsFile{}), testing::kDefaultText);
  EXPECT_EQ(render_settings_compact(SettingsFile{}),
            R"({"display":{"width":1280,"height":800,"mode":"windowed"}})");
}

// Who makes the write: the test process, or a user without any special file rights (root's
// override of permission bits would hide a refusal that every player sees).
enum class Writer { kSelf, kUnprivileged };

// Write failures: how the layout is broken, and the error text the write must give.
struct FailureCase {
  const char* shows;
  // A plain function pointer, so the lambdas in the table cannot capture anything and get their
  // folder as an argument.
  void (*arrange)(const TempDir& dir);
  std::string error;
  Writer writer = Writer::kSelf;
};

// The first two rows differ by one level. A file at the last folder's own path makes creating that
// folder fail with "exists", while a file one level higher cannot be walked through, which gives
// "not a directory".
const FailureCase kFailureCases[] = {
    {"a regular file in the configuration folder's place",
     [](const TempDir& dir) { testing::write_file(dir / "config/" + testing::kIdentifier, "x"); },
     "File exists (os error 17)"},
    {"a regular file in place of an ancestor folder",
     [](const TempDir& dir) { testing::write_file(dir / "config", "x"); },
     "Not a directory (os error 20)"},
    {"a folder in the file's place",
     [](const TempDir& dir) {
       std::filesystem::create_directories(testing::settings_file_in(dir) + "/inner");
     },
     "Is a directory (os error 21)"},
    {"the file is a link to a full device",
     [](const TempDir& dir) {
       std::filesystem::create_directories(dir / "config/" + testing::kIdentifier);
       // /dev/full can be opened for writing but answers each write with ENOSPC, so the failure
       // comes after the open has succeeded.
       std::filesystem::create_symlink("/dev/full", testing::settings_file_in(dir));
     },
     "No space left on device (os error 28)"},
    {"a read-only file in a folder the writer may change",
     [](const TempDir& dir) {
       std::string file = testing::settings_file_in(dir);
       testing::write_file(file, testing::kDefaultText);
       // mkdtemp leaves the top folder at 0700, which would stop another user before the settings
       // file is reached. With the folders below it at 0777, the refusal can come only from the
       // file's own 0444.
       std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
       std::filesystem::permissions(dir / "config", std::filesystem::perms(0777));
       std::filesystem::permissions(std::filesystem::path(file).parent_path(),
                                    std::filesystem::perms(0777));
       std::filesystem::permissions(file, std::filesystem::perms(0444));
     },
     "Permission denied (os error 13)", Writer::kUnprivileged},
};

// Runs write_settings as `writer` and gives its error text, or "success".
std::string write_as(Writer writer, const TempDir& dir) {
  auto write = [&] {
    auto written = write_settings(testing::environment_in(dir), testing::kIdentifier, kBorderless);
    return written ? std::string("success") : written.error();
  };
  // A process that is not root is already bound by permission bits, so it can write directly; only
  // root needs the child.
  if (writer == Writer::kSelf || geteuid() != 0) return write();
  return testing::run_in_child([&] {
    // The group goes first, because after setuid has given up root, setgid would be refused.
    // Root's setuid cannot be undone, hence the child process. A failed switch returns a text that
    // matches no row, so the test fails instead of running with root's rights.
    return setgid(65534) == 0 && setuid(65534) == 0 ? write() : std::string("no user switch");
  });
}

TEST(WriteSettings, FailuresGiveTheOsErrorText) {
  for (const auto& row : kFailureCases) {
    TempDir dir;
    row.arrange(dir);
    // An earlier regular file stays as it was (a device in its place is never read).
    std::string file = testing::settings_file_in(dir);
    // False for a missing file, a folder and the link to the device, so only the read-only row is
    // compared. Reading /dev/full would never reach an end.
    bool regular = std::filesystem::is_regular_file(file);
    std::optional<std::string> before = regular ? testing::read_file(file) : std::nullopt;
    EXPECT_EQ(write_as(row.writer, dir), row.error) << row.shows;
    if (regular) {
      EXPECT_EQ(testing::read_file(file), before) << row.shows;
    }
  }
  struct stat info {};
  // Run as root, a write that renamed a new file over the link's target would turn the system's
  // device into a regular file.
  ASSERT_EQ(stat("/dev/full", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode)) << "the device itself must never be replaced";
}

// A write that runs out of room midway (here: the file-size limit, which binds root as well)
// must leave the earlier file exactly as it was and no temporary file behind.
TEST(WriteSettings, FailedWriteLeavesTheEarlierFileIntact) {
  TempDir dir;
  std::string file = testing::settings_file_in(dir);
  testing::write_file(file, testing::kBorderlessText);

  const std::string report = testing::run_in_child([&] {
    // By default SIGXFSZ kills the process, and the report would be empty. Once it is ignored, the
    // write past the limit fails with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    // The new text is longer than 20 bytes, so the limit is met partway through it. The report
    // still gets out, since the limit applies to files and not to pipes.
    limit.rlim_cur = 20;
    setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_settings(testing::environment_in(dir), testing::kIdentifier,
                                  SettingsFile{{2560, 1440, "fullscreen"}});
    return written ? std::string("success") : written.error();
  });

  EXPECT_EQ(report, "File too large (os error 27)");
  EXPECT_EQ(testing::read_file(file), testing::kBorderlessText);
  // A temporary file left beside the settings would appear here as a second name.
  EXPECT_EQ(testing::entries_of(dir / "config/" + testing::kIdentifier),
            std::vector<std::string>{"settings.json"});
}

// A scripted write(2): each call takes the next step's answer.
struct ScriptedWrites {
  struct Step {
    ssize_t result;  // bytes accepted (capped at what was offered), or -1
    int error;
  };
  std::deque<Step> steps;
  std::string accepted;

  // Static, with the object passed as `context`, so that its address fits a plain function
  // pointer.
  static ssize_t call(void* context, const char* data, std::size_t size) {
    auto& self = *static_cast<ScriptedWrites*>(context);
    // An exhausted script accepts everything. The comma expression appends first and then yields
    // size as the result.
    if (self.steps.empty()) return static_cast<ssize_t>(self.accepted.append(data, size), size);
    Step step = self.steps.front();
    self.steps.pop_front();
    if (step.result < 0) {
      errno = step.error;
      return -1;
    }
    // Negative results have returned above, so the cast cannot wrap. A step of 5 with 3 bytes
    // offered accepts 3.
    std::size_t count = std::min(size, static_cast<std::size_t>(step.result));
    self.accepted.append(data, count);
    return static_cast<ssize_t>(count);
  }
};

struct WholeWriteCase {
  const char* shows;
  std::deque<ScriptedWrites::Step> steps;
  std::string error;  // empty: success with every byte written once, in order
};

// In the short-writes row the steps take 3, 1 and 5 bytes, then the empty script takes the rest
// from offset 9. A result of 0 has to end in an error, as retrying it could loop for ever.
const WholeWriteCase kWholeWriteCases[] = {
    {"one call takes everything", {}, ""},
    {"short writes continue where they stopped", {{3, 0}, {1, 0}, {5, 0}}, ""},
    {"interrupted calls are retried", {{-1, EINTR}, {2, 0}, {-1, EINTR}}, ""},
    {"a call that accepts nothing", {{4, 0}, {0, 0}}, "failed to write whole buffer"},
    {"a failing call", {{-1, ENOSPC}}, "No space left on device (os error 28)"},
    {"a failing call after a partial write",
     {{7, 0}, {-1, EIO}},
     "Input/output error (os error 5)"},
};

TEST(WriteWhole, RetriesAndReportsLikeTheFileWrite) {
  const std::string text = render_settings(SettingsFile{});
  for (const auto& row : kWholeWriteCases) {
    // The steps are copied because call() removes each one as it is used, while the table is
    // const.
    ScriptedWrites writes{row.steps, {}};
    auto result = detail::write_whole(&ScriptedWrites::call, &writes, text);
    if (row.error.empty()) {
      EXPECT_TRUE(result) << row.shows;
      // Equality catches both bytes sent twice after a short write and bytes skipped.
      EXPECT_EQ(writes.accepted, text) << row.shows;
    } else {
      ASSERT_FALSE(result) << row.shows;
      EXPECT_EQ(result.error(), row.error) << row.shows;
    }
  }
}

}  // namespace
}  // namespace talvo::settings
