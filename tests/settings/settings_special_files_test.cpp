// The settings file when something other than a small regular file is in its place: pipes,
// devices, sockets, folders, huge files, symbolic links that dangle or loop, leftovers of saves
// that were killed, and a reader that runs out of memory. Nothing may hang, crash or replace a
// link.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "settings/settings.h"
#include "test_support.h"

namespace talvo::settings {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Puts unusual things in the settings file's place, then reads or writes through the public
// functions and checks the result, the text on standard error and what is left on disk. Arranging
// functions in the two tables build each situation inside a temporary folder before the call under
// test. Standard error is captured at descriptor level around the reads. The memory test runs in a
// child process, since its limits would otherwise stay on the test program, and the last tests
// cover removal of leftover temporary files.
const SettingsFile kDefault{{1280, 800, "windowed"}};
const SettingsFile kBorderless{{1920, 1080, "borderless"}};

// Everything written to standard error while it lives.
class CapturedStderr {
 public:
  CapturedStderr() {
    // Text buffered before the capture must go to the real standard error, not into the temporary
    // file.
    std::fflush(stderr);
    saved_ = dup(2);
    std::FILE* file = std::tmpfile();
    file_ = file;
    // Redirecting descriptor 2 itself catches output written straight to the descriptor as well as
    // output through stdio.
    dup2(fileno(file), 2);
  }
  // Puts standard error back even if a failed assertion leaves the test before text() is called.
  ~CapturedStderr() { restore(); }
  // Ends the capture: later output goes to the real standard error again. A second call gives the
  // same text, because the file is rewound first.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    // -1 marks the capture as already ended, so text() followed by the destructor restores only
    // once and does not close a descriptor number that may have been reused.
    if (saved_ < 0) return;
    // Flushes while descriptor 2 still points at the temporary file; text flushed after the switch
    // back would miss the capture.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

void make_folder_of(const std::string& file) {
  fs::create_directories(fs::path(file).parent_path());
}

// Opening a pipe for reading normally waits until a writer comes, so a reader that did so plainly
// would hang the test.
void make_fifo(const std::string& path) {
  make_folder_of(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
}

// A bound socket at `path`; it stays after the descriptor is closed.
void make_socket(const std::string& path) {
  make_folder_of(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address field has a fixed size. The strict comparison leaves one byte for the closing NUL,
  // which comes from the zeroed struct because copy() adds none.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  // Binding is what creates the socket's entry in the file system.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  close(fd);
}

// The target is stored as plain text and need not exist, which makes dangling links and loops
// possible. A relative target counts from the link's folder, not from the working folder.
void make_link(const std::string& target, const std::string& link) {
  make_folder_of(link);
  fs::create_symlink(target, link);
}

// A file of `size` bytes that starts with an acceptable record (the rest is spaces, or a hole
// that reads as NUL bytes when `sparse`).
void make_large_file(const std::string& path, off_t size, bool sparse) {
  const std::string record = R"({"display":{"width":1920,"height":1080,"mode":"borderless"}})";
  if (!sparse) {
    // The padding is the size minus the record's length, so the file has exactly `size` bytes, as
    // the rows at the 1 MiB limit need.
    testing::write_file(path,
                        record + std::string(static_cast<std::size_t>(size) - record.size(), ' '));
    return;
  }
  testing::write_file(path, record);
  // Extending a file this way leaves a hole, so the 2 GiB row needs hardly any disk space.
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

struct ReadCase {
  const char* shows;
  // A plain function pointer: the lambdas in the table capture nothing, so they convert to it. It
  // receives the settings file's path and the temporary folder for helper files.
  void (*arrange)(const std::string& file, const TempDir& dir);
  SettingsFile expected;
  std::string warning;  // a part of the one warning line; empty: nothing is printed
};

// The limit is inclusive: 1048576 bytes are read, 1048577 are refused. The record at the start is
// good in both files, so only the size decides. A dangling link counts as a missing file and stays
// silent, while a loop is a real fault and is reported.
const ReadCase kReadCases[] = {
    {"a pipe nobody writes to", [](const std::string& file, const TempDir&) { make_fifo(file); },
     kDefault, "not a regular file"},
    {"a link to /dev/zero",
     [](const std::string& file, const TempDir&) { make_link("/dev/zero", file); }, kDefault,
     "not a regular file"},
    {"a link to /dev/null",
     [](const std::string& file, const TempDir&) { make_link("/dev/null", file); }, kDefault,
     "not a regular file"},
    {"a socket", [](const std::string& file, const TempDir&) { make_socket(file); }, kDefault,
     "not a regular file"},
    {"a folder", [](const std::string& file, const TempDir&) { fs::create_directories(file); },
     kDefault, "not a regular file"},
    {"a 2 GiB file that starts with a good record",
     [](const std::string& file, const TempDir&) { make_large_file(file, off_t{2} << 30, true); },
     kDefault, "larger than 1 MiB"},
    {"one byte over 1 MiB",
     [](const std::string& file, const TempDir&) { make_large_file(file, (1 << 20) + 1, false); },
     kDefault, "larger than 1 MiB"},
    {"exactly 1 MiB is still read",
     [](const std::string& file, const TempDir&) { make_large_file(file, 1 << 20, false); },
     kBorderless, ""},
    {"a link loop",
     [](const std::string& file, const TempDir& dir) {
       // The two links point at each other and the settings file points at one of them, so
       // following it never arrives at a file.
       make_link(dir / "loop-b", dir / "loop-a");
       make_link(dir / "loop-a", dir / "loop-b");
       make_link(dir / "loop-a", file);
     },
     kDefault, "Too many levels of symbolic links (os error 40)"},
    {"a dangling link is a first run: silent",
     [](const std::string& file, const TempDir& dir) {
       make_link(dir / "missing/real.json", file);
     },
     kDefault, ""},
    {"a link to a good file",
     [](const std::string& file, const TempDir& dir) {
       testing::write_file(dir / "real.json", testing::kBorderlessText);
       // The link lies two folders below the temporary folder, so `../../real.json` leads back to
       // the file written just above.
       make_link("../../real.json", file);
     },
     kBorderless, ""},
};

void PrintTo(const ReadCase& row, std::ostream* out) { *out << row.shows; }

class ReadSpecialFile : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadSpecialFile, GivesTheDefaultAndOneWarningWithoutBlocking) {
  TempDir dir;
  const std::string file = testing::settings_file_in(dir);
  GetParam().arrange(file, dir);
  // Starts after the arranging step, so only output of the read is captured.
  CapturedStderr captured;
  SettingsFile read = read_settings(testing::environment_in(dir), testing::kIdentifier);
  std::string warning = captured.text();
  EXPECT_EQ(read, GetParam().expected);
  if (GetParam().warning.empty()) {
    EXPECT_EQ(warning, "");
  } else {
    // Compares the complete text, so a second line or a repeated warning fails as well.
    EXPECT_EQ(warning, "talvo: ignored the settings file " + file + ": " + GetParam().warning +
                           "; using the default settings\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadSpecialFile, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ReadSpecialFile, ControlBytesInThePathAreEscapedInTheWarning) {
  TempDir dir;
  // The folder name holds a newline (0x0a) and an escape byte (0x1b). Printed raw, the newline
  // would split the warning in two; it must appear as the four characters `\x0a`.
  Environment env = testing::make_environment({{"XDG_CONFIG_HOME", dir / "a\nb\x1b"}});
  const std::string file = dir / "a\nb\x1b/" + testing::kIdentifier + "/settings.json";
  // A folder in the file's place is a simple way to provoke the warning.
  fs::create_directories(file);
  CapturedStderr captured;
  EXPECT_EQ(read_settings(env, testing::kIdentifier), kDefault);
  EXPECT_EQ(captured.text(),
            "talvo: ignored the settings file " + dir.path() + "/a\\x0ab\\x1b/" +
                testing::kIdentifier +
                "/settings.json: not a regular file; using the default settings\n");
}

// Under an address-space limit that leaves no room for the file's text, the reader still gives
// the default record instead of letting std::bad_alloc out.
TEST(ReadSpecialFile, AllocationFailureGivesTheDefault) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory does not work under an address-space "
                  "limit";
#endif
  TempDir dir;
  // The file is made before the child starts, so the limit does not affect its creation.
  make_large_file(testing::settings_file_in(dir), 1 << 20, false);
  Environment env = testing::environment_in(dir);
  // The allocator setting and the lowered hard limit hold for a whole process, and an ordinary
  // process cannot raise a hard limit again. A child confines both, and its string comes back as
  // the report.
  const std::string report = testing::run_in_child([&] {
    // Large blocks always come from fresh mappings, which the limit refuses.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    // The first number in statm is the process's total address space in pages; 0 is kept as the
    // sign that it could not be read.
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages == 0) return std::string("no statm");
    rlimit limit{};
    // Allows what is mapped now plus 512 KiB, less than the 1 MiB the file's text needs. With
    // 4096-byte pages and 2000 pages mapped, the limit is 8192000 + 524288 = 8716288 bytes.
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (512 << 10);
    if (setrlimit(RLIMIT_AS, &limit) != 0) return std::string("no limit");
    // Sends the child's standard error to /dev/null, so a warning does not clutter the test
    // output.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    SettingsFile read = read_settings(env, testing::kIdentifier);
    return std::string(read == kDefault ? "default" : "other");
  });
  // The texts `no statm` and `no limit` also fail here, so a child that could not set up the
  // shortage does not pass as a success.
  EXPECT_EQ(report, "default");
}

struct WriteCase {
  const char* shows;
  void (*arrange)(const std::string& file, const TempDir& dir);
  std::string error;  // empty: success
  // Where the text must be afterwards (relative to the folder); empty for none.
  std::string written_to;
};

// Dangling links are followed to the place they name, and missing folders there are created. Error
// 6 is what opening a pipe for writing without waiting gives when no reader exists. A relative
// target counts from its own link: `../other/real.json` ends up in `config/other`.
const WriteCase kWriteCases[] = {
    {"a pipe nobody reads", [](const std::string& file, const TempDir&) { make_fifo(file); },
     "No such device or address (os error 6)", ""},
    {"a dangling link: its target and the target's folders are created",
     [](const std::string& file, const TempDir& dir) { make_link(dir / "a/b/real.json", file); },
     "", "a/b/real.json"},
    {"a dangling relative link",
     [](const std::string& file, const TempDir&) { make_link("../other/real.json", file); }, "",
     "config/other/real.json"},
    {"a chain of links ending in nothing",
     [](const std::string& file, const TempDir& dir) {
       // Two hops: the settings file points at `first`, which points at `second` beside it.
       // `second` does not exist, so the save must create it there.
       make_link("second", dir / "first");
       make_link(dir / "first", file);
     },
     "", "second"},
    {"a link loop",
     [](const std::string& file, const TempDir& dir) {
       make_link(dir / "loop-b", dir / "loop-a");
       make_link(dir / "loop-a", dir / "loop-b");
       make_link(dir / "loop-a", file);
     },
     "Too many levels of symbolic links (os error 40)", ""},
    {"a link into a folder that cannot be created",
     [](const std::string& file, const TempDir& dir) {
       // `plain` is a regular file, so no folder `sub` can be made beneath it.
       testing::write_file(dir / "plain", "x");
       make_link(dir / "plain/sub/real.json", file);
     },
     "Not a directory (os error 20)", ""},
};

void PrintTo(const WriteCase& row, std::ostream* out) { *out << row.shows; }

class WriteSpecialFile : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteSpecialFile, NeverBlocksAndKeepsLinks) {
  TempDir dir;
  const std::string file = testing::settings_file_in(dir);
  GetParam().arrange(file, dir);
  // Looks at the entry itself without following it, so a dangling link is seen as a link and not
  // as missing.
  const fs::file_type before = fs::symlink_status(file).type();
  auto written = write_settings(testing::environment_in(dir), testing::kIdentifier, kBorderless);
  if (GetParam().error.empty()) {
    // The streamed part is evaluated only if the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(written) << written.error();
  } else {
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), GetParam().error);
  }
  // What was in the file's place is still there, of the same kind.
  EXPECT_EQ(fs::symlink_status(file).type(), before);
  // Checks the text at the link's target first, then reads through the link, so saving and loading
  // must agree on where it leads.
  if (!GetParam().written_to.empty()) {
    EXPECT_EQ(testing::read_file(dir / GetParam().written_to), testing::kBorderlessText);
    EXPECT_EQ(read_settings(testing::environment_in(dir), testing::kIdentifier), kBorderless);
  }
  // No temporary file is left beside the link.
  for (const auto& name : testing::entries_of(fs::path(file).parent_path())) {
    EXPECT_EQ(name, "settings.json");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteSpecialFile, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Saves killed midway leave ".settings.json.<pid>.<n>.<ticks>.tmp" behind; the next successful
// save removes those of processes that no longer run, and touches nothing else.
TEST(WriteSettingsCleanUp, RemovesStaleTemporaryFilesOnly) {
  TempDir dir;
  const std::string file = testing::settings_file_in(dir);
  const std::string folder = fs::path(file).parent_path();
  // The target of a link whose name fits the clean-up pattern; it must survive.
  testing::write_file(dir / "outside.json", "keep");
  // A name with this process's own id counts as left over too, even though the process is running.
  const std::string self = std::to_string(getpid());
  // The parent serves as another live process, whose temporary file may belong to a save in
  // progress.
  const std::string running = std::to_string(getppid());
  const std::vector<std::string> stale = {
      ".settings.json.999999999.0.123456.tmp",
      ".settings.json." + self + ".7.1.tmp",
  };
  // Apart from the first, these names each break the pattern in one way: too few or too many
  // numbers, a letter or nothing in a number's place, no leading dot, something after `.tmp`, or
  // another base name.
  const std::vector<std::string> kept = {
      ".settings.json." + running + ".0.1.tmp",  // another process may be saving now
      ".settings.json.tmp",
      ".settings.json.1.2.tmp",
      ".settings.json.1.2.3.4.tmp",
      ".settings.json.1.x.3.tmp",
      ".settings.json..2.3.tmp",
      "settings.json.1.2.3.tmp",
      ".settings.json.1.2.3.tmp.old",
      ".other.json.1.2.3.tmp",
  };
  for (const auto& name : stale) testing::write_file(folder + "/" + name, testing::kDefaultText);
  for (const auto& name : kept) testing::write_file(folder + "/" + name, "x");
  // A link and a folder by the pattern's name are not regular files: left alone.
  const std::string link = ".settings.json.999999999.1.1.tmp";
  const std::string subfolder = ".settings.json.999999999.2.2.tmp";
  fs::create_symlink(dir / "outside.json", folder + "/" + link);
  fs::create_directories(folder + "/" + subfolder);

  ASSERT_TRUE(write_settings(testing::environment_in(dir), testing::kIdentifier, kBorderless));

  std::vector<std::string> expected = kept;
  expected.push_back(link);
  expected.push_back(subfolder);
  expected.push_back("settings.json");
  // The vectors are compared element by element, order included, so the list is sorted first.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::entries_of(folder), expected);
  EXPECT_EQ(testing::read_file(dir / "outside.json"), "keep");
  EXPECT_EQ(testing::read_file(file), testing::kBorderlessText);
}

TEST(WriteSettingsCleanUp, AFailedSaveRemovesNothing) {
  TempDir dir;
  const std::string file = testing::settings_file_in(dir);
  // The name fits the pattern and the process id is the unused one from the test above, so a
  // successful save would have removed this file.
  const std::string stale = fs::path(file).parent_path() / ".settings.json.999999999.0.1.tmp";
  testing::write_file(stale, "x");
  fs::create_directories(file);  // a folder in the file's place: the rename fails
  EXPECT_FALSE(write_settings(testing::environment_in(dir), testing::kIdentifier, kBorderless));
  // Clean-up belongs to the end of a successful save; one that fails leaves even clearly stale
  // files in place.
  EXPECT_TRUE(fs::exists(stale));
}

}  // namespace
}  // namespace talvo::settings
