// The ways the shell answers the page: the "ipc" scheme's HTTP answers, and the scripts of
// callback runs, channel messages and console errors. Every value put into a script is JSON text,
// never pasted raw.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/invoke.h"

namespace talvo::bridge {

// One "ipc" scheme answer as the engine will see it.
struct SchemeResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string content_type;                                  // empty: none
  Bytes body;
};

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The answer of the scheme for a handler's answer; a byte result moves into the body uncopied.
SchemeResponse scheme_response(InvokeAnswer answer);

// The answer to a request whose invoke key does not match: 403 with the Bridge-Response value
// "dropped" and no body. The page's transport runs no callback for it, so the call never settles.
SchemeResponse dropped_response();
inline constexpr std::string_view kDroppedResponseValue = "dropped";

// `text` as a text/plain answer with `status`: how the scheme tells what went wrong before a
// handler was reached.
inline SchemeResponse plain_text_response(unsigned status, std::string_view text) {
  SchemeResponse response;
  response.status = status;
  response.content_type = "text/plain";
  response.body.assign(text.begin(), text.end());
  return response;
}

// JSON longer than this that is an object or array goes through the page's JSON.parse.
inline constexpr std::size_t kInlineJsonLimit = 10240;
// Channel messages keep at most this much JSON inline.
inline constexpr std::size_t kChannelInlineJsonLimit = 8191;
// Channel messages keep fewer raw bytes than this inline.
inline constexpr std::size_t kChannelInlineBytesLimit = 1024;

// The value as the page should receive it in a direct reply: the JSON itself, or JSON.parse of it
// when it is a large object or array.
std::string reply_value_expression(std::string_view json);

// window.__BRIDGE_INTERNALS__.runCallback(<id>, <value expression>)
std::string run_callback_script(std::uint32_t id, std::string_view value_expression);

// The bytes as a JSON array of numbers, "[1,2,3]".
std::string bytes_json_array(std::span<const std::uint8_t> bytes);

// new Uint8Array([...]).buffer
std::string array_buffer_expression(std::span<const std::uint8_t> bytes);

// console.error(<message as a JSON string>)
std::string console_error_script(std::string_view message);

}  // namespace talvo::bridge
