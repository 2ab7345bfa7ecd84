// The placeholder page as it must be served, byte for byte.
#pragma once

#include <string_view>

namespace talvo::config::testing {

// Text outside ASCII is written as hex escapes, which keeps the bytes independent of the source
// encoding. An escape takes in every hex digit after it, so a backslash, space or < must follow.
inline constexpr std::string_view kPlaceholderPage =
    "<!doctype html>\n"
    "<html lang=\"zh-CN\">\n"
    "  <head>\n"
    "    <meta charset=\"UTF-8\" />\n"
    "    <title>Talvo</title>\n"
    "    <style>\n"
    "      html,\n"
    "      body {\n"
    "        margin: 0;\n"
    "        height: 100%;\n"
    "        background: #111;\n"
    "        color: #c8c0b0;\n"
    "        font: 16px/1.4 sans-serif;\n"
    "        display: grid;\n"
    "        place-items: center;\n"
    "      }\n"
    "    </style>\n"
    "  </head>\n"
    "  <body>\n"
    "    <p>\xE6\xAD\xA3\xE5\x9C\xA8\xE6\x89\x93\xE5\xBC\x80 Talvo\xE2\x80\xA6</p>\n"
    "  </body>\n"
    "</html>\n";

// Counts bytes, not characters; editing the page means updating this number.
static_assert(kPlaceholderPage.size() == 405);

}  // namespace talvo::config::testing
