/*
 * Gives a test a throwaway directory tree, the environment entries that point programs at it, and
 * whole-file reading and writing. UserFolders owns a TempDir, so its folders last as long as the
 * object. A failure to make folders throws, while cleanup passes error codes it ignores, because a
 * throwing destructor would end the program.
 */
#include "support/files.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace talvo::test_support {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so path_ can only be taken afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have made folders without write permission for the owner; open them first.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator descends on increment, so the mode changes before the folder is opened. Links
    // are skipped because permissions() would follow them out of the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

UserFolders::UserFolders(std::string_view prefix) : dir_(prefix) {
  for (const auto& dir : {home(), config_home(), data_home(), cache_home(), runtime_dir()}) {
    fs::create_directories(dir);
  }
  // Exactly 0700, whatever the umask left, such as 0755.
  fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
}

std::vector<std::pair<std::string, std::string>> UserFolders::variables() const {
  return {
      {"HOME", home().string()},
      {"XDG_CONFIG_HOME", config_home().string()},
      {"XDG_DATA_HOME", data_home().string()},
      {"XDG_CACHE_HOME", cache_home().string()},
      {"XDG_STATE_HOME", state_home().string()},
      {"XDG_RUNTIME_DIR", runtime_dir().string()},
  };
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace talvo::test_support
