/*
 * Records which page listeners wait for which event in each web view, and works out the listener
 * ids an emission should reach. Targets are decoded from JSON into a kind and a label, and a
 * target is stored with each listener. The selecting methods run one reach rule over the table and
 * return a delivery per view concerned. One mutex guards the table. Since clear() raises a view's
 * generation, a caller reads the generation first and hands it to add(), which refuses it once the
 * page was replaced.
 */
#include "bridge/events.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>

#include "platform/invoke.h"

namespace talvo::bridge {

namespace {

using Kind = EventTarget::Kind;

// `labelled` says whether the kind carries a label in JSON, both when writing and when decoding.
struct KindName {
  Kind kind;
  std::string_view name;
  bool labelled;
};

// Encoding, decoding and the list in the error text all read this table, so a new kind needs a row
// here. Its order is the order in the error text.
constexpr KindName kKinds[] = {
    {Kind::kAny, "Any", false},        {Kind::kAnyLabel, "AnyLabel", true},
    {Kind::kApp, "App", false},        {Kind::kWindow, "Window", true},
    {Kind::kWebview, "Webview", true}, {Kind::kWebviewWindow, "WebviewWindow", true},
};

// A kind without a row falls back to the first one, which is why Any has to stay there.
const KindName& kind_entry(Kind kind) {
  for (const KindName& entry : kKinds) {
    if (entry.kind == kind) return entry;
  }
  return kKinds[0];
}

// Letters and digits of every script: the Unicode Alphabetic property, or a numeric category.
bool is_letter_or_digit(UChar32 c) {
  if (u_isUAlphabetic(c)) return true;
  const std::int8_t type = u_charType(c);
  // The Alphabetic property leaves out digits such as 5 and signs such as ², so the numeric
  // categories are tested separately.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The reader's text for a value that should have been a string.
std::string not_a_string(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    // Unsigned values are read as such because those above the signed 64-bit maximum would not fit
    // the other branch.
    const std::string number = value.is_number_unsigned()
                                   ? std::to_string(value.get<std::uint64_t>())
                                   : std::to_string(value.get<std::int64_t>());
    return "invalid type: integer `" + number + "`, expected a string";
  }
  return json_type_mismatch(value, "a string");
}

std::string expected_kinds() {
  std::string out;
  for (const KindName& entry : kKinds) {
    if (!out.empty()) out.append(", ");
    out.append("`").append(entry.name).append("`");
  }
  return out;
}

// Counting starts at 1, so 0 is not handed out as an id.
std::atomic<std::uint64_t> g_next_event_id{1};

}  // namespace

// "app:ready/2" passes, while "a b" and "a.b" fail on the space and the dot. An empty name passes,
// as the loop finds nothing to reject.
bool is_valid_event_name(std::string_view name) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  // The decoder below indexes with 32-bit signed integers, so a longer name is refused before the
  // narrowed length is used.
  if (name.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return false;
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c = 0;
    // Moves `at` past a whole sequence, and sets c negative when the bytes are malformed.
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return false;  // not UTF-8
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!is_letter_or_digit(c)) return false;
  }
  return true;
}

nlohmann::json to_json(const EventTarget& target) {
  const KindName& entry = kind_entry(target.kind);
  nlohmann::json out = {{"kind", entry.name}};
  if (entry.labelled) out["label"] = target.label;
  return out;
}

// Extra fields are ignored, including a label on a kind that takes none:
// {"kind":"App","label":"x"} decodes to App with an empty label. Failures come back as text for
// the caller.
std::expected<EventTarget, std::string> decode_event_target(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(json_type_mismatch(value, "an event target"));
  auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected(std::string("missing field `kind`"));
  if (!kind->is_string()) return std::unexpected(not_a_string(*kind));
  const std::string& name = kind->get_ref<const std::string&>();
  const KindName* found = nullptr;
  for (const KindName& entry : kKinds) {
    if (entry.name == name) found = &entry;
  }
  if (found == nullptr) {
    std::string text = "unknown variant `";
    text.append(name).append("`, expected one of ").append(expected_kinds());
    return std::unexpected(std::move(text));
  }
  EventTarget target{found->kind, {}};
  if (found->labelled) {
    auto label = value.find("label");
    if (label == value.end()) return std::unexpected(std::string("missing field `label`"));
    if (!label->is_string()) return std::unexpected(not_a_string(*label));
    target.label = label->get<std::string>();
  }
  return target;
}

// The order of the tests matters: Any on either side matches first, then App matches only App, and
// only the labelled kinds go on to compare labels. An emission to Window "main" reaches listeners
// on Window "main" and AnyLabel "main", but not on WebviewWindow "main".
bool emit_to_reaches(const EventTarget& emitted, const EventTarget& listener) {
  if (emitted.kind == Kind::kAny || listener.kind == Kind::kAny) return true;
  if (emitted.kind == Kind::kApp || listener.kind == Kind::kApp) {
    return emitted.kind == Kind::kApp && listener.kind == Kind::kApp;
  }
  if (emitted.label != listener.label) return false;
  switch (emitted.kind) {
    case Kind::kAnyLabel:
      return true;  // AnyLabel, Window, Webview and WebviewWindow alike
    case Kind::kWindow:
    case Kind::kWebview:
    case Kind::kWebviewWindow:
      return listener.kind == Kind::kAnyLabel || listener.kind == emitted.kind;
    default:
      return false;
  }
}

// Narrower than emit_to_reaches(): an AnyLabel listener is not reached, even with the same label.
// WebviewWindow listeners are reached both here and by the web view rule below.
bool window_event_reaches(const EventTarget& listener, std::string_view window_label) {
  if (listener.kind == Kind::kAny) return true;
  return (listener.kind == Kind::kWindow || listener.kind == Kind::kWebviewWindow) &&
         listener.label == window_label;
}

bool webview_event_reaches(const EventTarget& listener, std::string_view webview_label) {
  if (listener.kind == Kind::kAny) return true;
  return (listener.kind == Kind::kWebview || listener.kind == Kind::kWebviewWindow) &&
         listener.label == webview_label;
}

std::optional<std::uint32_t> next_event_id() {
  // A 64-bit counter cannot wrap in a run, so an id past the 32-bit range is refused rather than
  // handed out again.
  const std::uint64_t id = g_next_event_id.fetch_add(1, std::memory_order_relaxed);
  // The last id given out is 4294967295. The counter keeps rising after that, so later calls are
  // refused as well.
  if (id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

std::uint64_t ListenerTable::generation(std::string_view webview_label) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(webview_label);
  // An unknown view counts as generation 0, as it does in room_locked(), so listeners can be added
  // before the first clear().
  return it == views_.end() ? 0 : it->second.generation;
}

// The caller must hold mutex_. It is not recursive, so locking it here again would be an error.
std::expected<void, std::string> ListenerTable::room_locked(std::string_view webview_label,
                                                            std::uint64_t generation) const {
  auto it = views_.find(webview_label);
  const std::uint64_t current = it == views_.end() ? 0 : it->second.generation;
  if (current != generation)
    return std::unexpected(std::string("the page that listened was replaced"));
  // The count covers the listeners of all event names in the view, not just one.
  if (it != views_.end() && it->second.count >= kListenerLimit) {
    return std::unexpected("too many event listeners in this page (at most " +
                           std::to_string(kListenerLimit) + "): unlisten some first");
  }
  return {};
}

// The answer can be outdated once the lock is released, so add() tests again for itself.
std::expected<void, std::string> ListenerTable::room(std::string_view webview_label,
                                                     std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return room_locked(webview_label, generation);
}

std::expected<void, std::string> ListenerTable::add(std::string_view webview_label,
                                                    std::uint64_t generation,
                                                    std::string_view event, Listener listener) {
  std::lock_guard lock(mutex_);
  // Test and insertion share one lock, so clear() cannot replace the page between them.
  if (auto ok = room_locked(webview_label, generation); !ok) return ok;
  auto it = views_.find(webview_label);
  if (it == views_.end()) it = views_.emplace(std::string(webview_label), View{}).first;
  View& view = it->second;
  auto list = view.events.find(event);
  if (list == view.events.end()) list = view.events.emplace(std::string(event), Listeners{}).first;
  Listeners& listeners = list->second;
  // An id already listed for this event counts as success: the first listener keeps its place and
  // the count does not change.
  if (!listeners.place.emplace(listener.id, view.next_place).second) return {};
  // Places rise within a view and are stored twice: in_order is keyed by place for delivery, and
  // `place` leads from an id to its place for remove(). The two must change together.
  listeners.in_order.emplace(view.next_place++, std::move(listener));
  ++view.count;
  return {};
}

// An unknown view, event or id is ignored, so removing the same listener twice does no harm.
void ListenerTable::remove(std::string_view webview_label, std::string_view event,
                           std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto view = views_.find(webview_label);
  if (view == views_.end()) return;
  auto list = view->second.events.find(event);
  if (list == view->second.events.end()) return;
  auto place = list->second.place.find(id);
  if (place == list->second.place.end()) return;
  // This must come before the next erase, which invalidates the iterator that holds the place
  // number.
  list->second.in_order.erase(place->second);
  list->second.place.erase(place);
  --view->second.count;
  // An empty list would make every emission of the name evaluate a script for nothing.
  if (list->second.in_order.empty()) view->second.events.erase(list);
}

// The view's entry is kept, or created, instead of erased, because a missing entry would read as
// generation 0 again. A caller that read 0 before the first clear() finds 1 afterwards, and its
// add() is refused.
void ListenerTable::clear(std::string_view webview_label) {
  std::lock_guard lock(mutex_);
  auto it = views_.find(webview_label);
  if (it == views_.end()) it = views_.emplace(std::string(webview_label), View{}).first;
  it->second.events.clear();
  it->second.count = 0;
  ++it->second.generation;
}

// `hears` runs with the mutex held, so it must not call the table's locking methods. With
// keep_empty, a view that listens to the event but has no matching listener still gets a delivery
// with no ids; without it the view is left out. Views with no listener for the event are skipped
// either way.
template <typename Hears>
std::vector<Delivery> ListenerTable::select(std::string_view event, bool keep_empty,
                                            Hears hears) const {
  std::vector<Delivery> out;
  std::lock_guard lock(mutex_);
  for (const auto& [label, view] : views_) {
    auto list = view.events.find(event);
    if (list == view.events.end() || list->second.in_order.empty()) continue;
    Delivery delivery{label, {}};
    for (const auto& [place, listener] : list->second.in_order) {
      if (hears(listener.target)) delivery.ids.push_back(listener.id);
    }
    if (keep_empty || !delivery.ids.empty()) out.push_back(std::move(delivery));
  }
  return out;
}

std::vector<Delivery> ListenerTable::for_emit(std::string_view event) const {
  return select(event, true, [](const EventTarget&) { return true; });
}

std::vector<Delivery> ListenerTable::for_emit_to(const EventTarget& target,
                                                 std::string_view event) const {
  return select(event, true,
                [&](const EventTarget& listener) { return emit_to_reaches(target, listener); });
}

// Unlike the two emit selections, the window and web view ones drop views in which no listener
// matches.
std::vector<Delivery> ListenerTable::for_window_event(std::string_view window_label,
                                                      std::string_view event) const {
  return select(event, false, [&](const EventTarget& listener) {
    return window_event_reaches(listener, window_label);
  });
}

std::vector<Delivery> ListenerTable::for_webview_event(std::string_view webview_label,
                                                       std::string_view event) const {
  return select(event, false, [&](const EventTarget& listener) {
    return webview_event_reaches(listener, webview_label);
  });
}

// Stricter than window_event_reaches(): an Any listener hears the event but does not count here.
// Only a Window or WebviewWindow listener with this label does, whichever view it lives in.
bool ListenerTable::cancels_close(std::string_view window_label) const {
  std::lock_guard lock(mutex_);
  for (const auto& [label, view] : views_) {
    auto list = view.events.find(shell_event::kCloseRequested);
    if (list == view.events.end()) continue;
    for (const auto& [place, listener] : list->second.in_order) {
      const Kind kind = listener.target.kind;
      if ((kind == Kind::kWindow || kind == Kind::kWebviewWindow) &&
          listener.target.label == window_label) {
        return true;
      }
    }
  }
  return false;
}

std::size_t ListenerTable::size(std::string_view webview_label) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(webview_label);
  // Reads the running count that add(), remove() and clear() maintain, so each of them must keep
  // it in step with the lists.
  return it == views_.end() ? 0 : it->second.count;
}

}  // namespace talvo::bridge
