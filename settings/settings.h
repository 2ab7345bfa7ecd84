// The file "settings.json" in the per-user configuration folder that keeps the player's display
// choice between runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "settings/settings_record.h"

namespace talvo::settings {

// The configuration base / identifier / "settings.json", resolved afresh from `env`; fails with
// "unknown path" when no base can be found.
std::expected<std::string, std::string> settings_path(const Environment& env,
                                                      std::string_view identifier);

// The stored record, normalised; the default record when the file is absent or unusable. Never
// blocks on what is in the file's place: anything but a regular file of at most 1 MiB is not
// read, and a warning on standard error says so. Running out of memory gives the default too.
SettingsFile read_settings(const Environment& env, std::string_view identifier) noexcept;

// Replaces the file with `settings` as given (callers normalise first). The old file is replaced
// as a whole, so a failure leaves it as it was. A symbolic link stays in place and the file it
// finally names is replaced (or created). Temporary files that killed earlier saves left beside
// the file are removed after a successful save. Fails with "unknown path", an OS error text or
// "out of memory".
std::expected<void, std::string> write_settings(const Environment& env, std::string_view identifier,
                                                const SettingsFile& settings) noexcept;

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

}  // namespace talvo::settings
