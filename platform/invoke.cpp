#include "platform/invoke.h"

#include <format>
#include <limits>

namespace talvo {

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view inner) {
  return std::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

std::string json_type_mismatch(const nlohmann::json& value, std::string_view expected) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::null:
      return std::format("invalid type: null, expected {}", expected);
    case json::value_t::boolean:
      return std::format("invalid type: boolean `{}`, expected {}", value.get<bool>(), expected);
    case json::value_t::number_integer:
      return std::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(),
                         expected);
    case json::value_t::number_unsigned:
      return std::format("invalid value: integer `{}`, expected {}", value.get<std::uint64_t>(),
                         expected);
    case json::value_t::number_float:
      return std::format("invalid type: floating point `{}`, expected {}", value.get<double>(),
                         expected);
    case json::value_t::string:
      return std::format("invalid type: string {}, expected {}", value.dump(), expected);
    case json::value_t::array:
      return std::format("invalid type: sequence, expected {}", expected);
    case json::value_t::object:
      return std::format("invalid type: map, expected {}", expected);
    default:
      return std::format("invalid type: value, expected {}", expected);
  }
}

std::expected<const nlohmann::json*, std::string> arg_value(std::string_view command,
                                                           std::string_view key,
                                                           const InvokeBody& body) {
  const auto* json = std::get_if<nlohmann::json>(&body);
  if (json == nullptr) {
    return std::unexpected(invalid_args_text(
        command, key,
        std::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command, key)));
  }
  if (json->is_object()) {
    auto it = json->find(std::string(key));
    if (it != json->end()) return &*it;
  }
  return std::unexpected(
      invalid_args_text(command, key, std::format("command {} missing required key {}", command, key)));
}

std::expected<std::uint32_t, std::string> arg_u32(std::string_view command, std::string_view key,
                                                  const InvokeBody& body) {
  auto value = arg_value(command, key, body);
  if (!value) return std::unexpected(value.error());
  const nlohmann::json& v = **value;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    std::int64_t n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return std::unexpected(invalid_args_text(command, key, json_type_mismatch(v, "u32")));
}

std::expected<std::string, std::string> arg_string(std::string_view command, std::string_view key,
                                                   const InvokeBody& body) {
  auto value = arg_value(command, key, body);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) {
    return std::unexpected(invalid_args_text(command, key, json_type_mismatch(**value, "a string")));
  }
  return (*value)->get<std::string>();
}

}  // namespace talvo
