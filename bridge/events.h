// The event system's plain logic: event names, event targets, event ids, the shell-side listener
// table and who hears which event. No window or web view is needed for any of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talvo::bridge {

// The failure text of a name that breaks the rule.
inline constexpr std::string_view kInvalidEventNameText =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// The shell's own events.
namespace shell_event {
inline constexpr std::string_view kResize = "bridge://resize";
inline constexpr std::string_view kMove = "bridge://move";
inline constexpr std::string_view kCloseRequested = "bridge://close-requested";
inline constexpr std::string_view kDestroyed = "bridge://destroyed";
inline constexpr std::string_view kFocus = "bridge://focus";
inline constexpr std::string_view kBlur = "bridge://blur";
inline constexpr std::string_view kScaleChange = "bridge://scale-change";
inline constexpr std::string_view kThemeChanged = "bridge://theme-changed";
inline constexpr std::string_view kDragEnter = "bridge://drag-enter";
inline constexpr std::string_view kDragOver = "bridge://drag-over";
inline constexpr std::string_view kDragDrop = "bridge://drag-drop";
inline constexpr std::string_view kDragLeave = "bridge://drag-leave";
// Every one of them, for the tests that tie the names to the page script and the guide.
inline constexpr std::string_view kAll[] = {
    kResize,      kMove,         kCloseRequested, kDestroyed, kFocus,    kBlur,
    kScaleChange, kThemeChanged, kDragEnter,      kDragOver,  kDragDrop, kDragLeave,
};
}  // namespace shell_event

// Every character a Unicode letter or digit (of any script), or one of "-", "/", ":" and "_".
// The empty name passes; text that is not valid UTF-8 does not.
bool is_valid_event_name(std::string_view name);

struct EventTarget {
  enum class Kind { kAny, kAnyLabel, kApp, kWindow, kWebview, kWebviewWindow };
  Kind kind = Kind::kAny;
  std::string label;  // empty for Any and App

  friend bool operator==(const EventTarget&, const EventTarget&) = default;
};

// {"kind": "Any"}, {"kind": "Window", "label": "main"}, ...; the label only where the kind has one.
nlohmann::json to_json(const EventTarget& target);

// Reads an event target; on failure the JSON reader's description, such as
// "unknown variant `Foo`, expected one of `Any`, ..." or "missing field `label`".
std::expected<EventTarget, std::string> decode_event_target(const nlohmann::json& value);

// Whether a listener with target `listener` hears an emit_to aimed at `emitted`: a listener of
// kind Any hears every one; otherwise by the kinds' table, labels equal.
bool emit_to_reaches(const EventTarget& emitted, const EventTarget& listener);

// Whether a listener hears an event of the window labelled `window_label` (resize, move, focus,
// close request, ...): Any, or Window or WebviewWindow with that label. AnyLabel does not.
bool window_event_reaches(const EventTarget& listener, std::string_view window_label);

// Whether a listener hears a drag event of the web view labelled `webview_label`: Any, or Webview
// or WebviewWindow with that label. AnyLabel does not.
bool webview_event_reaches(const EventTarget& listener, std::string_view webview_label);

// Event ids: one counter for the run, from 1; an id is never handed out twice. Nullopt once all
// 2^32 - 1 ids were used.
std::optional<std::uint32_t> next_event_id();

// What one web view is to evaluate for one emission.
struct Delivery {
  std::string webview_label;
  std::vector<std::uint32_t> ids;
};

// The shell-side listener table: for each web view, for each event name, its listeners. Every
// member may be called from any thread; one lock guards the whole table. Adding and removing one
// listener cost O(log n).
class ListenerTable {
 public:
  struct Listener {
    std::uint32_t id = 0;
    EventTarget target;
  };
  // What one page load may hold at once, over all names.
  static constexpr std::size_t kListenerLimit = 10000;

  // Which page load of a web view a listener belongs to. Clearing a view starts a new one.
  std::uint64_t generation(std::string_view webview_label) const;
  // Whether the page load `generation` of the view may add one more listener:
  //   "the page that listened was replaced"
  //   "too many event listeners in this page (at most 10000): unlisten some first"
  std::expected<void, std::string> room(std::string_view webview_label,
                                        std::uint64_t generation) const;
  // Adds a listener for the page load `generation` of the view; nothing is added when room()
  // fails. An id already listed for the name stays where it is.
  std::expected<void, std::string> add(std::string_view webview_label, std::uint64_t generation,
                                       std::string_view event, Listener listener);
  // Removes the listener with that id from the view's list for that event, if there.
  void remove(std::string_view webview_label, std::string_view event, std::uint32_t id);
  // Forgets every listener of the view and starts its next page load.
  void clear(std::string_view webview_label);

  // emit: every view with listeners for the event, with all their ids.
  std::vector<Delivery> for_emit(std::string_view event) const;
  // emit_to: every view with listeners for the event, with the ids of those that hear the
  // target (possibly none). A target of kind Any is an emit.
  std::vector<Delivery> for_emit_to(const EventTarget& target, std::string_view event) const;
  // A window's own event: views with at least one listener that hears it, with those ids.
  std::vector<Delivery> for_window_event(std::string_view window_label,
                                         std::string_view event) const;
  // A web view's drag event: likewise.
  std::vector<Delivery> for_webview_event(std::string_view webview_label,
                                          std::string_view event) const;
  // A close request of the window is cancelled when some view listens for it with a target of
  // kind Window or WebviewWindow and the window's label. A listener of kind Any does not cancel.
  bool cancels_close(std::string_view window_label) const;

  // How many listeners the view holds, over all names.
  std::size_t size(std::string_view webview_label) const;

 private:
  // The listeners of one name in the order they were added, and where each id is in it.
  struct Listeners {
    std::map<std::uint64_t, Listener> in_order;
    std::unordered_map<std::uint32_t, std::uint64_t> place;
  };
  struct View {
    std::uint64_t generation = 0;
    std::size_t count = 0;  // over all names
    std::uint64_t next_place = 0;
    std::map<std::string, Listeners, std::less<>> events;
  };
  template <typename Hears>
  std::vector<Delivery> select(std::string_view event, bool keep_empty, Hears hears) const;
  std::expected<void, std::string> room_locked(std::string_view webview_label,
                                               std::uint64_t generation) const;

  mutable std::mutex mutex_;
  std::map<std::string, View, std::less<>> views_;
};

}  // namespace talvo::bridge
