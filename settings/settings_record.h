// The player's stored display choice as plain records: defaults, the accepted values, and the
// JSON texts the records are read from and written as. No file access here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvo::settings {

struct DisplaySettings {
  std::uint32_t width = 1280;
  std::uint32_t height = 800;
  std::string mode = "windowed";

  friend bool operator==(const DisplaySettings&, const DisplaySettings&) = default;
};

struct SettingsFile {
  DisplaySettings display;

  friend bool operator==(const SettingsFile&, const SettingsFile&) = default;
};

// Windowed, 1280 x 800: what is used whenever nothing acceptable is stored.
SettingsFile default_settings();

// The window sizes the shell offers, in the order they are tried.
inline constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 5> kAcceptedSizes{{
    {1280, 720},
    {1280, 800},
    {1600, 900},
    {1920, 1080},
    {2560, 1440},
}};

// The record unchanged when its mode is one of "windowed", "borderless", "fullscreen" (byte for
// byte) and its size is one of kAcceptedSizes; otherwise the whole default record.
SettingsFile normalize_settings(SettingsFile settings);

// Parses the text of a settings file strictly; nullopt for anything that is not a UTF-8 JSON
// object of the expected shape. The record is not normalised.
std::optional<SettingsFile> parse_settings(std::string_view text);

// The file's text: two-space indentation, ": " between key and value, LF line ends, final LF.
std::string render_settings(const SettingsFile& settings);

// The same record as JSON without any whitespace, as the page commands answer it.
std::string render_settings_compact(const SettingsFile& settings);

}  // namespace talvo::settings
