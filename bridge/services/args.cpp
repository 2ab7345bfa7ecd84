#include "bridge/services/args.h"

#include "bridge/services/resources.h"
#include "platform/utf8.h"

namespace talvo::bridge::services {

namespace {

// True for a missing key and for an explicit null, so {} and {"key": null} count the same. A bytes
// body or JSON that is not an object is not absent: the required decoder then decides what to
// report.
bool absent(const InvokeBody& body, std::string_view key) {
  const auto* json = std::get_if<nlohmann::json>(&body);
  if (json == nullptr || !json->is_object()) return false;
  auto it = json->find(std::string(key));
  return it == json->end() || it->is_null();
}

}  // namespace

// The outer expected carries a decoding failure, the inner optional a missing argument; callers
// have to test both.
std::expected<std::optional<std::string>, std::string> arg_optional_string(std::string_view command,
                                                                           std::string_view key,
                                                                           const InvokeBody& body) {
  if (absent(body, key)) return std::optional<std::string>();
  auto value = arg_string(command, key, body);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

std::expected<std::optional<std::uint32_t>, std::string> arg_optional_u32(std::string_view command,
                                                                          std::string_view key,
                                                                          const InvokeBody& body) {
  if (absent(body, key)) return std::optional<std::uint32_t>();
  auto value = arg_u32(command, key, body);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::uint32_t>(*value);
}

std::expected<bool, std::string> arg_bool(std::string_view command, std::string_view key,
                                          const InvokeBody& body) {
  auto value = arg_value(command, key, body);
  if (!value) return std::unexpected(value.error());
  // No conversion takes place: 0, 1 and the string "true" are refused.
  if (!(*value)->is_boolean()) {
    return std::unexpected(
        invalid_args_text(command, key, json_type_mismatch(**value, "a boolean")));
  }
  return (*value)->get<bool>();
}

// An empty array gives an empty vector, not an error.
std::expected<std::vector<std::string>, std::string> arg_strings(std::string_view command,
                                                                 std::string_view key,
                                                                 const InvokeBody& body) {
  auto value = arg_value(command, key, body);
  if (!value) return std::unexpected(value.error());
  const nlohmann::json& v = **value;
  if (!v.is_array()) {
    return std::unexpected(invalid_args_text(command, key, json_type_mismatch(v, "a sequence")));
  }
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) {
      return std::unexpected(invalid_args_text(command, key, json_type_mismatch(item, "a string")));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<Bytes, std::string> arg_bytes(std::string_view command, std::string_view key,
                                            const InvokeBody& body) {
  // A bytes payload has no keys, so the whole body is the argument and the key is not looked at.
  if (const auto* raw = std::get_if<Bytes>(&body)) return *raw;
  auto value = arg_value(command, key, body);
  if (!value) return std::unexpected(value.error());
  const nlohmann::json& v = **value;
  if (!v.is_array()) {
    return std::unexpected(invalid_args_text(command, key, json_type_mismatch(v, "a sequence")));
  }
  Bytes out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // Floats are refused even when whole, such as 1.0. An unsigned number too large for int64
    // turns negative in the conversion, for example 18446744073709551615 becomes -1, and so fails
    // the first comparison.
    if (!item.is_number_integer() || item.get<std::int64_t>() < 0 ||
        item.get<std::int64_t>() > 255) {
      return std::unexpected(invalid_args_text(command, key, json_type_mismatch(item, "u8")));
    }
    out.push_back(static_cast<std::uint8_t>(item.get<std::int64_t>()));
  }
  return out;
}

// File names on Linux are plain bytes without a fixed encoding, so even a path that opens fine can
// fail here.
InvokeAnswer path_answer(const std::string& path) {
  if (!utf8::is_valid(path)) return InvokeAnswer::error("path is not valid UTF-8: " + path);
  return InvokeAnswer::ok(nlohmann::json(path));
}

}  // namespace talvo::bridge::services
