// The window and webview services' commands over a fake host: every answer's shape and every
// failure text.

#include "bridge/services/window_service.h"

#include <gtest/gtest.h>

#include <functional>

#include "bridge/page_scripts.h"
#include "bridge/services/webview_service.h"
#include "tests/bridge/services/fake_window_host.h"
#include "tests/bridge/services/service_fixture.h"

namespace talvo::bridge::services {
namespace {

using nlohmann::json;
using testing::FakeWindowHost;
using testing::FakeWindowState;
using Kind = InvokeAnswer::Kind;

// The two monitors share the edge at x = 3840: this one covers x from 0 up to but not including
// 3840, and the right one starts there. The monitor_from_point rows depend on these numbers, so
// change them together.
const MonitorInfo kLeftMonitor{
    "DP-1", 2, {{0, 0}, {3840, 2160}}, PhysicalRect{{0, 0}, {3840, 2100}}};
// Having no name and no work area, this monitor covers the null forms of both fields. It is only
// 1080 high beside a 2160 high neighbour, which leaves an area below it that belongs to no
// monitor.
const MonitorInfo kRightMonitor{std::nullopt, 1, {{3840, 0}, {1920, 1080}}, std::nullopt};
// Both sides are parsed before they are compared, so line breaks, spacing and key order in these
// texts do not matter.
const char* const kLeftJson =
    R"({"name":"DP-1","scaleFactor":2.0,"position":{"x":0,"y":0},"size":{"width":3840,"height":2160},
        "workArea":{"position":{"x":0,"y":0},"size":{"width":3840,"height":2100}}})";
const char* const kRightJson =
    R"({"name":null,"scaleFactor":1.0,"position":{"x":3840,"y":0},"size":{"width":1920,"height":1080},
        "workArea":null})";

// Two windows: "main" with everything set, and "second" on no monitor, light, at a negative
// position.
FakeWindowHost make_host() {
  FakeWindowHost host;
  FakeWindowState main;
  // Only the monitor is set here. The sizes, positions, scale, theme and title that the rows
  // expect for "main" come from the defaults of FakeWindowState, so changing a default there
  // changes the expected answers here.
  main.monitor = kLeftMonitor;
  host.windows["main"] = main;
  FakeWindowState second;
  // The values of "second" differ from those of "main", and its inner ones from its outer ones, so
  // an answer read from the wrong window or the wrong field does not match.
  second.inner = {1280, 800};
  second.outer = {1282, 840};
  second.inner_position = {-3, -2};
  second.outer_position = {-4, -41};
  second.scale = 1;
  second.theme = Theme::kLight;
  // The byte 0xff can never occur in UTF-8. The title row expects U+FFFD, the bytes ef bf bd, in
  // its place.
  second.title = "second \xff title";
  host.windows["second"] = second;
  // The order counts: the available_monitors row expects left, then right.
  host.all_monitors = {kLeftMonitor, kRightMonitor};
  host.primary = kLeftMonitor;
  host.cursor = {12.5, 7};
  // The window "second" has no web view, so its label is known to the window service and unknown
  // to the webview service.
  host.views = {{"main", "main"}};
  host.view_bounds["main"] = {{0, 0}, {2560, 1600}};
  return host;
}

// Throws on text that is not JSON, so a malformed answer fails the test instead of being compared
// as some value.
json parse(const std::string& text) { return json::parse(text); }

// The answers of the services over `host`, which the test keeps, to a page in the window or web
// view `caller`.
std::shared_ptr<WindowHost> borrowed(FakeWindowHost& host) {
  // The aliasing constructor with an empty owner gives a non-null pointer that counts no
  // references and deletes nothing. The host must therefore outlive the service made from this
  // pointer; in the helpers below the service is a local that goes first.
  return std::shared_ptr<WindowHost>(std::shared_ptr<void>(), &host);
}
std::optional<InvokeAnswer> run_window_command(std::string_view command, const InvokeBody& args,
                                               const std::string& caller, FakeWindowHost& host) {
  // Each call makes a new service, so whatever has to last from one command to the next, such as a
  // toggled state, is kept in the host.
  auto service = make_window_service(borrowed(host));
  // The one label stands for both the calling window and the calling web view. An empty result
  // means the service does not serve the command, which differs from an answer of kind kError.
  return testing::call_service(*service, command, args, caller, caller);
}
std::optional<InvokeAnswer> run_webview_command(std::string_view command, const InvokeBody& args,
                                                const std::string& caller, FakeWindowHost& host) {
  auto service = make_webview_service(borrowed(host));
  return testing::call_service(*service, command, args, caller, caller);
}

// Must stay above the two tables: objects in one file are initialised in the order they are
// defined, and the rows append to this string while the tables are being built.
const std::string kArgs = "invalid args ";

struct Case {
  const char* shows;
  const char* command;
  InvokeBody args;
  const char* caller;  // the calling window's label
  Kind kind;           // expected answer
  std::string answer;  // JSON text of the value, or the failure text
  // Changes the row's own host before the call. Only the window test runs it; the webview rows
  // leave it empty.
  std::function<void(FakeWindowHost&)> setup = {};
};

// The nested braces make an object, not an array: label("main") is {"label":"main"}.
InvokeBody label(const char* name) { return json{{"label", name}}; }

// Some rows fix an order of checks. The point for "nope" also lacks y, yet the unknown window is
// what gets reported, so the label is resolved before the other arguments. Monitor ranges include
// their start and exclude their end: x = 3839.5 is left, 3840 is right, and y = 1080 at x = 4000
// is on none, as the right monitor ends at 0 + 1080.
const Case kWindowCases[] = {
    {"inner size of the named window", "inner_size", label("main"), "main", Kind::kJson,
     R"({"width":2560,"height":1600})"},
    {"outer size", "outer_size", label("second"), "main", Kind::kJson,
     R"({"width":1282,"height":840})"},
    {"inner position", "inner_position", label("main"), "main", Kind::kJson,
     R"({"x":101,"y":139})"},
    {"outer position may be negative", "outer_position", label("second"), "main", Kind::kJson,
     R"({"x":-4,"y":-41})"},
    {"scale factor is a number", "scale_factor", label("main"), "main", Kind::kJson, "2.0"},
    {"dark theme", "theme", label("main"), "main", Kind::kJson, R"("dark")"},
    {"light theme", "theme", label("second"), "main", Kind::kJson, R"("light")"},
    {"title", "title", label("main"), "main", Kind::kJson, R"("Talvo")"},
    {"a title that is not UTF-8 is replaced, not thrown", "title", label("second"), "main",
     Kind::kJson, "\"second \xef\xbf\xbd title\""},
    {"all windows need no label", "get_all_windows", json::object(), "main", Kind::kJson,
     R"(["main","second"])"},
    {"all windows even from a bytes payload", "get_all_windows", Bytes{1, 2}, "main", Kind::kJson,
     R"(["main","second"])"},
    {"current monitor", "current_monitor", label("main"), "main", Kind::kJson, kLeftJson},
    {"no current monitor is null", "current_monitor", label("second"), "main", Kind::kJson, "null"},
    {"primary monitor", "primary_monitor", label("main"), "main", Kind::kJson, kLeftJson},
    {"no primary monitor is null", "primary_monitor", label("main"), "main", Kind::kJson, "null",
     [](FakeWindowHost& h) { h.primary.reset(); }},
    {"available monitors in order", "available_monitors", label("main"), "main", Kind::kJson,
     std::string("[") + kLeftJson + "," + kRightJson + "]"},
    {"no monitors is an empty list", "available_monitors", label("main"), "main", Kind::kJson, "[]",
     [](FakeWindowHost& h) { h.all_monitors.clear(); }},
    {"point on the second monitor's left edge", "monitor_from_point",
     json{{"label", "main"}, {"x", 3840}, {"y", 10}}, "main", Kind::kJson, kRightJson},
    {"fractional point just left of that edge", "monitor_from_point",
     json{{"label", "main"}, {"x", 3839.5}, {"y", 0}}, "main", Kind::kJson, kLeftJson},
    {"point below the short monitor is on none", "monitor_from_point",
     json{{"label", "main"}, {"x", 4000}, {"y", 1080}}, "main", Kind::kJson, "null"},
    {"negative point is on none", "monitor_from_point",
     json{{"label", "main"}, {"x", -1}, {"y", 0}}, "main", Kind::kJson, "null"},
    {"point as text", "monitor_from_point", json{{"label", "main"}, {"x", "1"}, {"y", 0}}, "main",
     Kind::kError,
     kArgs + "`x` for command `monitor_from_point`: invalid type: string \"1\", expected f64"},
    {"point without y", "monitor_from_point", json{{"label", "main"}, {"x", 1}}, "main",
     Kind::kError,
     kArgs + "`y` for command `monitor_from_point`: command monitor_from_point missing required "
             "key y"},
    {"point of an unknown window", "monitor_from_point", json{{"label", "nope"}, {"x", 1}}, "main",
     Kind::kError, "window not found: nope"},
    {"cursor position has fractions", "cursor_position", label("main"), "main", Kind::kJson,
     R"({"x":12.5,"y":7.0})"},
    {"toggle maximise answers null", "internal_toggle_maximize", label("main"), "main", Kind::kJson,
     "null"},
    {"activity name is for other platforms", "activity_name", label("main"), "main", Kind::kError,
     "not supported on this platform"},
    {"scene identifier is for other platforms", "scene_identifier", label("main"), "main",
     Kind::kError, "not supported on this platform"},
    {"an unknown label is named", "inner_size", label("nope"), "main", Kind::kError,
     "window not found: nope"},
    {"an unknown label also for other platforms' commands", "activity_name", label("nope"), "main",
     Kind::kError, "window not found: nope"},
    {"an unknown label also for the toggle", "internal_toggle_maximize", label("Main"), "main",
     Kind::kError, "window not found: Main"},
    {"no label means the calling window", "inner_size", json::object(), "second", Kind::kJson,
     R"({"width":1280,"height":800})"},
    {"a null label means the calling window", "title", json{{"label", nullptr}}, "main",
     Kind::kJson, R"("Talvo")"},
    {"a calling window that is gone", "title", json::object(), "gone", Kind::kError,
     "window not found: gone"},
    {"a label that is no string", "inner_size", json{{"label", 5}}, "main", Kind::kError,
     kArgs + "`label` for command `inner_size`: invalid type: integer `5`, expected a string"},
    {"a label of a bytes payload", "title", Bytes{1}, "main", Kind::kError,
     kArgs + "`label` for command `title`: command title expected a value for key label but the "
             "IPC call used a bytes payload"},
};

void expect_answer(const std::optional<InvokeAnswer>& answer, Kind kind, const std::string& text,
                   const char* shows) {
  // Stops before the empty optional is dereferenced below. It leaves only this helper, so the
  // caller's loop goes on with its next row.
  ASSERT_TRUE(answer.has_value()) << shows;
  EXPECT_EQ(answer->kind, kind) << shows << ": " << answer->json;
  if (kind == Kind::kError) {
    // A failure travels as a JSON string, while the table holds the bare text; json(text) wraps it
    // without parsing it.
    EXPECT_EQ(parse(answer->json), json(text)) << shows;
  } else {
    // Numbers compare by value here, so 2 and 2.0 count as equal.
    EXPECT_EQ(parse(answer->json), parse(text)) << shows << ": " << answer->json;
  }
}

TEST(WindowServiceTest, AnswersEachCommandWithItsShape) {
  for (const Case& row : kWindowCases) {
    // A new host for each row keeps one row's setup, or a toggle, from reaching the next.
    FakeWindowHost host = make_host();
    // Most rows have no setup, and calling an empty std::function throws.
    if (row.setup) row.setup(host);
    expect_answer(run_window_command(row.command, row.args, row.caller, host), row.kind, row.answer,
                  row.shows);
  }
}

// Each is_ query reads its own state and no other: with exactly one state set, only its query
// answers true.
TEST(WindowServiceTest, EachStateQueryReadsItsOwnState) {
  // Twelve pairs, run against each other: 144 answers, of which the 12 where the flag is the one
  // set must be true. A new state query needs its pair here.
  const std::pair<WindowFlag, const char*> kQueries[] = {
      {WindowFlag::kFullscreen, "is_fullscreen"},   {WindowFlag::kMaximized, "is_maximized"},
      {WindowFlag::kMinimized, "is_minimized"},     {WindowFlag::kDecorated, "is_decorated"},
      {WindowFlag::kFocused, "is_focused"},         {WindowFlag::kVisible, "is_visible"},
      {WindowFlag::kResizable, "is_resizable"},     {WindowFlag::kMaximizable, "is_maximizable"},
      {WindowFlag::kMinimizable, "is_minimizable"}, {WindowFlag::kClosable, "is_closable"},
      {WindowFlag::kEnabled, "is_enabled"},         {WindowFlag::kAlwaysOnTop, "is_always_on_top"},
  };
  for (const auto& [set, set_name] : kQueries) {
    FakeWindowHost host = make_host();
    // The host is new for each flag, so "main" has just this one set; the false answers also need
    // every flag to start out unset.
    host.windows["main"].flags[set] = true;
    for (const auto& [flag, query] : kQueries) {
      expect_answer(run_window_command(query, label("main"), "main", host), Kind::kJson,
                    flag == set ? "true" : "false", set_name);
    }
    // Each query must also look its label up, rather than answer false for a window that does not
    // exist.
    expect_answer(run_window_command(set_name, label("nope"), "main", host), Kind::kError,
                  "window not found: nope", set_name);
  }
}

TEST(WindowServiceTest, ToggleMaximiseMaximisesAndRestoresOnlyTheNamedWindow) {
  FakeWindowHost host = make_host();
  // The window starts out not maximised, so the first toggle must give true and the second false.
  for (bool maximized : {true, false}) {
    // The caller is "second" while the label names "main": the label must win over the calling
    // window.
    ASSERT_TRUE(run_window_command("internal_toggle_maximize", label("main"), "second", host));
    // Asks without a label from "main", so the state is read through the fallback to the caller.
    expect_answer(run_window_command("is_maximized", json::object(), "main", host), Kind::kJson,
                  maximized ? "true" : "false", "after a toggle");
  }
  EXPECT_EQ(host.windows["main"].toggles, 2);
  EXPECT_EQ(host.windows["second"].toggles, 0);
  (void)run_window_command("internal_toggle_maximize", label("nope"), "main", host);
  // The sum is still 2, so a toggle for an unknown label touched neither window.
  EXPECT_EQ(host.windows["main"].toggles + host.windows["second"].toggles, 2);
}

// Commands the grant table refuses are not served either, should a table ever grant them.
TEST(WindowServiceTest, ServesNoOtherCommand) {
  FakeWindowHost host = make_host();
  // Names must match exactly: the list has a known command without its prefix, one with a capital,
  // one with a trailing space, and the empty name.
  for (const char* command : {"set_size", "start_dragging", "toggle_maximize", "maximize", "close",
                              "set_title", "", "Title", "inner_size "}) {
    EXPECT_FALSE(run_window_command(command, label("main"), "main", host)) << command;
  }
  EXPECT_EQ(host.windows["main"].toggles, 0);
}

// The label "second" is a window here but not a web view, so it must fail, with a text that says
// webview. Position and size are the two halves of the bounds set in make_host.
const Case kWebviewCases[] = {
    {"all web views with their windows' labels", "get_all_webviews", json::object(), "main",
     Kind::kJson, R"([{"label":"main","windowLabel":"main"}])"},
    {"position inside the window", "webview_position", label("main"), "main", Kind::kJson,
     R"({"x":0,"y":0})"},
    {"size", "webview_size", label("main"), "main", Kind::kJson, R"({"width":2560,"height":1600})"},
    {"no label means the calling web view", "webview_size", json::object(), "main", Kind::kJson,
     R"({"width":2560,"height":1600})"},
    {"an unknown label is named", "webview_size", label("nope"), "main", Kind::kError,
     "webview not found: nope"},
    {"an unknown label for the position", "webview_position", label("second"), "main", Kind::kError,
     "webview not found: second"},
    {"a label that is no string", "webview_position", json{{"label", true}}, "main", Kind::kError,
     kArgs + "`label` for command `webview_position`: invalid type: boolean `true`, expected a "
             "string"},
};

TEST(WebviewServiceTest, AnswersEachCommandWithItsShape) {
  for (const Case& row : kWebviewCases) {
    FakeWindowHost host = make_host();
    // Unlike the window test, this one does not call row.setup, so a webview row that needs a
    // changed host needs that call added first.
    expect_answer(run_webview_command(row.command, row.args, row.caller, host), row.kind,
                  row.answer, row.shows);
  }
}

TEST(WebviewServiceTest, HasNoDeveloperToolsNorRefusedCommands) {
  FakeWindowHost host = make_host();
  // An empty result is expected, not an error answer: the service must leave these names unserved.
  for (const char* command :
       {"internal_toggle_devtools", "create_webview", "set_webview_zoom", "webview_close", ""}) {
    EXPECT_FALSE(run_webview_command(command, label("main"), "main", host)) << command;
  }
}

TEST(WindowServiceTest, ServicesCarryTheirNamesAndTheDragRegionScript) {
  // Both services share ownership of this host, so no borrowed pointer is needed. It has no
  // windows set up, as names and scripts are read without running a command.
  auto host = std::make_shared<FakeWindowHost>();
  auto window = make_window_service(host);
  auto webview = make_webview_service(host);
  EXPECT_EQ(window->name(), "window");
  EXPECT_EQ(webview->name(), "webview");
  EXPECT_EQ(window->page_script(), drag_region_script());
  // The comparison above would also hold if both scripts were empty; finding the attribute name
  // shows there is a real script.
  EXPECT_NE(window->page_script().find("data-bridge-drag-region"), std::string::npos);
  EXPECT_EQ(webview->page_script(), "");
}

}  // namespace
}  // namespace talvo::bridge::services
