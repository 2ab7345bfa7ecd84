#include "platform/wildcard.h"

#include <cstddef>

#include "platform/utf8.h"

namespace talvo {

std::expected<Wildcard, std::string> Wildcard::compile(std::string_view pattern) {
  Wildcard result;
  result.text_ = std::string(pattern);
  std::size_t at = 0;
  while (at < pattern.size()) {
    char32_t c = utf8::next_code_point(pattern, at);
    if (c == U'*') {
      // A run of stars means the same as one.
      if (result.tokens_.empty() || result.tokens_.back().kind != TokenKind::kAnyRun) {
        result.tokens_.push_back({TokenKind::kAnyRun});
      }
    } else if (c == U'?') {
      result.tokens_.push_back({TokenKind::kAnyOne});
    } else if (c == U'[') {
      Token set{TokenKind::kSet};
      if (at < pattern.size() && pattern[at] == '!') {
        set.negated = true;
        ++at;
      }
      // A "]" right after the opening bracket (or "[!") is a member, not the end of the set.
      bool first = true;
      bool closed = false;
      while (at < pattern.size()) {
        if (pattern[at] == ']' && !first) {
          ++at;
          closed = true;
          break;
        }
        first = false;
        char32_t low = utf8::next_code_point(pattern, at);
        char32_t high = low;
        if (at + 1 < pattern.size() && pattern[at] == '-' && pattern[at + 1] != ']') {
          ++at;
          high = utf8::next_code_point(pattern, at);
        }
        set.ranges.push_back({low, high});
      }
      if (!closed)
        return std::unexpected(std::string("unclosed character set in wildcard pattern"));
      result.tokens_.push_back(std::move(set));
    } else {
      result.tokens_.push_back({TokenKind::kLiteral, c});
    }
  }
  return result;
}

bool Wildcard::token_accepts(const Token& token, char32_t c) {
  switch (token.kind) {
    case TokenKind::kLiteral:
      return token.literal == c;
    case TokenKind::kAnyOne:
      return true;
    case TokenKind::kSet: {
      bool member = false;
      for (const Range& range : token.ranges) {
        if (range.first <= c && c <= range.last) {
          member = true;
          break;
        }
      }
      return member != token.negated;
    }
    case TokenKind::kAnyRun:
      break;
  }
  return false;
}

bool Wildcard::matches(std::string_view label) const {
  // Greedy matching that, on a mismatch, goes back to the most recent "*" and lets it take one
  // more character. Only the latest star needs revisiting, so this stays linear in practice and
  // never recurses.
  std::size_t token = 0;
  std::size_t at = 0;
  std::size_t star_token = tokens_.size();  // none yet
  std::size_t star_at = 0;
  while (at < label.size()) {
    if (token < tokens_.size() && tokens_[token].kind == TokenKind::kAnyRun) {
      star_token = token++;
      star_at = at;
      continue;
    }
    std::size_t next = at;
    char32_t c = utf8::next_code_point(label, next);
    if (token < tokens_.size() && token_accepts(tokens_[token], c)) {
      ++token;
      at = next;
      continue;
    }
    if (star_token == tokens_.size()) return false;
    // Let the star swallow one more character and retry the tokens after it.
    token = star_token + 1;
    utf8::next_code_point(label, star_at);
    at = star_at;
  }
  while (token < tokens_.size() && tokens_[token].kind == TokenKind::kAnyRun) ++token;
  return token == tokens_.size();
}

}  // namespace talvo
