// The main window and its display modes, the web view's identity and its stored data.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/e2e/pages.h"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

// Starts the shell against a home folder and a web server of the test's own and looks at the
// result from outside: the window through X11, the page through its load report, and the settings
// and cookies through their files. A test prepares settings or pages first, since the shell meets
// them at start-up, then starts the shell, finds its window, makes its checks and closes it. Files
// the shell leaves behind are mostly read after it has closed. Tests that start the shell twice
// keep the same home and server, which shows what survives a restart.
unsigned mode_bits(const fs::path& path) {
  struct stat info {};
  // A path that cannot be read gives 0, which never equals the 0700 the callers expect, so a
  // missing folder fails the check.
  if (stat(path.c_str(), &info) != 0) return 0;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a folder with
  // mode 040700 gives 0700.
  return info.st_mode & 07777;
}

// For the tests without a parameter; each parameterised fixture is bound to its own row type.
class WindowTest : public ShellTest {};

TEST_F(WindowTest, FirstRunWritesTheDefaultAndOpensADecoratedWindow) {
  auto shell = start();
  auto window = window_of(*shell);
  ASSERT_TRUE(window);
  auto loaded = wait_loaded();
  ASSERT_TRUE(loaded) << shell->stderr_text();

  // A missing file shows up as "<missing>" in the failure message.
  EXPECT_EQ(home_.settings_text().value_or("<missing>"), kDefaultSettingsText);
  EXPECT_TRUE(x11_->wait_for_size(*window, {1280, 800})) << x11_->client_size(*window);
  // Polled, because the window manager may add its frame after the window has appeared.
  EXPECT_TRUE(wait_until([&] { return x11_->decorated(*window); }, kStateTimeout));
  EXPECT_FALSE(x11_->fullscreen(*window));
  EXPECT_EQ(x11_->net_wm_name(*window), "Talvo");
  EXPECT_EQ(x11_->wm_name(*window), "Talvo");
  const auto [instance, klass] = x11_->wm_class(*window);
  EXPECT_FALSE(instance.empty());
  EXPECT_FALSE(klass.empty());
  const auto icons = x11_->icon_sizes(*window);
  EXPECT_NE(std::find(icons.begin(), icons.end(), Size{32, 32}), icons.end())
      << "icon sizes: " << testing::PrintToString(icons);
  // At scale 1 the page's own pixels equal the X11 client size, so the content fills the window.
  EXPECT_EQ((*loaded)["innerWidth"], 1280);
  EXPECT_EQ((*loaded)["innerHeight"], 800);

  EXPECT_TRUE(close_and_wait(*shell, *window).succeeded());
}

// Stored settings and the window they must lead to.
struct StoredModeCase {
  const char* what;
  unsigned width;
  unsigned height;
  const char* mode;
  bool fullscreen;
  bool decorated;
  Size size;  // the client size; empty: the whole screen
};

class StoredModeTest : public ShellTest, public testing::WithParamInterface<StoredModeCase> {};

TEST_P(StoredModeTest, IsAppliedAtStartUp) {
  const auto& row = GetParam();
  const std::string stored = settings_text(row.width, row.height, row.mode);
  // Has to come before the start, as this test is about what the shell reads then.
  home_.write_settings(stored);
  auto shell = start();
  auto window = window_of(*shell);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_loaded()) << shell->stderr_text();

  // An empty `size` stands for the whole screen: the fullscreen row stores 1600x900, yet the
  // window has to cover the monitor.
  const Size expected = row.size == Size{} ? x11_->screen_size() : row.size;
  EXPECT_TRUE(x11_->wait_for_size(*window, expected)) << x11_->client_size(*window);
  EXPECT_TRUE(
      wait_until([&] { return x11_->fullscreen(*window) == row.fullscreen; }, kStateTimeout))
      << testing::PrintToString(x11_->net_wm_state(*window));
  if (row.decorated) {
    EXPECT_TRUE(wait_until([&] { return x11_->decorated(*window); }, kStateTimeout));
  } else {
    EXPECT_TRUE(wait_until([&] { return x11_->undecorated(*window); }, kStateTimeout));
  }
  // Compared as text, so even a rewrite with the same meaning would fail.
  EXPECT_EQ(home_.settings_text(), stored);
  EXPECT_TRUE(close_and_wait(*shell, *window).succeeded());
}

// `what` becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, StoredModeTest,
    testing::Values(
        StoredModeCase{"FullscreenCoversTheMonitor", 1600, 900, "fullscreen", true, false, {}},
        StoredModeCase{"Borderless", 1920, 1080, "borderless", false, false, {1920, 1080}},
        StoredModeCase{"WindowedLargest", 2560, 1440, "windowed", false, true, {2560, 1440}},
        StoredModeCase{"WindowedSmallest", 1280, 720, "windowed", false, true, {1280, 720}}),
    [](const auto& info) { return std::string(info.param.what); });

struct MinimumSizeCase {
  const char* what;
  const char* mode;
  bool through_window_manager;  // a user's resize, or another client's configure request
};

// Runs one check over both ways a size can be asked for.
class MinimumSizeTest : public ShellTest, public testing::WithParamInterface<MinimumSizeCase> {};

TEST_P(MinimumSizeTest, ContentNeverShrinksBelowTheMinimum) {
  const auto& row = GetParam();
  home_.write_settings(settings_text(1280, 800, row.mode));
  auto shell = start();
  auto window = window_of(*shell);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_loaded()) << shell->stderr_text();
  ASSERT_TRUE(x11_->wait_for_size(*window, {1280, 800})) << x11_->client_size(*window);

  const auto hints = x11_->normal_hints(*window);
  ASSERT_TRUE(hints);
  // The minimum is also announced to the window manager, which is how a resize by the user can be
  // held to it.
  EXPECT_EQ(hints->min, (Size{960, 600}));

  // Hides which route is used, so both run through the same steps.
  const auto resize = [&](Size size) {
    if (row.through_window_manager) {
      x11_->user_resize(*window, size);
    } else {
      x11_->request_size(*window, size);
    }
  };
  // A size above the minimum is taken, so the requests are acted on at all.
  resize({1000, 700});
  ASSERT_TRUE(x11_->wait_for_size(*window, {1000, 700})) << x11_->client_size(*window);
  resize({700, 400});
  // Give the request time to take whatever effect it has; the size is checked afterwards.
  wait_until([&] { return x11_->client_size(*window) != Size{1000, 700}; }, 2s);
  // A condition that never holds makes this a plain pause of 300 ms, in which a size still
  // changing can settle.
  wait_until([] { return false; }, 300ms);
  const Size size = x11_->client_size(*window);
  // At least, not equal: a window cut to 960x600 and one left at 1000x700 both pass.
  EXPECT_GE(size.width, 960) << size;
  EXPECT_GE(size.height, 600) << size;

  EXPECT_TRUE(close_and_wait(*shell, *window).succeeded());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MinimumSizeTest,
    testing::Values(MinimumSizeCase{"WindowedUserResize", "windowed", true},
                    MinimumSizeCase{"WindowedConfigureRequest", "windowed", false},
                    MinimumSizeCase{"BorderlessConfigureRequest", "borderless", false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(WindowTest, SizeChangedByHandIsNotStored) {
  {
    // The block ends the first shell's lifetime before the second one starts on the same home.
    auto shell = start();
    auto window = window_of(*shell);
    ASSERT_TRUE(window);
    ASSERT_TRUE(x11_->wait_for_size(*window, {1280, 800})) << x11_->client_size(*window);
    x11_->user_resize(*window, {1500, 1000});
    EXPECT_TRUE(x11_->wait_for_size(*window, {1500, 1000})) << x11_->client_size(*window);
    EXPECT_TRUE(close_and_wait(*shell, *window).succeeded());
  }
  EXPECT_EQ(home_.settings_text(), kDefaultSettingsText);

  auto shell = start();
  auto window = window_of(*shell);
  ASSERT_TRUE(window);
  // A stored resize would bring the window back at 1500x1000.
  EXPECT_TRUE(x11_->wait_for_size(*window, {1280, 800})) << x11_->client_size(*window);
  EXPECT_TRUE(close_and_wait(*shell, *window).succeeded());
}

// The text of a settings file that the shell must not accept.
struct UnacceptableCase {
  const char* what;
  const char* text;
};

class UnacceptableSettingsTest : public ShellTest,
                                 public testing::WithParamInterface<UnacceptableCase> {};

// The stored texts ask for something other than the default, such as borderless at 1920x1080, so a
// file accepted by mistake would show in the size or the decoration.
TEST_P(UnacceptableSettingsTest, DefaultIsAppliedAndTheFileKept) {
  const std::string stored = GetParam().text;
  home_.write_settings(stored);
  auto shell = start();
  auto window = window_of(*shell);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_loaded()) << shell->stderr_text();
  EXPECT_TRUE(x11_->wait_for_size(*window, {1280, 800})) << x11_->client_size(*window);
  EXPECT_TRUE(wait_until([&] { return x11_->decorated(*window); }, kStateTimeout));
  EXPECT_FALSE(x11_->fullscreen(*window));
  EXPECT_TRUE(close_and_wait(*shell, *window).succeeded());
  // Checked after the exit, so that a rewrite on closing would be caught too.
  EXPECT_EQ(home_.settings_text(), stored);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, UnacceptableSettingsTest,
    testing::Values(
        UnacceptableCase{"UnlistedSize",
                         R"({"display":{"width":1366,"height":768,"mode":"borderless"}})"},
        UnacceptableCase{"ModeInOtherCase",
                         R"({"display":{"width":1920,"height":1080,"mode":"Borderless"}})"},
        UnacceptableCase{"NotJson", "{\"display\": {\"width\": 1920,"},
        UnacceptableCase{"ByteOrderMark",
                         "\xEF\xBB\xBF{\"display\":{\"width\":1920,\"height\":1080,"
                         "\"mode\":\"borderless\"}}"},
        UnacceptableCase{"SecondValue",
                         R"({"display":{"width":1920,"height":1080,"mode":"borderless"}} {})"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(WindowTest, EveryRequestCarriesOnlyTheShellsUserAgent) {
  std::string page = kProbePage;
  // 6 is the length of "<body>". The probe page must contain that tag, or `replace` would throw on
  // the position `find` returns.
  page.replace(page.find("<body>"), 6,
               "<body><img src=\"/image.png\"><link rel=\"stylesheet\" href=\"/style.css\">"
               "<script src=\"/script.js\"></script>");
  server_.serve("/", {.body = page});
  server_.serve("/script.js", {.content_type = "text/javascript", .body = "void 0;"});
  server_.serve("/style.css", {.content_type = "text/css", .body = "p { color: red; }"});
  auto shell = start();
  auto window = window_of(*shell);
  ASSERT_TRUE(window);
  auto loaded = wait_loaded();
  ASSERT_TRUE(loaded) << shell->stderr_text();
  // The image has no page of its own on the server; what counts is that its request arrived before
  // the list is read.
  ASSERT_TRUE(server_.wait_for_request("/image.png"));
  EXPECT_EQ((*loaded)["userAgent"], "TalvoDesktop/0.1");
  EXPECT_TRUE(close_and_wait(*shell, *window).succeeded());

  const auto requests = server_.requests();
  // Keeps the loop below from passing on an empty or short list; the page, image, stylesheet and
  // script alone make four.
  EXPECT_GE(requests.size(), 5u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("User-Agent").value_or("<none>"), "TalvoDesktop/0.1")
        << request.method << " " << request.path;
  }
}

TEST_F(WindowTest, PersistentCookieSurvivesARestart) {
  // Max-Age makes the cookie persistent, here for one day; without it the cookie would end with
  // the session.
  server_.serve("/", {.body = kProbePage,
                      .headers = {{"Set-Cookie", "talvo_session=abc123; Max-Age=86400; Path=/"}}});
  {
    auto shell = start();
    auto window = window_of(*shell);
    ASSERT_TRUE(window);
    auto loaded = wait_loaded();
    ASSERT_TRUE(loaded) << shell->stderr_text();
    EXPECT_EQ((*loaded)["cookie"], "talvo_session=abc123");
    EXPECT_TRUE(close_and_wait(*shell, *window).succeeded());
  }
  const auto cookies = read_file(home_.cookies_file());
  ASSERT_TRUE(cookies) << "no file " << home_.cookies_file();
  // The file is expected to hold name and value next to each other, parted by a tab.
  EXPECT_NE(cookies->find("talvo_session\tabc123"), std::string::npos) << *cookies;

  // Served without Set-Cookie this time, so a cookie in the second request can only come from the
  // stored file.
  server_.serve("/", {.body = kProbePage});
  auto shell = start();
  auto window = window_of(*shell);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_loaded()) << shell->stderr_text();
  const auto pages = server_.requests_for("/");
  // One request for each start, in order; the lines below index both.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(pages[1].header("Cookie"), "talvo_session=abc123");
  EXPECT_TRUE(close_and_wait(*shell, *window).succeeded());
}

// A value for XDG_DATA_HOME and the place where the web data must end up.
struct StorageCase {
  const char* what;
  std::optional<std::string> data_home;  // relative to the test's root when not absolute
  const char* storage;  // the folder holding the storage folder, relative to the test's root
  std::vector<const char*> created;  // folders the shell had to make, relative to the root
};

class StorageTest : public ShellTest, public testing::WithParamInterface<StorageCase> {};

TEST_P(StorageTest, WebDataLivesInAPrivateFolder) {
  const auto& row = GetParam();
  server_.serve("/", {.body = kProbePage,
                      .headers = {{"Set-Cookie", "talvo_session=abc123; Max-Age=86400; Path=/"}}});
  std::optional<std::string> data_home = row.data_home;
  // A leading "@" stands for the test's root, which the table cannot know: "@data" becomes the
  // folder data under the root, while "relative/data" is passed on as it is.
  if (data_home && data_home->starts_with("@")) {
    data_home = (home_.root() / data_home->substr(1)).string();
  }
  auto shell = start({.env = {{"XDG_DATA_HOME", data_home}}});
  auto window = window_of(*shell);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_loaded()) << shell->stderr_text();
  // The shell is closed before the folder and the cookies are looked at.
  EXPECT_TRUE(close_and_wait(*shell, *window).succeeded());

  // For "@fresh/nested" this is fresh/nested under the root, followed by the application's
  // identifier.
  const fs::path storage = home_.root() / row.storage / application_identifier();
  EXPECT_TRUE(fs::is_directory(storage)) << storage;
  // Exactly 0700: full access for the owner and none for group or others.
  EXPECT_EQ(mode_bits(storage), 0700u) << storage;
  // Parents the shell had to make must be just as private; the list is empty in rows that make no
  // claim about them.
  for (const char* created : row.created) {
    EXPECT_EQ(mode_bits(home_.root() / created), 0700u) << created;
  }
  const auto cookies = read_file(storage / "cookies");
  ASSERT_TRUE(cookies) << storage;
  EXPECT_NE(cookies->find("abc123"), std::string::npos);
  // The shell runs in the test's root, so a relative folder taken literally would show here.
  EXPECT_FALSE(fs::exists(home_.root() / "relative"));
}

// The relative and the empty value expect the same folder as the unset one, home/.local/share;
// only absolute paths are followed.
INSTANTIATE_TEST_SUITE_P(
    DataHome, StorageTest,
    testing::Values(
        StorageCase{"Absolute", "@data", "data", {}},
        StorageCase{
            "AbsoluteMissingParents", "@fresh/nested", "fresh/nested", {"fresh", "fresh/nested"}},
        StorageCase{
            "Unset", std::nullopt, "home/.local/share", {"home/.local", "home/.local/share"}},
        StorageCase{"Relative", "relative/data", "home/.local/share", {}},
        StorageCase{"Empty", "", "home/.local/share", {}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(WindowTest, ScaleTwoDoublesPhysicalSizes) {
  auto shell = start({.env = {{"GDK_SCALE", "2"}}});
  auto window = window_of(*shell);
  ASSERT_TRUE(window);
  auto loaded = wait_loaded();
  ASSERT_TRUE(loaded) << shell->stderr_text();

  // The stored size is logical; X11 sees physical pixels.
  EXPECT_TRUE(x11_->wait_for_size(*window, {2560, 1600})) << x11_->client_size(*window);
  const auto hints = x11_->normal_hints(*window);
  ASSERT_TRUE(hints);
  // The logical minimum of 960x600 doubled, since these hints are in physical pixels.
  EXPECT_EQ(hints->min, (Size{1920, 1200}));
  // The page counts in logical pixels: 2560 / 2 = 1280, and in height 1600 / 2 = 800.
  EXPECT_EQ((*loaded)["innerWidth"], 1280);
  EXPECT_EQ((*loaded)["innerHeight"], 800);
  EXPECT_EQ((*loaded)["devicePixelRatio"], 2);
  EXPECT_TRUE(close_and_wait(*shell, *window).succeeded());
}

}  // namespace
}  // namespace talvo::e2e
