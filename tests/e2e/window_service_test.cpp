// The window and webview services of the shipped shell, called by a real page: the shape of each
// answer, agreement with what the window manager reports in each display mode, and the drag
// region of the page under real clicks.
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/process.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/window_service_page.h"

namespace talvo::e2e {
namespace {

constexpr char kNoBridge[] = "the page has no window.__BRIDGE_INTERNALS__.invoke";

// Builds a new object on each call, so a caller may change its copy. It is also the default
// argument of PageCall and of value(), which is why most calls address the window "main" without
// saying so.
Json label_args() { return Json{{"label", "main"}}; }

// Answers are compared by value: the order of an object's members is not part of them.
using Value = nlohmann::json;
// The trip through text rebuilds the value as nlohmann::json, which keeps object keys sorted.
// {"y": 1, "x": 2} and {"x": 2, "y": 1} then compare equal, at every depth. The order of array
// elements still counts.
Value unordered(const Json& value) { return Value::parse(value.dump()); }
// The way back, for putting a Value inside a Json list such as the expected answers of the mode
// test.
Json unordered_to_json(const Value& value) { return Json::parse(value.dump()); }

// A row that names only the command, such as {"plugin:window|theme"}, is sent with {"label":
// "main"}. Give Json::object() to send no label at all.
struct PageCall {
  std::string command;
  Json args = label_args();
};

// What an answer must look like.
enum class Shape {
  kSize,
  kPosition,
  kCursor,
  kNumber,
  kTheme,
  // Either value passes. The table uses it for is_focused, while flags with a known answer use
  // kExact.
  kBool,
  kMonitor,
  kMonitorOrNull,
  kMonitorList,
  kExact,  // equal to `expected`
  kError,  // a failure with the text `expected`
};

// Takes an integer stored as signed or as unsigned, as long as it is not negative. A number with a
// fraction part in its text, such as 1280.0, is a float and fails.
bool is_u32(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v >= 0); }
// nlohmann counts unsigned numbers as integers too, so 0 and 1280 pass here as well as -5.
bool is_i32(const Json& v) { return v.is_number_integer(); }

// With the same number of members and every key present, there is no room for an extra one:
// {"width", "height", "depth"} fails on the count. This holds only while the caller lists each key
// once.
bool has_only(const Json& v, std::vector<std::string> keys) {
  if (!v.is_object() || v.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](const auto& key) { return v.contains(key); });
}
bool is_size(const Json& v) {
  // has_only must come first. Indexing a const Json with a key it lacks is undefined, and the
  // short circuit keeps the lookups from running on such a value.
  return has_only(v, {"width", "height"}) && is_u32(v["width"]) && is_u32(v["height"]);
}
bool is_position(const Json& v) {
  return has_only(v, {"x", "y"}) && is_i32(v["x"]) && is_i32(v["y"]);
}
bool is_monitor(const Json& v) {
  if (!has_only(v, {"name", "scaleFactor", "position", "size", "workArea"})) return false;
  const Json& work = v["workArea"];
  // All five members must be present, but name and workArea may be null. Position and size may
  // not, either in the monitor itself or in a work area that is given.
  return (v["name"].is_string() || v["name"].is_null()) && v["scaleFactor"].is_number() &&
         is_position(v["position"]) && is_size(v["size"]) &&
         (work.is_null() || (has_only(work, {"position", "size"}) &&
                             is_position(work["position"]) && is_size(work["size"])));
}

// Judges one {ok, value} outcome, and both keys must exist. The null pair that batch() gives when
// the page stays silent fails for every shape, since null equals neither true nor false.
bool matches(Shape shape, const Json& outcome, const Json& expected) {
  const Json& v = outcome["value"];
  // Comes before the test of "ok" below, because this is the one shape that wants a failure.
  if (shape == Shape::kError) return outcome["ok"] == false && v == expected;
  if (outcome["ok"] != true) return false;
  switch (shape) {
    case Shape::kSize:
      return is_size(v);
    case Shape::kPosition:
      return is_position(v);
    case Shape::kCursor:
      // Unlike kPosition, the coordinates may have fractions.
      return has_only(v, {"x", "y"}) && v["x"].is_number() && v["y"].is_number();
    case Shape::kNumber:
      return v.is_number();
    case Shape::kTheme:
      return v == "light" || v == "dark";
    case Shape::kBool:
      return v.is_boolean();
    case Shape::kMonitor:
      return is_monitor(v);
    case Shape::kMonitorOrNull:
      return v.is_null() || is_monitor(v);
    case Shape::kMonitorList:
      // all_of is true for an empty range, so the list is tested for being empty first.
      return v.is_array() && !v.empty() && std::all_of(v.begin(), v.end(), is_monitor);
    case Shape::kExact:
      // Numbers compare by value across kinds, so the expected scale factor 1 also accepts an
      // answer of 1.0.
      return unordered(v) == unordered(expected);
    // Answered before the switch. It stands here so that the switch names every Shape and a
    // compiler can warn when a new one is not handled.
    case Shape::kError:
      break;
  }
  return false;
}

// The key is the full command name with its plugin prefix, as in "Command plugin:window|set_size
// not allowed by ACL".
std::string refused(const std::string& key) { return "Command " + key + " not allowed by ACL"; }

// `expected` is read only for kExact and kError. The row for the point at x = -100000 is kExact
// with null: a point outside every monitor must give null, not an error.
struct ShapeRow {
  PageCall call;
  Shape shape;
  Json expected = nullptr;
};

// Every granted command of the two services but the maximise toggle (the drag-region test has
// it), in a first-run window, and the failures a page may meet.
const std::vector<ShapeRow>& shape_rows() {
  // Built once, on first use, so the references that tests take into it stay valid. Outcomes are
  // matched to rows by index. Each row also runs in the refused-page test, where its shape is
  // ignored and the refusal is expected instead.
  static const std::vector<ShapeRow> rows = {
      {{"plugin:window|inner_size"}, Shape::kSize},
      {{"plugin:window|outer_size"}, Shape::kSize},
      {{"plugin:window|inner_position"}, Shape::kPosition},
      {{"plugin:window|outer_position"}, Shape::kPosition},
      {{"plugin:window|scale_factor"}, Shape::kExact, 1},
      {{"plugin:window|theme"}, Shape::kTheme},
      {{"plugin:window|title"}, Shape::kExact, "Talvo"},
      {{"plugin:window|is_fullscreen"}, Shape::kExact, false},
      {{"plugin:window|is_maximized"}, Shape::kExact, false},
      {{"plugin:window|is_minimized"}, Shape::kExact, false},
      {{"plugin:window|is_decorated"}, Shape::kExact, true},
      {{"plugin:window|is_focused"}, Shape::kBool},
      {{"plugin:window|is_visible"}, Shape::kExact, true},
      {{"plugin:window|is_resizable"}, Shape::kExact, true},
      {{"plugin:window|is_maximizable"}, Shape::kExact, true},
      {{"plugin:window|is_minimizable"}, Shape::kExact, true},
      {{"plugin:window|is_closable"}, Shape::kExact, true},
      {{"plugin:window|is_enabled"}, Shape::kExact, true},
      {{"plugin:window|is_always_on_top"}, Shape::kExact, false},
      {{"plugin:window|get_all_windows", Json::object()}, Shape::kExact, Json::array({"main"})},
      {{"plugin:window|current_monitor"}, Shape::kMonitor},
      {{"plugin:window|primary_monitor"}, Shape::kMonitorOrNull},
      {{"plugin:window|available_monitors"}, Shape::kMonitorList},
      {{"plugin:window|monitor_from_point", Json{{"label", "main"}, {"x", 10}, {"y", 10.5}}},
       Shape::kMonitor},
      {{"plugin:window|monitor_from_point", Json{{"label", "main"}, {"x", -100000}, {"y", 0}}},
       Shape::kExact,
       nullptr},
      {{"plugin:window|cursor_position"}, Shape::kCursor},
      {{"plugin:window|activity_name"}, Shape::kError, "not supported on this platform"},
      {{"plugin:window|scene_identifier"}, Shape::kError, "not supported on this platform"},
      {{"plugin:window|inner_size", Json::object()}, Shape::kSize},
      {{"plugin:window|inner_size", Json{{"label", "other"}}},
       Shape::kError,
       "window not found: other"},
      {{"plugin:window|is_visible", Json{{"label", 1}}},
       Shape::kError,
       "invalid args `label` for command `is_visible`: invalid type: integer `1`, expected a "
       "string"},
      {{"plugin:webview|get_all_webviews", Json::object()},
       Shape::kExact,
       Json::array({Json{{"label", "main"}, {"windowLabel", "main"}}})},
      {{"plugin:webview|webview_position"}, Shape::kExact, Json{{"x", 0}, {"y", 0}}},
      {{"plugin:webview|webview_size"}, Shape::kSize},
      {{"plugin:webview|webview_size", Json{{"label", "other"}}},
       Shape::kError,
       "webview not found: other"},
      {{"plugin:webview|internal_toggle_devtools"},
       Shape::kError,
       "Command internal_toggle_devtools not found"},
      {{"plugin:window|set_size",
        Json{{"label", "main"}, {"value", {{"Physical", {{"width", 1}, {"height", 1}}}}}}},
       Shape::kError,
       refused("plugin:window|set_size")},
      {{"plugin:window|start_dragging"}, Shape::kError, refused("plugin:window|start_dragging")},
      {{"plugin:webview|create_webview",
        Json{{"options", {{"label", "x"}, {"url", "about:blank"}}}}},
       Shape::kError,
       refused("plugin:webview|create_webview")},
  };
  return rows;
}

// Drives the page through its server: a test starts the page, queues a step, and reads the reports
// the page sends back, while x11_ gives the window manager's side of the same facts. Reports are
// read from one stream and those not wanted are dropped, so a test must read its mousedown reports
// before it makes another call.
class WindowServiceTest : public ShellTest {
 protected:
  // The page is put on the server here, before a test calls start_page().
  void SetUp() override {
    ShellTest::SetUp();
    server_.serve_default({.body = kWindowServicePage});
  }

  // Runs the calls in order in the page; gives each one's {ok, value}.
  std::vector<Json> batch(const std::vector<PageCall>& calls) {
    // All calls travel in one step, and the page awaits each before the next, so the results come
    // back in the order of `calls`.
    Json steps = Json::array();
    for (const PageCall& c : calls) steps.push_back(Json{{"cmd", c.command}, {"args", c.args}});
    page_server_->queue_step(Json{{"batch", steps}});
    // Only batch answers have "results". Mousedown reports that arrive before the answer are
    // skipped here and lost to next_mousedown().
    auto report = next_report([](const Json& r) { return r.contains("results"); });
    if (!report) {
      ADD_FAILURE() << "no answer to a batch; stderr: " << shell_->stderr_text();
      // Gives one null outcome per call, so callers can still index the list or take its front.
      // The failure is already recorded, so a silent page fails the test even when a surrounding
      // wait_until tries again.
      return std::vector<Json>(calls.size(), Json{{"ok", nullptr}, {"value", nullptr}});
    }
    return (*report)["results"].get<std::vector<Json>>();
  }

  // The value of one call that must succeed.
  Value value(const std::string& command, Json args = label_args()) {
    // front() needs the one outcome that a batch of one call gives.
    const Json outcome = batch({{command, std::move(args)}}).front();
    // Not an ASSERT, which cannot be used in a function that returns a value. After a failure the
    // caller goes on with whatever value came back.
    EXPECT_EQ(outcome["ok"], true) << command << ": " << outcome;
    return unordered(outcome["value"]);
  }

  // The next report that `wanted` accepts; the others are dropped.
  std::optional<Json> next_report(const std::function<bool(const Json&)>& wanted) {
    return page_server_->wait_for_report(wanted);
  }

  std::optional<Json> next_mousedown() {
    // Batch answers have no "event", so the empty default makes them fail the comparison instead
    // of throwing.
    return next_report([](const Json& r) { return r.value("event", "") == "mousedown"; });
  }

  // Clicks the primary button `count` times at a point of the window's content.
  bool click(Point at, int count) {
    // Moves and clicks in one run of the tool, with coordinates relative to the window, so
    // start_page() must have set window_. The 80 ms delay is short enough that a count of 2
    // arrives as a double click, with details 1 and 2.
    return xdotool({"mousemove", "--window", std::to_string(*window_), std::to_string(at.x),
                    std::to_string(at.y), "click", "--repeat", std::to_string(count), "--delay",
                    "80", "1"}) == 0;
  }

  // Needs both directions. A window maximised in only one makes this and no_maximized_state() both
  // false, so neither is the negation of the other.
  bool maximized_states() {
    const auto states = x11_->net_wm_state(*window_);
    auto has = [&](const char* name) {
      return std::find(states.begin(), states.end(), name) != states.end();
    };
    return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
  }
  bool no_maximized_state() {
    const auto states = x11_->net_wm_state(*window_);
    // The prefix covers the vertical and the horizontal state. An empty list of states passes.
    return std::none_of(states.begin(), states.end(), [](const std::string& state) {
      return state.starts_with("_NET_WM_STATE_MAXIMIZED");
    });
  }

  // The server of the page under test: the allowed one on port 3001 unless a test says otherwise.
  TestServer* page_server_ = &server_;
};

// Gives a Value, the type value() returns, so the two compare without regard to member order.
Value size_json(Size size) { return Value{{"width", size.width}, {"height", size.height}}; }
Value position_json(Point point) { return Value{{"x", point.x}, {"y", point.y}}; }

TEST_F(WindowServiceTest, EveryCommandAnswersWithItsShape) {
  ASSERT_TRUE(start_page()) << kNoBridge;
  // Waits for the first-run size before asking, so that the answers do not describe a window still
  // being laid out.
  ASSERT_TRUE(x11_->wait_for_size(*window_, {1280, 800}));
  std::vector<PageCall> calls;
  for (const ShapeRow& row : shape_rows()) calls.push_back(row.call);
  const std::vector<Json> outcomes = batch(calls);
  // Must hold before the loop, which uses the same index for both lists.
  ASSERT_EQ(outcomes.size(), shape_rows().size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const ShapeRow& row = shape_rows()[i];
    // Does not stop at the first mismatch, so one run shows every command whose answer is wrong.
    EXPECT_TRUE(matches(row.shape, outcomes[i], row.expected))
        << row.call.command << " " << row.call.args << " answered " << outcomes[i];
  }

  // The monitor answers describe the one screen of the test display, in physical pixels.
  const Value monitor = value("plugin:window|current_monitor");
  EXPECT_EQ(monitor["size"], size_json(x11_->screen_size())) << monitor;
  EXPECT_EQ(monitor["position"], position_json({0, 0})) << monitor;
  EXPECT_EQ(value("plugin:window|available_monitors"), Value::array({monitor}));
  // (3839, 2159) is the last pixel of a 3840 by 2160 screen that starts at (0, 0). The test
  // display must be at least that large for this point to lie on the monitor.
  EXPECT_EQ(
      value("plugin:window|monitor_from_point", Json{{"label", "main"}, {"x", 3839}, {"y", 2159}}),
      monitor);
  // The web view fills the window's content.
  EXPECT_EQ(value("plugin:webview|webview_size"), value("plugin:window|inner_size"));
  close();
}

struct ModeRow {
  const char* mode;
  unsigned width;
  unsigned height;
};

// The display modes in the order the player might choose them, back to a window at the end.
constexpr ModeRow kModes[] = {
    {"windowed", 1600, 900},
    {"borderless", 1920, 1080},
    {"fullscreen", 1600, 900},
    {"windowed", 1280, 720},
};

// The order is tied to the list of expected values in the test below, which is compared by
// position. Change both together.
const std::vector<PageCall> kGeometry = {
    {"plugin:window|inner_size"},    {"plugin:window|inner_position"},
    {"plugin:window|outer_size"},    {"plugin:window|outer_position"},
    {"plugin:window|is_fullscreen"}, {"plugin:window|is_decorated"},
    {"plugin:window|is_maximized"},  {"plugin:webview|webview_size"},
};

TEST_F(WindowServiceTest, QueriesAgreeWithTheWindowManagerInEachMode) {
  ASSERT_TRUE(start_page()) << kNoBridge;
  for (const ModeRow& row : kModes) {
    SCOPED_TRACE(std::string(row.mode) + " " + std::to_string(row.width) + "x" +
                 std::to_string(row.height));
    // string_view compares the text. Comparing the const char pointers themselves would compare
    // addresses.
    const bool fullscreen = std::string_view(row.mode) == "fullscreen";
    const bool decorated = std::string_view(row.mode) == "windowed";
    // The mode is changed through the page's own save_settings call. The geometry is asked only
    // once this has succeeded and the window manager shows the new state.
    const Json saved =
        batch({{"save_settings",
                Json{{"width", row.width}, {"height", row.height}, {"mode", row.mode}}}})
            .front();
    ASSERT_EQ(saved["ok"], true) << saved;
    // In fullscreen the row's size does not set the window's: the 1600x900 row expects the whole
    // screen. The other two modes expect exactly the row's size.
    const Size content = fullscreen
                             ? x11_->screen_size()
                             : Size{static_cast<int>(row.width), static_cast<int>(row.height)};
    ASSERT_TRUE(x11_->wait_for_size(*window_, content)) << x11_->client_size(*window_);
    ASSERT_TRUE(
        wait_until([&] { return x11_->fullscreen(*window_) == fullscreen; }, kStateTimeout));
    ASSERT_TRUE(wait_until(
        [&] { return decorated ? x11_->decorated(*window_) : x11_->undecorated(*window_); },
        kStateTimeout));

    // The toolkit hears of the window manager's changes a little later than the server has
    // them: ask until both tell the same.
    std::vector<Json> answers;
    // Declared outside the lambda, like the answers, so that a failure prints the last attempt of
    // both sides.
    Json expected;
    const bool agreed = wait_until(
        [&] {
          const auto frame = x11_->frame_geometry(*window_);
          const auto origin = x11_->origin(*window_);
          // The geometry may not be readable yet. Returning false tries again instead of reading
          // an empty optional.
          if (!frame || !origin) return false;
          const Size client = x11_->client_size(*window_);
          expected = Json::array();
          // Follows kGeometry item by item. Maximised is false in every mode, and the web view
          // must have the client size, the same as the first item.
          for (const Value& v : {size_json(client), position_json(*origin), size_json(frame->size),
                                 position_json(frame->position), Value(fullscreen),
                                 Value(decorated), Value(false), size_json(client)}) {
            expected.push_back(Json{{"ok", true}, {"value", unordered_to_json(v)}});
          }
          answers = batch(kGeometry);
          // Both sides are read anew on each try and compared as whole lists, so one stale or
          // failed answer means another round.
          return unordered(Json(answers)) == unordered(expected);
        },
        kStateTimeout, 200ms);
    EXPECT_TRUE(agreed) << "the page: " << Json(answers) << "\nthe window manager: " << expected;
  }
  close();
}

TEST_F(WindowServiceTest, PhysicalPixelsAtScaleTwo) {
  // GDK_SCALE doubles the toolkit's scale. The first-run 1280x800 becomes 2560x1600 physical
  // pixels, and the page must be told those, not the logical size.
  ASSERT_TRUE(start_page({.env = {{"GDK_SCALE", "2"}}})) << kNoBridge;
  ASSERT_TRUE(x11_->wait_for_size(*window_, {2560, 1600})) << x11_->client_size(*window_);
  EXPECT_EQ(value("plugin:window|scale_factor"), 2);
  EXPECT_EQ(value("plugin:window|inner_size"), size_json({2560, 1600}));
  EXPECT_EQ(value("plugin:webview|webview_size"), size_json({2560, 1600}));
  const auto origin = x11_->origin(*window_);
  // The optional is dereferenced on the next line, so the test has to stop here when it is empty.
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(value("plugin:window|inner_position"), position_json(*origin));
  const auto frame = x11_->frame_geometry(*window_);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(value("plugin:window|outer_size"), size_json(frame->size));
  const Value monitor = value("plugin:window|current_monitor");
  EXPECT_EQ(monitor["size"], size_json(x11_->screen_size())) << monitor;
  EXPECT_EQ(monitor["scaleFactor"], 2) << monitor;
  close();
}

TEST_F(WindowServiceTest, DragRegionDoubleClickTogglesMaximisedSingleClickStays) {
  ASSERT_TRUE(start_page()) << kNoBridge;
  ASSERT_TRUE(x11_->wait_for_size(*window_, {1280, 800}));
  ASSERT_TRUE(no_maximized_state());
  const auto before = x11_->frame_geometry(*window_);
  ASSERT_TRUE(before.has_value());

  // A single click asks to drag, which this shell refuses: the event is taken from the page and
  // the window stays. The call after it is answered after the refused one.
  ASSERT_TRUE(click({300, 300}, 1));
  // Read before value() is called, because its batch would drop this report.
  const auto single = next_mousedown();
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ((*single)["detail"], 1);
  EXPECT_EQ((*single)["defaultPrevented"], true);
  // False means that the event never reached the window's own bubbling listener, so its
  // propagation was stopped on the way.
  EXPECT_EQ((*single)["bubbled"], false);
  EXPECT_EQ(value("plugin:window|is_maximized"), false);
  EXPECT_EQ(x11_->frame_geometry(*window_), before);
  EXPECT_TRUE(no_maximized_state());

  // Each double click at a new point, so that no click counts with the one before.
  const struct {
    Point at;
    bool maximized;
  } kDoubleClicks[] = {{{400, 300}, true}, {{500, 300}, false}};
  // The rows depend on each other: the first double click maximises and the second, on the same
  // window, restores it.
  for (const auto& row : kDoubleClicks) {
    SCOPED_TRACE(row.maximized ? "maximise" : "restore");
    ASSERT_TRUE(click(row.at, 2));
    // A double click is two mousedowns, with detail 1 and then 2. Both must be taken from the
    // page, not just the one that toggles.
    for (int detail : {1, 2}) {
      const auto down = next_mousedown();
      ASSERT_TRUE(down.has_value());
      EXPECT_EQ((*down)["detail"], detail);
      EXPECT_EQ((*down)["defaultPrevented"], true);
      EXPECT_EQ((*down)["bubbled"], false);
    }
    EXPECT_TRUE(wait_until(
        [&] { return row.maximized ? maximized_states() : no_maximized_state(); }, kStateTimeout))
        << testing::PrintToString(x11_->net_wm_state(*window_));
    // Asked repeatedly, because the toolkit may learn of the new state later than the window
    // manager shows it.
    EXPECT_TRUE(wait_until([&] { return value("plugin:window|is_maximized") == row.maximized; },
                           kStateTimeout));
  }
  close();
}

// A page the grant table does not admit (port 3000) reaches neither service, and its drag region
// cannot maximise the window.
TEST_F(WindowServiceTest, RefusedPageReachesNeitherServiceNorTheMaximiseToggle) {
  TestServer other_site(3000);
  ASSERT_EQ(other_site.error(), "");
  other_site.serve_default({.body = kWindowServicePage});
  // Set before the first batch or mousedown is read, since those go through this pointer.
  // other_site is local to the test and so must outlive each use of it.
  page_server_ = &other_site;
  // Not asserted: the page may have no bridge at all, which also keeps it from the services. The
  // window must exist either way, so that is checked on its own.
  const bool bridge = start_page(other_site);
  ASSERT_TRUE(window_.has_value());
  ASSERT_TRUE(x11_->wait_for_size(*window_, {1280, 800}));
  if (bridge) {
    std::vector<PageCall> calls;
    for (const ShapeRow& row : shape_rows()) calls.push_back(row.call);
    // The shape table leaves this command out, so it is added here to have its refusal checked
    // too.
    calls.push_back({"plugin:window|internal_toggle_maximize"});
    const std::vector<Json> outcomes = batch(calls);
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(outcomes[i]["ok"], false) << calls[i].command;
      // The same refusal is expected for every row, even those with a bad label or a command that
      // does not exist. The page learns nothing from the answer about which commands or windows
      // there are.
      EXPECT_EQ(outcomes[i]["value"], refused(calls[i].command)) << outcomes[i];
    }
  }

  ASSERT_TRUE(click({400, 300}, 2));
  for (int detail : {1, 2}) {
    const auto down = next_mousedown();
    ASSERT_TRUE(down.has_value());
    // Only the click count is checked, which holds with or without the bridge. Reading both
    // reports also shows that the clicks reached the page before the window's state is judged.
    EXPECT_EQ((*down)["detail"], detail);
  }
  // A toggle the page asked for is answered before this call is.
  if (bridge) {
    // The call is refused as well. It serves as a marker in the order of answers, not for its
    // value.
    EXPECT_EQ(batch({{"plugin:window|is_maximized"}}).front()["ok"], false);
  }
  EXPECT_TRUE(no_maximized_state()) << testing::PrintToString(x11_->net_wm_state(*window_));
  close();
}

}  // namespace
}  // namespace talvo::e2e
