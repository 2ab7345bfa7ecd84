#include "app/web_caches.h"

#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace talvo::app {

namespace {

struct Remembered {
  std::optional<std::string> cache_home;  // the user's own XDG_CACHE_HOME, if set
  bool registry_set = false;              // GST_REGISTRY was set here, not by the user
  std::optional<std::string> own;
};

Remembered& remembered() {
  static Remembered state;
  return state;
}

// Makes one level only, so parents must be created first. A folder that already exists keeps its
// permissions.
bool make_private_folder(const std::string& path) {
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

std::optional<WebCaches> web_caches_for(const Environment& env, const std::string& identifier) {
  auto base = xdg_base_directory(env, "XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  WebCaches caches;
  caches.cache_home = join_path(*base, identifier);
  caches.registry_folder = join_path(caches.cache_home, "gstreamer-1.0");
  return caches;
}

void keep_web_caches_own(const Environment& env, const std::string& identifier) {
  auto caches = web_caches_for(env, identifier);
  if (!caches) return;
  auto base = xdg_base_directory(env, "XDG_CACHE_HOME", ".cache");
  // The user's cache folder may not exist yet on a first run of a new account.
  if (!base || !(make_private_folder(*base) && make_private_folder(caches->cache_home) &&
                 make_private_folder(caches->registry_folder))) {
    return;
  }
  Remembered& state = remembered();
  if (auto value = env.variable("XDG_CACHE_HOME")) state.cache_home = *value;
  // The shell's own fonts are read with the user's cache folder, as every other program reads
  // them: the engine binds the font cache under the moved folder writable into the web process,
  // so a cache found there could have been planted by it. Fontconfig takes its cache folders
  // from the environment once, when it reads its configuration.
  FcInit();
  ::setenv("XDG_CACHE_HOME", caches->cache_home.c_str(), 1);
  if (!env.variable("GST_REGISTRY")) {
    // The file name GStreamer gives its registry by default.
    utsname machine{};
    std::string name = "registry.";
    name += ::uname(&machine) == 0 ? machine.machine : "bin";
    name += ".bin";
    ::setenv("GST_REGISTRY", join_path(caches->registry_folder, name).c_str(), 1);
    state.registry_set = true;
  }
  state.own = caches->cache_home;
}

const std::optional<std::string>& own_cache_home() { return remembered().own; }

Environment with_user_caches(Environment env) {
  if (!remembered().own) return env;
  env.variable = [process = std::move(env.variable)](const char* name) {
    const Remembered& state = remembered();
    if (std::string_view(name) == "XDG_CACHE_HOME") return state.cache_home;
    if (std::string_view(name) == "GST_REGISTRY" && state.registry_set) {
      return std::optional<std::string>();
    }
    return process(name);
  };
  return env;
}

void restore_user_caches(GAppLaunchContext* context) {
  const Remembered& state = remembered();
  if (!state.own) return;
  if (state.cache_home) {
    g_app_launch_context_setenv(context, "XDG_CACHE_HOME", state.cache_home->c_str());
  } else {
    g_app_launch_context_unsetenv(context, "XDG_CACHE_HOME");
  }
  // A GST_REGISTRY the user had set was never replaced, so it must not be removed here.
  if (state.registry_set) g_app_launch_context_unsetenv(context, "GST_REGISTRY");
}

}  // namespace talvo::app
