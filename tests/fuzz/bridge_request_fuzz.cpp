// Fuzzes the reading of "ipc" scheme requests. The input is a request as lines: the method, the
// path, a line whose first byte says whether the web view is known ("1"), header lines
// "name: value" up to an empty line, then the body. No crash; malformed requests get short
// plain-text answers; the one-step reading agrees with the head and body steps.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/request.h"

namespace {

using namespace talvo::bridge;
using talvo::Bytes;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string_view next_line(std::string_view& rest) {
  std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A status-500 answer is a plain text of bounded length.
void check_answer(const SchemeResponse& response) {
  if (response.status != 500) return;
  check(response.content_type == "text/plain");
  check(response.body.size() <= kMaxErrorTextSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view method = next_line(rest);
  std::string_view path = next_line(rest);
  bool webview_known = next_line(rest).starts_with("1");
  Headers headers;
  while (!rest.empty()) {
    std::string_view line = next_line(rest);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    headers[lower(line.substr(0, colon))] = std::string(value);
  }
  std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(rest.data()),
                                     rest.size());

  auto head = parse_scheme_head(SchemeHead{method, path, headers, webview_known});
  if (const auto* response = std::get_if<SchemeResponse>(&head)) {
    check_answer(*response);
    return 0;
  }
  const ParsedHead& parsed = std::get<ParsedHead>(head);
  auto read = parse_scheme_body(parsed.body_kind, Bytes(body.begin(), body.end()));
  auto whole = request_with_body(parsed, Bytes(body.begin(), body.end()));
  if (!read) {
    check(read.error().size() <= kMaxErrorTextSize);
    const auto* response = std::get_if<SchemeResponse>(&whole);
    check(response != nullptr);
    check_answer(*response);
  } else {
    const auto* request = std::get_if<InvokeRequest>(&whole);
    check(request != nullptr && request->command == parsed.request.command &&
          request->callback == parsed.request.callback && request->error == parsed.request.error);
  }
  check(clip_text(path).size() <= kMaxErrorTextSize);
  (void)parse_media_type(method);
  (void)parse_u32_decimal(path);
  return 0;
}
