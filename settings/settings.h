// The player's stored display choice: the records, their accepted values, and the file
// "settings.json" in the per-user configuration folder that keeps them between runs.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/environment.h"

namespace talvo {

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

// The configuration base / identifier / "settings.json", resolved afresh from `env`; fails with
// "unknown path" when no base can be found.
std::expected<std::string, std::string> settings_path(const Environment& env,
                                                      std::string_view identifier);

// Parses the text of a settings file strictly; nullopt for anything that is not a UTF-8 JSON
// object of the expected shape. The record is not normalised.
std::optional<SettingsFile> parse_settings(std::string_view text);

// The stored record, normalised; the default record when the file is absent or unusable.
SettingsFile read_settings(const Environment& env, std::string_view identifier);

// Replaces the file with `settings` as given (callers normalise first). The old file is replaced
// as a whole, so a failure leaves it as it was. Fails with "unknown path" or an OS error text.
std::expected<void, std::string> write_settings(const Environment& env, std::string_view identifier,
                                                const SettingsFile& settings);

// The file's text: two-space indentation, ": " between key and value, LF line ends, final LF.
std::string render_settings(const SettingsFile& settings);

// The same record as JSON without any whitespace, as the page commands answer it.
std::string render_settings_compact(const SettingsFile& settings);

namespace detail {

// One write(2) call: bytes accepted, or -1 with errno set.
using WriteCall = ssize_t (*)(void* context, const char* data, std::size_t size);

// Writes all of `data`, retrying interrupted calls; a call that accepts nothing fails with
// "failed to write whole buffer".
std::expected<void, std::string> write_whole(WriteCall write_call, void* context,
                                             std::string_view data);

// Creates `directory` and every missing ancestor (0777 before the umask); existing ones are fine.
std::expected<void, std::string> create_directories(const std::string& directory);

}  // namespace detail

}  // namespace talvo
