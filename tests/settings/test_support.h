// Temporary folders and injected environments for the settings tests; nothing here touches the
// real user's files.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "support/files.h"

namespace talvo::testing {

inline constexpr const char* kIdentifier = "com.example.settingstest";

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() : dir_("talvo-settings"), path_(dir_.path().string()) {}

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rest) const { return path_ + "/" + std::string(rest); }

 private:
  test_support::TempDir dir_;
  std::string path_;
};

// An environment made of the given variables and user-database answer only.
inline Environment make_environment(std::map<std::string, std::string> variables,
                                    std::optional<std::string> passwd_home = std::nullopt) {
  return Environment{
      .variable = [variables](const char* name) -> std::optional<std::string> {
        auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
      },
      .passwd_home = [passwd_home] { return passwd_home; },
  };
}

// Configuration files live in `dir`/config.
inline Environment environment_in(const TempDir& dir) {
  return make_environment({{"XDG_CONFIG_HOME", dir / "config"}, {"HOME", dir / "home"}});
}

inline std::string settings_file_in(const TempDir& dir) {
  return dir / "config/" + std::string(kIdentifier) + "/settings.json";
}

using test_support::read_file;
using test_support::write_file;

inline std::vector<std::string> entries_of(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `task` in a forked child (so that user switches and resource limits stay there) and gives
// the text it reported; empty when the child died before it reported.
inline std::string run_in_child(const std::function<std::string()>& task) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "no pipe";
  pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(pipe_fds[0]);
    std::string report = task();
    (void)!::write(pipe_fds[1], report.data(), report.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return report;
}

inline constexpr const char* kDefaultText =
    "{\n"
    "  \"display\": {\n"
    "    \"width\": 1280,\n"
    "    \"height\": 800,\n"
    "    \"mode\": \"windowed\"\n"
    "  }\n"
    "}\n";

inline constexpr const char* kBorderlessText =
    "{\n"
    "  \"display\": {\n"
    "    \"width\": 1920,\n"
    "    \"height\": 1080,\n"
    "    \"mode\": \"borderless\"\n"
    "  }\n"
    "}\n";

}  // namespace talvo::testing
