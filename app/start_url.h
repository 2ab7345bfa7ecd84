// The page the main window opens: the game's page, or the address in TALVO_DESKTOP_URL.
#pragma once

#include <expected>
#include <string>

#include "platform/environment.h"
#include "platform/url.h"

namespace talvo::app {

// Parses TALVO_DESKTOP_URL exactly as set (the parser itself trims), or `default_url` when the
// variable is unset or not UTF-8. The error is the complete fatal message:
// "TALVO_DESKTOP_URL is not a valid URL (<value>): <reason>".
std::expected<url::Url, std::string> resolve_start_url(const Environment& env,
                                                       const std::string& default_url);

}  // namespace talvo::app
