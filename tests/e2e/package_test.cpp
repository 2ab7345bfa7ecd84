// The Debian package's tree, unpacked into a folder ($TALVO_PACKAGE_TREE) and never installed:
// started as its desktop entry says, it shows the page, is known by the identifier, answers "deb"
// for its package kind and ends when its window is closed. Run by scripts/package.sh; skips
// without the variable.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

// The words of the desktop entry's Exec line, without field codes; empty when there is none.
std::vector<std::string> exec_words(const std::string& entry) {
  std::istringstream lines(entry);
  bool main_group = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() == '[') main_group = line == "[Desktop Entry]";
    if (!main_group || !line.starts_with("Exec=")) continue;
    std::istringstream words(line.substr(5));
    std::vector<std::string> found;
    for (std::string word; words >> word;) {
      if (!(word.size() == 2 && word[0] == '%')) found.push_back(word);
    }
    return found;
  }
  return {};
}

// Where a program named by the entry is inside the tree: an absolute path below the tree's root,
// a bare name in the folders a Debian user's PATH holds.
std::optional<fs::path> program_in_tree(const fs::path& tree, const std::string& program) {
  if (program.starts_with("/")) return tree / program.substr(1);
  for (const char* dir : {"usr/local/bin", "usr/bin", "bin", "usr/local/games", "usr/games"}) {
    const fs::path candidate = tree / dir / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

class PackageTest : public ShellTest {
 protected:
  void SetUp() override {
    const char* tree = std::getenv("TALVO_PACKAGE_TREE");
    if (tree == nullptr || *tree == '\0') {
      GTEST_SKIP() << "TALVO_PACKAGE_TREE names no unpacked package (scripts/package.sh sets it)";
    }
    tree_ = tree;
    const fs::path entry =
        tree_ / "usr/share/applications" / (application_identifier() + ".desktop");
    words_ = exec_words(read_file(entry).value_or(""));
    ASSERT_FALSE(words_.empty()) << "no Exec line in " << entry;
    const auto program = program_in_tree(tree_, words_.front());
    ASSERT_TRUE(program) << words_.front() << " is not in the tree " << tree_;
    // The harness starts the binary this names.
    setenv("TALVO_E2E_BINARY", program->c_str(), 1);
    ShellTest::SetUp();
  }

  fs::path tree_;
  std::vector<std::string> words_;
};

TEST_F(PackageTest, StartsFromItsDesktopEntry) {
  auto shell = start({.args = std::vector<std::string>(words_.begin() + 1, words_.end())});
  auto window = window_of(*shell);
  ASSERT_TRUE(window);
  auto loaded = wait_loaded();
  ASSERT_TRUE(loaded) << shell->stderr_text();
  // The page scripts and the icons come from inside the executable.
  EXPECT_EQ((*loaded)["bridge"], true);
  const std::string id = application_identifier();
  EXPECT_EQ(x11_->wm_class(*window), std::make_pair(id, id));
  EXPECT_TRUE(wait_until([&] { return x11_->icon_sizes(*window).size() == 4; }, kStateTimeout))
      << testing::PrintToString(x11_->icon_sizes(*window));
  EXPECT_EQ(home_.settings_text().value_or("<missing>"), kDefaultSettingsText);
  // The package's executable says which kind of package it came in.
  server_.queue_step(Json{{"cmd", "plugin:app|bundle_type"}, {"args", Json::object()}});
  const auto kind = server_.wait_for_report();
  ASSERT_TRUE(kind) << shell->stderr_text();
  EXPECT_EQ((*kind)["value"], "deb") << *kind;

  const ExitResult result = close_and_wait(*shell, *window);
  EXPECT_TRUE(result.succeeded()) << result;
}

}  // namespace
}  // namespace talvo::e2e
