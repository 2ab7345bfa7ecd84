// The built-in services path, app, resources, image and menu, and the unregistered tray, called
// by a real page through the shipped shell.
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/services_page.h"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

// Streamed when start_page() gives false. The refused-page test does not use it, since there a
// missing bridge is an accepted outcome.
constexpr char kNoBridge[] = "the page has no window.__BRIDGE_INTERNALS__.invoke";

// GIF89a, 2 x 1: a red and a blue pixel.
const std::vector<int> kGif = {'G', 'I',  'F', '8', '9', 'a', 2,    0,    1,    0, 0x80, 0,
                               0,   0xFF, 0,   0,   0,   0,   0xFF, 0x2C, 0,    0, 0,    0,
                               2,   0,    1,   0,   0,   2,   2,    0x44, 0x0A, 0, 0x3B};

// Serves kServicesPage, turns each command into one step and hands back its report. Messages from
// page channels can arrive between a step and its answer, so they are put aside in
// channel_messages_ until a test asks for them.
class ServicesTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // The page has to be served before a test calls start_page(). As the default answer it is also
    // what a reload gets.
    server_.serve_default({.body = kServicesPage});
  }

  // Channel messages that arrive meanwhile are kept.
  void passed_over(const Json& report) override {
    // A report without an "event" key counts as "", so it is dropped here like events of other
    // kinds, such as "loaded".
    if (report.value("event", "") == "channel") channel_messages_.push_back(report);
  }
  // Runs one step and gives its report.
  Json step(TestServer& server, Json what) {
    // The server is a parameter because the refused-page test drives a page that comes from its
    // own server, not from server_.
    Json report = run_step(server, std::move(what), shell_.get(),
                           [this](const Json& other) { passed_over(other); });
    // Callers hold the report as a const Json, where reading an absent key with [] is not allowed.
    // A report that has no type therefore gets a null one, which fails a comparison with a type
    // name in the normal way.
    if (!report.contains("type")) report["type"] = nullptr;
    return report;
  }
  // Shorthand for a plain command on the page of server_. Steps with a "channel" or "probe" key go
  // through step() directly, because this form has no place for those keys.
  Json call(const std::string& command, Json args = Json::object()) {
    return step(server_, Json{{"cmd", command}, {"args", std::move(args)}});
  }

  // The next channel message, waiting for it.
  std::optional<Json> channel_message() {
    // A message put aside during an earlier step is used first. Otherwise the next report is taken
    // as it comes, with no look at its event, so call this only when no step is waiting for its
    // answer. The result is empty when kStateTimeout runs out.
    if (channel_messages_.empty()) {
      auto report = server_.wait_for_report(kStateTimeout);
      if (!report) return std::nullopt;
      channel_messages_.push_back(*report);
    }
    // Copied before pop_front(), which would leave a reference to the front element dangling.
    Json next = channel_messages_.front();
    channel_messages_.pop_front();
    return next;
  }

  // Oldest first: added at the back by passed_over() and taken from the front by
  // channel_message().
  std::deque<Json> channel_messages_;
};

// One command and the exact answer it must give. The type is a word from the page's describe(), so
// a raw byte answer expects "arraybuffer" with its bytes as numbers, for example {1, 2, 3, 4}. A
// failed call expects "error" with the message text as its value.
struct Row {
  std::string command;
  Json args;
  bool ok;
  std::string type;
  Json value;
};

// Runs the rows in order, so a row may rely on the state an earlier one left behind. The call
// comes in as a function because ServicesTest::call is protected: a lambda made inside a test body
// may use it, this free function may not.
void expect_rows(ServicesTest& test, const std::vector<Row>& rows,
                 const std::function<Json(const std::string&, Json)>& call) {
  for (const auto& row : rows) {
    const Json answer = call(row.command, row.args);
    // These are EXPECT checks, so one wrong row does not hide the results of those after it. The
    // whole answer is printed here because on an unexpected failure its value holds the error
    // text.
    EXPECT_EQ(answer["ok"], row.ok) << row.command << " " << row.args << ": " << answer;
    EXPECT_EQ(answer["type"], row.type) << row.command << " " << row.args;
    EXPECT_EQ(answer["value"], row.value) << row.command << " " << row.args;
  }
  (void)test;
}

TEST_F(ServicesTest, PathAppAndTrayAnswerWithTheirShapes) {
  ASSERT_TRUE(start_page()) << kNoBridge;
  // Used both as the expected answer of the identifier command and as the last folder of the
  // appConfig and appCache paths.
  const std::string id = application_identifier();
  // The path rows pin down the edge cases. Normalizing "/a/./b/../../.." drops b, then a, and the
  // last ".." stays at "/". Joining "a", "" and "b/../c" skips the empty part and gives "a/c".
  // Resolving "x" and "../y" cancels x and leaves y under home_.root(). The last row asks for a
  // command the permission table does not grant, so its error comes from the ACL and not from the
  // app service.
  const std::vector<Row> rows = {
      {"plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, true, "string", "b"},
      {"plugin:path|dirname", {{"path", "/a//b/"}}, true, "string", "/a"},
      {"plugin:path|extname", {{"path", "x.tar.gz"}}, true, "string", ".gz"},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, true, "boolean", false},
      {"plugin:path|join", {{"paths", {"a", "", "b/../c"}}}, true, "string", "a/c"},
      {"plugin:path|normalize", {{"path", "/a/./b/../../.."}}, true, "string", "/"},
      {"plugin:path|resolve",
       {{"paths", {"x", "../y"}}},
       true,
       "string",
       (home_.root() / "y").string()},
      {"plugin:path|resolve_directory",
       {{"directory", "home"}},
       true,
       "string",
       home_.home().string()},
      {"plugin:path|resolve_directory",
       {{"directory", "appConfig"}, {"path", "s.json"}},
       true,
       "string",
       (home_.config_home() / id / "s.json").string()},
      // The user's own cache folder, not the one the shell keeps for the engine inside it.
      {"plugin:path|resolve_directory",
       {{"directory", "cache"}},
       true,
       "string",
       home_.cache_home().string()},
      {"plugin:path|resolve_directory",
       {{"directory", "appCache"}},
       true,
       "string",
       (home_.cache_home() / id).string()},
      {"plugin:path|resolve_directory",
       {{"directory", "runtime"}},
       true,
       "string",
       home_.runtime_dir().string()},
      {"plugin:path|resolve_directory",
       {{"directory", "desktop"}},
       true,
       "string",
       (home_.home() / "Desktop").string()},
      {"plugin:path|resolve_directory",
       {{"directory", "documents"}},
       false,
       "error",
       "the documents directory is not defined: no XDG_DOCUMENTS_DIR in " +
           (home_.config_home() / "user-dirs.dirs").string()},
      {"plugin:path|basename", Json::object(), false, "error",
       "invalid args `path` for command `basename`: command basename missing required key path"},
      {"plugin:app|name", Json::object(), true, "string", "Talvo"},
      {"plugin:app|version", Json::object(), true, "string", "0.2.1"},
      {"plugin:app|identifier", Json::object(), true, "string", id},
      {"plugin:app|bundle_type", Json::object(), true, "string", "appimage"},
      {"plugin:app|bridge_version", Json::object(), true, "string", "2.0.0"},
      {"plugin:app|supports_multiple_windows", Json::object(), true, "boolean", false},
      {"plugin:app|remove_listener",
       {{"event", "e"}, {"channelId", 1}},
       false,
       "error",
       "listener not found: channel 1 of event e"},
      {"plugin:app|app_show", Json::object(), false, "error",
       "Command plugin:app|app_show not allowed by ACL"},
  };
  expect_rows(*this, rows, [this](const std::string& c, Json a) { return call(c, a); });

  // A channel attaches and detaches; nothing raises an app event, so nothing arrives.
  const Json registered = step(server_, Json{{"cmd", "plugin:app|register_listener"},
                                             {"args", {{"event", "deep-link"}}},
                                             {"channel", "handler"}});
  EXPECT_EQ(registered["ok"], true) << registered;
  EXPECT_EQ(registered["type"], "null");
  // The page writes the new channel string into step.args itself and sends the step back in its
  // report. That is how the test learns an id which was chosen in the page.
  const std::string handler = registered["step"]["args"]["handler"];
  // Registering takes the prefixed string, removing takes the bare number: "__CHANNEL__:7" becomes
  // 7.
  const auto channel_id = std::stoul(handler.substr(std::string("__CHANNEL__:").size()));
  // The event and the id must both match a registered listener. The row above for channel 1 of
  // event e shows the error for a pair that was never registered.
  const Json removed =
      call("plugin:app|remove_listener", {{"event", "deep-link"}, {"channelId", channel_id}});
  EXPECT_EQ(removed["ok"], true) << removed;

  // The page is admitted here, so the tray commands fail with "plugin tray not found". On the
  // refused page in the last test the tray call ends in the ACL message instead.
  for (const char* command :
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}) {
    const Json answer = call(std::string("plugin:tray|") + command, Json{{"id", "t"}});
    EXPECT_EQ(answer["ok"], false) << command;
    EXPECT_EQ(answer["value"], "plugin tray not found") << command;
  }
  close();
}

TEST_F(ServicesTest, ImagesAreResourcesOfThePage) {
  ASSERT_TRUE(start_page()) << kNoBridge;
  // Holds the same bytes that from_bytes sends, so both ways of loading must give the same pixels.
  const fs::path gif_file = home_.home() / "two.gif";
  write_file(gif_file, std::string(kGif.begin(), kGif.end()));
  // Four bytes per pixel in the order red, green, blue, alpha: 2 x 1 x 4 = 8 bytes. Both pixels
  // are opaque, so each alpha is 255.
  const Json rgba = {255, 0, 0, 255, 0, 0, 255, 255};

  const Json made = call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  // A new image is answered with its bare resource id. The rows below are built from these ids, so
  // the test stops here if one is not a number.
  ASSERT_EQ(made["type"], "number") << made;
  const Json from_bytes = call("plugin:image|from_bytes", {{"bytes", kGif}});
  ASSERT_EQ(from_bytes["type"], "number") << from_bytes;
  const Json from_path = call("plugin:image|from_path", {{"path", gif_file.string()}});
  ASSERT_EQ(from_path["type"], "number") << from_path;
  EXPECT_NE(made["value"], from_bytes["value"]);
  // Equal pixels do not share a resource: each load gets an id of its own.
  EXPECT_NE(from_bytes["value"], from_path["value"]);

  // The order matters at the end: the first image is read, then closed, and after that a second
  // close and a size call must both report the id as not found. In the overflow row, 4294967295
  // squared still fits in 64 bits but four times that does not, and the size error must win over
  // the mismatch with the empty data.
  const std::vector<Row> rows = {
      {"plugin:image|size",
       {{"rid", made["value"]}},
       true,
       "object",
       {{"width", 1}, {"height", 1}}},
      {"plugin:image|rgba", {{"rid", made["value"]}}, true, "arraybuffer", {1, 2, 3, 4}},
      {"plugin:image|size",
       {{"rid", from_bytes["value"]}},
       true,
       "object",
       {{"width", 2}, {"height", 1}}},
      {"plugin:image|rgba", {{"rid", from_bytes["value"]}}, true, "arraybuffer", rgba},
      {"plugin:image|rgba", {{"rid", from_path["value"]}}, true, "arraybuffer", rgba},
      {"plugin:image|new",
       {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
       false,
       "error",
       "RGBA data of 3 bytes does not match the size 1x1 (4 bytes expected)"},
      {"plugin:image|new",
       {{"rgba", Json::array()}, {"width", 4294967295u}, {"height", 4294967295u}},
       false,
       "error",
       "image size 4294967295x4294967295 overflows"},
      {"plugin:image|from_bytes",
       {{"bytes", {'G', 'I', 'F', '8', '9', 'a', 2}}},
       false,
       "error",
       "cannot decode the GIF image: the data ends early"},
      {"plugin:image|from_path",
       {{"path", home_.home().string()}},
       false,
       "error",
       home_.home().string() + " is not a regular file"},
      {"plugin:resources|close", {{"rid", made["value"]}}, true, "null", nullptr},
      {"plugin:resources|close",
       {{"rid", made["value"]}},
       false,
       "error",
       "resource not found: " + made["value"].dump()},
      {"plugin:image|size",
       {{"rid", made["value"]}},
       false,
       "error",
       "resource not found: " + made["value"].dump()},
  };
  expect_rows(*this, rows, [this](const std::string& c, Json a) { return call(c, a); });

  // A reload takes the page's resources with it.
  server_.queue_step(Json{{"reload", true}});
  // A reload is queued directly and not sent through step(), because the page gives no step report
  // for it. The new "loaded" event is the sign that it can take steps again.
  ASSERT_TRUE(wait_loaded(server_).has_value());
  // No row closed this image, so only the reload can have removed it.
  const Json gone = call("plugin:image|size", {{"rid", from_bytes["value"]}});
  EXPECT_EQ(gone["value"], "resource not found: " + from_bytes["value"].dump()) << gone;
  close();
}

TEST_F(ServicesTest, MenuCommandsAnswerWithTheirShapes) {
  ASSERT_TRUE(start_page()) << kNoBridge;
  const Json made = call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"id", "root"}}}});
  ASSERT_EQ(made["type"], "object") << made;
  ASSERT_EQ(made["value"]["id"], "root");
  // Unlike an image, a new menu or item is answered with an object holding "rid" and "id". Later
  // commands address it by the rid.
  const Json menu = made["value"]["rid"];
  // Creates one item and gives its rid. It uses EXPECT because the ASSERT macros return without a
  // value and so cannot stand in a function that returns one.
  auto item = [&](Json options, const char* kind = "MenuItem") {
    const Json answer = call("plugin:menu|new", {{"kind", kind}, {"options", std::move(options)}});
    EXPECT_EQ(answer["type"], "object") << answer;
    return answer["value"]["rid"];
  };
  const Json play = item({{"id", "play"}, {"text", "Play"}, {"accelerator", "Ctrl+P"}});
  const Json sound = item({{"id", "sound"}, {"text", "Sound"}, {"checked", true}}, "Check");
  // The icon of an item is given as the rid of an image resource, so the image has to exist first.
  const Json image =
      call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}})["value"];
  const Json pic = item({{"id", "pic"}, {"text", "Pic"}, {"icon", image}}, "Icon");
  const Json sep = item({{"item", "Separator"}}, "Predefined");
  const Json more = item({{"id", "more"}, {"text", "More"}}, "Submenu");
  // Made before the rows because two of them need its rid and id: one sets it as the window's
  // menu, and a later one expects to get it back as the menu that was replaced.
  const Json defaults = call("plugin:menu|create_default", Json::object());
  EXPECT_EQ(defaults["type"], "object") << defaults;
  // The triple by which menu commands name an existing item or menu in their answers.
  const auto ref = [](const Json& rid, const char* id, const char* kind) {
    return Json{{"rid", rid}, {"id", id}, {"kind", kind}};
  };
  // These rows are one script on shared state. The menu grows from play, sound to pic, play,
  // sound, then pic, sep, play, sound, and then gets more at the end. Removing sep and the item at
  // position 0, which is pic, leaves play, sound, more. At the end set_as_app_menu replaces the
  // default menu and returns it. From then on this menu is the window's bar, which is why the last
  // popup is refused.
  const std::vector<Row> rows = {
      {"plugin:menu|append", {{"rid", menu}, {"items", {play, sound}}}, true, "null", nullptr},
      {"plugin:menu|prepend", {{"rid", menu}, {"items", {pic}}}, true, "null", nullptr},
      {"plugin:menu|insert",
       {{"rid", menu}, {"items", {sep}}, {"position", 1}},
       true,
       "null",
       nullptr},
      {"plugin:menu|append",
       {{"rid", more}, {"items", {{{"kind", "MenuItem"}, {"id", "deep"}}}}},
       true,
       "null",
       nullptr},
      {"plugin:menu|append", {{"rid", menu}, {"items", {more}}}, true, "null", nullptr},
      {"plugin:menu|get",
       {{"rid", menu}, {"id", "sound"}},
       true,
       "object",
       ref(sound, "sound", "Check")},
      {"plugin:menu|get", {{"rid", menu}, {"id", "nothing"}}, true, "null", nullptr},
      {"plugin:menu|text", {{"rid", play}}, true, "string", "Play"},
      {"plugin:menu|set_text", {{"rid", play}, {"text", "Start"}}, true, "null", nullptr},
      {"plugin:menu|text", {{"rid", play}}, true, "string", "Start"},
      {"plugin:menu|is_enabled", {{"rid", play}}, true, "boolean", true},
      {"plugin:menu|set_enabled", {{"rid", play}, {"enabled", false}}, true, "null", nullptr},
      {"plugin:menu|is_enabled", {{"rid", play}}, true, "boolean", false},
      {"plugin:menu|is_checked", {{"rid", sound}}, true, "boolean", true},
      {"plugin:menu|set_checked", {{"rid", sound}, {"checked", false}}, true, "null", nullptr},
      {"plugin:menu|is_checked", {{"rid", sound}}, true, "boolean", false},
      {"plugin:menu|set_accelerator",
       {{"rid", play}, {"accelerator", "CmdOrCtrl+Shift+P"}},
       true,
       "null",
       nullptr},
      {"plugin:menu|set_accelerator",
       {{"rid", play}, {"accelerator", "Ctrl+Nothing"}},
       false,
       "error",
       "invalid accelerator `Ctrl+Nothing`"},
      {"plugin:menu|set_icon", {{"rid", pic}, {"icon", nullptr}}, true, "null", nullptr},
      {"plugin:menu|remove", {{"rid", menu}, {"item", sep}}, true, "null", nullptr},
      {"plugin:menu|remove_at",
       {{"rid", menu}, {"position", 0}},
       true,
       "object",
       ref(pic, "pic", "Icon")},
      {"plugin:menu|set_as_help_menu_for_nsapp",
       {{"rid", menu}},
       false,
       "error",
       "not supported on this platform"},
      {"plugin:menu|set_as_windows_menu_for_nsapp",
       {{"rid", menu}},
       false,
       "error",
       "not supported on this platform"},
      {"plugin:menu|popup",
       {{"rid", play}},
       false,
       "error",
       "resource " + play.dump() + " is not a menu"},
      {"plugin:menu|set_as_window_menu",
       {{"rid", defaults["value"]["rid"]}},
       true,
       "null",
       nullptr},
      {"plugin:menu|set_as_app_menu",
       {{"rid", menu}},
       true,
       "object",
       ref(defaults["value"]["rid"], defaults["value"]["id"].get<std::string>().c_str(), "Menu")},
      {"plugin:menu|popup",
       {{"rid", menu}},
       false,
       "error",
       "menu " + menu.dump() + " is the window's menu bar"},
  };
  expect_rows(*this, rows, [this](const std::string& c, Json a) { return call(c, a); });

  const Json items = call("plugin:menu|items", {{"rid", menu}});
  ASSERT_EQ(items["type"], "object") << items;
  // Play, sound and more are left after the rows. The size is an ASSERT because the lines below
  // index into the list.
  ASSERT_EQ(items["value"].size(), 3u) << items;
  EXPECT_EQ(items["value"][0], ref(play, "play", "MenuItem"));
  EXPECT_EQ(items["value"][2]["id"], "more");
  // This item was appended as a description, not as a rid, so the service had to create it. Its
  // rid is not known in advance and is checked only for being a number.
  const Json deep = call("plugin:menu|items", {{"rid", more}});
  ASSERT_EQ(deep["value"].size(), 1u) << deep;
  EXPECT_EQ(deep["value"][0]["id"], "deep");
  EXPECT_EQ(deep["value"][0]["kind"], "MenuItem");
  EXPECT_TRUE(deep["value"][0]["rid"].is_number());
  close();
}

// The menu pops up over the window; picking an item with the keyboard sends its id to the page.
TEST_F(ServicesTest, APoppedUpMenuTellsThePageWhichItemWasPicked) {
  ASSERT_TRUE(start_page()) << kNoBridge;
  // Uses step() because the menu needs a "channel": the page puts a new channel into the "handler"
  // argument. The items are described inside the options, so no separate calls create them.
  const Json made =
      step(server_, Json{{"cmd", "plugin:menu|new"},
                         {"args",
                          {{"kind", "Menu"},
                           {"options",
                            {{"items",
                              {{{"kind", "MenuItem"}, {"id", "play"}, {"text", "Play"}},
                               {{"kind", "MenuItem"}, {"id", "quit"}, {"text", "Leave"}}}}}}}},
                         {"channel", "handler"}});
  ASSERT_EQ(made["type"], "object") << made;
  const Json shown =
      call("plugin:menu|popup", {{"rid", made["value"]["rid"]}, {"at", {{"x", 40}, {"y", 40}}}});
  // The answer must come while the menu is still open, since the keys that pick an item are sent
  // only after it.
  EXPECT_EQ(shown["ok"], true) << shown;
  EXPECT_EQ(shown["type"], "null");

  // The first Down highlights "play", the second moves on to "quit", and Return picks it.
  for (const char* key : {"Down", "Down", "Return"}) {
    ASSERT_TRUE(xdotool({"key", "--delay", "50", key})) << "xdotool is needed for this test";
  }
  // No step is pending now, so the next report can be taken as the channel message.
  const auto picked = channel_message();
  ASSERT_TRUE(picked.has_value()) << "no item reached the page; stderr: " << shell_->stderr_text();
  EXPECT_EQ((*picked)["argument"], "handler");
  // The item's text is "Leave", so this also shows that the id is sent and not the label.
  EXPECT_EQ((*picked)["message"], "quit");
  close();
}

// The window's menu bar sits above the page, which gets less room.
TEST_F(ServicesTest, TheWindowMenuTakesRoomAboveThePage) {
  ASSERT_TRUE(start_page()) << kNoBridge;
  // A probe is answered by the page from its own window size, without a bridge call. It has to be
  // taken before the menu is set, as both later comparisons use it.
  const Json before = step(server_, Json{{"probe", true}});
  const Json made = call("plugin:menu|create_default", Json::object());
  ASSERT_EQ(made["type"], "object") << made;
  EXPECT_EQ(call("plugin:menu|set_as_window_menu", {{"rid", made["value"]["rid"]}})["ok"], true);
  // Declared outside the lambdas so that the failure text and the width check can use the last
  // probe.
  Json after;
  EXPECT_TRUE(wait_until(
      [&] {
        // Asked again until the height drops, because the command's answer does not promise that
        // the page has already been laid out anew.
        after = step(server_, Json{{"probe", true}});
        return after["value"]["innerHeight"] < before["value"]["innerHeight"];
      },
      kStateTimeout))
      << before << " " << after;
  // The bar takes height only, so the width must stay as it was.
  EXPECT_EQ(after["value"]["innerWidth"], before["value"]["innerWidth"]);

  // A reload takes the page's menu bar with it.
  server_.queue_step(Json{{"reload", true}});
  ASSERT_TRUE(wait_loaded(server_).has_value());
  EXPECT_TRUE(wait_until(
      [&] {
        after = step(server_, Json{{"probe", true}});
        // Equality, not just growth: the page must get back the full height it had before the bar.
        return after["value"]["innerHeight"] == before["value"]["innerHeight"];
      },
      kStateTimeout))
      << before << " " << after;
  close();
}

// A page the grant table does not admit (another port) reaches none of the services: it has no
// bridge, or every call is refused before any service sees it.
TEST_F(ServicesTest, ARefusedPageReachesNoService) {
  // The port is fixed, so the test stops at once if this server reports an error.
  TestServer refused(3000);
  ASSERT_EQ(refused.error(), "");
  // The same page as in the other tests, so a different outcome comes from where it was loaded and
  // not from its script.
  refused.serve_default({.body = kServicesPage});
  // False means that the page has no usable bridge, which is as good a refusal as an error for
  // each call. The shell still has to be closed before returning early.
  if (!start_page(refused)) {
    SUCCEED() << "the refused page has no bridge at all";
    close();
    return;
  }
  // Several of these would fail on an admitted page too, but with another text, such as "plugin
  // tray not found". The handler string is written by hand because the calls carry no "channel"
  // key.
  const std::pair<const char*, Json> calls[] = {
      {"plugin:path|basename", {{"path", "/a"}}},
      {"plugin:path|resolve_directory", {{"directory", "home"}}},
      {"plugin:app|name", Json::object()},
      {"plugin:app|register_listener", {{"event", "e"}, {"handler", "__CHANNEL__:1"}}},
      {"plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}},
      {"plugin:image|from_path", {{"path", "/etc/hostname"}}},
      {"plugin:resources|close", {{"rid", 1}}},
      {"plugin:menu|new", {{"kind", "Menu"}}},
      {"plugin:menu|create_default", Json::object()},
      {"plugin:tray|new", Json::object()},
  };
  for (const auto& [command, args] : calls) {
    // Goes through step() with the refused server, since call() talks to the page of server_.
    const Json answer = step(refused, Json{{"cmd", command}, {"args", args}});
    EXPECT_EQ(answer["ok"], false) << command;
    // The exact text matters: it shows that the permission check refused the call, and not a
    // service that got it and failed.
    EXPECT_EQ(answer["value"], std::string("Command ") + command + " not allowed by ACL");
  }
  close();
}

}  // namespace
}  // namespace talvo::e2e
