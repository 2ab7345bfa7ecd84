// Semantic versions: major.minor.patch with optional pre-release and build metadata.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace talvo {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;     // empty when absent
  std::string build_metadata;  // empty when absent

  // The canonical text, e.g. "0.2.1" or "1.0.0-rc.1+abc".
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace talvo
