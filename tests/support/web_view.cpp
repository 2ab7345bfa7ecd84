/*
 * Gives in-process GTK tests a display, a turning main loop and script values from a page.
 * run_display_tests starts the private server, then GTK, then the tests. Within them,
 * evaluate_to_string starts a script asynchronously and relies on wait_until to turn the default
 * main context, where the callback stores the text and then sets the flag being waited for.
 */
#include "tests/support/web_view.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <iostream>

#include "platform/gobject_ptr.h"
#include "support/display.h"

namespace talvo::test_support {

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration doesn't block, so the deadline is checked even when no event comes; the 1 ms
    // sleep keeps an idle wait from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

std::string evaluate_to_string(WebKitWebView* view, std::string_view script) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_evaluate_javascript(
      view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* out = static_cast<Result*>(data);
        GError* raw_error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &raw_error);
        GErrorPtr error(raw_error);
        if (value != nullptr) {
          GCharPtr text(jsc_value_to_string(value));
          out->text = text ? text.get() : "";
          g_object_unref(value);
        } else {
          out->text = std::string("error: ") + (error ? error->message : "no value");
        }
        out->done = true;
      },
      &result);
  EXPECT_TRUE(wait_until([&] { return result.done; }, 20000)) << "no answer to the script";
  return result.text;
}

int run_display_tests(int argc, char** argv, std::string_view prefix, std::filesystem::path* root) {
  ::testing::InitGoogleTest(&argc, argv);
  // Must come before gtk_init, which opens the display.
  auto display = PrivateDisplay::start(prefix);
  if (!display) {
    std::cerr << display.error() << "\n";
    return 2;
  }
  if (root != nullptr) *root = (*display)->folders().root();
  gtk_init(nullptr, nullptr);
  return RUN_ALL_TESTS();
}

}  // namespace talvo::test_support
