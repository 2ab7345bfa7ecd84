// Path text operations and standard folders, from given environments; no file system is touched
// except the temporary config folder of the user-dirs cases.
#include "bridge/services/path.h"

#include <gtest/gtest.h>

#include <map>

#include "support/files.h"
#include "tests/bridge/services/service_fixture.h"

namespace talvo::bridge::services {
namespace {

// Tests the path text functions with tables of inputs and expected results, then the standard
// folder lookup, then the service that offers both as commands with JSON arguments. Each table row
// carries a label that is printed when its check fails. The folder lookup and the service take
// their variables, user database home and current folder from values the tests pass in; env_of
// builds that environment for both. Service calls go through the shared fixture, which turns an
// answer into a success flag and a JSON value.
struct TextCase {
  const char* what;
  std::string input;
  std::string expected;
};

// Trailing slashes go first, then the text after the last remaining slash is the name:
// "/home/user/dir///" becomes "/home/user/dir" and gives "dir". Input of slashes alone leaves no
// name, so the result is empty and not "/".
TEST(PathText, Basename) {
  // The last row holds the byte 0xE9 on its own, which is not valid UTF-8. Paths are plain bytes
  // here and must come back unchanged; a conversion to Unicode text inside the function would
  // break this row.
  const TextCase rows[] = {
      {"plain file", "/home/user/file.txt", "file.txt"},
      {"trailing slash ignored", "/home/user/dir/", "dir"},
      {"repeated trailing slashes", "/home/user/dir///", "dir"},
      {"relative", "a/b", "b"},
      {"single component", "file", "file"},
      {"root", "/", ""},
      {"only slashes", "///", ""},
      {"empty", "", ""},
      {"dot dot stays", "/a/..", ".."},
      {"non-UTF-8 bytes kept", "/tmp/caf\xE9.png", "caf\xE9.png"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row.
  for (const auto& row : rows) EXPECT_EQ(path_basename(row.input), row.expected) << row.what;
}

// The extension is a plain suffix with no special treatment of the dot, so cutting "txt" from
// "file.txt" leaves "file.". It is cut only when some of the name remains.
TEST(PathText, BasenameCutsTheGivenExtension) {
  EXPECT_EQ(path_basename("/a/file.txt", ".txt"), "file");
  EXPECT_EQ(path_basename("/a/file.txt", "txt"), "file.");
  EXPECT_EQ(path_basename("/a/file.txt", ".png"), "file.txt") << "another extension";
  EXPECT_EQ(path_basename("/a/.txt", ".txt"), ".txt") << "never the whole name";
  EXPECT_EQ(path_basename("/a/file.txt/", ".txt"), "file") << "after trailing slashes";
}

// The result is not empty even when the input names no folder: a relative name without a parent
// gives "." and the root gives itself. For "a//b//" the trailing slashes go, then "b", then the
// slashes before it, which leaves "a".
TEST(PathText, Dirname) {
  // A ".." is a component like any other here, so "a/b/.." gives "a/b". Taking parts back is the
  // work of path_normalize.
  const TextCase rows[] = {
      {"file in folder", "/home/user/file.txt", "/home/user"},
      {"trailing slash", "/home/user/", "/home"},
      {"one component below root", "/a", "/"},
      {"root", "/", "/"},
      {"repeated root slashes", "//a", "/"},
      {"repeated inner slashes", "a//b//", "a"},
      {"relative single", "a", "."},
      {"relative with trailing slash", "a/", "."},
      {"empty", "", "."},
      {"dot dot component", "a/b/..", "a/b"},
      {"non-UTF-8 bytes kept", "/\xFF/x", "/\xFF"},
  };
  for (const auto& row : rows) EXPECT_EQ(path_dirname(row.input), row.expected) << row.what;
}

// The extension runs from the last dot of the last component, and a dot that begins the name does
// not count. So ".profile" has none, while ".profile.bak" has ".bak". Dots in folder names are not
// looked at.
TEST(PathText, Extname) {
  // A trailing dot gives "." and not an empty result, which keeps "file." distinct from "file".
  const TextCase rows[] = {
      {"last extension", "/a/archive.tar.gz", ".gz"},
      {"simple", "file.txt", ".txt"},
      {"none", "/a/file", ""},
      {"hidden file has none", "/a/.profile", ""},
      {"hidden file with extension", "/a/.profile.bak", ".bak"},
      {"trailing dot", "file.", "."},
      {"dot in folder only", "/a.b/file", ""},
      {"trailing slash", "/a/file.txt/", ".txt"},
      {"dot", ".", ""},
      {"dot dot", "..", ""},
      {"empty", "", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(path_extname(row.input), row.expected) << row.what;
}

// A ".." removes the part before it if there is one. In "a/../../b" the first ".." cancels "a" and
// the second has nothing left to cancel, so it stays: "../b". An absolute path drops such a
// leftover, because the root has no parent.
TEST(PathText, Normalize) {
  // A trailing slash survives, but a final "." does not count as one: "/a/./b/." ends without a
  // slash. In "./././" every part vanishes, which leaves ".", and the slash is put back to give
  // "./".
  const TextCase rows[] = {
      {"already normal", "/a/b", "/a/b"},
      {"repeated slashes", "//a///b", "/a/b"},
      {"dot parts", "/a/./b/.", "/a/b"},
      {"dot dot takes back a part", "/a/b/../c", "/a/c"},
      {"dot dot above root dropped", "/../../a", "/a"},
      {"relative dot dot kept", "../../a", "../../a"},
      {"relative dot dot after part", "a/../../b", "../b"},
      {"everything cancels", "a/..", "."},
      {"trailing slash kept", "/a/b/", "/a/b/"},
      {"trailing slash after dot dot", "a/b/../", "a/"},
      {"root", "/", "/"},
      {"root after dot dot", "/a/..", "/"},
      {"empty", "", "."},
      {"only dots", "./././", "./"},
      {"non-UTF-8 bytes kept", "/\xC3/./\xFF", "/\xC3/\xFF"},
  };
  for (const auto& row : rows) EXPECT_EQ(path_normalize(row.input), row.expected) << row.what;
}

struct ListCase {
  const char* what;
  std::vector<std::string> parts;
  std::string expected;
};

// Empty parts add no slash, and the joined text is normalised afterwards: "/a/b" and "../c" make
// "/a/b/../c", which becomes "/a/c". With nothing to join the result is "." as for an empty path.
TEST(PathText, Join) {
  // An absolute part does not start the path anew, unlike in path_resolve: "a" and "/b" give
  // "a/b". The slash at the end of the last part is kept.
  const ListCase rows[] = {
      {"parts", {"/a", "b", "c.txt"}, "/a/b/c.txt"},
      {"empty parts skipped", {"", "a", "", "b"}, "a/b"},
      {"all empty", {"", ""}, "."},
      {"none", {}, "."},
      {"slashes inside parts", {"/a/", "/b/"}, "/a/b/"},
      {"dot dot across parts", {"/a/b", "../c"}, "/a/c"},
      {"a later absolute part is still joined", {"a", "/b"}, "a/b"},
  };
  for (const auto& row : rows) EXPECT_EQ(path_join(row.parts), row.expected) << row.what;
}

// The last absolute part discards those before it, and the current folder is used only when no
// part is absolute. Unlike path_normalize, the result loses its trailing slash, so "/a/b/" gives
// "/a/b".
TEST(PathText, Resolve) {
  const ListCase rows[] = {
      {"relative onto the current folder", {"a", "b"}, "/work/cwd/a/b"},
      {"last absolute part wins", {"/x", "/y", "z"}, "/y/z"},
      {"dot dot", {"/x/y", "..", "z"}, "/x/z"},
      {"nothing gives the current folder", {}, "/work/cwd"},
      {"empty parts ignored", {"", "a", ""}, "/work/cwd/a"},
      {"trailing slash removed", {"/a/b/"}, "/a/b"},
      {"above root", {"/", "../.."}, "/"},
  };
  for (const auto& row : rows) {
    // The current folder is an argument, so the expected values do not depend on where the test is
    // started.
    EXPECT_EQ(path_resolve(row.parts, "/work/cwd"), row.expected) << row.what;
  }
}

// The first character alone decides. A tilde is an ordinary character, since its expansion belongs
// to the shell, so "~/a" is relative.
TEST(PathText, IsAbsolute) {
  EXPECT_TRUE(path_is_absolute("/"));
  EXPECT_TRUE(path_is_absolute("//a"));
  EXPECT_FALSE(path_is_absolute("a/b"));
  EXPECT_FALSE(path_is_absolute("./a"));
  EXPECT_FALSE(path_is_absolute(""));
  EXPECT_FALSE(path_is_absolute("~/a"));
}

TEST(UserDirs, LinesAreReadByTheUserDirsRules) {
  struct Row {
    const char* what;
    std::string text;
    // nullopt means that no usable line was found for the key.
    std::optional<std::string> expected;
  };
  // The escapes row puts a\"b\\c in the file after the home folder, and the value read is a"b\c.
  // The key must match whole, so XDG_DESKTOP_DIRS is another key. A later valid line replaces an
  // earlier one, even without a newline at its end, but an invalid line does not clear what was
  // found before.
  const Row rows[] = {
      {"home relative", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "/h/Schreibtisch"},
      {"absolute", "XDG_DESKTOP_DIR=\"/data/desk\"\n", "/data/desk"},
      {"home itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", "/h"},
      {"blanks around the sign", "  XDG_DESKTOP_DIR = \"$HOME/D\"\n", "/h/D"},
      {"escapes", "XDG_DESKTOP_DIR=\"$HOME/a\\\"b\\\\c\"\n", "/h/a\"b\\c"},
      {"relative value ignored", "XDG_DESKTOP_DIR=\"Desktop\"\n", std::nullopt},
      {"unquoted value ignored", "XDG_DESKTOP_DIR=$HOME/D\n", std::nullopt},
      {"unclosed quote ignored", "XDG_DESKTOP_DIR=\"$HOME/D\n", std::nullopt},
      {"other variable in value ignored", "XDG_DESKTOP_DIR=\"$USER/D\"\n", std::nullopt},
      {"comment", "# XDG_DESKTOP_DIR=\"$HOME/D\"\n", std::nullopt},
      {"other key", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", std::nullopt},
      {"longer key with the prefix", "XDG_DESKTOP_DIRS=\"$HOME/D\"\n", std::nullopt},
      {"last line wins", "XDG_DESKTOP_DIR=\"$HOME/1\"\nXDG_DESKTOP_DIR=\"$HOME/2\"", "/h/2"},
      {"broken last line keeps the earlier", "XDG_DESKTOP_DIR=\"$HOME/1\"\nXDG_DESKTOP_DIR=x\n",
       "/h/1"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(user_dirs_value(row.text, "XDG_DESKTOP_DIR", "/h"), row.expected) << row.what;
  }
}

// Passing nullopt as the second argument stands for a user database without a home. The default
// differs from the HOME values used in the tables, so a result shows which source was used.
Environment env_of(std::map<std::string, std::string> vars,
                   std::optional<std::string> passwd = "/passwd/home") {
  // Both functions hold their own copies of the arguments, so the environment stays valid after
  // the caller's map is gone.
  return Environment{
      .variable = [vars](const char* name) -> std::optional<std::string> {
        // A variable that is set to nothing is found and returned as an empty string, distinct
        // from an unset one. The rows with an empty HOME or XDG_DATA_HOME need that difference.
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      .passwd_home = [passwd] { return passwd; },
  };
}

// This is the last component of the application folders, except for appLog, which adds "logs"
// below it.
constexpr char kId[] = "com.pruvel.talvo";

TEST(StandardDirectory, FromTheEnvironment) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> vars;
    const char* name;
    std::string expected;
  };
  const std::map<std::string, std::string> home = {{"HOME", "/home/u"}};
  // The slash at the end of XDG_DATA_HOME is there to show that a folder is returned without it.
  const std::map<std::string, std::string> xdg = {{"HOME", "/home/u"},
                                                  {"XDG_CONFIG_HOME", "/x/config"},
                                                  {"XDG_DATA_HOME", "/x/data/"},
                                                  {"XDG_CACHE_HOME", "/x/cache"},
                                                  {"XDG_RUNTIME_DIR", "/run/user/1000"},
                                                  {"TMPDIR", "/x/tmp"}};
  // None of these values is an absolute path: two are relative, one is empty and one starts with a
  // tilde. Each must be passed over for the default, as if the variable were unset.
  const std::map<std::string, std::string> relative = {{"HOME", "/home/u"},
                                                       {"XDG_CONFIG_HOME", "x/config"},
                                                       {"XDG_DATA_HOME", ""},
                                                       {"XDG_CACHE_HOME", "~/cache"},
                                                       {"TMPDIR", "tmp"}};
  // An empty HOME falls back to the user database just as a missing one does. The data and
  // localData folders have the same default, and so do their application variants.
  const Row rows[] = {
      {"home", home, "home", "/home/u"},
      {"home with trailing slash", {{"HOME", "/home/u/"}}, "home", "/home/u"},
      {"home from the user database", {}, "home", "/passwd/home"},
      {"empty HOME uses the user database", {{"HOME", ""}}, "home", "/passwd/home"},
      {"config default", home, "config", "/home/u/.config"},
      {"data default", home, "data", "/home/u/.local/share"},
      {"local data default", home, "localData", "/home/u/.local/share"},
      {"cache default", home, "cache", "/home/u/.cache"},
      {"temp default", home, "temp", "/tmp"},
      {"desktop default", home, "desktop", "/home/u/Desktop"},
      {"app config default", home, "appConfig", "/home/u/.config/com.pruvel.talvo"},
      {"app data default", home, "appData", "/home/u/.local/share/com.pruvel.talvo"},
      {"app local data default", home, "appLocalData", "/home/u/.local/share/com.pruvel.talvo"},
      {"app cache default", home, "appCache", "/home/u/.cache/com.pruvel.talvo"},
      {"app log default", home, "appLog", "/home/u/.local/share/com.pruvel.talvo/logs"},
      {"config from XDG", xdg, "config", "/x/config"},
      {"data from XDG, trailing slash", xdg, "data", "/x/data"},
      {"cache from XDG", xdg, "cache", "/x/cache"},
      {"runtime from XDG", xdg, "runtime", "/run/user/1000"},
      {"temp from TMPDIR", xdg, "temp", "/x/tmp"},
      {"app config from XDG", xdg, "appConfig", "/x/config/com.pruvel.talvo"},
      {"app cache from XDG", xdg, "appCache", "/x/cache/com.pruvel.talvo"},
      {"relative XDG config ignored", relative, "config", "/home/u/.config"},
      {"empty XDG data ignored", relative, "data", "/home/u/.local/share"},
      {"tilde XDG cache ignored", relative, "cache", "/home/u/.cache"},
      {"relative TMPDIR ignored", relative, "temp", "/tmp"},
  };
  for (const auto& row : rows) {
    auto got = standard_directory(env_of(row.vars), kId, row.name);
    // ASSERT ends the test here because the next line reads the value, which must not be done on
    // an error. The streamed text is evaluated only on failure, so error() is read only when there
    // is one.
    ASSERT_TRUE(got.has_value()) << row.what << ": " << got.error();
    EXPECT_EQ(*got, row.expected) << row.what;
  }
}

// Messages are compared in full, so a change of wording, or a new folder name in the list of
// expected ones, has to be made here too.
TEST(StandardDirectory, UndefinedFoldersFailClearly) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> vars;
    std::optional<std::string> passwd;
    const char* name;
    std::string error;
  };
  // A relative HOME is an error even though the user database offers "/p": the fallback serves a
  // missing or empty HOME, not a wrong one. The runtime folder has no default, so unset and
  // relative values fail alike. Folder names are case-sensitive, which makes "Home" unknown.
  const Row rows[] = {
      {"no home at all",
       {},
       std::nullopt,
       "home",
       "the home directory is not defined: HOME is not set and the user database names no home"},
      {"no home for config",
       {},
       std::nullopt,
       "config",
       "the home directory is not defined: HOME is not set and the user database names no home"},
      {"relative home",
       {{"HOME", "home/u"}},
       "/p",
       "data",
       "the home directory is not defined: the home directory is not an absolute path"},
      {"no runtime",
       {{"HOME", "/h"}},
       "/p",
       "runtime",
       "the runtime directory is not defined: XDG_RUNTIME_DIR is not an absolute path"},
      {"relative runtime",
       {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "run"}},
       "/p",
       "runtime",
       "the runtime directory is not defined: XDG_RUNTIME_DIR is not an absolute path"},
      {"documents without user-dirs.dirs",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/nonexistent"}},
       "/p",
       "documents",
       "the documents directory is not defined: no XDG_DOCUMENTS_DIR in "
       "/nonexistent/user-dirs.dirs"},
      {"unknown name",
       {{"HOME", "/h"}},
       "/p",
       "Home",
       "unknown directory `Home`, expected one of home, config, data, localData, cache, runtime, "
       "desktop, documents, downloads, pictures, music, videos, public, templates, temp, "
       "appConfig, appData, appLocalData, appCache, appLog"},
  };
  for (const auto& row : rows) {
    // The database home is given for each row, because the default of env_of would supply a home
    // to the rows that must have none.
    auto got = standard_directory(env_of(row.vars, row.passwd), kId, row.name);
    ASSERT_FALSE(got.has_value()) << row.what << ": " << *got;
    EXPECT_EQ(got.error(), row.error) << row.what;
  }
}

TEST(StandardDirectory, UserFoldersComeFromUserDirsDirs) {
  test_support::TempDir dir("talvo-user-dirs");
  // The same text goes into XDG_CONFIG_HOME and into the expected message for music, since the
  // temporary folder's path is known only at run time.
  const std::string config = (dir.path() / "config").string();
  // The letter c after the second accented letter is written \x63 because a hexadecimal escape
  // takes in all hex digits that follow it, so a plain c would become part of the byte before it.
  // Two keys differ from the folder names: "downloads" is read from XDG_DOWNLOAD_DIR and "public"
  // from XDG_PUBLICSHARE_DIR.
  test_support::write_file(dir.path() / "config" / "user-dirs.dirs",
                           "# written by xdg-user-dirs-update\n"
                           "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                           "XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9\x63hargements\"\n"
                           "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n"
                           "XDG_PICTURES_DIR=\"$HOME\"\n"
                           "XDG_MUSIC_DIR=\"Music\"\n"
                           "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n"
                           "XDG_PUBLICSHARE_DIR=\"$HOME/Public\"\n"
                           "XDG_TEMPLATES_DIR=\"$HOME/Templates\"\n");
  const Environment env = env_of({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", config}});
  struct Row {
    const char* name;
    std::expected<std::string, std::string> expected;
  };
  // A folder set to the home folder itself counts as undefined and has its own message. The
  // relative value for music is ignored while reading, so it is reported as if the line were
  // absent.
  const Row rows[] = {
      {"desktop", "/home/u/Bureau"},
      {"downloads", "/home/u/T\xC3\xA9l\xC3\xA9\x63hargements"},
      {"documents", "/srv/docs"},
      {"pictures", std::unexpected("the pictures directory is not defined: XDG_PICTURES_DIR is set "
                                   "to the home folder")},
      {"music", std::unexpected("the music directory is not defined: no XDG_MUSIC_DIR in " +
                                config + "/user-dirs.dirs")},
      {"videos", "/home/u/Videos"},
      {"public", "/home/u/Public"},
      {"templates", "/home/u/Templates"},
  };
  // Comparing the expected objects whole checks success as well as text: an error with the right
  // words does not match a value.
  for (const auto& row : rows)
    EXPECT_EQ(standard_directory(env, kId, row.name), row.expected) << row.name;
}

// Adds to the shared fixture a path service with a chosen environment and current folder, so that
// a test can call a command in one line.
class PathServiceTest : public testing::ServiceTest {
 protected:
  static PathService service(std::map<std::string, std::string> vars = {{"HOME", "/h"}},
                             std::string cwd = "/work/cwd") {
    // The current folder is handed over as a function whose result may be an error. This one holds
    // a copy of cwd and succeeds each time.
    return PathService({env_of(std::move(vars)), kId,
                        [cwd] { return std::expected<std::string, std::string>(cwd); }});
  }
  std::pair<bool, nlohmann::json> call(std::string_view command, nlohmann::json args,
                                       std::map<std::string, std::string> vars = {{"HOME", "/h"}},
                                       std::string cwd = "/work/cwd") {
    // The service needs a name because outcome takes it by a non-const reference. A new one is
    // made for each call, so nothing carries over between rows.
    PathService called = service(std::move(vars), std::move(cwd));
    return outcome(called, command, InvokeBody(std::move(args)));
  }
};

TEST_F(PathServiceTest, CommandsAnswerWithTheirShapes) {
  using nlohmann::json;
  struct Row {
    const char* command;
    json args;
    json expected;
  };
  // A null "ext" is treated like a missing one. For resolve_directory an empty "path" gives the
  // folder itself, and "a/" loses its slash, whereas normalize keeps the one in "/a/c/".
  const Row rows[] = {
      {"basename", {{"path", "/a/b.txt"}}, "b.txt"},
      {"basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b"},
      {"basename", {{"path", "/a/b.txt"}, {"ext", nullptr}}, "b.txt"},
      {"dirname", {{"path", "/a/b.txt"}}, "/a"},
      {"extname", {{"path", "/a/b.txt"}}, ".txt"},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a"}}, false},
      {"normalize", {{"path", "/a//b/../c/"}}, "/a/c/"},
      {"join", {{"paths", {"a", "b", "..", "c"}}}, "a/c"},
      {"resolve", {{"paths", {"a", "..", "b"}}}, "/work/cwd/b"},
      {"resolve_directory", {{"directory", "home"}}, "/h"},
      {"resolve_directory",
       {{"directory", "appData"}, {"path", "saves/1.json"}},
       "/h/.local/share/com.pruvel.talvo/saves/1.json"},
      {"resolve_directory", {{"directory", "config"}, {"path", ""}}, "/h/.config"},
      {"resolve_directory", {{"directory", "config"}, {"path", "a/"}}, "/h/.config/a"},
  };
  for (const auto& row : rows) {
    auto [ok, value] = call(row.command, row.args);
    // On failure the value holds the error text, which is why it is printed with the arguments.
    EXPECT_TRUE(ok) << row.command << " " << row.args << ": " << value;
    EXPECT_EQ(value, row.expected) << row.command << " " << row.args;
  }
}

TEST_F(PathServiceTest, BadArgumentsAndUndefinedFoldersFail) {
  using nlohmann::json;
  // Each message names the argument and the command, and for a wrong type also the value received.
  // A list is checked element by element, so the 1 after "a" is reported and not the list.
  const Failure rows[] = {
      {"basename", json::object(),
       "invalid args `path` for command `basename`: command basename missing required key path"},
      {"dirname",
       {{"path", 5}},
       "invalid args `path` for command `dirname`: invalid type: integer `5`, expected a string"},
      {"basename",
       {{"path", "a"}, {"ext", true}},
       "invalid args `ext` for command `basename`: invalid type: boolean `true`, expected a "
       "string"},
      {"join",
       {{"paths", "a/b"}},
       "invalid args `paths` for command `join`: invalid type: string \"a/b\", expected a "
       "sequence"},
      {"resolve",
       {{"paths", {"a", 1}}},
       "invalid args `paths` for command `resolve`: invalid value: integer `1`, expected a "
       "string"},
      {"resolve_directory",
       {{"directory", "runtime"}},
       "the runtime directory is not defined: XDG_RUNTIME_DIR is not an absolute path"},
  };
  PathService called = service();
  expect_failures(called, rows);
  // A command missing from the service's table is left unanswered, not answered with an error; the
  // fixture turns that into this text.
  EXPECT_EQ(call("to_string", json::object()).second, "not served");
}

// A path that is not UTF-8 cannot travel as JSON text without changing; it fails instead of
// naming another file.
TEST_F(PathServiceTest, NonUtf8ResultsAreRefused) {
  using nlohmann::json;
  // The byte 0xE9 ends the name without forming a UTF-8 sequence.
  auto [home_ok, home] =
      call("resolve_directory", {{"directory", "home"}}, {{"HOME", "/home/caf\xE9"}});
  EXPECT_FALSE(home_ok);
  // The message must itself be valid JSON text, so the bad byte appears as the three bytes EF BF
  // BD, the replacement character U+FFFD.
  EXPECT_EQ(home, "path is not valid UTF-8: /home/caf\xEF\xBF\xBD");
  // The argument "a" is valid and the bad byte comes from the current folder, so the check has to
  // cover the result and not just the input. No variables are needed, as resolve does not use the
  // home folder.
  auto [cwd_ok, cwd] = call("resolve", {{"paths", {"a"}}}, {}, "/tmp/\xFF");
  EXPECT_FALSE(cwd_ok);
  EXPECT_EQ(cwd, "path is not valid UTF-8: /tmp/\xEF\xBF\xBD/a");
  // The counterpart: the same accented letter as the UTF-8 pair C3 A9 passes unchanged, so it is
  // invalid bytes that are refused and not all bytes outside ASCII.
  auto [utf8_ok, utf8] =
      call("resolve_directory", {{"directory", "home"}}, {{"HOME", "/home/caf\xC3\xA9"}});
  EXPECT_TRUE(utf8_ok);
  EXPECT_EQ(utf8, "/home/caf\xC3\xA9");
}

}  // namespace
}  // namespace talvo::bridge::services
