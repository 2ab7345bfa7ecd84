// Fuzzes the URL-pattern compiler and matcher. The input is the pattern text, optionally
// followed by a NUL byte and a URL text to match. No crash, no runaway matching, and matching a
// text gives the same answer as matching the URL parsed from it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url.h"
#include "platform/url_pattern.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr talvo::url::PatternComponent kComponents[] = {
    talvo::url::PatternComponent::kProtocol, talvo::url::PatternComponent::kUsername,
    talvo::url::PatternComponent::kPassword, talvo::url::PatternComponent::kHostname,
    talvo::url::PatternComponent::kPort,     talvo::url::PatternComponent::kPathname,
    talvo::url::PatternComponent::kSearch,   talvo::url::PatternComponent::kHash,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string_view text = bytes.substr(0, bytes.find('\0'));
  auto pattern = talvo::url::UrlPattern::compile(text);
  if (!pattern) {
    check(!pattern.error().empty());
    return 0;
  }
  check(pattern->text() == text);
  for (auto component : kComponents) (void)pattern->component(component);

  std::string_view url_text =
      text.size() < bytes.size() ? bytes.substr(text.size() + 1) : std::string_view("https://a/");
  auto url = talvo::url::parse(url_text);
  bool matched = pattern->matches(url_text);
  check(matched == (url && pattern->matches(*url)));
  return 0;
}
