// Host parsing for the URL parser: domains (through UTS #46), IPv4, IPv6 and opaque hosts.
#include <unicode/uidna.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "platform/url_internal.h"

namespace talvo::url::internal {

namespace {

constexpr char kInvalidIPv4[] = "invalid IPv4 address";
constexpr char kInvalidIPv6[] = "invalid IPv6 address";
constexpr char kInvalidDomainCharacter[] = "invalid domain character";
constexpr char kInvalidIdn[] = "invalid international domain name";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A forbidden host code point.
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// A forbidden domain code point: a forbidden host code point, a C0 control, "%" or DELETE.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = input.find('.', start);
    parts.push_back(input.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Values past this are all "too large" to the IPv4 parser, so its numbers saturate here rather
// than overflow.
constexpr std::uint64_t kIPv4NumberCap = std::uint64_t{1} << 40;

// The IPv4 number parser. Returns nullopt for failure; the validation-error flag is not needed.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // 1. If input is the empty string, then return failure.
  if (input.empty()) return std::nullopt;
  // 3. Let R be 10.
  int radix = 10;
  // 4. A "0x" or "0X" prefix selects radix 16.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // 5. A leading "0" selects radix 8.
    input.remove_prefix(1);
    radix = 8;
  }
  // 6. If input is the empty string, then return (0, true).
  if (input.empty()) return 0;
  // 7. If input contains a code point that is not a radix-R digit, then return failure.
  // 8. Let output be the mathematical integer value that is represented by input in radix-R.
  std::uint64_t output = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    output = std::min(output * radix + digit, kIPv4NumberCap);
  }
  // 9. Return (output, validationError).
  return output;
}

// The ends in a number checker.
bool ends_in_a_number(std::string_view input) {
  // 1. Let parts be the result of strictly splitting input on U+002E (.).
  std::vector<std::string_view> parts = split_on_dots(input);
  // 2. If the last item in parts is the empty string: if parts's size is 1, return false;
  //    otherwise remove the last item.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  // 3. Let last be the last item in parts.
  std::string_view last = parts.back();
  // 4. If last is non-empty and contains only ASCII digits, then return true.
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_ascii_digit(c);
  if (all_digits) return true;
  // 5. If parsing last as an IPv4 number does not return failure, then return true.
  if (parse_ipv4_number(last)) return true;
  // 6. Return false.
  return false;
}

// The IPv4 parser.
std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view input) {
  // 1. Let parts be the result of strictly splitting input on U+002E (.).
  std::vector<std::string_view> parts = split_on_dots(input);
  // 2. If the last item in parts is the empty string: if parts's size is greater than 1, then
  //    remove the last item from parts.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // 3. If parts's size is greater than 4, then return failure.
  if (parts.size() > 4) return std::unexpected(std::string(kInvalidIPv4));
  // 4-5. Parse each part as an IPv4 number; any failure is a failure.
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> result = parse_ipv4_number(part);
    if (!result) return std::unexpected(std::string(kInvalidIPv4));
    numbers.push_back(*result);
  }
  // 7. If any but the last item in numbers is greater than 255, then return failure.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(std::string(kInvalidIPv4));
  }
  // 8. If the last item in numbers is greater than or equal to 256^(5 - numbers's size), then
  //    return failure.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(std::string(kInvalidIPv4));
  // 9. Let ipv4 be the last item in numbers.
  std::uint64_t ipv4 = numbers.back();
  // 10. Remove the last item from numbers.
  numbers.pop_back();
  // 11-12. Add each remaining number times 256^(3 - counter).
  for (size_t counter = 0; counter < numbers.size(); ++counter) {
    ipv4 += numbers[counter] << (8 * (3 - counter));
  }
  // 13. Return ipv4.
  return static_cast<std::uint32_t>(ipv4);
}

// The IPv4 serializer.
std::string serialize_ipv4(std::uint32_t address) {
  // 1-3. Four decimal numbers, most significant first, joined by ".".
  std::string output;
  for (int shift = 24; shift >= 0; shift -= 8) {
    output += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) output.push_back('.');
  }
  return output;
}

using IPv6Address = std::array<std::uint16_t, 8>;

// The IPv6 parser.
std::expected<IPv6Address, std::string> parse_ipv6(std::string_view input) {
  auto failure = [] { return std::unexpected(std::string(kInvalidIPv6)); };
  // 1. Let address be a new IPv6 address whose IPv6 pieces are all 0.
  IPv6Address address{};
  // 2. Let pieceIndex be 0.
  size_t piece_index = 0;
  // 3. Let compress be null.
  std::optional<size_t> compress;
  // 4. Let pointer be a pointer for input.
  size_t pointer = 0;
  auto c = [&]() -> char { return pointer < input.size() ? input[pointer] : '\0'; };
  auto at_eof = [&] { return pointer >= input.size(); };
  // 5. If c is U+003A (:): if remaining does not start with U+003A (:), return failure;
  //    otherwise skip both, increase pieceIndex and set compress to it.
  if (!at_eof() && c() == ':') {
    if (pointer + 1 >= input.size() || input[pointer + 1] != ':') return failure();
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  // 6. While c is not the EOF code point:
  while (!at_eof()) {
    // 6.1. If pieceIndex is 8, then return failure.
    if (piece_index == 8) return failure();
    // 6.2. If c is U+003A (:): if compress is non-null, return failure; otherwise move on and
    //      set compress to the next piece.
    if (c() == ':') {
      if (compress) return failure();
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    // 6.3-6.4. Read up to four hex digits into value.
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && !at_eof() && is_ascii_hex_digit(c())) {
      value = value * 0x10 + hex_value(c());
      ++pointer;
      ++length;
    }
    // 6.5. If c is U+002E (.), the rest is an IPv4 address.
    if (!at_eof() && c() == '.') {
      // 6.5.1. If length is 0, then return failure.
      if (length == 0) return failure();
      // 6.5.2. Decrease pointer by length.
      pointer -= length;
      // 6.5.3. If pieceIndex is greater than 6, then return failure.
      if (piece_index > 6) return failure();
      // 6.5.4. Let numbersSeen be 0.
      int numbers_seen = 0;
      // 6.5.5. While c is not the EOF code point:
      while (!at_eof()) {
        // 6.5.5.1. Let ipv4Piece be null.
        std::optional<unsigned> ipv4_piece;
        // 6.5.5.2. After the first number, a "." must follow while fewer than 4 were seen.
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return failure();
          }
        }
        // 6.5.5.3. If c is not an ASCII digit, return failure.
        if (at_eof() || !is_ascii_digit(c())) return failure();
        // 6.5.5.4. Read the decimal number; no leading zero, at most 255.
        while (!at_eof() && is_ascii_digit(c())) {
          unsigned number = c() - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return failure();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return failure();
          ++pointer;
        }
        // 6.5.5.5. Set address[pieceIndex] to address[pieceIndex] x 0x100 + ipv4Piece.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        // 6.5.5.6-7. Increase numbersSeen; after the second and fourth, move to the next piece.
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // 6.5.6. If numbersSeen is not 4, then return failure.
      if (numbers_seen != 4) return failure();
      // 6.5.7. Break.
      break;
    }
    // 6.6. Otherwise, if c is U+003A (:): increase pointer; if c is then EOF, return failure.
    if (!at_eof() && c() == ':') {
      ++pointer;
      if (at_eof()) return failure();
    } else if (!at_eof()) {
      // 6.7. Otherwise, if c is not the EOF code point, return failure.
      return failure();
    }
    // 6.8. Set address[pieceIndex] to value.
    address[piece_index] = static_cast<std::uint16_t>(value);
    // 6.9. Increase pieceIndex by 1.
    ++piece_index;
  }
  // 7. If compress is non-null, move the pieces after it to the end.
  if (compress) {
    size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // 8. Otherwise, if compress is null and pieceIndex is not 8, return failure.
    return failure();
  }
  // 9. Return address.
  return address;
}

// The IPv6 serializer (without the brackets).
std::string serialize_ipv6(const IPv6Address& address) {
  // 1. Let output be the empty string.
  std::string output;
  // 2. Let compress be the index of the first of the longest runs of 0 pieces longer than 1.
  std::optional<size_t> compress;
  size_t best_length = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) {
      best_length = end - i;
      compress = i;
    }
    i = end;
  }
  // 3. Let ignore0 be false.
  bool ignore0 = false;
  // 4. For each pieceIndex in the range 0 to 7, inclusive:
  for (size_t piece_index = 0; piece_index < 8; ++piece_index) {
    // 4.1. Skip the zero pieces of the compressed run.
    if (ignore0 && address[piece_index] == 0) continue;
    ignore0 = false;
    // 4.2. At the compressed run write "::" (or ":" after a piece) and start ignoring zeros.
    if (compress == piece_index) {
      output += piece_index == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // 4.3. Append address[pieceIndex], represented as the shortest lower-case hex number.
    static constexpr char kHexLower[] = "0123456789abcdef";
    char digits[4];
    int count = 0;
    unsigned piece = address[piece_index];
    do {
      digits[count++] = kHexLower[piece & 0xF];
      piece >>= 4;
    } while (piece != 0);
    while (count > 0) output.push_back(digits[--count]);
    // 4.4. If pieceIndex is not 7, then append U+003A (:) to output.
    if (piece_index != 7) output.push_back(':');
  }
  // 5. Return output.
  return output;
}

// The opaque-host parser.
std::expected<Host, std::string> parse_opaque_host(std::string_view input) {
  std::u32string code_points = utf8_decode(input);
  // 1. If input contains a forbidden host code point, then return failure.
  for (char32_t c : code_points) {
    if (is_forbidden_host_code_point(c)) {
      return std::unexpected(std::string(kInvalidDomainCharacter));
    }
  }
  // 2-3. Code points that are not URL code points and stray "%" are validation errors only.
  // 4. Return the result of running UTF-8 percent-encode on input using the C0 control
  //    percent-encode set.
  Host host{.serialized = {}, .kind = HostKind::kOpaque};
  for (char32_t c : code_points) utf8_percent_encode(host.serialized, c, EncodeSet::kC0Control);
  if (host.serialized.empty()) host.kind = HostKind::kEmpty;
  return host;
}

struct UidnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The one UTS #46 converter, with the options domain to ASCII asks for; ICU allows it to be used
// from several threads at once, and it never changes after it is made.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, UidnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    // CheckBidi, CheckJoiners and nontransitional processing on; CheckHyphens,
    // UseSTD3ASCIIRules and VerifyDnsLength off.
    UIDNA* created =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return std::unique_ptr<UIDNA, UidnaCloser>(U_SUCCESS(status) ? created : nullptr);
  }();
  return idna.get();
}

// The errors that CheckHyphens and VerifyDnsLength would report; both are off.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Domain to ASCII, with beStrict false.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  // 1. An ASCII domain is only lower-cased: its labels, "xn--" ones included, are not checked
  //    against UTS #46.
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string lowered(domain);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  }
  // 2. Let result be the result of running UTS #46's ToASCII.
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::unexpected(std::string(kInvalidIdn));
  std::string result(domain.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               result.data(), static_cast<int32_t>(result.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      result.assign(static_cast<size_t>(length) + 1, '\0');
      continue;
    }
    // 3. If result is a failure value, return failure.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) {
      return std::unexpected(std::string(kInvalidIdn));
    }
    result.resize(static_cast<size_t>(length));
    // 4. If result is the empty string, return failure.
    if (result.empty()) return std::unexpected(std::string(kInvalidIdn));
    // 5. Return result.
    return result;
  }
  return std::unexpected(std::string(kInvalidIdn));
}

}  // namespace

// The host parser.
std::expected<Host, std::string> parse_host(std::string_view input, bool is_opaque) {
  // 1. If input starts with U+005B ([): it must end with U+005D (]), and the inside is an IPv6
  //    address.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') {
      return std::unexpected(std::string(kInvalidIPv6));
    }
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    std::string serialized = "[";
    serialized += serialize_ipv6(*address);
    serialized += ']';
    return Host{.serialized = std::move(serialized), .kind = HostKind::kIPv6};
  }
  // 2. If isOpaque is true, then return the result of opaque-host parsing input.
  if (is_opaque) return parse_opaque_host(input);
  // 3. Assert: input is not the empty string.
  // 4. Let domain be the result of running UTF-8 decode without BOM on the percent-decoding of
  //    input.
  std::string domain;
  for (char32_t c : utf8_decode(percent_decode(input))) append_utf8(domain, c);
  // 5. Let asciiDomain be the result of running domain to ASCII with domain and false.
  // 6. If asciiDomain is failure, then return failure.
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::unexpected(ascii_domain.error());
  // 7. If asciiDomain contains a forbidden domain code point, then return failure.
  for (char c : *ascii_domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(std::string(kInvalidDomainCharacter));
    }
  }
  // 8. If asciiDomain ends in a number, then return the result of IPv4 parsing asciiDomain.
  if (ends_in_a_number(*ascii_domain)) {
    auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::unexpected(address.error());
    return Host{.serialized = serialize_ipv4(*address), .kind = HostKind::kIPv4};
  }
  // 9. Return asciiDomain.
  return Host{.serialized = std::move(*ascii_domain), .kind = HostKind::kDomain};
}

}  // namespace talvo::url::internal
