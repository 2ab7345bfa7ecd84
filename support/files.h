// Temporary folders and whole-file reads and writes for tests, so that nothing a test does
// touches the real user's files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::test_support {

// A fresh directory under the system's temporary folder, removed with its contents. Throws
// std::runtime_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A private HOME and XDG folders side by side in one temporary directory; the runtime folder is
// private to the owner, as the XDG rules ask.
class UserFolders {
 public:
  explicit UserFolders(std::string_view prefix);

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path config_home() const { return root() / "config"; }
  std::filesystem::path data_home() const { return root() / "data"; }
  std::filesystem::path cache_home() const { return root() / "cache"; }
  std::filesystem::path state_home() const { return root() / "state"; }
  std::filesystem::path runtime_dir() const { return root() / "runtime"; }

  // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR
  // naming these folders.
  std::vector<std::pair<std::string, std::string>> variables() const;

 private:
  TempDir dir_;
};

// The whole content of a file, or nullopt when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path);
// Replaces the file's content, making its parent folders first.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace talvo::test_support
