// What the game's window keeps of a web browser: nothing the player would not expect of a game.
// No engine context menu (the page's own contextmenu handlers still run), no second web view: a
// link the player opens in a new window goes to the player's default browser (once per click or
// key press), and everything else that asks for a window is dropped. No download is ever saved,
// and no frame sends the window away from the game (app/page_policy.h). F11 switches between
// fullscreen and windowed.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/developer_tools.h"
#include "platform/url.h"
#include "settings/settings_record.h"

namespace talvo::app {

class AppContext;

// What becomes of one request for a new window.
struct NewWindowVerdict {
  enum class Kind { kOpen, kDrop };
  Kind kind = Kind::kDrop;
  // kOpen: the address as the URL parser serialises it, the only form the browser is given.
  std::string address;
  // kDrop: what was asked for and why it is not opened, for the line on standard error.
  std::string subject;
  std::string reason;
};

// Addresses longer than this are dropped: no store or support link comes near it, and the
// browser's command line has a limit of its own.
inline constexpr std::size_t kLongestOpenedAddress = 32 * 1024;

// Only an http or https address, asked for by a click or a key press of the player, without a
// user name or password in it, opens (in the browser); anything else is dropped.
NewWindowVerdict judge_new_window(std::string_view requested, bool user_gesture);

// What the shell refuses a page, each kind with lines of its own.
enum class Refused { kNewWindow, kDownload, kNavigation };

// The lines written about refusals of one kind: the first `burst` get their own line; after that
// at most one summary per `interval`, counting the refusals it has not reported yet.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(Refused kind, std::uint64_t burst = 5,
                      Clock::duration interval = std::chrono::minutes(1))
      : kind_(kind), burst_(burst), interval_(interval) {}
  // Records one refusal of `subject` (what was asked for) for `reason` at `now`; gives the line
  // to write, if any (without a line break).
  std::optional<std::string> note(std::string_view subject, std::string_view reason,
                                  Clock::time_point now);

 private:
  const Refused kind_;
  const std::uint64_t burst_;
  const Clock::duration interval_;
  std::uint64_t total_ = 0;
  std::uint64_t unreported_ = 0;
  std::optional<Clock::time_point> last_summary_;
};

// The record the fullscreen key stores: the stored size, and fullscreen unless the window is
// fullscreen now, in which case windowed (a borderless window goes fullscreen, and back to
// windowed).
settings::DisplaySettings display_after_fullscreen_key(const settings::DisplaySettings& stored,
                                                       bool fullscreen_now);

// Gives the main window and its web view the behaviour above. The engine's context menu stays
// when the developer tools are on, for Inspect Element. `start_url` is the run's start page,
// whose origin a page may go to as it may to the game's.
void attach_browser_chrome(AppContext& context, GtkWindow* window, WebKitWebView* view,
                           const url::Url& start_url, DeveloperTools tools);

// The shell's own top-level loads, which no page asked for: the only ways the shell loads a page.
void load_shell_page(WebKitWebView* view, const std::string& address);
void load_shell_html(WebKitWebView* view, const std::string& html, const std::string& address);

}  // namespace talvo::app
