#include "bridge/request.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace talvo::bridge {
namespace {

// The lookup is exact, so `name` must be lower-case like the keys of Headers. The pointer refers
// into the map and is null when the header is absent.
const std::string* find_header(const Headers& headers, std::string_view name) {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? nullptr : &it->second;
}

bool is_token_char(char c) {
  // The cast matters: isalnum is undefined for the negative values that a signed char takes above
  // 0x7f.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_http_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_http_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_http_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A header that must be present and visible ASCII.
std::expected<std::string, std::string> text_header(const Headers& headers, std::string_view name,
                                                    std::string_view missing_name,
                                                    std::string_view not_string_text) {
  const std::string* value = find_header(headers, name);
  if (value == nullptr) return std::unexpected("missing " + std::string(missing_name) + " header");
  // An empty value passes this test, so a header that is present but empty is returned as "" and
  // not reported as missing.
  if (!is_visible_ascii(*value)) return std::unexpected(std::string(not_string_text));
  return *value;
}

std::expected<std::uint32_t, std::string> id_header(const Headers& headers, std::string_view name,
                                                    std::string_view missing_name,
                                                    std::string_view word) {
  auto text = text_header(headers, name, missing_name,
                          "Bridge " + std::string(word) + " header value must be a string");
  if (!text) return std::unexpected(text.error());
  auto id = parse_u32_decimal(*text);
  if (!id)
    return std::unexpected("Bridge " + std::string(word) +
                           " header value must be a numeric string");
  return *id;
}

}  // namespace

bool is_visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  // Only one sign is dropped: "+7" gives 7, "++7" fails in the loop at the second sign, and "+"
  // alone fails as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit value far from overflow however long the text is.
    // "4294967295" passes and "4294967296" is refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The media type grammar of HTTP: type "/" subtype *( OWS ";" OWS parameter ), a parameter being
// token "=" ( token / quoted-string ).
std::optional<MediaType> parse_media_type(std::string_view text) {
  text = trim(text);
  // Consumes from the captured `text`, so each call continues where the last one stopped. An empty
  // token means that no token character came next, which the callers treat as malformed.
  auto take_token = [&text]() {
    std::size_t n = 0;
    while (n < text.size() && is_token_char(text[n])) ++n;
    std::string_view token = text.substr(0, n);
    text.remove_prefix(n);
    return token;
  };
  MediaType media;
  std::string_view type = take_token();
  // No space is allowed around the slash: in "text /html" the token ends at the space, which is
  // not '/'.
  if (type.empty() || text.empty() || text.front() != '/') return std::nullopt;
  text.remove_prefix(1);
  std::string_view subtype = take_token();
  if (subtype.empty()) return std::nullopt;
  media.type = lower(type);
  media.subtype = lower(subtype);
  while (true) {
    text = trim(text);
    if (text.empty()) break;
    if (text.front() != ';') return std::nullopt;
    text.remove_prefix(1);
    text = trim(text);
    if (text.empty()) break;  // a trailing ";" carries no parameter
    if (take_token().empty() || text.empty() || text.front() != '=') return std::nullopt;
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '"') {
      // Starts behind the opening quote. A backslash skips the character after it, so in "a\"b"
      // the inner quote does not end the string. A missing closing quote or a final backslash
      // takes i to the end or past it, which is refused.
      std::size_t i = 1;
      for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return std::nullopt;
      text.remove_prefix(i + 1);
    } else if (take_token().empty()) {
      return std::nullopt;
    }
    // Reached only after a whole parameter was read, so "application/json;" still counts as having
    // none.
    media.has_parameters = true;
  }
  return media;
}

std::string clip_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  constexpr std::string_view kMark = "...";
  // With the limit of 240 the cut starts at byte 237, leaving room for the mark. If that byte
  // continues a character, the cut moves back to the character's first byte and the whole
  // character is dropped.
  std::size_t cut = limit > kMark.size() ? limit - kMark.size() : 0;
  // Back off continuation bytes so that a multi-byte character is never split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out.append(kMark);
  return out;
}

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

std::expected<nlohmann::json, std::string> parse_page_json(std::string_view text) {
  if (json_nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return std::unexpected(std::string(kJsonTooDeepText));
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(clip_text(e.what()));
  }
}

// The order of the checks decides which error a page sees when several things are wrong: a bad
// content type is reported before a missing invoke key.
std::variant<SchemeResponse, ParsedHead> parse_scheme_head(const SchemeHead& head) {
  // 1. Method.
  if (head.method == "OPTIONS") {
    // A browser's preflight does not carry the values of the custom headers, so it has to be
    // answered before any check that needs them.
    SchemeResponse preflight;
    preflight.headers.emplace_back("Access-Control-Allow-Headers", "*");
    return preflight;
  }
  if (head.method != "POST") return plain_text_response(405, "only POST and OPTIONS are allowed");

  // 2. The web view that sent it.
  if (!head.webview_known) return plain_text_response(500, "failed to acquire webview reference");

  ParsedHead parsed;
  InvokeRequest& invoke = parsed.request;
  // 3. Command.
  std::string_view path = head.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The slash is removed before decoding, so "/a%7Cb" becomes "a|b", while an encoded slash at the
  // front stays part of the command.
  invoke.command = url::utf8_lossy(url::percent_decode(path));

  // 4. Content type. A value the header parser would not read as text counts as absent.
  std::string content_type(kOctetStream);
  if (const std::string* header = find_header(head.headers, "content-type");
      header != nullptr && is_visible_ascii(*header)) {
    // Without a usable header the octet-stream default stands, and the body is read as raw bytes.
    content_type = *header;
  }
  auto media = parse_media_type(content_type);
  if (!media) return plain_text_response(500, "unknown content type");

  // 5. Invoke key.
  auto key = text_header(head.headers, "bridge-invoke-key", "Bridge-Invoke-Key",
                         "Bridge invoke key header value must be a string");
  if (!key) return plain_text_response(500, key.error());
  invoke.invoke_key = std::move(*key);

  // 6. Origin.
  auto origin =
      text_header(head.headers, "origin", "Origin", "Origin header value must be a string");
  if (!origin) return plain_text_response(500, origin.error());
  auto page_url = url::parse(*origin);
  if (!page_url) return plain_text_response(500, "Origin header is not a valid URL");
  invoke.page_url = std::move(*page_url);

  // 7 and 8. Callback ids.
  auto callback = id_header(head.headers, "bridge-callback", "Bridge-Callback", "callback");
  if (!callback) return plain_text_response(500, callback.error());
  invoke.callback = *callback;
  auto error = id_header(head.headers, "bridge-error", "Bridge-Error", "error");
  if (!error) return plain_text_response(500, error.error());
  invoke.error = *error;

  // 9. The kinds of body this bridge reads; any other is refused before it is read.
  bool is_application = media->type == "application" && !media->has_parameters;
  // Parameters rule out both kinds: "application/json; charset=utf-8" is refused, although its
  // type and subtype match.
  if (is_application && media->subtype == "octet-stream") {
    parsed.body_kind = BodyKind::kBytes;
  } else if (is_application && media->subtype == "json") {
    parsed.body_kind = BodyKind::kJson;
  } else {
    return plain_text_response(500,
                               clip_text("content type " + content_type + " is not implemented"));
  }

  // The head only refers to the caller's map, while the parsed request has to last until the body
  // is in, so the headers are copied. Doing it last spares refused requests the copy.
  invoke.headers = head.headers;
  return parsed;
}

std::expected<InvokeBody, std::string> parse_scheme_body(BodyKind kind, Bytes body) {
  if (body.size() > kMaxBodySize) return std::unexpected(std::string(kBodyTooLargeText));
  if (kind == BodyKind::kBytes) return InvokeBody(std::move(body));
  if (body.empty()) return InvokeBody(nlohmann::json::object());
  auto value =
      parse_page_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!value) return std::unexpected(std::move(value.error()));
  return InvokeBody(std::move(*value));
}

std::variant<SchemeResponse, InvokeRequest> request_with_body(ParsedHead head, Bytes body) {
  auto read = parse_scheme_body(head.body_kind, std::move(body));
  if (!read) return plain_text_response(500, read.error());
  head.request.body = std::move(*read);
  // A member is not moved implicitly on return; without std::move the request and its body would
  // be copied.
  return std::move(head.request);
}

namespace {

std::expected<std::uint32_t, std::string> record_u32(const nlohmann::json& record,
                                                     std::string_view field) {
  auto it = record.find(std::string(field));
  if (it == record.end()) return std::unexpected("missing field `" + std::string(field) + "`");
  // The parser stores only non-negative integers as unsigned, so -1, 7.0 and "7" all end in the
  // mismatch error, as does 4294967296.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  return std::unexpected(json_type_mismatch(*it, "u32"));
}

std::expected<ScriptMessage, std::string> read_script_message(std::string_view text,
                                                              const url::Url& page_url) {
  auto parsed = parse_page_json(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  nlohmann::json record = std::move(*parsed);
  if (!record.is_object()) {
    return std::unexpected(json_type_mismatch(record, "struct InvokeMessage"));
  }

  ScriptMessage message;
  InvokeRequest& request = message.request;
  request.page_url = page_url;

  auto cmd = record.find("cmd");
  if (cmd == record.end()) return std::unexpected("missing field `cmd`");
  if (!cmd->is_string()) return std::unexpected(json_type_mismatch(*cmd, "a string"));
  request.command = cmd->get<std::string>();

  auto callback = record_u32(record, "callback");
  if (!callback) return std::unexpected(callback.error());
  request.callback = *callback;
  auto error = record_u32(record, "error");
  if (!error) return std::unexpected(error.error());
  request.error = *error;

  auto payload = record.find("payload");
  if (payload == record.end()) return std::unexpected("missing field `payload`");
  request.body = std::move(*payload);

  if (auto options = record.find("options"); options != record.end() && !options->is_null()) {
    if (!options->is_object())
      return std::unexpected(json_type_mismatch(*options, "struct Options"));
    if (auto headers = options->find("headers"); headers != options->end() && !headers->is_null()) {
      if (!headers->is_object()) return std::unexpected(json_type_mismatch(*headers, "a map"));
      for (const auto& [name, value] : headers->items()) {
        if (!value.is_string()) return std::unexpected(json_type_mismatch(value, "a string"));
        request.headers[lower(name)] = value.get<std::string>();
      }
    }
    if (auto blocked = options->find("customProtocolIpcBlocked");
        blocked != options->end() && !blocked->is_null()) {
      if (!blocked->is_boolean()) return std::unexpected(json_type_mismatch(*blocked, "a boolean"));
      message.custom_protocol_ipc_blocked = blocked->get<bool>();
    }
  }

  auto key = record.find("__BRIDGE_INVOKE_KEY__");
  if (key == record.end()) return std::unexpected("missing field `__BRIDGE_INVOKE_KEY__`");
  if (!key->is_string()) return std::unexpected(json_type_mismatch(*key, "a string"));
  request.invoke_key = key->get<std::string>();
  return message;
}

}  // namespace

std::expected<ScriptMessage, std::string> parse_script_message(std::string_view text,
                                                               const url::Url& page_url) {
  // Measured before parsing, so an oversized text never costs a parse.
  if (text.size() > kMaxBodySize) return std::unexpected(std::string(kScriptMessageTooLargeText));
  auto message = read_script_message(text, page_url);
  if (!message) return std::unexpected(clip_text(message.error()));
  return message;
}

}  // namespace talvo::bridge
