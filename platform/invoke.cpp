/*
 * Decodes named arguments from a request body and words the failures. The typed readers first go
 * through arg_value, which finds the key or fails with a finished message that they pass on
 * unchanged. When the value is there but does not fit, they word the mismatch themselves or
 * through json_type_mismatch, and wrap it with invalid_args_text so that the command and key are
 * named.
 */
#include "platform/invoke.h"

#include <charconv>
#include <limits>

namespace talvo {

namespace {

// Shortest text that reads back as the same double, as the JSON reader prints it.
std::string shortest_double(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminator, so the end comes from result.ptr. The shortest form of a double
  // needs far fewer than 64 characters, so running out of room is not a case here.
  return std::string(buffer, result.ptr);
}

std::string str(std::string_view text) { return std::string(text); }

}  // namespace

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
    // Integers read "invalid value", not "invalid type": this wording suits a target that takes
    // integers but not this one, such as -1 for u32. A target that takes no integers needs its own
    // text, as arg_string has.
    case json::value_t::number_integer:
      return "invalid value: integer `" + std::to_string(value.get<std::int64_t>()) +
             "`, expected " + str(expected);
    case json::value_t::number_unsigned:
      return "invalid value: integer `" + std::to_string(value.get<std::uint64_t>()) +
             "`, expected " + str(expected);
    case json::value_t::number_float:
      return "invalid type: floating point `" + shortest_double(value.get<double>()) +
             "`, expected " + str(expected);
    case json::value_t::string:
      // Dumping the string adds the quotes and escapes, so text containing a quote stays
      // unambiguous in the message.
      return "invalid type: string " + dump_json(value) + ", expected " + str(expected);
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
  // A body that is JSON but not an object has no keys, so it ends in the same missing-key error.
  if (json->is_object()) {
    auto it = json->find(std::string(key));
    // The pointer leads into body, so it holds only while body lives unchanged. A key set to null
    // counts as present and fails later as a type mismatch.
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
  // The JSON parser stores non-negative integers as unsigned, so this is the usual path.
  // 4294967295 passes; 4294967296 falls through to the error as an invalid value.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  // is_number_integer is also true for unsigned values, which the branch above has already judged.
  // Signed storage can still hold a non-negative number when the JSON was built in code from an
  // int. Floats match neither branch, so 1.0 is refused.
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
  // Caught before json_type_mismatch, which would call the integer an invalid value.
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

}  // namespace talvo
