// Fuzzes the URL parser. The input is the URL text, optionally followed by a NUL byte and the
// text of a base URL. Whatever the bytes: no crash, and every URL that parses serialises to
// ASCII without tabs or line breaks, and its serialisation parses again to the same URL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url.h"
#include "platform/utf8.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_serialisation(const talvo::url::Url& url) {
  for (char c : url.href()) {
    auto byte = static_cast<unsigned char>(c);
    check(byte < 0x80 && c != '\t' && c != '\n' && c != '\r');
  }
  auto again = talvo::url::parse(url.href());
  check(again.has_value());
  check(again->href() == url.href());
  check(again->origin() == url.origin());
  check(again->path() == url.path());
  check(again->host() == url.host());
  check(again->port() == url.port());
  check(talvo::utf8::is_valid(url.origin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string_view input = bytes.substr(0, bytes.find('\0'));
  std::optional<talvo::url::Url> base;
  if (input.size() < bytes.size()) {
    auto parsed_base = talvo::url::parse(bytes.substr(input.size() + 1));
    if (parsed_base) {
      check_serialisation(*parsed_base);
      base = std::move(*parsed_base);
    }
  }
  auto url = talvo::url::parse(input, base ? &*base : nullptr);
  if (url) {
    check_serialisation(*url);
    (void)url->port_or_default();
    (void)url->is_special();
  }
  check(talvo::utf8::is_valid(talvo::url::utf8_lossy(input)));
  check(talvo::url::percent_decode(input).size() <= input.size());
  return 0;
}
