// The error page as the shell fills it, in a real web view under a private X server: its Chinese
// heading is drawn with real glyphs of a Chinese font, not with the boxes of a missing one. The
// test looks from outside the page (an evaluated script is not bound by the page's CSP): the
// heading's characters against one that no font has, in the heading's own font, and which
// installed font draws the same pixels as the page's own font list.
#include <fontconfig/fontconfig.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/page_recovery.h"
#include "app/recovery.h"
#include "config/asset_scheme.h"
#include "platform/gobject_ptr.h"
#include "support/display.h"
#include "tests/support/web_view.h"

extern "C" GResource* talvo_pages_get_resource(void);

namespace talvo::app {
namespace {

using test_support::wait_until;

using nlohmann::json;

// The families of the installed fonts that cover simplified Chinese, as the engine's font
// matching (fontconfig) sees them.
std::vector<std::string> chinese_font_families() {
  std::vector<std::string> families;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(":lang=zh-cn"));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  for (int i = 0; fonts != nullptr && i < fonts->nfont; ++i) {
    FcChar8* family = nullptr;
    for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &family) == FcResultMatch;
         ++n) {
      families.emplace_back(reinterpret_cast<const char*>(family));
    }
  }
  if (fonts != nullptr) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return families;
}

// Measures the heading's Chinese text (the characters of the Han script in its first line) as the
// page lays it out, and draws each of its characters on a canvas in the heading's font (its size
// and family list): a missing glyph is drawn as the same box (or nothing) whatever the character,
// real glyphs each differ from it and from one another. The line is drawn again in each of
// `CANDIDATES` (a JSON array of family names) to see whose pixels the heading's are.
constexpr std::string_view kMeasure = R"((() => {
  const h1 = document.querySelector('h1');
  const node = h1.firstChild;
  const chinese = [...node.nodeValue].filter((c) => /\p{Script=Han}/u.test(c)).join('');
  const count = [...chinese].length;
  const range = document.createRange();
  range.setStart(node, node.nodeValue.indexOf(chinese));
  range.setEnd(node, node.nodeValue.indexOf(chinese) + chinese.length);
  const width = range.getBoundingClientRect().width;
  const style = getComputedStyle(h1);
  const size = parseFloat(style.fontSize);
  const canvas = document.createElement('canvas');
  canvas.width = Math.ceil(size * (count + 2));
  canvas.height = Math.ceil(size * 2);
  const context = canvas.getContext('2d', {willReadFrequently: true});
  const pixels = (text, family) => {
    context.clearRect(0, 0, canvas.width, canvas.height);
    context.font = size + 'px ' + family;
    context.fillStyle = '#000';
    context.fillText(text, size / 2, size * 1.5);
    return Array.from(context.getImageData(0, 0, canvas.width, canvas.height).data).join();
  };
  // No font has U+10FFFD, a private-use code point.
  const missing = pixels(String.fromCodePoint(0x10fffd), style.fontFamily);
  const glyphs = [...chinese].map((c) => pixels(c, style.fontFamily));
  const own = pixels(chinese, style.fontFamily);
  const matches = CANDIDATES.filter((family) => pixels(chinese, JSON.stringify(family)) === own);
  return JSON.stringify({chinese, count, size, width, family: style.fontFamily, matches,
                         distinct: new Set(glyphs).size,
                         like_missing: glyphs.filter((g) => g === missing).length,
                         gamepads: typeof navigator.getGamepads});
})())";

class ErrorPageFonts : public ::testing::Test {
 protected:
  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    wait_until([] { return false; }, 50);
  }

  // The error page as the shell fills it, at the shell's address for it, in a context where that
  // address is a secure origin as in the shell.
  void show_error_page() {
    GBytesPtr bytes(g_resource_lookup_data(talvo_pages_get_resource(), "/talvo/pages/error.html",
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    ASSERT_TRUE(bytes);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    auto page = fill_error_page(std::string_view(data, size), "http://127.0.0.1:3001/",
                                LoadProblem::kRefused, 0);
    ASSERT_TRUE(page) << page.error();

    context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
    config::register_asset_scheme(
        context_.get(), std::make_shared<const config::AssetTable>(config::AssetTable::Entries{}),
        "bridge://localhost");
    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 800);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);

    bool loaded = false;
    const gulong id =
        g_signal_connect(view_, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                           if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                         }),
                         &loaded);
    webkit_web_view_load_html(view_, page->c_str(), kErrorPageAddress);
    ASSERT_TRUE(wait_until([&] { return loaded; }, 20000)) << "the error page did not load";
    g_signal_handler_disconnect(view_, id);
  }

  // The string value of `script` evaluated in the page, or the error text.
  std::string evaluate(const std::string& script) {
    return test_support::evaluate_to_string(view_, script);
  }

  GObjectPtr<WebKitWebContext> context_;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

TEST_F(ErrorPageFonts, ChineseHeadingIsDrawnWithAChineseFont) {
  const std::vector<std::string> installed = chinese_font_families();
  if (installed.empty()) {
    GTEST_SKIP() << "no font with Chinese glyphs is installed (fc-list :lang=zh-cn lists none); "
                    "fonts-wqy-microhei or fonts-noto-cjk brings one";
  }
  show_error_page();
  if (HasFatalFailure()) return;

  std::string script(kMeasure);
  script.replace(script.find("CANDIDATES"), 10, json(installed).dump());
  const std::string answer = evaluate(script);
  json got;
  try {
    got = json::parse(answer);
  } catch (const std::exception&) {
    FAIL() << "the measuring script answered: " << answer;
  }
  SCOPED_TRACE(got.dump());

  ASSERT_EQ(got["chinese"], "暂时无法打开");
  const int count = got["count"].get<int>();
  EXPECT_EQ(got["like_missing"], 0) << "characters drawn as a missing glyph";
  EXPECT_EQ(got["distinct"], count) << "characters drawn alike";
  // Chinese characters are square: one em each.
  const double size = got["size"].get<double>();
  EXPECT_NEAR(got["width"].get<double>() / count, size, size * 0.1)
      << "the characters as laid out are not one em wide";
  // Whose glyphs they are: one of the installed Chinese fonts, and the first of the page's own
  // families that is installed.
  EXPECT_FALSE(got["matches"].empty()) << "no installed Chinese font draws these pixels";
  for (const char* named : {"Noto Sans CJK SC", "WenQuanYi Micro Hei"}) {
    if (std::ranges::find(installed, named) == installed.end()) continue;
    EXPECT_NE(std::ranges::find(got["matches"], json(named)), got["matches"].end())
        << named << " is installed and named by the page, yet not the font drawn";
    break;
  }
  // The controller buttons rest on the Gamepad API, which the engine offers to secure origins:
  // the error page's address must be one.
  EXPECT_EQ(got["gamepads"], "function");
}

}  // namespace
}  // namespace talvo::app

int main(int argc, char** argv) {
  return talvo::test_support::run_display_tests(argc, argv, "talvo-error-page-fonts");
}
