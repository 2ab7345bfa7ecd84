// The process environment and the user database, reached through one injectable record so that
// path rules can be tested without changing the test process's own environment.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace talvo {

struct Environment {
  // The raw bytes of an environment variable, or nullopt when it is not set.
  std::function<std::optional<std::string>(const char* name)> variable;
  // The home directory that the user database records for the real user id, or nullopt.
  std::function<std::optional<std::string>()> passwd_home;

  // The running process's environment and user database.
  static Environment process();
};

// An XDG base directory, resolved afresh on each call:
//   1. `xdg_variable` when set, non-empty and absolute;
//   2. else the home directory (`HOME` when set and non-empty, used unchanged; else the user
//      database's non-empty home) followed by `home_relative` (".config" or ".local/share");
//   3. else the error "unknown path".
std::expected<std::string, std::string> xdg_base_directory(const Environment& env,
                                                            const char* xdg_variable,
                                                            const char* home_relative);

// Joins two path pieces with one "/" where needed.
std::string join_path(std::string base, std::string_view component);

}  // namespace talvo
