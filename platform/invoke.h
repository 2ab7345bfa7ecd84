// What a command receives from the page and what it answers, shared by every command handler.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvo {

using Bytes = std::vector<std::uint8_t>;

// The request body: a JSON value, or raw bytes when the page sent binary data.
using InvokeBody = std::variant<nlohmann::json, Bytes>;

// JSON as text. Strings from outside (labels, titles, paths, payloads) may hold bytes that are not
// UTF-8; they are replaced (U+FFFD) rather than allowed to throw on their way to the page.
std::string dump_json(const nlohmann::json& value);
// A value from a page as it may stand in an error text: its JSON text cut to at most `limit`
// bytes at a character boundary, marked "..." when cut. No more of the value is printed than
// the excerpt needs, however large or deep it is.
inline constexpr std::size_t kJsonExcerptSize = 160;
std::string json_excerpt(const nlohmann::json& value, std::size_t limit = kJsonExcerptSize);
// The same, keeping the order in which the object's keys were set.
template <typename Json>
requires std::same_as<Json, nlohmann::ordered_json> std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One answer to one invoke: success with JSON text, success with raw bytes, or failure with a JSON
// value (as a rule a string holding a message).
struct InvokeAnswer {
  enum class Kind { kJson, kBytes, kError };
  Kind kind = Kind::kJson;
  std::string json;  // JSON text, for kJson and kError
  Bytes bytes;       // for kBytes

  static InvokeAnswer ok_json_text(std::string text) { return {Kind::kJson, std::move(text), {}}; }
  static InvokeAnswer ok(const nlohmann::json& value) { return ok_json_text(dump_json(value)); }
  static InvokeAnswer ok_bytes(Bytes data) { return {Kind::kBytes, {}, std::move(data)}; }
  static InvokeAnswer error(const nlohmann::json& value) {
    return {Kind::kError, dump_json(value), {}};
  }
};

// Argument decoding. Each function reads the argument `key` of `command` from the body and gives
// the bridge's exact failure text:
//   missing key:    "invalid args `KEY` for command `CMD`: command CMD missing required key KEY"
//   bytes payload:  "invalid args `KEY` for command `CMD`: command CMD expected a value for key KEY
//                    but the IPC call used a bytes payload"
//   wrong type:     "invalid args `KEY` for command `CMD`: " + the JSON reader's description,
//                   e.g. "invalid type: string \"1920\", expected u32".
std::expected<const nlohmann::json*, std::string> arg_value(std::string_view command,
                                                            std::string_view key,
                                                            const InvokeBody& body);
std::expected<std::uint32_t, std::string> arg_u32(std::string_view command, std::string_view key,
                                                  const InvokeBody& body);
std::expected<std::string, std::string> arg_string(std::string_view command, std::string_view key,
                                                   const InvokeBody& body);

// The longest text a page may give as a name the shell keeps: an event name, a label, a menu
// item's id, text or accelerator.
inline constexpr std::size_t kMaxNameTextSize = 4096;
// The failure of a text argument `key` of `command` longer than kMaxNameTextSize:
//   "invalid args `KEY` for command `CMD`: a text of N bytes is longer than the limit of 4096
//    bytes"; nothing for a text within it.
std::optional<std::string> name_text_too_long(std::string_view command, std::string_view key,
                                              std::string_view text);
// arg_string for a name the shell keeps: also refused when longer than kMaxNameTextSize.
std::expected<std::string, std::string> arg_name(std::string_view command, std::string_view key,
                                                 const InvokeBody& body);

// "invalid args `KEY` for command `CMD`: INNER"
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view inner);

// The JSON reader's description of a value that is not of the expected type, e.g.
// "invalid type: string \"abc\", expected u32" or "invalid value: integer `-1`, expected u32".
std::string json_type_mismatch(const nlohmann::json& value, std::string_view expected);

}  // namespace talvo
