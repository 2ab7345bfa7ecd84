// Reading invoke messages off both transports, and the HTTP answers of the "ipc" scheme. Plain C++:
// the WebKit adapters hand in what the engine gave them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/bridge.h"

namespace talvo::bridge {

// Request or response headers, names lower-cased.
using Headers = std::map<std::string, std::string>;

// One "ipc" scheme answer as the engine will see it.
struct SchemeResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string content_type;                                  // empty: none
  Bytes body;
};

// What the scheme handler received.
struct SchemeRequest {
  std::string_view method;
  std::string_view path;  // the URL path as received, percent-encoded
  const Headers& headers;
  std::span<const std::uint8_t> body;
  bool webview_known = false;  // the requesting view was attached
};

// Works through a scheme request in the bridge's fixed order. The result is either the answer to
// give at once (preflight, wrong method, malformed request) or the invoke request to dispatch;
// the latter still lacks the web view and window labels.
std::variant<SchemeResponse, InvokeRequest> parse_scheme_request(const SchemeRequest& request);

// The answer of the scheme for a handler's answer; a byte result moves into the body uncopied.
SchemeResponse scheme_response(InvokeAnswer answer);

// An unsigned 32-bit decimal: one optional leading "+", then at least one digit and nothing else.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

// True when every character is a tab or in the visible ASCII range (space included).
bool is_visible_ascii(std::string_view text);

// A parsed media type: type and subtype lower-cased, parameters kept as received.
struct MediaType {
  std::string type;
  std::string subtype;
  bool has_parameters = false;
};
std::optional<MediaType> parse_media_type(std::string_view text);

// A script message after reading: the request (labels not yet set) and the flag the reply path
// needs.
struct ScriptMessage {
  InvokeRequest request;
  bool custom_protocol_ipc_blocked = false;
};

// Reads the posted text. The error is the message to show in the page's console.
std::expected<ScriptMessage, std::string> parse_script_message(std::string_view text,
                                                               const url::Url& page_url);

}  // namespace talvo::bridge
