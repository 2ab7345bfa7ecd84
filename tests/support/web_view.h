// What the test programs that run GTK windows and real web views in-process share: their main(),
// turning the main loop until something happened, and reading a script's value from a page.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace talvo::test_support {

// Turns the default main loop until `done` holds; false when `timeout_ms` passed first.
bool wait_until(const std::function<bool()>& done, int timeout_ms);

// The value of `script` evaluated in the page of `view`, as a string; "error: " and the engine's
// text when it threw or gave no value. A test failure when no answer came within 20 s.
std::string evaluate_to_string(WebKitWebView* view, std::string_view script);

// The main() of such a program: the test runner's arguments, a private X server whose temporary
// folder is named after `prefix`, GTK on it, then every test. `root`, when given, is set to that
// folder for the tests. Ends with 2 when no server could be started.
int run_display_tests(int argc, char** argv, std::string_view prefix,
                      std::filesystem::path* root = nullptr);

}  // namespace talvo::test_support
