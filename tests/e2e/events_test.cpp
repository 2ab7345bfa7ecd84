// The event system with the shipped shell: a page on the local server listens, emits and is told
// of the window's own events, which the test causes from outside through the window manager.
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "tests/e2e/event_pages.h"
#include "tests/e2e/harness.h"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

const Json kAny = Json{{"kind", "Any"}};
Json labelled(const char* kind) { return Json{{"kind", kind}, {"label", "main"}}; }

// Equal as JSON values, whatever the order of members.
bool same(const Json& a, const Json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

class EventTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    server_.serve_default({.body = kEventPage});
  }

  // Deliveries met on the way to other reports are kept.
  void passed_over(const Json& report) override {
    if (report.contains("delivered")) deliveries_.push_back(report["delivered"]);
  }
  // Takes reports until one satisfies `wanted`; deliveries met on the way are kept.
  std::optional<Json> next_report(const std::function<bool(const Json&)>& wanted,
                                  Milliseconds timeout = kStateTimeout) {
    return server_.wait_for_report(
        [&](const Json& report) {
          passed_over(report);
          return wanted(report);
        },
        timeout);
  }

  // Runs one step in the page and gives its report {step, ok, value}.
  Json step(Json what) {
    return run_step(server_, std::move(what), shell_.get(),
                    [this](const Json& report) { passed_over(report); });
  }
  // Listens and gives the event id; 0 (with a failure) when listening failed.
  std::uint32_t listen(const std::string& event, const Json& target) {
    const Json r = step(Json{{"listen", event}, {"target", target}});
    if (r["ok"] != true) {
      ADD_FAILURE() << "listen " << event << " failed: " << r.dump();
      return 0;
    }
    return r["value"].get<std::uint32_t>();
  }

  // The first delivery, among those seen and those still to come, that satisfies `wanted`.
  std::optional<Json> delivery(const std::function<bool(const Json&)>& wanted,
                               Milliseconds timeout = kStateTimeout) {
    for (const Json& d : deliveries_) {
      if (wanted(d)) return d;
    }
    auto report = next_report(
        [&](const Json& r) { return r.contains("delivered") && wanted(r["delivered"]); }, timeout);
    if (!report) return std::nullopt;
    return (*report)["delivered"];
  }
  std::optional<Json> delivery_to(std::uint32_t id, const std::string& event,
                                  Milliseconds timeout = kStateTimeout) {
    return delivery([&](const Json& d) { return d["id"] == id && d["event"] == event; }, timeout);
  }
  std::size_t deliveries_to(std::uint32_t id) const {
    std::size_t n = 0;
    for (const Json& d : deliveries_) n += d["id"] == id ? 1 : 0;
    return n;
  }

  std::vector<Json> deliveries_;
};

TEST_F(EventTest, ResizeThroughSaveSettingsReachesAnAnyListenerInPhysicalPixels) {
  struct Case {
    int scale;
    int width;  // logical, one of the stored sizes and not the one stored before
    int height;
  };
  for (const Case c : {Case{1, 1600, 900}, Case{2, 1280, 720}}) {
    SCOPED_TRACE("scale " + std::to_string(c.scale));
    deliveries_.clear();
    ShellOptions options;
    if (c.scale != 1) options.env.emplace_back("GDK_SCALE", std::to_string(c.scale));
    ASSERT_TRUE(start_page(std::move(options)));
    const std::uint32_t id = listen("bridge://resize", kAny);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(invoke("save_settings",
                     {{"width", c.width}, {"height", c.height}, {"mode", "windowed"}})["ok"],
              true);
    const Json expected = {{"width", c.width * c.scale}, {"height", c.height * c.scale}};
    auto resized = delivery([&](const Json& d) { return same(d["payload"], expected); });
    ASSERT_TRUE(resized) << "deliveries: " << Json(deliveries_).dump();
    EXPECT_TRUE(same(*resized, {{"event", "bridge://resize"}, {"payload", expected}, {"id", id}}))
        << *resized;
    EXPECT_TRUE(close_and_wait(*shell_, *window_).succeeded());
  }
}

// A menu bar above the page takes room from the view, not from the window: it sends no resize,
// and later resizes carry the window's inner size, as inner_size answers it.
TEST_F(EventTest, ResizeCarriesTheInnerSizeWithAMenuBar) {
  ASSERT_TRUE(start_page());
  const std::uint32_t id = listen("bridge://resize", kAny);
  ASSERT_NE(id, 0u);
  const Json made = invoke(
      "plugin:menu|new",
      {{"kind", "Menu"},
       {"options", {{"items", {{{"kind", "MenuItem"}, {"id", "play"}, {"text", "Play"}}}}}}});
  ASSERT_EQ(made["ok"], true) << made;
  const Json before = invoke("plugin:window|inner_size", Json::object());
  ASSERT_EQ(invoke("plugin:menu|set_as_window_menu", {{"rid", made["value"]["rid"]}})["ok"], true);
  EXPECT_FALSE(delivery_to(id, "bridge://resize", 1500ms))
      << "the menu bar sent a resize; deliveries: " << Json(deliveries_).dump();
  EXPECT_TRUE(same(invoke("plugin:window|inner_size", Json::object())["value"], before["value"]));

  ASSERT_EQ(invoke("save_settings", {{"width", 1600}, {"height", 900}, {"mode", "windowed"}})["ok"],
            true);
  const Json expected = {{"width", 1600}, {"height", 900}};
  auto resized = delivery([&](const Json& d) { return same(d["payload"], expected); });
  ASSERT_TRUE(resized) << "deliveries: " << Json(deliveries_).dump();
  EXPECT_TRUE(same(invoke("plugin:window|inner_size", Json::object())["value"], expected));
  EXPECT_TRUE(close_and_wait(*shell_, *window_).succeeded());
}

TEST_F(EventTest, AnyLabelMissesTheWindowsEventsButHearsEmitToTheWindow) {
  ASSERT_TRUE(start_page());
  const std::uint32_t any_label = listen("bridge://resize", labelled("AnyLabel"));
  const std::uint32_t any = listen("bridge://resize", kAny);
  ASSERT_TRUE(any_label != 0 && any != 0);
  ASSERT_EQ(invoke("save_settings", {{"width", 1280}, {"height", 720}, {"mode", "windowed"}})["ok"],
            true);
  const Json size = {{"width", 1280}, {"height", 720}};
  ASSERT_TRUE(delivery([&](const Json& d) { return d["id"] == any && same(d["payload"], size); }));
  EXPECT_EQ(deliveries_to(any_label), 0u) << Json(deliveries_).dump();

  const Json sent = {{"from", "page"}};
  ASSERT_EQ(invoke("plugin:event|emit_to", {{"target", labelled("Window")},
                                            {"event", "bridge://resize"},
                                            {"payload", sent}})["ok"],
            true);
  auto heard = delivery_to(any_label, "bridge://resize");
  ASSERT_TRUE(heard);
  EXPECT_EQ((*heard)["payload"], sent);
  EXPECT_TRUE(close_and_wait(*shell_, *window_).succeeded());
}

// The page's window.close() makes the same request as the close button.
TEST_F(EventTest, CloseRequestIsCancelledOnlyByAListenerOfTheWindow) {
  struct Case {
    const char* name;
    Json target;
    bool stays_open;
    bool by_page = false;  // the page's window.close() instead of the close button
  };
  const Case cases[] = {
      {"Window main", labelled("Window"), true},
      {"WebviewWindow main", labelled("WebviewWindow"), true},
      {"Any", kAny, false},
      {"Window main, window.close()", labelled("Window"), true, true},
      {"Any, window.close()", kAny, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliveries_.clear();
    ASSERT_TRUE(start_page());
    const std::uint32_t id = listen("bridge://close-requested", c.target);
    ASSERT_NE(id, 0u);
    if (c.by_page) {
      server_.queue_step(Json{{"close", true}});
    } else {
      x11_->close_window(*window_);
    }
    if (c.stays_open) {
      // The decision comes before the delivery: once the page has heard of the request the
      // window would already be gone had it not been kept.
      auto heard = delivery_to(id, "bridge://close-requested");
      ASSERT_TRUE(heard);
      EXPECT_EQ((*heard)["payload"], nullptr);
      EXPECT_TRUE(shell_->running());
      EXPECT_FALSE(x11_->windows_of(shell_->pid()).empty());
      EXPECT_EQ(invoke("plugin:event|emit", {{"event", "still-here"}})["ok"], true);
      // The page ends the program itself.
      server_.queue_step(Json{{"cmd", "quit_app"}, {"args", Json::object()}});
    }
    const ExitResult result = shell_->wait();
    EXPECT_TRUE(result.succeeded()) << result;
  }
}

TEST_F(EventTest, EmitComesBackToTheEmitterUntilUnlistened) {
  ASSERT_TRUE(start_page());
  const std::uint32_t id = listen("game:score", kAny);
  const std::uint32_t marker = listen("game:marker", labelled("Webview"));
  ASSERT_TRUE(id != 0 && marker != 0);
  ASSERT_EQ(invoke("plugin:event|emit", {{"event", "game:score"}, {"payload", {{"n", 1}}}})["ok"],
            true);
  auto first = delivery_to(id, "game:score");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["payload"], (Json{{"n", 1}}));
  // Without a payload the page gets null.
  ASSERT_EQ(invoke("plugin:event|emit", {{"event", "game:score"}})["ok"], true);
  ASSERT_TRUE(delivery([&](const Json& d) { return d["id"] == id && d["payload"].is_null(); }));

  EXPECT_EQ(invoke("plugin:event|unlisten", {{"event", "game:score"}, {"eventId", id}}),
            (Json{{"ok", true},
                  {"value", nullptr},
                  {"step",
                   {{"cmd", "plugin:event|unlisten"},
                    {"args", {{"event", "game:score"}, {"eventId", id}}}}}}));
  ASSERT_EQ(invoke("plugin:event|emit", {{"event", "game:score"}, {"payload", {{"n", 2}}}})["ok"],
            true);
  // Deliveries reach the page in order: once the marker is here, any later score would be too.
  ASSERT_EQ(invoke("plugin:event|emit_to",
                   {{"target", labelled("Webview")}, {"event", "game:marker"}})["ok"],
            true);
  ASSERT_TRUE(delivery_to(marker, "game:marker"));
  EXPECT_EQ(deliveries_to(id), 2u) << Json(deliveries_).dump();

  // A payload too large for a script is fetched by the page, and still arrives in its place.
  const std::string large(20000, 'z');
  ASSERT_EQ(invoke("plugin:event|emit", {{"event", "game:marker"}, {"payload", large}})["ok"],
            true);
  ASSERT_EQ(invoke("plugin:event|emit", {{"event", "game:marker"}, {"payload", "after"}})["ok"],
            true);
  auto after = delivery([&](const Json& d) { return d["payload"] == "after"; });
  ASSERT_TRUE(after);
  std::vector<Json> markers;
  for (const Json& d : deliveries_) {
    if (d["event"] == "game:marker") markers.push_back(d["payload"]);
  }
  EXPECT_EQ(markers, (std::vector<Json>{nullptr, large, "after"}));

  // The empty name is a name too.
  const std::uint32_t unnamed = listen("", kAny);
  ASSERT_NE(unnamed, 0u);
  ASSERT_EQ(invoke("plugin:event|emit", {{"event", ""}, {"payload", "x"}})["ok"], true);
  EXPECT_TRUE(delivery_to(unnamed, ""));
  EXPECT_TRUE(close_and_wait(*shell_, *window_).succeeded());
}

TEST_F(EventTest, BadArgumentsAndFailedRegistrationsAreRefused) {
  ASSERT_TRUE(start_page());
  const std::string kinds =
      "expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`";
  struct Row {
    const char* command;
    Json args;
    std::string error;
  };
  const Row rows[] = {
      {"plugin:event|listen",
       {{"event", "has space"}, {"target", kAny}, {"handler", 1}},
       "invalid args `event` for command `listen`: Event name must include only alphanumeric "
       "characters, `-`, `/`, `:` and `_`."},
      {"plugin:event|emit",
       {{"event", "a'b"}},
       "invalid args `event` for command `emit`: Event name must include only alphanumeric "
       "characters, `-`, `/`, `:` and `_`."},
      {"plugin:event|listen",
       {{"event", "x"}, {"target", {{"kind", "Nope"}}}, {"handler", 1}},
       "invalid args `target` for command `listen`: unknown variant `Nope`, " + kinds},
      {"plugin:event|emit_to",
       {{"event", "x"}, {"target", {{"kind", "Window"}}}},
       "invalid args `target` for command `emit_to`: missing field `label`"},
      {"plugin:event|listen",
       {{"event", "x"}, {"target", kAny}},
       "invalid args `handler` for command `listen`: command listen missing required key "
       "handler"},
      {"plugin:event|unlisten",
       {{"event", "x"}, {"eventId", -1}},
       "invalid args `eventId` for command `unlisten`: invalid value: integer `-1`, expected u32"},
  };
  for (const Row& row : rows) {
    const Json r = invoke(row.command, row.args);
    EXPECT_EQ(r["ok"], false) << row.command << " " << row.args.dump();
    EXPECT_EQ(r["value"], row.error) << row.command << " " << row.args.dump();
  }
  // A page whose registry cannot take the listener gets the evaluation's error, and nothing is
  // delivered to the id it would have had.
  ASSERT_EQ(step(Json{{"break_registry", true}})["ok"], true);
  const Json failed = step(Json{{"listen", "after-break"}, {"target", kAny}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["value"].get<std::string>().find("TypeError"), std::string::npos) << failed;
  EXPECT_EQ(invoke("plugin:event|emit", {{"event", "after-break"}})["ok"], true);
  EXPECT_TRUE(close_and_wait(*shell_, *window_).succeeded());
}

TEST_F(EventTest, FocusAndBlurWhenAnotherWindowTakesFocus) {
  ASSERT_TRUE(start_page());
  const std::uint32_t focus = listen("bridge://focus", labelled("Window"));
  const std::uint32_t blur = listen("bridge://blur", kAny);
  ASSERT_TRUE(focus != 0 && blur != 0);
  // The window manager gives a newly mapped window the focus.
  TempDir logs("talvo-e2e-xev");
  const pid_t other = test_support::spawn(
      {.program = "xev",
       .args = {"-display", DisplayEnvironment::display(), "-name", "talvo-other"},
       .stdout_path = logs.path() / "xev.out"});
  ASSERT_GT(other, 0);
  auto blurred = delivery_to(blur, "bridge://blur");
  EXPECT_TRUE(blurred);
  if (blurred) {
    EXPECT_EQ((*blurred)["payload"], nullptr);
  }
  // And back: the shell's window is activated again.
  ASSERT_TRUE(xdotool({"windowactivate", std::to_string(*window_)}));
  EXPECT_TRUE(delivery_to(focus, "bridge://focus"));
  test_support::stop_group(other);
  EXPECT_TRUE(close_and_wait(*shell_, *window_).succeeded());
}

TEST_F(EventTest, MoveByTheWindowManagerReachesTheWindowsListenersWhereOuterPositionIs) {
  struct Case {
    int scale;
    Point to;  // the frame's top-left corner, physical; odd ones do not halve at scale 2
  };
  for (const Case c : {Case{1, {200, 150}}, Case{2, {245, 151}}, Case{2, {-119, 161}}}) {
    SCOPED_TRACE("scale " + std::to_string(c.scale) + " to " + testing::PrintToString(c.to));
    deliveries_.clear();
    ShellOptions options;
    if (c.scale != 1) options.env.emplace_back("GDK_SCALE", std::to_string(c.scale));
    ASSERT_TRUE(start_page(std::move(options)));
    const std::uint32_t id = listen("bridge://move", labelled("WebviewWindow"));
    const std::uint32_t any_label = listen("bridge://move", labelled("AnyLabel"));
    const std::uint32_t marker = listen("after-move", kAny);
    ASSERT_TRUE(id != 0 && any_label != 0 && marker != 0);
    ASSERT_TRUE(xdotool(
        {"windowmove", std::to_string(*window_), std::to_string(c.to.x), std::to_string(c.to.y)}));
    auto moved = delivery_to(id, "bridge://move");
    ASSERT_TRUE(moved);
    EXPECT_TRUE((*moved)["payload"]["x"].is_number_integer()) << *moved;
    EXPECT_TRUE((*moved)["payload"]["y"].is_number_integer()) << *moved;
    EXPECT_EQ(deliveries_to(any_label), 0u);
    // The last move heard is where the window is, as outer_position answers it.
    ASSERT_TRUE(wait_until(
        [&] {
          const auto frame = x11_->frame_geometry(*window_);
          return frame && frame->position == c.to;
        },
        kStateTimeout))
        << testing::PrintToString(x11_->frame_geometry(*window_));
    // The events of the move have all come once a later emit has.
    ASSERT_EQ(invoke("plugin:event|emit", {{"event", "after-move"}})["ok"], true);
    ASSERT_TRUE(delivery_to(marker, "after-move"));
    const Json where = invoke("plugin:window|outer_position", Json::object());
    EXPECT_TRUE(same(where["value"], {{"x", c.to.x}, {"y", c.to.y}})) << where;
    std::optional<Json> last;
    for (const Json& d : deliveries_) {
      if (d["event"] == "bridge://move") last = d;
    }
    ASSERT_TRUE(last);
    EXPECT_TRUE(same((*last)["payload"], where["value"]))
        << "at " << where << "; deliveries: " << Json(deliveries_).dump();
    EXPECT_TRUE(close_and_wait(*shell_, *window_).succeeded());
  }
}

TEST_F(EventTest, ThemeChangeOfTheDesktopReachesTheWindowsListeners) {
  // The desktop's interface settings kept in a key file of the test's own home.
  const fs::path keyfile = home_.config_home() / "glib-2.0" / "settings" / "keyfile";
  fs::create_directories(keyfile.parent_path());
  write_file(keyfile, "[org/gnome/desktop/interface]\ncolor-scheme='default'\n");
  ShellOptions options;
  options.env.emplace_back("GSETTINGS_BACKEND", "keyfile");
  options.env.emplace_back("GTK_THEME", std::nullopt);
  ASSERT_TRUE(start_page(std::move(options)));
  const std::uint32_t id = listen("bridge://theme-changed", labelled("WebviewWindow"));
  ASSERT_NE(id, 0u);
  write_file(keyfile, "[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n");
  auto dark = delivery_to(id, "bridge://theme-changed");
  ASSERT_TRUE(dark) << "the schema may be missing: " << shell_->stderr_text();
  EXPECT_EQ((*dark)["payload"], "dark");
  EXPECT_TRUE(close_and_wait(*shell_, *window_).succeeded());
}

}  // namespace
}  // namespace talvo::e2e
