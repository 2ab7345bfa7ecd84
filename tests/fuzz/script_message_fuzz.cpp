// Fuzzes the reading of messages posted to the script-message handler. The first byte picks the
// page the message claims to come from; the rest is the posted text. No crash; refusals are
// short texts; what is accepted carries the page's address as given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/request.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kPages[] = {
    "https://talvo.pruvel.com/steam",
    "http://127.0.0.1:3001/",
    "bridge://localhost/",
    "https://other.example/frame?x=1#y",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto pages = [] {
    std::vector<talvo::url::Url> parsed;
    for (auto text : kPages) parsed.push_back(*talvo::url::parse(text));
    return parsed;
  }();
  const talvo::url::Url& page = pages[data[0] % pages.size()];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto message = talvo::bridge::parse_script_message(text, page);
  if (!message) {
    check(!message.error().empty());
    check(message.error().size() <= talvo::bridge::kMaxErrorTextSize);
    return 0;
  }
  check(message->request.page_url.href() == page.href());
  return 0;
}
