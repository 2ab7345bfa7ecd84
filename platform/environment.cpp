/*
 * Turns the process environment and the user database into absolute or home-based directory paths.
 * Both lookups are held as callables, so the path rules below run on whatever the caller supplies,
 * and a failed lookup travels as nullopt until the last step makes it an error.
 */
#include "platform/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace talvo {

Environment Environment::process() {
  return Environment{
      .variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      .passwd_home = []() -> std::optional<std::string> {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when it has no size to suggest, hence the fallback.
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        // getpwuid_r returns 0 even when the user has no entry, and only a null found tells.
        // pw_dir points into buffer, so it is copied out before returning.
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
            found == nullptr || found->pw_dir == nullptr) {
          return std::nullopt;
        }
        return std::string(found->pw_dir);
      },
  };
}

std::string join_path(std::string base, std::string_view component) {
  // An empty base gets no slash, so the result stays relative.
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(component);
  return base;
}

std::expected<std::string, std::string> xdg_base_directory(const Environment& env,
                                                            const char* xdg_variable,
                                                            const char* home_relative) {
  if (auto xdg = env.variable(xdg_variable); xdg && !xdg->empty() && xdg->front() == '/') {
    return *xdg;
  }
  std::optional<std::string> home = env.variable("HOME");
  if (!home || home->empty()) {
    // An unset passwd_home counts as no home, since calling an empty std::function throws.
    home = env.passwd_home ? env.passwd_home() : std::nullopt;
    if (home && home->empty()) home.reset();
  }
  if (!home) return std::unexpected(std::string("unknown path"));
  return join_path(*home, home_relative);
}

}  // namespace talvo
