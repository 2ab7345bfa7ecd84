#include "app/page_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace talvo::app {
namespace {

using namespace std::chrono_literals;

TEST(WouldDownload, AttachmentsAndTypesTheEngineCannotShow) {
  const struct {
    const char* what;
    std::optional<std::string_view> disposition;
    bool supported;
    bool download;
  } rows[] = {
      {"a page", std::nullopt, true, false},
      {"an unknown type", std::nullopt, false, true},
      {"an attachment", "attachment; filename=\"game-update.desktop\"", true, true},
      {"an attachment in capitals with spaces", "  ATTACHMENT ;filename=x", true, true},
      {"a bare attachment", "attachment", true, true},
      {"inline", "inline; filename=x", true, false},
      {"a name that only looks like it", "attachmentx", true, false},
      {"an empty header", "", true, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(would_download(row.disposition, row.supported), row.download) << row.what;
  }
}

TEST(OriginListed, SchemeHostAndNamedPort) {
  const std::vector<bridge::AdmittedOrigin> origins{
      {"https", "talvo.example", std::nullopt},
      {"http", "127.0.0.1", "3001"},
      {"https", "*.cdn.example", std::nullopt},
      {"http", "default.example", ""},
  };
  const struct {
    const char* address;
    bool listed;
  } rows[] = {
      {"https://talvo.example/steam", true},
      {"https://talvo.example:8443/", true},  // no port named: every port
      {"http://talvo.example/", false},       // another scheme
      {"https://talvo.example.evil/", false},
      {"http://127.0.0.1:3001/x", true},
      {"http://127.0.0.1:3002/x", false},
      {"http://127.0.0.1/", false},
      {"https://a.cdn.example/", true},
      {"https://a.b.cdn.example/", true},
      {"https://cdn.example/", false},
      {"https://evilcdn.example/", false},
      {"http://default.example/", true},
      {"http://default.example:81/", false},
      {"blob:https://talvo.example/1234", true},
      {"blob:http://127.0.0.1:3002/1234", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"bridge://localhost/", false},
  };
  for (const auto& row : rows) {
    auto parsed = url::parse(row.address);
    ASSERT_TRUE(parsed) << row.address;
    EXPECT_EQ(origin_listed(origins, *parsed), row.listed) << row.address;
  }
}

TEST(LaunchGate, OneLaunchPerPress) {
  LaunchGate gate;
  EXPECT_FALSE(gate.take()) << "no press yet";
  gate.note_press();
  EXPECT_TRUE(gate.take());
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(gate.take());
  // Presses do not pile up: two presses before a launch still give one.
  gate.note_press();
  gate.note_press();
  EXPECT_TRUE(gate.take());
  EXPECT_FALSE(gate.take());
}

// One navigation as the engine reports it to the guard.
struct Step {
  enum Kind {
    kShellLoad,
    kNavigation,
    kRedirect,
    kFrameResponse,
    kTopStarted,
    kTopResponse,
    kFlood,  // 200 navigations of frames to unlisted addresses, each accounted for
  };
  Kind kind;
  const char* address = "";
  bool gesture = false;
  std::optional<bool> admitted{};  // kTopResponse: whether the document is let in
  PolicyClock::duration after{};   // time since the case began
};

const char kGame[] = "https://talvo.example/";
const char kAd[] = "https://ads.example/frame";
const char kPhish[] = "https://ads.example/login";

struct GuardCase {
  const char* what;
  std::vector<Step> steps;
};

TEST(TopNavigationGuard, NewTopDocumentsNeedAGestureTheShellOrAListedOrigin) {
  using S = Step;
  const GuardCase cases[] = {
      {"the shell's own start page, elsewhere and redirected",
       {{S::kShellLoad, "https://start.example/"},
        {S::kNavigation, "https://start.example/"},
        {S::kTopStarted},
        {S::kTopResponse, "https://start.example/", false, true}}},
      {"the shell's start page redirected to another unlisted origin",
       {{S::kShellLoad, "https://start.example/"},
        {S::kNavigation, "https://start.example/"},
        {S::kTopStarted},
        {S::kRedirect, "https://login.example/"},
        {S::kTopResponse, "https://login.example/", false, true}}},
      {"the game going to its own origin without a gesture",
       {{S::kNavigation, "https://talvo.example/next"},
        {S::kTopStarted},
        {S::kTopResponse, "https://talvo.example/next", false, true}}},
      {"an ad frame loading in the game", {{S::kNavigation, kAd}, {S::kFrameResponse, kAd}}},
      {"a frame sending the window to its own page without a gesture",
       {{S::kNavigation, kAd},
        {S::kFrameResponse, kAd},
        {S::kNavigation, kPhish},
        {S::kTopStarted},
        {S::kTopResponse, kPhish, false, false}}},
      {"the same through a redirect",
       {{S::kNavigation, "https://ads.example/r302"},
        {S::kTopStarted},
        {S::kRedirect, kPhish},
        {S::kTopResponse, kPhish, false, false}}},
      {"the same, with a frame of the same address to account for it",
       {{S::kNavigation, "https://ads.example/r302"},
        {S::kNavigation, "https://ads.example/r302"},
        {S::kTopStarted},
        {S::kFrameResponse, "https://ads.example/r302"},
        {S::kRedirect, kPhish},
        {S::kTopResponse, kPhish, false, false}}},
      {"a click on a link to another origin",
       {{S::kNavigation, "https://store.example/", true},
        {S::kTopStarted},
        {S::kTopResponse, "https://store.example/", false, true}}},
      {"a click on a link that redirects elsewhere keeps its gesture",
       {{S::kNavigation, "https://talvo.example/out", true},
        {S::kTopStarted},
        {S::kRedirect, "https://store.example/", true},
        {S::kTopResponse, "https://store.example/", false, true}}},
      {"the game's own redirect to another origin",
       {{S::kNavigation, "https://talvo.example/logout"},
        {S::kTopStarted},
        {S::kRedirect, "https://login.example/"},
        {S::kTopResponse, "https://login.example/", false, true}}},
      {"the game's own redirect while an ad frame's unlisted load is unaccounted for",
       {{S::kNavigation, kAd},
        {S::kNavigation, "https://talvo.example/logout"},
        {S::kTopStarted},
        {S::kRedirect, "https://login.example/"},
        {S::kTopResponse, "https://login.example/", false, false}}},
      {"an ad frame's old unaccounted load no longer counts",
       {{S::kNavigation, kAd},
        {S::kNavigation, "https://talvo.example/a", false, {}, 10s},
        {S::kNavigation, "https://talvo.example/b", false, {}, 10s},
        {S::kNavigation, "https://talvo.example/c", false, {}, 10s},
        {S::kNavigation, "https://talvo.example/d", false, {}, 10s},
        {S::kNavigation, "https://talvo.example/e", false, {}, 10s},
        {S::kNavigation, "https://talvo.example/f", false, {}, 10s},
        {S::kNavigation, "https://talvo.example/g", false, {}, 10s},
        {S::kNavigation, "https://talvo.example/logout", false, {}, 10s},
        {S::kTopStarted, "", false, {}, 10s},
        {S::kRedirect, "https://login.example/", false, {}, 10s},
        {S::kTopResponse, "https://login.example/", false, true, 10s}}},
      {"a frame's navigation that a later gesture-less one of the game follows",
       {{S::kNavigation, kPhish},
        {S::kNavigation, "https://talvo.example/next"},
        {S::kTopStarted},
        {S::kTopResponse, kPhish, false, false}}},
      {"a document no navigation asked for, after an unlisted one",
       {{S::kNavigation, kPhish},
        {S::kTopStarted},
        {S::kTopResponse, "https://other.example/", false, false}}},
      {"a flood of frame loads does not push the frame's own navigation out",
       {{S::kNavigation, kPhish},
        {S::kFlood},
        {S::kTopStarted},
        {S::kTopResponse, kPhish, false, false}}},
  };
  for (const GuardCase& row : cases) {
    TopNavigationGuard guard([](const url::Url& address) {
      return address.scheme() == "https" && address.host() == "talvo.example";
    });
    const auto start = PolicyClock::time_point{} + 1000s;
    for (const Step& step : row.steps) {
      const auto now = start + step.after;
      switch (step.kind) {
        case Step::kShellLoad:
          guard.expect_shell_load(step.address);
          break;
        case Step::kNavigation:
          guard.on_navigation(step.address, step.gesture, false, now);
          break;
        case Step::kRedirect:
          guard.on_navigation(step.address, step.gesture, true, now);
          break;
        case Step::kFrameResponse:
          guard.on_frame_response(step.address);
          break;
        case Step::kFlood:
          for (int i = 0; i < 200; ++i) {
            const std::string address = "https://ads.example/" + std::to_string(i);
            guard.on_navigation(address, false, false, now);
            guard.on_frame_response(address);
          }
          break;
        case Step::kTopStarted:
          guard.on_top_load_started(now);
          break;
        case Step::kTopResponse: {
          const auto refusal = guard.judge_top_response(step.address);
          EXPECT_EQ(!refusal, *step.admitted) << row.what << ": " << step.address;
          if (refusal) {
            EXPECT_EQ(*refusal,
                      "not asked for by a click or a key press, and not one of the game's origins");
          }
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace talvo::app
