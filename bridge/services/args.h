// Argument decoding shared by the services, on top of the bridge's own (platform/invoke.h): the
// same failure texts, for the shapes the services take.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/invoke.h"

namespace talvo::bridge::services {

// An optional argument: nullopt when the key is missing or null.
std::expected<std::optional<std::string>, std::string> arg_optional_string(std::string_view command,
                                                                           std::string_view key,
                                                                           const InvokeBody& body);
std::expected<std::optional<std::uint32_t>, std::string> arg_optional_u32(std::string_view command,
                                                                          std::string_view key,
                                                                          const InvokeBody& body);
std::expected<bool, std::string> arg_bool(std::string_view command, std::string_view key,
                                          const InvokeBody& body);
// An array of strings.
std::expected<std::vector<std::string>, std::string> arg_strings(std::string_view command,
                                                                 std::string_view key,
                                                                 const InvokeBody& body);
// An array of numbers 0..255, or the raw bytes of a bytes payload.
std::expected<Bytes, std::string> arg_bytes(std::string_view command, std::string_view key,
                                            const InvokeBody& body);

// A success answer holding a text that goes to the page as a JSON string. A text that is not
// valid UTF-8 cannot be carried faithfully, so it fails instead:
//   "path is not valid UTF-8: TEXT" (with the broken bytes replaced)
InvokeAnswer path_answer(const std::string& path);

}  // namespace talvo::bridge::services
