/*
 * Decodes the arguments of a page's command and words the failure when one is missing or of the
 * wrong kind. The typed readers start from arg_value, which finds the key in the body, then check
 * the JSON kind and range themselves. Failures pass through invalid_args_text, so they share one
 * prefix, and a reader built on another hands the inner error on unchanged. Values quoted in a
 * failure go through json_excerpt, which bounds their length. Nothing here keeps state between
 * calls.
 */
#include "platform/invoke.h"

#include <charconv>
#include <limits>

namespace talvo {

namespace {

// Shortest text that reads back as the same double, as the JSON reader prints it.
std::string shortest_double(double value) {
  // The shortest form of a double takes at most 24 characters, so the buffer cannot run out.
  // to_chars writes no terminating zero, which is why the end pointer sets the length.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string str(std::string_view text) { return std::string(text); }

// Appends the JSON of `value` until `out` holds more than `limit` bytes. Each level adds at
// least one byte before it descends, so the walk goes at most `limit` levels deep.
void append_excerpt(const nlohmann::json& value, std::string& out, std::size_t limit) {
  if (out.size() > limit) return;
  switch (value.type()) {
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        // Stopping here leaves the bracket open. That is harmless, because `out` is already over
        // the limit and json_excerpt will cut its end off.
        if (out.size() > limit) return;
        if (!first) out.push_back(',');
        first = false;
        append_excerpt(item, out, limit);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (out.size() > limit) return;
        if (!first) out.push_back(',');
        first = false;
        // The key is wrapped as a JSON string so that it gets the same quotes and escapes as a
        // value. Cutting it to limit + 1 bytes first avoids copying a huge key, and still puts
        // `out` over the limit.
        append_excerpt(nlohmann::json(std::string_view(key).substr(0, limit + 1)), out, limit);
        out.push_back(':');
        append_excerpt(item, out, limit);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // Only the beginning can be shown; a cut through a character prints as U+FFFD, which the
      // final cut removes with the rest.
      if (text.size() > limit + 1) {
        // With a limit of 160, 161 bytes and two quotes make at least 163, so a shortened string
        // always exceeds the limit and gets the "..." mark.
        out += dump_json(nlohmann::json(std::string_view(text).substr(0, limit + 1)));
      } else {
        out += dump_json(value);
      }
      return;
    }
    default:
      out += dump_json(value);
      return;
  }
}

}  // namespace

std::string json_excerpt(const nlohmann::json& value, std::size_t limit) {
  std::string out;
  append_excerpt(value, out, limit);
  if (out.size() <= limit) return out;
  constexpr std::string_view kMark = "...";
  // With a limit of 160 the cut starts at 157, leaving three bytes for the mark. `out[cut]` is the
  // first byte dropped: while it is a UTF-8 continuation byte the cut moves back, so a character
  // at bytes 156 to 158 goes entirely. A limit of three or less leaves just the mark.
  std::size_t cut = limit > kMark.size() ? limit - kMark.size() : 0;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out.append(kMark);
  return out;
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view inner) {
  return "invalid args `" + str(key) + "` for command `" + str(command) + "`: " + str(inner);
}

std::string json_type_mismatch(const nlohmann::json& value, std::string_view expected) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::null:
      return "invalid type: null, expected " + str(expected);
    case json::value_t::boolean:
      return std::string("invalid type: boolean `") + (value.get<bool>() ? "true" : "false") +
             "`, expected " + str(expected);
    case json::value_t::number_integer:
      return "invalid value: integer `" + std::to_string(value.get<std::int64_t>()) +
             "`, expected " + str(expected);
    case json::value_t::number_unsigned:
      // Read as unsigned, since a number above the signed 64-bit maximum would otherwise print as
      // negative.
      return "invalid value: integer `" + std::to_string(value.get<std::uint64_t>()) +
             "`, expected " + str(expected);
    case json::value_t::number_float:
      return "invalid type: floating point `" + shortest_double(value.get<double>()) +
             "`, expected " + str(expected);
    case json::value_t::string:
      return "invalid type: string " + json_excerpt(value) + ", expected " + str(expected);
    case json::value_t::array:
      return "invalid type: sequence, expected " + str(expected);
    case json::value_t::object:
      return "invalid type: map, expected " + str(expected);
    default:
      return "invalid type: value, expected " + str(expected);
  }
}

std::expected<const nlohmann::json*, std::string> arg_value(std::string_view command,
                                                            std::string_view key,
                                                            const InvokeBody& body) {
  const auto* json = std::get_if<nlohmann::json>(&body);
  if (json == nullptr) {
    return std::unexpected(invalid_args_text(command, key,
                                             "command " + str(command) +
                                                 " expected a value for key " + str(key) +
                                                 " but the IPC call used a bytes payload"));
  }
  // A JSON body that is not an object ends in the same "missing required key" failure. A key that
  // is present with null counts as found, so the typed readers report its type instead. The
  // pointer returned leads into `body`, which must outlive it.
  if (json->is_object()) {
    auto it = json->find(std::string(key));
    if (it != json->end()) return &*it;
  }
  return std::unexpected(invalid_args_text(
      command, key, "command " + str(command) + " missing required key " + str(key)));
}

std::expected<std::uint32_t, std::string> arg_u32(std::string_view command, std::string_view key,
                                                  const InvokeBody& body) {
  auto value = arg_value(command, key, body);
  if (!value) return std::unexpected(value.error());
  const nlohmann::json& v = **value;
  // 4294967295 is the largest number accepted; 4294967296 falls through to "invalid value: integer
  // `4294967296`, expected u32".
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  // is_number_integer is true for both the signed and the unsigned kind, hence the second test.
  // Parsed JSON has only negative numbers in the signed kind, but a value built in C++ from an int
  // may be a positive one.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    std::int64_t n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(n);
  }
  return std::unexpected(invalid_args_text(command, key, json_type_mismatch(v, "u32")));
}

std::expected<std::string, std::string> arg_string(std::string_view command, std::string_view key,
                                                   const InvokeBody& body) {
  auto value = arg_value(command, key, body);
  if (!value) return std::unexpected(value.error());
  const nlohmann::json& v = **value;
  // Handled before json_type_mismatch, which words integers as "invalid value" because it expects
  // them to be out of range.
  if (v.is_number_integer()) {
    // Any integer is of the wrong type here, whatever its value.
    std::string number = v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>())
                                                : std::to_string(v.get<std::int64_t>());
    return std::unexpected(invalid_args_text(
        command, key, "invalid type: integer `" + number + "`, expected a string"));
  }
  if (!v.is_string()) {
    return std::unexpected(invalid_args_text(command, key, json_type_mismatch(v, "a string")));
  }
  return (*value)->get<std::string>();
}

std::optional<std::string> name_text_too_long(std::string_view command, std::string_view key,
                                              std::string_view text) {
  // Counts bytes, not characters; a text of exactly 4096 bytes still passes.
  if (text.size() <= kMaxNameTextSize) return std::nullopt;
  return invalid_args_text(command, key,
                           "a text of " + std::to_string(text.size()) +
                               " bytes is longer than the limit of " +
                               std::to_string(kMaxNameTextSize) + " bytes");
}

std::expected<std::string, std::string> arg_name(std::string_view command, std::string_view key,
                                                 const InvokeBody& body) {
  auto text = arg_string(command, key, body);
  if (!text) return text;
  // Checked after arg_string, so a missing key or wrong type is reported before any length.
  if (auto too_long = name_text_too_long(command, key, *text)) return std::unexpected(*too_long);
  return text;
}

}  // namespace talvo
