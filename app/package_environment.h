// The variables the AppImage's start script points into the package's folder, which goes away
// when the game ends. The script keeps their earlier values (TALVO_ORIGINAL_<name>, absent for
// one that was unset) and lists them in TALVO_REPLACED_VARIABLES, so that programs started for the
// player, such as the browser for a link, get their own environment back instead of the game's
// modules, plug-ins and fonts.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.h"

namespace talvo::app {

// What a started program gets: each replaced variable with its earlier value, or unset (nullopt).
std::vector<std::pair<std::string, std::optional<std::string>>> original_package_variables(
    const Environment& env);

// Gives a program started through `context` the variables as they were before the package's
// start script changed them; nothing outside the package.
void restore_package_variables(GAppLaunchContext* context, const Environment& env);

}  // namespace talvo::app
