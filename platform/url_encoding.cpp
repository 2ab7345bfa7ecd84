// Code points, UTF-8 and percent-encoding for the URL parser.
#include <array>

#include "platform/url_internal.h"
#include "platform/utf8.h"

namespace talvo::url {

namespace internal {

namespace {

// One bit per ASCII code point and set; code points above U+007E are in every set.
constexpr std::array<std::uint8_t, 128> make_encode_table() {
  std::array<std::uint8_t, 128> table{};
  auto add = [&table](std::string_view chars, EncodeSet set) {
    for (char c : chars) table[static_cast<unsigned char>(c)] |= 1u << static_cast<int>(set);
  };
  constexpr EncodeSet kAll[] = {EncodeSet::kC0Control, EncodeSet::kFragment,
                                EncodeSet::kQuery,     EncodeSet::kSpecialQuery,
                                EncodeSet::kPath,      EncodeSet::kUserinfo};
  // The C0 control percent-encode set: C0 controls (and everything above U+007E).
  for (int c = 0; c < 0x20; ++c) {
    for (EncodeSet set : kAll) table[c] |= 1u << static_cast<int>(set);
  }
  // The fragment percent-encode set: C0 control set and space, ", <, >, `.
  add(" \"<>`", EncodeSet::kFragment);
  // The query percent-encode set: C0 control set and space, ", #, <, >; the sets built on it too.
  for (EncodeSet set :
       {EncodeSet::kQuery, EncodeSet::kSpecialQuery, EncodeSet::kPath, EncodeSet::kUserinfo}) {
    add(" \"#<>", set);
  }
  // The special-query percent-encode set: query set and '.
  add("'", EncodeSet::kSpecialQuery);
  // The path percent-encode set: query set and ?, ^, `, {, }.
  add("?^`{}", EncodeSet::kPath);
  add("?^`{}", EncodeSet::kUserinfo);
  // The userinfo percent-encode set: path set and /, :, ;, =, @, [ to ^, |.
  add("/:;=@[\\]^|", EncodeSet::kUserinfo);
  return table;
}

constexpr std::array<std::uint8_t, 128> kEncodeTable = make_encode_table();

constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

bool in_encode_set(char32_t c, EncodeSet set) {
  if (c > 0x7E) return true;
  return (kEncodeTable[c] & (1u << static_cast<int>(set))) != 0;
}

void append_utf8(std::string& out, char32_t c) { utf8::append(out, c); }

// UTF-8 percent-encode a code point using a percent-encode set.
void utf8_percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char byte : bytes) {
    out.push_back('%');
    out.push_back(kHexUpper[byte >> 4]);
    out.push_back(kHexUpper[byte & 0xF]);
  }
}

// UTF-8 decode without BOM, following the Encoding Standard's UTF-8 decoder, so that each
// maximal invalid subpart becomes one U+FFFD.
std::u32string utf8_decode(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    utf8::Decoded decoded = utf8::decode(bytes, at);
    out.push_back(decoded.code_point == utf8::kInvalid ? U'\uFFFD' : decoded.code_point);
    at += decoded.length;
  }
  return out;
}

}  // namespace internal

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Percent-decode a byte sequence.
std::string percent_decode(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    // 1. A byte other than "%", or a "%" without two hex digits after it, is kept as it is.
    if (input[i] != '%' || i + 2 >= input.size() || hex_value(input[i + 1]) < 0 ||
        hex_value(input[i + 2]) < 0) {
      output.push_back(input[i]);
      continue;
    }
    // 2. Otherwise the two digits give the byte, and they are skipped.
    output.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
    i += 2;
  }
  return output;
}

std::string utf8_lossy(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char32_t c : internal::utf8_decode(input)) internal::append_utf8(out, c);
  return out;
}

}  // namespace talvo::url
