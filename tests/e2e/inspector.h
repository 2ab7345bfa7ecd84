// Reads a value out of a page of the running shell from outside, through the web engine's remote
// inspector: the shell started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port> lists its
// pages on that port, and a WebSocket connection to one of them evaluates an expression there.
// For pages that cannot report to the test themselves, such as the shell's own placeholder page.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tests/e2e/harness.h"

namespace talvo::e2e {

// The environment entry that turns the inspector on for a run of the shell.
EnvChange inspector_environment(std::uint16_t port);

// Waits until the shell lists a page whose address is `page_url`, evaluates `expression` in it
// and gives the result as text (the expression should give a string, e.g. JSON.stringify(...)),
// or why that failed.
std::expected<std::string, std::string> inspect_page(std::uint16_t port, std::string_view page_url,
                                                     std::string_view expression,
                                                     Milliseconds timeout = kStartTimeout);

}  // namespace talvo::e2e
