// URL patterns in the constructor-string form of the WHATWG URL Pattern Standard, reduced to what
// the permission tables need: each component is fixed text and "*" wildcards. Patterns are
// compiled once and then matched, component by component, against parsed URLs. Immutable after
// compilation; safe to share between threads.
//
// Not supported, and refused with an error when a pattern uses them: named groups (":id"),
// regular-expression groups ("(...)"), non-capturing groups ("{...}"), the modifiers "?", "+" and
// "*" after a part, base URLs (relative patterns), and case-insensitive matching. Fixed text is
// canonicalised (scheme and host lower-cased, whole hosts through the host parser, ports as
// numbers, other components percent-encoded), but not through every one of the Standard's
// per-component URL-parser callbacks. A port the text leaves out matches any port, also when a
// host is given.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"

namespace talvo::url {

enum class PatternComponent {
  kProtocol,
  kUsername,
  kPassword,
  kHostname,
  kPort,
  kPathname,
  kSearch,
  kHash,
};
inline constexpr std::size_t kPatternComponentCount = 8;

class UrlPattern {
 public:
  // Reads `text` as a constructor string and compiles every component. Components the text
  // leaves out match anything; an empty query or fragment, and an empty path or "/", match
  // anything too; a port equal to the scheme's default port is stored as the empty port.
  static std::expected<UrlPattern, std::string> compile(std::string_view text);

  // The text the pattern was compiled from.
  const std::string& text() const { return text_; }
  // The component's pattern string after normalisation, e.g. "*" or "localhost".
  const std::string& component(PatternComponent which) const;

  // True when every component of `url` matches.
  bool matches(const Url& url) const;
  // Parses `url_text` first; text that is not a URL matches nothing.
  bool matches(std::string_view url_text) const;

 private:
  // A component compiled to the fixed texts between its wildcards: "a*b*c" is {"a", "b", "c"}
  // with wildcards, "abc" is {"abc"} without.
  struct Compiled {
    std::string pattern;
    std::vector<std::string> literals;
    bool has_wildcard = false;

    bool matches(std::string_view value) const;
  };

  std::string text_;
  std::array<Compiled, kPatternComponentCount> components_;
};

}  // namespace talvo::url
