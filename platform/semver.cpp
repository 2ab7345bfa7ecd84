/*
 * Parses a semantic version by cutting it from the right: build metadata, then pre-release, then
 * the three numbers that remain. Each piece is checked as it is cut, and the first failure ends
 * the parse with its message. to_string puts the pieces back in the same layout, treating an empty
 * string as an absent part.
 */
#include "platform/semver.h"

#include <cctype>
#include <charconv>
#include <vector>

namespace talvo {

namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    // On the last part at is npos, and the huge count is clamped by substr to the end of the text.
    // Empty pieces are kept: "1..2" gives three parts and "" gives one, so callers can refuse
    // them.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// A numeric identifier: digits only, no leading zero unless it is "0".
std::expected<std::uint64_t, std::string> parse_number(std::string_view part, const char* what) {
  if (part.empty()) return std::unexpected(std::string("empty ") + what + " version number");
  if (part.size() > 1 && part[0] == '0') {
    return std::unexpected(std::string("invalid leading zero in ") + what + " version number");
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars stops quietly at the first non-digit, so "1x" is caught by the end check; ec
  // catches a missing digit or a value beyond 64 bits.
  if (ec != std::errc() || end != part.data() + part.size()) {
    return std::unexpected(std::string("invalid ") + what + " version number");
  }
  return value;
}

bool valid_identifiers(std::string_view text, bool numeric_rule) {
  for (std::string_view id : split(text, '.')) {
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      // The cast matters because a negative char is undefined input for isalnum.
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) all_digits = false;
    }
    // With numeric_rule, "rc.01" fails while "rc.0" and "rc.01a" pass. Build metadata is checked
    // without it, so "001" is fine there.
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build_metadata.empty()) out += "+" + build_metadata;
  return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer version;
  // The plus goes first because metadata may contain hyphens: in "1.0.0+a-b" the hyphen must not
  // start a pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build_metadata = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build_metadata, false)) {
      return std::unexpected(std::string("invalid build metadata"));
    }
    text = text.substr(0, plus);
  }
  // Only the first hyphen separates, so "1.0.0-rc-1" yields "rc-1". A bare "1.0.0-" fails, as an
  // empty identifier is invalid.
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) {
      return std::unexpected(std::string("invalid pre-release"));
    }
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> core = split(text, '.');
  if (core.size() != 3) return std::unexpected(std::string("expected major.minor.patch"));
  auto major = parse_number(core[0], "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(core[1], "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(core[2], "patch");
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace talvo
