// What the game's window keeps of a web browser: nothing the player would not expect of a game.
// No engine context menu (the page's own contextmenu handlers still run), no second web view: a
// link the player opens in a new window goes to the player's default browser, and everything
// else that asks for a window is dropped. F11 switches between fullscreen and windowed.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/developer_tools.h"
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

// The lines written about dropped requests: the first `burst` drops get their own line; after
// that at most one summary per `interval`, counting the drops it has not reported yet.
class NewWindowDropLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit NewWindowDropLog(std::uint64_t burst = 5,
                            Clock::duration interval = std::chrono::minutes(1))
      : burst_(burst), interval_(interval) {}
  // Records one drop at `now`; gives the line to write, if any (without a line break).
  std::optional<std::string> note(const NewWindowVerdict& dropped, Clock::time_point now);

 private:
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
// when the developer tools are on, for Inspect Element.
void attach_browser_chrome(AppContext& context, GtkWindow* window, WebKitWebView* view,
                           DeveloperTools tools);

}  // namespace talvo::app
