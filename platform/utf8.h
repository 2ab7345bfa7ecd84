// UTF-8 for the URL parser, URL patterns, wildcard labels and the settings reader: one decoder
// of a code point, a validator and an encoder. Free of std::expected, so that the settings
// reader and this file also build with standard libraries that lack it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvo::utf8 {

// The code point `decode` reports for bytes that are not well-formed UTF-8.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  // The code point, or kInvalid.
  char32_t code_point;
  // The bytes taken: the whole sequence, or for kInvalid the longest beginning of a well-formed
  // sequence there (at least one byte), so that each broken piece can stand for one U+FFFD.
  std::size_t length;
};

// Decodes the code point at `at`, which is below text.size(), as well-formed UTF-8: overlong
// forms, encoded surrogates and values above U+10FFFF are kInvalid.
Decoded decode(std::string_view text, std::size_t at);

// Reads the code point at `at` and advances past it, taking any sequence of the right shape,
// overlong forms and surrogates included; a byte that starts no such sequence is read as a code
// point of its own, equal to the byte. Used where every byte string must match as characters.
char32_t next_code_point(std::string_view text, std::size_t& at);

// True when all of `text` is well-formed UTF-8.
bool is_valid(std::string_view text);

// Appends the UTF-8 form of one scalar value.
void append(std::string& out, char32_t code_point);

}  // namespace talvo::utf8
