// The event system's rules: names, targets, who hears what, ids and the listener table.
#include "bridge/events.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace talvo::bridge {
namespace {

using nlohmann::json;
using Kind = EventTarget::Kind;

// Pins down the rules by which an event finds its listeners. A target is decoded from JSON, stored
// in the listener table under a view, a page generation and an event name, and later matched by
// one of three rules: an emit to a target, a window's own event or a web view's own event. The
// table answers with one delivery per view, holding the ids that hear the event. The matching
// functions are tested alone first and then through the table, whose limits and page reloads come
// last.
TEST(EventName, Rule) {
  struct Row {
    const char* name;
    bool valid;
    const char* shows;
  };
  // Letters and digits of any script pass, and so do the marks - _ / and :, while other
  // punctuation, spaces and symbols fail. The text must also be complete UTF-8: the byte 0xc3
  // opens a two-byte sequence, so a name that ends with it is refused.
  const Row rows[] = {
      {"", true, "the empty name"},
      {"bridge://resize", true, "the shell's own names"},
      {"my-event_1/part:x", true, "every allowed punctuation mark"},
      {"événement", true, "Latin letters with accents"},
      {"事件", true, "letters of another script"},
      {"событие", true, "Cyrillic"},
      {"٣٤", true, "Arabic-Indic digits"},
      {"Ⅻ", true, "a letter number"},
      {"has space", false, "a space"},
      {"tab\there", false, "a control character"},
      {"a.b", false, "a full stop"},
      {"a'b", false, "a quote"},
      {"emoji😀", false, "a symbol"},
      {"\xff\xfe", false, "bytes that are not UTF-8"},
      {"a\xc3", false, "a cut-off sequence"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_valid_event_name(row.name), row.valid) << row.shows << ": " << row.name;
  }
}

TEST(EventTarget, Decodes) {
  struct Row {
    const char* json_text;
    EventTarget expected;
  };
  // Any and App carry no label, so one sent along is dropped and the target holds an empty string.
  // For the kinds that need a label, an empty one is accepted.
  const Row rows[] = {
      {R"({"kind":"Any"})", {Kind::kAny, ""}},
      {R"({"kind":"Any","label":"ignored"})", {Kind::kAny, ""}},
      {R"({"kind":"AnyLabel","label":"main"})", {Kind::kAnyLabel, "main"}},
      {R"({"kind":"App"})", {Kind::kApp, ""}},
      {R"({"kind":"Window","label":"main"})", {Kind::kWindow, "main"}},
      {R"({"kind":"Webview","label":""})", {Kind::kWebview, ""}},
      {R"({"kind":"WebviewWindow","label":"x"})", {Kind::kWebviewWindow, "x"}},
  };
  for (const Row& row : rows) {
    auto target = decode_event_target(json::parse(row.json_text));
    ASSERT_TRUE(target) << row.json_text << ": " << target.error();
    EXPECT_EQ(*target, row.expected) << row.json_text;
    // What is written back reads back the same.
    EXPECT_EQ(decode_event_target(to_json(*target)), target) << row.json_text;
  }
}

TEST(EventTarget, DecodingFailures) {
  const std::string kinds =
      "expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`";
  struct Row {
    const char* json_text;
    std::string error;
  };
  // The kind is examined before the label, so an object with just a label is told that kind is
  // missing. Kinds are case-sensitive. A label of null counts as present with the wrong type, not
  // as missing, and a value that is not an object is refused with its own wording.
  const Row rows[] = {
      {R"({"kind":"Tray"})", "unknown variant `Tray`, " + kinds},
      {R"({"kind":"any"})", "unknown variant `any`, " + kinds},
      {R"({})", "missing field `kind`"},
      {R"({"label":"main"})", "missing field `kind`"},
      {R"({"kind":"Window"})", "missing field `label`"},
      {R"({"kind":"AnyLabel","label":null})", "invalid type: null, expected a string"},
      {R"({"kind":"Webview","label":7})", "invalid type: integer `7`, expected a string"},
      {R"({"kind":3})", "invalid type: integer `3`, expected a string"},
      {R"("Any")", "invalid type: string \"Any\", expected an event target"},
      {R"(null)", "invalid type: null, expected an event target"},
      {R"([])", "invalid type: sequence, expected an event target"},
  };
  for (const Row& row : rows) {
    auto target = decode_event_target(json::parse(row.json_text));
    ASSERT_FALSE(target) << row.json_text;
    EXPECT_EQ(target.error(), row.error) << row.json_text;
  }
}

TEST(EventTarget, EmitToReaches) {
  const EventTarget any{Kind::kAny, ""}, app{Kind::kApp, ""};
  const EventTarget any_label{Kind::kAnyLabel, "main"}, window{Kind::kWindow, "main"},
      webview{Kind::kWebview, "main"}, both{Kind::kWebviewWindow, "main"};
  const EventTarget other_window{Kind::kWindow, "other"}, other_label{Kind::kAnyLabel, "other"};
  const std::vector<EventTarget> listeners = {any,     app,  any_label,    window,
                                              webview, both, other_window, other_label};
  struct Row {
    EventTarget emitted;
    std::vector<bool> reaches;  // in the order of `listeners`
  };
  // An Any on either side matches everything. Otherwise the targets must be equal, or one must be
  // AnyLabel and the other a labelled target with the same label. So Window main reaches AnyLabel
  // main but not WebviewWindow main, although the labels agree, and App reaches just Any and App.
  // The relation works the same both ways, as the rows for AnyLabel and Window show.
  const Row rows[] = {
      {any, {true, true, true, true, true, true, true, true}},
      {any_label, {true, false, true, true, true, true, false, false}},
      {window, {true, false, true, true, false, false, false, false}},
      {webview, {true, false, true, false, true, false, false, false}},
      {both, {true, false, true, false, false, true, false, false}},
      {app, {true, true, false, false, false, false, false, false}},
      {other_window, {true, false, false, false, false, false, true, true}},
  };
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      EXPECT_EQ(emit_to_reaches(row.emitted, listeners[i]), row.reaches[i])
          << "emitted " << to_json(row.emitted) << " listener " << to_json(listeners[i]);
    }
  }
}

TEST(EventTarget, WindowAndDragEventsReach) {
  struct Row {
    EventTarget listener;
    bool window_event;  // an event of window "main"
    bool drag_event;    // a drag event of web view "main"
  };
  // These rules are narrower than the one for emits: AnyLabel main hears neither event, though an
  // emit to Window main would reach it. WebviewWindow stands for both halves and hears both, while
  // Window and Webview hear one each.
  const Row rows[] = {
      {{Kind::kAny, ""}, true, true},           {{Kind::kAnyLabel, "main"}, false, false},
      {{Kind::kApp, ""}, false, false},         {{Kind::kWindow, "main"}, true, false},
      {{Kind::kWebview, "main"}, false, true},  {{Kind::kWebviewWindow, "main"}, true, true},
      {{Kind::kWindow, "other"}, false, false}, {{Kind::kWebviewWindow, "other"}, false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(window_event_reaches(row.listener, "main"), row.window_event)
        << to_json(row.listener);
    EXPECT_EQ(webview_event_reaches(row.listener, "main"), row.drag_event) << to_json(row.listener);
  }
}

TEST(EventId, UniqueAcrossThreads) {
  constexpr int kThreads = 16;
  constexpr int kEach = 20000;
  std::vector<std::vector<std::uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes to its own list in a vector sized beforehand, so the lists need no lock.
    // Any sharing between the threads is then inside next_event_id, which is what the test is
    // after.
    threads.emplace_back([&taken, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(*next_event_id());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint32_t> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  // Sixteen threads with 20000 ids each make 320000; one repeated id would leave the set smaller.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(all.count(0), 0u);
}

TEST(ListenerTable, DeliveriesPerView) {
  ListenerTable table;
  const EventTarget any{Kind::kAny, ""}, any_label{Kind::kAnyLabel, "main"},
      window{Kind::kWindow, "main"}, webview{Kind::kWebview, "main"};
  // The arguments are the view that registers, its page generation, the event name and then the
  // listener's id and target. The view and the target are separate: id 2 sits in view main because
  // of the first argument, not because of its label. A view that was never cleared is at
  // generation 0.
  ASSERT_TRUE(table.add("main", 0, "bridge://resize", {1, any}));
  ASSERT_TRUE(table.add("main", 0, "bridge://resize", {2, any_label}));
  ASSERT_TRUE(table.add("main", 0, "bridge://resize", {3, window}));
  ASSERT_TRUE(table.add("main", 0, "bridge://drag-drop", {4, webview}));
  ASSERT_TRUE(table.add("side", 0, "bridge://resize", {5, {Kind::kAnyLabel, "side"}}));

  // Reduces deliveries to view labels and ids, so that a whole result can be compared in one line.
  auto ids = [](const std::vector<Delivery>& deliveries) {
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> out;
    for (const auto& d : deliveries) out.emplace_back(d.webview_label, d.ids);
    return out;
  };
  using Ids = std::vector<std::pair<std::string, std::vector<std::uint32_t>>>;
  // A plain emit ignores targets: every listener of the name is included, in the order it was
  // added.
  EXPECT_EQ(ids(table.for_emit("bridge://resize")), (Ids{{"main", {1, 2, 3}}, {"side", {5}}}));
  EXPECT_EQ(ids(table.for_emit("nobody")), Ids{});
  // A view with listeners of the name but none that hears still gets the (empty) delivery.
  EXPECT_EQ(ids(table.for_emit_to({Kind::kWebview, "main"}, "bridge://resize")),
            (Ids{{"main", {1, 2}}, {"side", {}}}));
  // The window's own events: AnyLabel is not among those who hear them; views with nobody who
  // hears get nothing.
  EXPECT_EQ(ids(table.for_window_event("main", "bridge://resize")), (Ids{{"main", {1, 3}}}));
  EXPECT_EQ(ids(table.for_webview_event("main", "bridge://drag-drop")), (Ids{{"main", {4}}}));
  EXPECT_EQ(ids(table.for_webview_event("side", "bridge://drag-drop")), Ids{});

  table.remove("main", "bridge://resize", 3);
  // An unknown id is ignored, so of the four listeners added to main, over both event names, three
  // remain.
  table.remove("main", "bridge://resize", 99);
  EXPECT_EQ(ids(table.for_window_event("main", "bridge://resize")), (Ids{{"main", {1}}}));
  EXPECT_EQ(table.size("main"), 3u);
}

TEST(ListenerTable, CloseRequestCancelledByWindowListenersOnly) {
  struct Row {
    const char* shows;
    std::vector<std::pair<std::string, EventTarget>> listeners;  // event name, target
    bool cancels;
  };
  const std::string close = "bridge://close-requested";
  // Hearing the event is not enough to cancel the close: an Any listener hears window events but
  // does not hold the window open. It takes a Window or WebviewWindow target with the closing
  // window's label, registered for this very event.
  const Row rows[] = {
      {"no listener", {}, false},
      {"Any", {{close, {Kind::kAny, ""}}}, false},
      {"AnyLabel main", {{close, {Kind::kAnyLabel, "main"}}}, false},
      {"Webview main", {{close, {Kind::kWebview, "main"}}}, false},
      {"Window main", {{close, {Kind::kWindow, "main"}}}, true},
      {"WebviewWindow main", {{close, {Kind::kWebviewWindow, "main"}}}, true},
      {"Window of another label", {{close, {Kind::kWindow, "other"}}}, false},
      {"Window main for another event", {{"bridge://resize", {Kind::kWindow, "main"}}}, false},
  };
  for (const Row& row : rows) {
    ListenerTable table;
    std::uint32_t id = 1;
    // In another view: any view's listener counts.
    for (const auto& [event, target] : row.listeners) table.add("side", 0, event, {id++, target});
    EXPECT_EQ(table.cancels_close("main"), row.cancels) << row.shows;
  }
}

TEST(ListenerTable, ANewPageLoadForgetsTheOldPagesListeners) {
  ListenerTable table;
  const std::uint64_t first = table.generation("main");
  ASSERT_TRUE(table.add("main", first, "a", {1, {}}));
  // Clearing empties the view and also moves its generation on. A registration still under way
  // carries the old number, and that is how the table can tell it from one made by the new page.
  table.clear("main");
  EXPECT_EQ(table.size("main"), 0u);
  EXPECT_EQ(table.for_emit("a").size(), 0u);
  // A registration that the old page started and that finished after the new load is refused.
  EXPECT_FALSE(table.add("main", first, "a", {2, {}}));
  EXPECT_TRUE(table.add("main", table.generation("main"), "a", {3, {}}));
  // Many reloads, each listening again, keep the table at one page's worth.
  for (std::uint32_t i = 0; i < 1000; ++i) {
    // The generation must be read again after each clear, since the number from before it would be
    // refused.
    table.clear("main");
    table.add("main", table.generation("main"), "a", {100 + i, {}});
  }
  EXPECT_EQ(table.size("main"), 1u);
}

// A page load holds at most 10000 listeners over all names; removing one gives room again, in
// any order, and the others keep theirs.
TEST(ListenerTable, APageHoldsAtMost10000Listeners) {
  ListenerTable table;
  const std::string full =
      "too many event listeners in this page (at most 10000): unlisten some first";
  const std::uint64_t page = table.generation("main");
  // Even ids go under a and odd ones under b, 5000 each, so the limit is reached by the page as a
  // whole and not by a single name.
  for (std::uint32_t id = 1; id <= ListenerTable::kListenerLimit; ++id) {
    ASSERT_TRUE(table.add("main", page, id % 2 == 0 ? "a" : "b", {id, {}}));
  }
  struct Row {
    const char* what;
    std::string label;
    std::uint64_t generation;
    std::string error;  // empty: room
  };
  // The old page load is tried on the full view and is still told that its page was replaced, so
  // the generation is checked before the count. A generation has to match exactly; page + 1 is
  // refused although it is higher. The limit is kept per view, so side has room.
  const Row rows[] = {
      {"the full page", "main", page, full},
      {"another view", "side", table.generation("side"), ""},
      {"an old page load", "main", page + 1, "the page that listened was replaced"},
  };
  for (const Row& row : rows) {
    auto room = table.room(row.label, row.generation);
    // room asks in advance and add decides again, so both must give the same verdict. The row for
    // side really adds a listener, which shows up in the emit further down.
    auto added = table.add(row.label, row.generation, "a", {20000, {}});
    if (row.error.empty()) {
      EXPECT_TRUE(room.has_value()) << row.what;
      EXPECT_TRUE(added.has_value()) << row.what;
    } else {
      EXPECT_EQ(room.error(), row.error) << row.what;
      EXPECT_EQ(added.error(), row.error) << row.what;
    }
  }
  EXPECT_EQ(table.size("main"), ListenerTable::kListenerLimit);

  table.remove("main", "a", 5000);
  // Removing the same id again must not free a second place. If it did, the count would be off and
  // listener 30001 would be let in below.
  table.remove("main", "a", 5000);
  table.remove("main", "b", 2);  // not a listener of that name
  EXPECT_EQ(table.size("main"), ListenerTable::kListenerLimit - 1);
  EXPECT_TRUE(table.add("main", page, "c", {30000, {}}));
  EXPECT_EQ(table.add("main", page, "c", {30001, {}}).error(), full);
  for (std::uint32_t id = 2; id <= 10; id += 2) table.remove("main", "a", id);
  auto a = table.for_emit("a");
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(a[0].webview_label, "main");
  // From the 5000 even ids, 5000 itself and then 2, 4, 6, 8 and 10 are gone, which leaves 4994.
  // The second delivery in the result is the one listener of side.
  EXPECT_EQ(a[0].ids.size(), ListenerTable::kListenerLimit / 2 - 6);
  EXPECT_EQ(std::vector<std::uint32_t>(a[0].ids.begin(), a[0].ids.begin() + 3),
            (std::vector<std::uint32_t>{12, 14, 16}))
      << "in the order they were added";
  // A new page load gives back the whole allowance, not just the places freed by remove.
  table.clear("main");
  EXPECT_TRUE(table.add("main", table.generation("main"), "a", {40000, {}}));
}

}  // namespace
}  // namespace talvo::bridge
