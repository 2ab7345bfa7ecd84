// Shell-style wildcard patterns over whole labels: "*" any run of characters, "?" any one
// character, "[set]" / "[!set]" one character in / not in the set (ranges as "a-z"); everything
// else matches itself, case-sensitively. Characters are UTF-8 code points; a byte that is not
// valid UTF-8 counts as one character of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

class Wildcard {
 public:
  // Compiles a pattern. The one error is "unclosed character set in wildcard pattern".
  static std::expected<Wildcard, std::string> compile(std::string_view pattern);

  // True when the pattern covers the whole label.
  bool matches(std::string_view label) const;

  const std::string& text() const { return text_; }

 private:
  enum class TokenKind { kLiteral, kAnyOne, kAnyRun, kSet };
  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Token {
    TokenKind kind;
    char32_t literal = 0;
    bool negated = false;
    std::vector<Range> ranges = {};
  };

  static bool token_accepts(const Token& token, char32_t c);

  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace talvo
