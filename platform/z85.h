// Z85, the base-85 text encoding of 4-byte groups.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace talvo {

// Encodes `bytes`, whose length must be a multiple of 4, as 5 characters per 4 bytes (each group
// read as a big-endian 32-bit number). Returns nullopt for any other length.
std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);

}  // namespace talvo
