// Pieces of the URL parser shared between its source files; not part of the public interface.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/url.h"

namespace talvo::url::internal {

// The percent-encode sets, each a superset of the one before it, except kSpecialQuery and
// kFragment, which branch off.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// The code point the decoder reports past the end of the input.
inline constexpr char32_t kEof = 0xFFFFFFFF;

bool in_encode_set(char32_t c, EncodeSet set);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t c);

// UTF-8 percent-encode: appends `c`, percent-encoding each of its bytes when it is in `set`.
void utf8_percent_encode(std::string& out, char32_t c, EncodeSet set);

// UTF-8 decode without BOM: invalid sequences become U+FFFD, as the Encoding Standard decodes.
std::u32string utf8_decode(std::string_view bytes);

// The result of the host parser: the serialised host and its kind.
struct Host {
  std::string serialized;
  HostKind kind;
};

// The host parser. `is_opaque` is true for hosts of non-special schemes.
std::expected<Host, std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace talvo::url::internal

namespace talvo::url::internal {

// The basic URL parser with the longest acceptable serialisation as a parameter, so that the
// limit can be exercised without gigabytes of input.
std::expected<Url, std::string> parse_with_limit(std::string_view input, const Url* base,
                                                 std::size_t max_length);

}  // namespace talvo::url::internal
