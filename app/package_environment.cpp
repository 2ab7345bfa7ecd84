/*
 * Gives launched programs the environment from before some variables were replaced. One variable
 * lists the replaced names, and a prefixed variable for each holds the value to put back; the
 * first function pairs them up, and the second applies the pairs to the launch context alone.
 */
#include "app/package_environment.h"

#include <optional>

namespace talvo::app {

namespace {

constexpr char kReplaced[] = "TALVO_REPLACED_VARIABLES";
constexpr char kOriginalPrefix[] = "TALVO_ORIGINAL_";

bool valid_name(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::optional<std::string>>> original_package_variables(
    const Environment& env) {
  std::vector<std::pair<std::string, std::optional<std::string>>> found;
  const auto list = env.variable(kReplaced);
  if (!list) return found;
  std::size_t start = 0;
  // For "A B" the ends are 1 and 3, and start 4 stops the loop. Doubled or trailing spaces yield
  // empty names, which valid_name rejects.
  while (start <= list->size()) {
    std::size_t end = list->find(' ', start);
    if (end == std::string::npos) end = list->size();
    const std::string name = list->substr(start, end - start);
    start = end + 1;
    if (!valid_name(name)) continue;
    // No stored value gives nullopt, which later unsets the variable instead of emptying it.
    found.emplace_back(name, env.variable((kOriginalPrefix + name).c_str()));
  }
  return found;
}

void restore_package_variables(GAppLaunchContext* context, const Environment& env) {
  const auto originals = original_package_variables(env);
  for (const auto& [name, value] : originals) {
    if (value) {
      g_app_launch_context_setenv(context, name.c_str(), value->c_str());
    } else {
      g_app_launch_context_unsetenv(context, name.c_str());
    }
    // The bookkeeping variables are kept from the launched program too.
    g_app_launch_context_unsetenv(context, (kOriginalPrefix + name).c_str());
  }
  if (!originals.empty()) g_app_launch_context_unsetenv(context, kReplaced);
}

}  // namespace talvo::app
