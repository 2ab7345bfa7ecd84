// Temporary folders and injected environments for the settings tests; nothing here touches the
// real user's files.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace talvo::testing {

inline constexpr const char* kIdentifier = "com.example.settingstest";

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "talvo-settings-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rest) const { return path_ + "/" + std::string(rest); }

 private:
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

inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::string& path, std::string_view contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

inline std::vector<std::string> entries_of(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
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
