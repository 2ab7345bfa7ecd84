// Code points, UTF-8 and percent-encoding for the URL parser.
#include <array>

#include "platform/url_internal.h"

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

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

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
  char32_t code_point = 0;
  int bytes_needed = 0;
  int bytes_seen = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned byte = static_cast<unsigned char>(bytes[i]);
    if (bytes_needed == 0) {
      if (byte <= 0x7F) {
        out.push_back(byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        bytes_needed = 1;
        code_point = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        bytes_needed = 2;
        code_point = byte & 0xF;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        bytes_needed = 3;
        code_point = byte & 0x7;
      } else {
        out.push_back(0xFFFD);
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      // The byte ends the broken sequence and is read again on its own.
      code_point = 0;
      bytes_needed = bytes_seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out.push_back(0xFFFD);
      --i;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (byte & 0x3F);
    if (++bytes_seen == bytes_needed) {
      out.push_back(code_point);
      code_point = 0;
      bytes_needed = bytes_seen = 0;
    }
  }
  if (bytes_needed != 0) out.push_back(0xFFFD);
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
