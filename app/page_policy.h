// What a page may start in the game's window, decided without a window: no download ever, a new
// top-level document only where the player or the shell asked for it or the game's own origins
// serve it, and at most one browser launch per press of a key or button. The adapter that feeds
// these from the engine's signals is in app/browser_chrome.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/page_scripts.h"
#include "platform/url.h"

namespace talvo::app {

using PolicyClock = std::chrono::steady_clock;

// Whether the engine would save a response as a file: it is sent as an attachment, or the engine
// cannot show its type.
bool would_download(std::optional<std::string_view> content_disposition, bool type_supported);

// Whether `address` belongs to one of `origins` (scheme, host or "*." host suffix, and the port
// where one is named). A blob: address belongs to the origin it names.
bool origin_listed(const std::vector<bridge::AdmittedOrigin>& origins, const url::Url& address);

// One browser launch per press: each press of a key, a mouse button or a touch on the view lets
// the next launch through, and that launch uses it up. A page's click handler that opens twenty
// windows gets one.
class LaunchGate {
 public:
  void note_press() { ++presses_; }
  // Gives whether a launch may go now; a launch that may goes uses up the press.
  bool take() {
    if (presses_ == used_) return false;
    used_ = presses_;
    return true;
  }

 private:
  std::uint64_t presses_ = 0;
  std::uint64_t used_ = 0;
};

// Keeps the game's window on the game. The engine says which responses are the top document's,
// but not which frame asked for a navigation: a document a frame sent the whole window to looks
// like one the game's own page went to. So the rule is the one that holds for both: a new top
// document from an origin that is not listed comes only when a user gesture started its
// navigation or the shell loaded it itself. Redirects keep the gesture of the navigation they
// continue. A redirect chain without one is let through unless a recent navigation without a
// gesture to an unlisted origin is still unaccounted for (no frame's document came of it) when
// the top-level load begins: the engine does not say where a chain began.
class TopNavigationGuard {
 public:
  // `listed` tells whether a page may go to an address without a gesture.
  explicit TopNavigationGuard(std::function<bool(const url::Url&)> listed)
      : listed_(std::move(listed)) {}

  // The shell itself loads `address` in the top frame next.
  void expect_shell_load(std::string_view address);
  // Every navigation the engine asks about, of any frame.
  void on_navigation(std::string_view address, bool user_gesture, bool redirect,
                     PolicyClock::time_point now);
  // A frame's document (not the top one) arrived from `address`.
  void on_frame_response(std::string_view address);
  // A top-level load began.
  void on_top_load_started(PolicyClock::time_point now);
  // The top document arrived from `address`: nullopt lets it in, otherwise the reason it is
  // refused.
  std::optional<std::string> judge_top_response(std::string_view address);

  // How many navigations are remembered, and how many of the newest (or how recent) count when a
  // redirect chain's start is unknown.
  static constexpr std::size_t kRemembered = 64;
  static constexpr std::size_t kRecentCount = 8;
  static constexpr std::chrono::seconds kRecentAge{5};
  // Addresses the shell is about to load, at most.
  static constexpr std::size_t kShellLoads = 8;

 private:
  struct Record {
    std::size_t key = 0;   // hash of the parsed address
    bool vouched = false;  // a gesture, the shell, or an origin a page may go to
    bool gesture = false;
    bool redirect = false;
    bool resolved = false;  // a frame's document, not the top one
    PolicyClock::time_point at{};
  };
  static std::size_t key_of(std::string_view address);
  bool listed(std::string_view address) const;

  std::function<bool(const url::Url&)> listed_;
  std::deque<Record> records_;  // oldest first
  std::deque<std::size_t> shell_loads_;
  bool chain_tainted_ = false;  // the current top-level load may have begun unvouched
};

}  // namespace talvo::app
