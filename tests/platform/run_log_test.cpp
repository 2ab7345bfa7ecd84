// The run's log: what a line may hold, where the folder is, which files are kept, and the cap.
#include "platform/run_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace talvo::run_log {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Checks redaction and the choice of folder from tables of inputs and exact results, and the log
// file itself on real folders below the temporary directory. The file tests share a fixture that
// gives each one a fresh root and a fixed start time, from which file names and line times can be
// predicted. They open runs through LogFile::open, then look at names, modes and text on disk, and
// end with the faults that open reports when the folder cannot be made or written.
struct RedactCase {
  const char* what;
  std::string line;
  std::string expected;
};

TEST(RunLogRedact, KeepsNoQueryFragmentSecretOrControlByte) {
  // The same list goes with every row, so the other rows also show that a secret absent from the
  // line changes nothing.
  const std::vector<std::string> secrets = {"K3y-of-the-run"};
  const RedactCase cases[] = {
      {"plain text stays", "talvo: exit status 0", "talvo: exit status 0"},
      {"an address without query stays", "cannot load https://a.example/steam: refused",
       "cannot load https://a.example/steam: refused"},
      {"the query goes", "opened https://a.example/p?token=abc in the browser",
       "opened https://a.example/p?\u2026 in the browser"},
      {"the fragment goes", "at https://a.example/#secret", "at https://a.example/?\u2026"},
      {"query and fragment go as one", "at http://127.0.0.1:3001/x?a=1#b",
       "at http://127.0.0.1:3001/x?\u2026"},
      {"the sentence's punctuation after it stays", "(https://a.example/?q=1): refused",
       "(https://a.example/?\u2026): refused"},
      {"every address of a line", "a https://x/?1 b bridge://localhost/error#2",
       "a https://x/?\u2026 b bridge://localhost/error?\u2026"},
      {"an address right after a colon", "reason:https://x/?t", "reason:https://x/?\u2026"},
      {"a quoted address", "\"https://x/a?t\"", "\"https://x/a?\u2026\""},
      {"a script address keeps only its scheme", "refused javascript:alert(document.cookie)",
       "refused javascript:\u2026"},
      {"quotes inside a script address", "at javascript:f('a',\"b\") now",
       "at javascript:\u2026 now"},
      {"a data address keeps only its scheme", "data:text/html,<b>hi</b> x", "data:\u2026 x"},
      {"upper-case scheme", "JavaScript:steal()", "JavaScript:\u2026"},
      {"a question in prose stays", "why? because", "why? because"},
      {"the run's secret goes", "key K3y-of-the-run here", "key \u2026 here"},
      {"a secret inside an address goes", "https://x/K3y-of-the-run", "https://x/\u2026"},
      {"control bytes are escaped", "a\nb\x1b[31m", "a\\x0ab\\x1b[31m"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.line, secrets), c.expected) << c.what;
}

TEST(RunLogRedact, ClipsALongLineAtACharacter) {
  // The line comes to two bytes over the limit: kLongestLine - 2 plus two characters of two bytes
  // each. The three-byte ellipsis must fit inside the limit as well, so more than the excess has
  // to go.
  std::string line(kLongestLine - 2, 'a');
  line += "\u00e9\u00e9";  // two-byte characters across the limit
  const std::string out = redact(line);
  EXPECT_LE(out.size(), kLongestLine);
  EXPECT_TRUE(out.ends_with("\u2026"));
  // 0xc3 is the first byte of the two-byte character and 0xe2 the first of the ellipsis; side by
  // side they would mean the cut left half a character.
  EXPECT_EQ(out.find("\xc3\xe2"), std::string::npos) << "cut inside a character";
}

TEST(RunLogFolder, FollowsTheStateHome) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  const Case cases[] = {
      {"absolute XDG_STATE_HOME", {{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, "/s/id/logs"},
      {"unset: under HOME", {{"HOME", "/h"}}, "/h/.local/state/id/logs"},
      {"relative XDG_STATE_HOME counts as unset",
       {{"XDG_STATE_HOME", "state"}, {"HOME", "/h"}},
       "/h/.local/state/id/logs"},
      {"empty XDG_STATE_HOME counts as unset",
       {{"XDG_STATE_HOME", ""}, {"HOME", "/h"}},
       "/h/.local/state/id/logs"},
  };
  for (const auto& c : cases) {
    // A variable missing from the map gives nullopt, while one set to "" gives an empty string, so
    // the unset and the empty case reach log_folder as different inputs and must still end in the
    // same folder.
    Environment env{[&](const char* name) -> std::optional<std::string> {
                      auto it = c.vars.find(name);
                      if (it == c.vars.end()) return std::nullopt;
                      return it->second;
                    },
                    [] { return std::optional<std::string>(); }};
    auto folder = log_folder(env, "id");
    ASSERT_TRUE(folder) << c.what;
    EXPECT_EQ(*folder, c.expected) << c.what;
  }
}

// The process id in the root's name keeps test processes running side by side apart, and SetUp
// clears what an earlier process with the same id may have left. The log folder lies three levels
// below a root that is not created here, so open() has to make the whole chain unless a test does
// so first.
class RunLogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("talvo-run-log-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    folder_ = (root_ / "state" / "id" / "logs").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_))
      found.push_back(entry.path().filename());
    // Directory order is unspecified. Sorted names are also in order of start, because the time in
    // them has a fixed width.
    std::sort(found.begin(), found.end());
    return found;
  }
  static std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path root_;
  std::string folder_;
  // Falls at 04:03:18 UTC. The names and line times expected below rely on it, so they hold only
  // while the log writes UTC and not local time.
  Clock::time_point start_ = Clock::time_point(std::chrono::seconds(1798862598));
};

TEST_F(RunLogFileTest, MakesAPrivateFolderAndFileNamedByStart) {
  auto file = LogFile::open(folder_, start_, 42);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ((*file)->path(), folder_ + "/run-20270102-040318.000-42.log");
  struct stat info {};
  ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
  // The modes are compared exactly: neither the folder nor the file may give group or others any
  // access.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((*file)->path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE((*file)->write("talvo: one", start_ + std::chrono::milliseconds(1500)));
  ASSERT_TRUE((*file)->write("talvo: two", start_ + std::chrono::milliseconds(1501)));
  // The file is read while `file` still has it open, so a line must have left the process's
  // buffers when write() returns. The times are the start plus 1.5 seconds, and one millisecond
  // more.
  EXPECT_EQ(text_of((*file)->path()), "04:03:19.500 talvo: one\n04:03:19.501 talvo: two\n");
}

TEST_F(RunLogFileTest, TheSixthRunRemovesTheOldest) {
  std::vector<std::string> made;
  for (int run = 0; run < 6; ++run) {
    // Starts one second apart give each run a later name, so the oldest is well defined. Each file
    // is closed at the end of its round, before the next run opens.
    auto file = LogFile::open(folder_, start_ + std::chrono::seconds(run), 100 + run);
    ASSERT_TRUE(file) << file.error();
    made.push_back(fs::path((*file)->path()).filename());
    EXPECT_EQ(names().size(), std::min<std::size_t>(run + 1, kRunsKept)) << "run " << run;
  }
  // `made` is in order of start, which is also the sorted order, so dropping its first element
  // leaves exactly the five names expected.
  EXPECT_EQ(names(), std::vector<std::string>(made.begin() + 1, made.end()));
}

TEST_F(RunLogFileTest, OtherFilesInTheFolderStay) {
  fs::create_directories(folder_);
  std::ofstream(folder_ + "/notes.txt") << "mine";
  // Seven runs exceed the number kept, so old logs really are removed while the foreign file lies
  // beside them.
  for (int run = 0; run < 7; ++run)
    ASSERT_TRUE(LogFile::open(folder_, start_ + std::chrono::seconds(run), run));
  EXPECT_TRUE(fs::exists(folder_ + "/notes.txt"));
  // names() counts every file, hence one more than the logs kept.
  EXPECT_EQ(names().size(), kRunsKept + 1);
}

TEST_F(RunLogFileTest, PastTheCapOneLineSaysWhatWasLeftOut) {
  const std::size_t cap = 4096;
  auto file = LogFile::open(folder_, start_, 1, {.runs_kept = 5, .cap = cap});
  ASSERT_TRUE(file);
  const std::string line(99, 'x');  // 113 bytes with its time and line end
  // write() reports success for the lines past the cap too: leaving them out is not a failure.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE((*file)->write(line, start_));
  ASSERT_TRUE((*file)->write("talvo: exit status 0", start_, LogFile::Line::kLast));
  const std::string text = text_of((*file)->path());
  EXPECT_LE(text.size(), cap);
  // With these numbers (4096 - 256) / 113 gives 33 lines kept, so the notice must report 67 lines
  // and 7571 bytes. The 256 bytes held back make room for the notice and the line marked kLast.
  const std::size_t kept = (cap - 256) / 113;  // the lines that fit below the room kept
  EXPECT_NE(text.find("left out after this: " + std::to_string(100 - kept) + " lines, " +
                      std::to_string((100 - kept) * 113) + " bytes"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("04:03:18.000 talvo: exit status 0\n")) << text;
  // Every line is whole.
  std::istringstream lines(text);
  std::size_t count = 0;
  for (std::string l; std::getline(lines, l);) ++count;
  // 35 in all: the 33 lines kept, the notice and the last line.
  EXPECT_EQ(count, kept + 2);
}

TEST_F(RunLogFileTest, AFileInThePlaceOfTheFolderIsAFault) {
  fs::create_directories(root_ / "state");
  // A plain file stands where the path needs a folder, so creation fails with ENOTDIR, which is 20
  // on Linux.
  std::ofstream(root_ / "state" / "id") << "not a folder";
  auto file = LogFile::open(folder_, start_, 1);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "cannot create " + folder_ + ": Not a directory (os error 20)");
}

TEST_F(RunLogFileTest, AReadOnlyFolderIsAFault) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  fs::create_directories(folder_);
  // Read and execute still let open() list and enter the folder; only creating a file in it is
  // refused. The error therefore names the log file, not the folder alone.
  fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
  auto file = LogFile::open(folder_, start_, 1);
  // Restored before the assertions, since a failed ASSERT returns at once and TearDown must still
  // be able to empty the folder.
  fs::permissions(folder_, fs::perms::owner_all);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().starts_with("cannot create " + folder_ + "/run-")) << file.error();
  EXPECT_TRUE(file.error().ends_with("Permission denied (os error 13)")) << file.error();
}

}  // namespace
}  // namespace talvo::run_log
