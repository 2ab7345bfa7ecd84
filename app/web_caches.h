// The caches the web engine and its confined web process write to. The engine binds into the web
// process, read-write, the font cache and the parent of GStreamer's registry under the user's
// cache folder; with the defaults that parent is the cache folder itself, with every other
// program's caches and thumbnails. Pointing this process's cache folder at the shell's own
// ($XDG_CACHE_HOME/<identifier>) and the registry into a folder of its own keeps the web process
// to the shell's own caches. Programs the shell starts for the player (the browser for a link)
// get the user's own settings back.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

#include "platform/environment.h"

namespace talvo::app {

// The folders chosen for one run; empty when no cache folder can be determined.
struct WebCaches {
  std::string cache_home;       // the shell's own cache folder, $XDG_CACHE_HOME/<identifier>
  std::string registry_folder;  // the folder of GStreamer's registry, inside it
};

// The folders for `identifier` under the user's cache folder (XDG_CACHE_HOME, else ~/.cache), or
// nullopt when there is none.
std::optional<WebCaches> web_caches_for(const Environment& env, const std::string& identifier);

// Reads the shell's own font configuration with the user's cache folder, then creates the folders
// (private to the user) and points XDG_CACHE_HOME and, unless the user set it, GST_REGISTRY at
// them, remembering what they were. Call first thing at start-up, before any
// other thread runs and before GLib reads the cache folder. Nothing changes when the folders
// cannot be made.
void keep_web_caches_own(const Environment& env, const std::string& identifier);

// The shell's own cache folder when keep_web_caches_own moved it there, else nullopt.
const std::optional<std::string>& own_cache_home();

// `env` with the cache variables as the user had them, for what the shell answers about the
// user's own folders.
Environment with_user_caches(Environment env);

// Gives a program started through `context` the variables as the user had them.
void restore_user_caches(GAppLaunchContext* context);

}  // namespace talvo::app
