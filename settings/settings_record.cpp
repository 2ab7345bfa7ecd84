/*
 * Converts the settings record to and from JSON text and decides which records are acceptable.
 * Parsing validates the UTF-8 first, then makes one forward pass in which all reading methods
 * share a single position. A token that fails midway leaves that position where it stopped, so a
 * failure is passed straight up and ends the parse. Parsing checks only shape and types; whether
 * the mode and size are usable is settled separately by normalisation. Rendering escapes the mode,
 * so that text read back gives the same record.
 */
#include "settings/settings_record.h"

#include <cstdint>
#include <vector>

#include "platform/utf8.h"

namespace talvo::settings {

namespace {

// Compared byte for byte, so "Windowed" is not a known mode.
constexpr std::string_view kModes[] = {"windowed", "borderless", "fullscreen"};

// ---------------------------------------------------------------------------------------------
// Reading

// A JSON reader over already validated UTF-8 that knows just the settings file's shape. Values
// of unknown keys are skipped without recursion, so no nesting depth can exhaust the stack.
class SettingsReader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit SettingsReader(std::string_view text) : text_(text) {}

  std::optional<SettingsFile> read_document() {
    std::optional<DisplaySettings> display;
    bool ok = read_object([&](const std::string& key) {
      if (key != "display") return skip_value();
      // A second "display" fails the document instead of overriding the first; repeated unknown
      // keys are merely skipped.
      if (display) return false;
      display = read_display();
      return display.has_value();
    });
    if (!ok || !display) return std::nullopt;
    skip_whitespace();
    // Only whitespace may follow the closing brace.
    if (pos_ != text_.size()) return std::nullopt;
    return SettingsFile{std::move(*display)};
  }

 private:
  std::optional<DisplaySettings> read_display() {
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> mode;
    bool ok = read_object([&](const std::string& key) {
      // The emptiness test comes first, so a repeated key fails before its value is read. The same
      // holds for the two keys below.
      if (key == "width") return !width && (width = read_u32()).has_value();
      if (key == "height") return !height && (height = read_u32()).has_value();
      if (key == "mode") return !mode && (mode = read_string()).has_value();
      return skip_value();
    });
    if (!ok || !width || !height || !mode) return std::nullopt;
    return DisplaySettings{*width, *height, std::move(*mode)};
  }

  // Reads "{ key: value, ... }", leaving each value to `on_member`, which returns false to fail.
  template <class OnMember>
  bool read_object(OnMember on_member) {
    skip_whitespace();
    if (!consume('{')) return false;
    skip_whitespace();
    if (consume('}')) return true;
    for (;;) {
      skip_whitespace();
      std::optional<std::string> key = read_string();
      if (!key) return false;
      skip_whitespace();
      if (!consume(':')) return false;
      skip_whitespace();
      if (!on_member(*key)) return false;
      skip_whitespace();
      // After a comma another key is required, so {"a":1,} fails when the key's opening quote is
      // missing.
      if (consume(',')) continue;
      return consume('}');
    }
  }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool consume_word(std::string_view word) {
    // A remainder shorter than the word compares unequal. What follows the word is not checked
    // here: in "truex" the "x" is left over and fails the caller's search for a comma or closer.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<std::uint32_t> read_hex4() {
    // The subtraction is unsigned and relies on the position never passing the end of the text.
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  }

  // A string token, unescaped. An escaped surrogate must be one half of a proper pair, since
  // the result has to be UTF-8.
  std::optional<std::string> read_string() {
    if (!consume('"')) return std::nullopt;
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) return std::nullopt;
      char c = text_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        // Copying byte by byte keeps multi-byte characters whole: in validated UTF-8 their bytes
        // are all 0x80 or above and cannot be mistaken for a quote, backslash or control byte.
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      switch (text_[pos_++]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::optional<std::uint32_t> code = read_hex4();
          if (!code) return std::nullopt;
          // A low half is valid only directly after a high half, where it is read below; met
          // first, it stands alone.
          if (*code >= 0xDC00 && *code <= 0xDFFF) return std::nullopt;
          // The two halves carry ten bits each: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200
          // = 0x1F600.
          if (*code >= 0xD800 && *code <= 0xDBFF) {
            if (!consume('\\') || !consume('u')) return std::nullopt;
            std::optional<std::uint32_t> low = read_hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          }
          utf8::append(out, *code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
  }

  bool is_digit_at(std::size_t at) const {
    return at < text_.size() && text_[at] >= '0' && text_[at] <= '9';
  }

  // A number token by the JSON grammar; gives its text.
  std::optional<std::string_view> read_number() {
    std::size_t start = pos_;
    consume('-');
    // A leading zero ends the integer part, so "012" yields "0" and the leftover "12" makes the
    // caller fail.
    if (consume('0')) {
    } else if (is_digit_at(pos_)) {
      while (is_digit_at(pos_)) ++pos_;
    } else {
      return std::nullopt;
    }
    if (consume('.')) {
      if (!is_digit_at(pos_)) return std::nullopt;
      while (is_digit_at(pos_)) ++pos_;
    }
    if (consume('e') || consume('E')) {
      if (!consume('+')) consume('-');
      if (!is_digit_at(pos_)) return std::nullopt;
      while (is_digit_at(pos_)) ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  // A number written as plain digits (no sign, fraction or exponent) from 0 to 4294967295.
  std::optional<std::uint32_t> read_u32() {
    std::optional<std::string_view> number = read_number();
    // Ten characters are enough for 4294967295, and the limit keeps the sum below far under the
    // 64-bit range.
    if (!number || number->size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *number) {
      // Valid JSON numbers such as "-1", "1.0" and "1e3" are refused at their first character that
      // is not a digit.
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }

  bool skip_scalar() {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '"':
        return read_string().has_value();
      case 't':
        return consume_word("true");
      case 'f':
        return consume_word("false");
      case 'n':
        return consume_word("null");
      default:
        return read_number().has_value();
    }
  }

  // Skips one well-formed value of any shape, keeping open containers on an explicit stack.
  bool skip_value() {
    // Holds the closing character each open container still needs. For [1,{"a":2}] it grows to "]"
    // and "}", then empties from the back, and the empty stack marks the end of the value.
    std::vector<char> open;
    for (;;) {
      skip_whitespace();
      bool value_done = false;
      if (consume('{')) {
        skip_whitespace();
        if (consume('}')) {
          value_done = true;
        } else {
          open.push_back('}');
          // The name and colon are taken here, so each turn of the loop starts where a value must
          // stand.
          if (!skip_member_name()) return false;
        }
      } else if (consume('[')) {
        skip_whitespace();
        // An empty array is recognised only right after its bracket. In [1,] the "]" arrives where
        // a value is due and fails as a scalar.
        if (consume(']')) {
          value_done = true;
        } else {
          open.push_back(']');
        }
      } else {
        if (!skip_scalar()) return false;
        value_done = true;
      }
      // After a complete value: close what ends here, or move on to the next element.
      while (value_done) {
        // One value can complete several containers, as the 1 in [[1]] does, so closing repeats
        // until a comma or the outermost end.
        if (open.empty()) return true;
        skip_whitespace();
        if (consume(open.back())) {
          open.pop_back();
        } else if (consume(',')) {
          if (open.back() == '}' && !skip_member_name()) return false;
          value_done = false;
        } else {
          return false;
        }
      }
    }
  }

  bool skip_member_name() {
    skip_whitespace();
    if (!read_string()) return false;
    skip_whitespace();
    return consume(':');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and send them into
    // the control-byte branch.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

SettingsFile default_settings() { return SettingsFile{}; }
// Accepts a record whole or replaces it whole; a good mode is not kept when the size is bad.
SettingsFile normalize_settings(SettingsFile settings) {
  const DisplaySettings& display = settings.display;
  bool mode_known = false;
  for (std::string_view mode : kModes) mode_known = mode_known || display.mode == mode;
  if (!mode_known) return default_settings();
  for (const auto& [width, height] : kAcceptedSizes) {
    // Width and height must match the same entry, so a width from one accepted size with the
    // height of another gives the default.
    if (display.width == width && display.height == height) return settings;
  }
  return default_settings();
}

std::optional<SettingsFile> parse_settings(std::string_view text) {
  // Has to come before the reader, which copies bytes of 0x80 and above into strings without
  // checking them.
  if (!utf8::is_valid(text)) return std::nullopt;
  return SettingsReader(text).read_document();
}

std::string render_settings(const SettingsFile& settings) {
  const DisplaySettings& display = settings.display;
  std::string out = "{\n  \"display\": {\n    \"width\": ";
  out += std::to_string(display.width);
  out += ",\n    \"height\": ";
  out += std::to_string(display.height);
  out += ",\n    \"mode\": ";
  append_json_string(out, display.mode);
  out += "\n  }\n}\n";
  return out;
}

// Carries the same keys in the same order as render_settings, without whitespace or a final
// newline; a field added to one belongs in the other and in read_display.
std::string render_settings_compact(const SettingsFile& settings) {
  const DisplaySettings& display = settings.display;
  std::string out = "{\"display\":{\"width\":";
  out += std::to_string(display.width);
  out += ",\"height\":";
  out += std::to_string(display.height);
  out += ",\"mode\":";
  append_json_string(out, display.mode);
  out += "}}";
  return out;
}

}  // namespace talvo::settings
