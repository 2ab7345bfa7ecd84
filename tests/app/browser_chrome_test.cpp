#include "app/browser_chrome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvo::app {
namespace {

using Kind = NewWindowVerdict::Kind;

struct Case {
  const char* requested;
  bool gesture;
  Kind kind;
  std::string expected;  // the address given to the browser, or the drop's "subject: reason"
};

std::string described(const NewWindowVerdict& verdict) {
  return verdict.kind == Kind::kOpen ? verdict.address : verdict.subject + ": " + verdict.reason;
}

TEST(JudgeNewWindow, OnlyWebAddressesThePlayerAskedForOpen) {
  const std::string no_gesture = "not asked for by a click or a key press";
  const std::string not_web = "only http and https addresses open in the browser";
  const Case cases[] = {
      {"https://store.example/game", true, Kind::kOpen, "https://store.example/game"},
      {"http://support.example/", true, Kind::kOpen, "http://support.example/"},
      // The browser gets the parser's serialisation, never the page's own text.
      {"  HTTPS://Store.EXAMPLE:443/a b?q=1#top", true, Kind::kOpen,
       "https://store.example/a%20b?q=1#top"},
      {"https://\xe4\xbe\x8b\xe5\xad\x90.example/", true, Kind::kOpen,
       "https://xn--fsqu00a.example/"},
      {"https://store.example/game", false, Kind::kDrop,
       "https://store.example/game: " + no_gesture},
      {"http://ads.example/pop", false, Kind::kDrop, "http://ads.example/pop: " + no_gesture},
      {"javascript:alert(1)", true, Kind::kDrop, "a javascript: address: " + not_web},
      {"javascript:alert(1)", false, Kind::kDrop, "a javascript: address: " + not_web},
      {"data:text/html,<p>hi</p>", true, Kind::kDrop, "a data: address: " + not_web},
      {"file:///etc/passwd", true, Kind::kDrop, "a file: address: " + not_web},
      {"blob:https://store.example/1234", true, Kind::kDrop, "a blob: address: " + not_web},
      {"about:blank", true, Kind::kDrop, "an about: address: " + not_web},
      {"bridge://localhost/", true, Kind::kDrop, "a bridge: address: " + not_web},
      {"ipc://localhost/save_settings", true, Kind::kDrop, "an ipc: address: " + not_web},
      {"mailto:help@store.example", true, Kind::kDrop, "a mailto: address: " + not_web},
      {"ftp://files.example/", true, Kind::kDrop, "an ftp: address: " + not_web},
      {"sms:+15550100", true, Kind::kDrop, "an sms: address: " + not_web},
      {"ws://store.example/", true, Kind::kDrop, "a ws: address: " + not_web},
      {"tel:+15550100", true, Kind::kDrop, "a tel: address: " + not_web},
      {"", true, Kind::kDrop, "an address that does not parse: relative URL without a base"},
      {"https://", true, Kind::kDrop, "an address that does not parse: empty host"},
      {"https://user:secret@store.example/", true, Kind::kDrop,
       "https://store.example: the address carries a user name or password"},
      {"https://store.example@evil.example/", true, Kind::kDrop,
       "https://evil.example: the address carries a user name or password"},
  };
  for (const Case& row : cases) {
    const NewWindowVerdict verdict = judge_new_window(row.requested, row.gesture);
    EXPECT_EQ(verdict.kind, row.kind) << row.requested << " gesture " << row.gesture;
    EXPECT_EQ(described(verdict), row.expected) << row.requested << " gesture " << row.gesture;
  }
}

TEST(JudgeNewWindow, LongAddressesAreDroppedAndShortenedInTheLine) {
  const std::string base = "https://store.example/";
  const std::string longest = base + std::string(kLongestOpenedAddress - base.size(), 'a');
  EXPECT_EQ(judge_new_window(longest, true).kind, Kind::kOpen);
  const NewWindowVerdict too_long = judge_new_window(longest + "a", true);
  EXPECT_EQ(described(too_long), "https://store.example: the address is longer than 32 KiB");
  // Without a gesture the address is named, but only its start.
  const NewWindowVerdict popup = judge_new_window(longest, false);
  EXPECT_EQ(popup.kind, Kind::kDrop);
  EXPECT_EQ(popup.subject, longest.substr(0, 200) + "...");
}

TEST(RefusalLog, BurstThenOneSummaryPerInterval) {
  using namespace std::chrono_literals;
  RefusalLog log(Refused::kNewWindow, 3, 60s);
  const NewWindowVerdict dropped = judge_new_window("javascript:void 0", true);
  const std::string line = "talvo: no new window for a javascript: address: " + dropped.reason;
  const auto start = RefusalLog::Clock::time_point{} + 1000s;
  std::vector<std::string> lines;
  auto note = [&](auto at) {
    if (auto text = log.note(dropped.subject, dropped.reason, at)) lines.push_back(*text);
  };
  note(start);
  note(start + 1ms);
  note(start + 2ms);
  EXPECT_EQ(lines, (std::vector<std::string>{line, line, line + " (further ones are summarised)"}));
  lines.clear();
  // The first drop past the burst reports at once, then nothing until a minute has passed.
  note(start + 3ms);
  for (int i = 0; i < 100; ++i) note(start + 10s);
  note(start + 3ms + 59s);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "talvo: dropped 1 more requests for a new window (4 in this run)"}));
  lines.clear();
  note(start + 3ms + 60s);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "talvo: dropped 102 more requests for a new window (106 in this run)"}));
}

TEST(RefusalLog, EachKindHasItsOwnLinesAndCount) {
  using namespace std::chrono_literals;
  const struct {
    Refused kind;
    const char* line;
    const char* summary;
  } rows[] = {
      {Refused::kNewWindow, "talvo: no new window for x: why",
       "talvo: dropped 1 more requests for a new window (2 in this run)"},
      {Refused::kDownload, "talvo: no download of x: why",
       "talvo: dropped 1 more downloads (2 in this run)"},
      {Refused::kNavigation, "talvo: the window does not go to x: why",
       "talvo: dropped 1 more navigations of the window (2 in this run)"},
  };
  for (const auto& row : rows) {
    RefusalLog log(row.kind, 1, 60s);
    const auto now = RefusalLog::Clock::time_point{} + 1000s;
    EXPECT_EQ(log.note("x", "why", now), std::string(row.line) + " (further ones are summarised)");
    EXPECT_EQ(log.note("x", "why", now), row.summary);
  }
}

TEST(FullscreenKey, SwitchesBetweenFullscreenAndWindowedKeepingTheStoredSize) {
  struct Row {
    const char* stored_mode;
    bool fullscreen_now;
    const char* next;
  };
  const Row rows[] = {
      {"windowed", false, "fullscreen"},
      {"borderless", false, "fullscreen"},
      {"fullscreen", true, "windowed"},
      // The window, not the file, tells what the player sees.
      {"fullscreen", false, "fullscreen"},
      {"windowed", true, "windowed"},
  };
  for (const Row& row : rows) {
    const settings::DisplaySettings next =
        display_after_fullscreen_key({1920, 1080, row.stored_mode}, row.fullscreen_now);
    EXPECT_EQ(next, (settings::DisplaySettings{1920, 1080, row.next}))
        << row.stored_mode << " " << row.fullscreen_now;
  }
}

}  // namespace
}  // namespace talvo::app
