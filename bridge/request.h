// Reading invoke messages off both transports: the "ipc" scheme's head and body, and the posted
// script message. Plain C++: the WebKit adapters hand in what the engine gave them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/reply.h"

namespace talvo::bridge {

// Request or response headers, names lower-cased.
using Headers = std::map<std::string, std::string>;

// The largest request body the scheme reads; a longer one is refused with kBodyTooLargeText.
inline constexpr std::size_t kMaxBodySize = std::size_t{64} << 20;
inline constexpr std::string_view kBodyTooLargeText = "request body exceeds 64 MiB";
inline constexpr std::string_view kScriptMessageTooLargeText = "script message exceeds 64 MiB";
// The request body bytes one web view may have read and not yet dispatched, over all its
// requests; a body that would pass it is refused with kBodiesInFlightText.
inline constexpr std::size_t kBodyBytesInFlightLimit = std::size_t{128} << 20;
inline constexpr std::string_view kBodiesInFlightText =
    "request bodies in flight for this page exceed 128 MiB: wait for answers first";
// JSON bodies longer than this are parsed on a worker thread, so that no body holds the window.
inline constexpr std::size_t kMainThreadParseLimit = std::size_t{64} << 10;
// Error texts quote at most this many bytes of what the page sent.
inline constexpr std::size_t kMaxErrorTextSize = 240;
// How deep the JSON a page sends may nest, arrays and objects together. Everything that later
// copies, compares or prints a value walks it recursively, so a deeper value is refused before
// it is parsed.
inline constexpr std::size_t kMaxJsonDepth = 256;
inline constexpr std::string_view kJsonTooDeepText =
    "invalid args: JSON nested deeper than 256 levels";

// What the scheme handler received before any byte of the body.
struct SchemeHead {
  std::string_view method;
  std::string_view path;  // the URL path as received, percent-encoded
  const Headers& headers;
  bool webview_known = false;  // the requesting view was attached
};

// How the body is to be read, decided by the content type.
enum class BodyKind { kBytes, kJson };

// A request whose head passed every check: the invoke request without its body (labels not yet
// set either), and how to read the body once the request has been admitted.
struct ParsedHead {
  InvokeRequest request;
  BodyKind body_kind = BodyKind::kBytes;
};

// Works through the head in the bridge's fixed order: method, web view, command, content type,
// invoke key, origin, callback ids, and whether the content type names a body this bridge reads.
// The result is the answer to give at once (preflight, wrong method, malformed request) or the
// parsed head. Nothing here looks at the body.
std::variant<SchemeResponse, ParsedHead> parse_scheme_head(const SchemeHead& head);

// Reads a body of at most kMaxBodySize bytes by its kind: raw bytes, or JSON (an empty body is
// the empty object). The error is the text of the 500 answer, quoting at most a short excerpt.
std::expected<InvokeBody, std::string> parse_scheme_body(BodyKind kind, Bytes body);

// The last step of the scheme handler once the whole body is in: the admitted head's request with
// the body read by parse_scheme_body, or the 500 text answer when it cannot be read. The request
// still lacks the web view and window labels unless the head's request had them.
std::variant<SchemeResponse, InvokeRequest> request_with_body(ParsedHead head, Bytes body);

// Parses JSON text from a page: a value nested deeper than kMaxJsonDepth is refused with
// kJsonTooDeepText; a parse failure gives the JSON reader's message, clipped.
std::expected<nlohmann::json, std::string> parse_page_json(std::string_view text);

// The nesting depth of JSON text, counting the brackets outside strings; stops counting once
// `limit` is passed. Text that is not JSON gives some depth all the same.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// `text` cut to at most `limit` bytes at a character boundary, marked with "..." when cut.
std::string clip_text(std::string_view text, std::size_t limit = kMaxErrorTextSize);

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

// Reads the posted text. The error is the message to show in the page's console, quoting at most
// a short excerpt of the text; a text longer than kMaxBodySize is refused with
// kScriptMessageTooLargeText.
std::expected<ScriptMessage, std::string> parse_script_message(std::string_view text,
                                                               const url::Url& page_url);

}  // namespace talvo::bridge
