#include "platform/utf8.h"

namespace talvo::utf8 {

namespace {

// Well-formed UTF-8, or any sequence whose lead and continuation bytes have the right shape.
enum class Form { kWellFormed, kAnyShape };

// Reads the sequence at `at`. For well-formed UTF-8 the lead byte fixes the range of the second
// byte (E0 A0..BF, ED 80..9F, F0 90..BF, F4 80..8F), which keeps out overlong forms, surrogates
// and values above U+10FFFF without decoding first.
Decoded read_sequence(std::string_view text, std::size_t at, Form form) {
  unsigned lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  bool well_formed = form == Form::kWellFormed;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  std::size_t length;
  if (lead >= (well_formed ? 0xC2u : 0xC0u) && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (well_formed && lead == 0xE0) lower = 0xA0;
    if (well_formed && lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= (well_formed ? 0xF4u : 0xF7u)) {
    length = 4;
    if (well_formed && lead == 0xF0) lower = 0x90;
    if (well_formed && lead == 0xF4) upper = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  char32_t value = lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) return {kInvalid, i};
    unsigned byte = static_cast<unsigned char>(text[at + i]);
    if (byte < lower || byte > upper) return {kInvalid, i};
    lower = 0x80;
    upper = 0xBF;
    value = (value << 6) | (byte & 0x3F);
  }
  return {value, length};
}

}  // namespace

Decoded decode(std::string_view text, std::size_t at) {
  return read_sequence(text, at, Form::kWellFormed);
}

char32_t next_code_point(std::string_view text, std::size_t& at) {
  Decoded decoded = read_sequence(text, at, Form::kAnyShape);
  if (decoded.code_point == kInvalid) {
    return static_cast<unsigned char>(text[at++]);
  }
  at += decoded.length;
  return decoded.code_point;
}

bool is_valid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    Decoded decoded = decode(text, at);
    if (decoded.code_point == kInvalid) return false;
    at += decoded.length;
  }
  return true;
}

void append(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace talvo::utf8
