// The run's log, read from outside: what a run writes, that a killed run keeps its last line, that
// five runs are kept, that nothing private is in it, that a state folder that cannot be written
// still lets the game start, and that the error page's copy key puts the report on the
// clipboard.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/page_driver.h"
#include "tests/e2e/pages.h"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

// The game's page for these tests: the probe page, which on load also sets a cookie of its own
// and tries a window without a click (a line on standard error with an address in it).
const std::string kLoggedPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>logged</title></head>
<body><script>
"use strict";
)html" + kPageDriver + R"html(
document.cookie = "page_cookie=PAGECOOKIE456; max-age=3600; path=/";
addEventListener("load", async () => {
  window.open("https://example.invalid/open?stolen=OPENSECRET#OPENFRAG");
  await report({ event: "loaded", href: location.href, cookie: document.cookie,
                 bridge: !!window.__BRIDGE_INTERNALS__ });
  drive(async (step) => Object.assign(await call(step.cmd, step.args), { step }), 100);
});
</script></body></html>)html";

// The run's secret as the shell holds it: the filled page script keeps it after this text.
constexpr std::string_view kKeyMarker = "invokeKey = JSON.parse('\"";

// Reads the memory of `pid` for the run's invoke key.
std::optional<std::string> invoke_key_of(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::nullopt;
  std::optional<std::string> key;
  for (std::string line; !key && std::getline(maps, line);) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    // In pieces that overlap by the marker and the key, so that none is missed at a seam.
    constexpr std::size_t kPiece = 16 << 20;
    constexpr std::size_t kOverlap = kKeyMarker.size() + 21;
    std::string bytes(kPiece, '\0');
    for (unsigned long at = start; !key && at < end; at += kPiece - kOverlap) {
      const std::size_t wanted = std::min<unsigned long>(kPiece, end - at);
      const ssize_t got = ::pread(mem, bytes.data(), wanted, static_cast<off_t>(at));
      if (got <= 0) break;
      const std::string_view seen(bytes.data(), static_cast<std::size_t>(got));
      for (std::size_t found = seen.find(kKeyMarker); found != std::string_view::npos;
           found = seen.find(kKeyMarker, found + 1)) {
        const std::size_t from = found + kKeyMarker.size();
        const std::size_t close = seen.find('"', from);
        if (close != std::string_view::npos && close - from == 20) {
          key = std::string(seen.substr(from, 20));
          break;
        }
      }
      if (wanted < kPiece) break;
    }
  }
  ::close(mem);
  return key;
}

class SupportLogTest : public ShellTest {
 protected:
  fs::path log_folder() const { return home_.state_home() / application_identifier() / "logs"; }
  std::vector<fs::path> logs() const {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(log_folder(), error)) {
      const std::string name = entry.path().filename();
      if (name.starts_with("run-") && name.ends_with(".log")) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // The text of the one log a single run wrote.
  std::string only_log() const {
    const auto found = logs();
    if (found.size() != 1) {
      ADD_FAILURE() << found.size() << " logs in " << log_folder();
      return "";
    }
    return read_file(found.front()).value_or("");
  }
};

TEST_F(SupportLogTest, ARunLogsWhatSupportNeedsAndNothingPrivate) {
  server_.serve(
      "/start",
      {.body = kLoggedPage,
       .headers = {{"Set-Cookie", "server_cookie=SERVERCOOKIE789; Max-Age=3600; Path=/"}}});
  const std::string start = server_.url("/start?token=QUERYSECRET#FRAGSECRET");
  ASSERT_TRUE(start_page({.env = {{"TALVO_DESKTOP_URL", start}}})) << shell_->stderr_text();
  EXPECT_NE((*loaded_)["cookie"].get<std::string>().find("PAGECOOKIE456"), std::string::npos)
      << *loaded_;
  const auto key = invoke_key_of(shell_->pid());
  ASSERT_TRUE(key) << "the run's invoke key was not found in the shell's memory";
  // The refused window's line is on standard error before the page reported.
  ASSERT_TRUE(wait_until(
      [&] { return shell_->stderr_text().find("OPENSECRET") != std::string::npos; }, kStateTimeout))
      << shell_->stderr_text();
  // The renderer is looked up a while after start-up.
  EXPECT_TRUE(wait_until([&] { return only_log().find("talvo: renderer ") != std::string::npos; },
                         kStateTimeout));
  // quit_app ends the process before it answers.
  server_.queue_step(invoke_step("quit_app"));
  const ExitResult result = shell_->wait();
  EXPECT_TRUE(result.succeeded()) << result;

  const std::string log = only_log();
  struct Field {
    const char* what;
    std::string text;
  };
  const Field fields[] = {
      {"version and package kind", "talvo: Talvo 0.2.1 ("},
      {"engine version", ", WebKitGTK 2."},
      {"toolkit versions", ", GTK 3."},
      {"GLib version", ", GLib 2."},
      {"system", "talvo: system: "},
      {"display server", "talvo: display server X11"},
      {"monitor size and scale", "talvo: monitor 1 of 1"},
      {"monitor scale", " pixels, scale 1"},
      {"confinement", "web process runs "},
      {"renderer", ", hardware acceleration "},
      {"settings read", "talvo: no settings file yet at "},
      {"settings file made", "talvo: created the settings file "},
      {"start page without its query", "talvo: start page " + server_.url("/start?\u2026")},
      {"window shown time", " ms after the start"},
      {"page loaded", "talvo: page loaded: " + server_.url("/start?\u2026")},
      {"stderr line, address cut",
       "talvo: no new window for https://example.invalid/open?\u2026: not asked for by a click"},
      {"exit status last", "talvo: exit status 0\n"},
  };
  for (const auto& field : fields) {
    EXPECT_NE(log.find(field.text), std::string::npos) << field.what << "\n" << log;
  }
  EXPECT_TRUE(log.ends_with("talvo: exit status 0\n")) << log;
  // Every line the shell printed is in the log too.
  std::istringstream printed(result.stderr_text);
  for (std::string line; std::getline(printed, line);) {
    if (!line.starts_with("talvo: ") || line.find_first_of("?#") != std::string::npos) continue;
    EXPECT_NE(log.find(line), std::string::npos) << "not in the log: " << line;
  }
  for (const std::string& secret :
       {*key, std::string("QUERYSECRET"), std::string("FRAGSECRET"), std::string("PAGECOOKIE456"),
        std::string("SERVERCOOKIE789"), std::string("OPENSECRET"), std::string("OPENFRAG")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is in the log:\n" << log;
  }
}

TEST_F(SupportLogTest, AKilledRunKeepsItsLastLine) {
  ASSERT_TRUE(start_page()) << shell_->stderr_text();
  ASSERT_TRUE(wait_until(
      [&] { return only_log().find("talvo: page loaded: ") != std::string::npos; }, kStateTimeout))
      << only_log();
  ASSERT_EQ(::kill(shell_->pid(), SIGKILL), 0);
  const ExitResult result = shell_->wait();
  EXPECT_EQ(result.signal, SIGKILL) << result;
  const std::string log = only_log();
  EXPECT_TRUE(log.ends_with("\n")) << log;
  const std::size_t last = log.rfind('\n', log.size() - 2);
  EXPECT_NE(log.substr(last + 1).find("talvo: page loaded: " + server_.url("/")), std::string::npos)
      << log;
}

TEST_F(SupportLogTest, TheSixthRunRemovesTheOldestLog) {
  const std::vector<std::string> earlier = {
      "run-20260101-000000.000-1.log", "run-20260102-000000.000-2.log",
      "run-20260103-000000.000-3.log", "run-20260104-000000.000-4.log",
      "run-20260105-000000.000-5.log"};
  for (const std::string& name : earlier) write_file(log_folder() / name, "an earlier run\n");
  write_file(log_folder() / "notes.txt", "the player's own file\n");
  ASSERT_TRUE(start_page()) << shell_->stderr_text();
  close();
  const auto found = logs();
  ASSERT_EQ(found.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(found[i].filename(), earlier[i + 1]);
  EXPECT_NE(read_file(found[4]).value_or("").find("talvo: exit status 0"), std::string::npos);
  EXPECT_TRUE(fs::exists(log_folder() / "notes.txt"));
}

// What the X clipboard holds, read as a paste would, or nullopt when nothing owns it.
std::optional<std::string> clipboard_text(const fs::path& scratch) {
  const fs::path out = scratch / "clipboard.txt";
  const pid_t pid = test_support::spawn(
      {.program = "xclip",
       .args = {"-o", "-selection", "clipboard"},
       .env = std::vector<std::string>{"DISPLAY=" + DisplayEnvironment::display(),
                                       "PATH=/usr/local/bin:/usr/bin:/bin"},
       .stdout_path = out});
  if (pid <= 0) return std::nullopt;
  const auto status = test_support::wait_for_exit(pid, kStateTimeout);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return read_file(out);
}

// C on the error page puts the report on the clipboard: the versions, the system, why the page
// is not shown, where the log is and its last lines, and nothing private.
TEST_F(SupportLogTest, TheErrorPageCopyKeyPutsTheReportOnTheClipboard) {
  if (test_support::spawn({.program = "xclip", .args = {"-version"}}) <= 0) {
    FAIL() << "xclip is not installed (scripts/setup.sh --test-tools installs it)";
  }
  // Nothing listens there: the error page comes.
  const std::string address = "http://127.0.0.1:3002/start?token=QUERYSECRET";
  shell_ = start({.env = {{"TALVO_DESKTOP_URL", address}}});
  window_ = window_of(*shell_);
  ASSERT_TRUE(window_);
  std::optional<std::string> copied;
  ASSERT_TRUE(wait_until(
      [&] {
        xdotool({"windowactivate", "--sync", std::to_string(*window_), "key", "c"});
        return wait_until(
            [&] {
              copied = clipboard_text(home_.root());
              return copied && copied->find("Problem: ") != std::string::npos;
            },
            500ms);
      },
      kStartTimeout, 0ms))
      << "nothing on the clipboard; stderr: " << shell_->stderr_text();
  close();

  const auto found = logs();
  ASSERT_EQ(found.size(), 1u);
  const std::string& report = *copied;
  const std::string expected[] = {
      "Talvo 0.2.1 (",
      "\nSystem: ",
      "\nProblem: The server refused the connection. (http://127.0.0.1:3002/start?\u2026)\n",
      "\nLog: " + found.front().string() + "\n",
      "\nLast lines:\n",
      " talvo: cannot show http://127.0.0.1:3002/start?\u2026: The server refused the connection.",
  };
  for (const std::string& text : expected) {
    EXPECT_NE(report.find(text), std::string::npos) << text << " is not in\n" << report;
  }
  const std::size_t listed = report.find("Last lines:\n");
  ASSERT_NE(listed, std::string::npos);
  const std::string tail = report.substr(listed + 12);
  EXPECT_LE(std::count(tail.begin(), tail.end(), '\n'), 20) << report;
  EXPECT_EQ(report.find("QUERYSECRET"), std::string::npos) << report;
  EXPECT_NE(read_file(found.front()).value_or("").find("talvo: the report was copied"),
            std::string::npos);
}

// The state folder cannot take the log: the game starts all the same, with one line saying so.
TEST_F(SupportLogTest, AStateFolderThatCannotBeWrittenStillShowsThePage) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a read-only or full folder needs root";
  struct Case {
    const char* what;
    std::string mount;  // run in a mount namespace of the shell's own, on $STATE
    std::string line;   // the one line about the log on standard error
  };
  const Case cases[] = {
      {"read-only", "mount --bind -o ro \"$STATE\" \"$STATE\"",
       "talvo: this run keeps no log: cannot create "},
      {"full",
       "mount -t tmpfs -o size=64k tmpfs \"$STATE\"; cat /dev/zero > \"$STATE/fill\" 2>/dev/null "
       "|| true",
       "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(home_.state_home());
    const std::string script = "set -e; " + c.mount + "; exec \"$0\" \"$@\"";
    ASSERT_TRUE(
        start_page({.env = {{"STATE", home_.state_home().string()}},
                    .wrapper = {"unshare", "-m", "--propagation", "private", "sh", "-c", script}}))
        << shell_->stderr_text();
    close();
    const std::string printed = shell_->stderr_text();
    std::istringstream lines(printed);
    int about_the_log = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" log") != std::string::npos) ++about_the_log;
    }
    EXPECT_EQ(about_the_log, 1) << printed;
    EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
    shell_.reset();
  }
}

}  // namespace
}  // namespace talvo::e2e
