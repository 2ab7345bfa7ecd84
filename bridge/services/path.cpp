/*
 * Computes paths purely as text, finds the user's standard folders, and answers the page's
 * commands for both. Joining and resolving build one long string and leave the cleaning up to
 * path_normalize, so the rules for "." and ".." live there alone. standard_directory takes a
 * folder from an environment variable, from a default below the home folder, or from the
 * user-dirs.dirs file. A failure travels up as the error side of std::expected until a command
 * turns it into an error answer.
 */
#include "bridge/services/path.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <vector>

#include "bridge/page_scripts.h"
#include "bridge/request.h"
#include "bridge/services/args.h"
#include "bridge/services/resources.h"
#include "platform/os_error.h"

namespace talvo::bridge::services {

namespace {

// The parts are views into `path`, whose text must outlive them. Empty pieces are skipped, so
// "a//b" gives "a" and "b". The last piece ends at path.size(), which puts `at` one past the end
// and stops the loop.
std::vector<std::string_view> split_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// path_normalize keeps a trailing slash, so callers that return a folder drop it here. The size
// test leaves "/" whole.
std::string strip_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string path_basename(std::string_view path, std::string_view ext) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::string_view trimmed = path.substr(0, end);
  std::size_t slash = trimmed.rfind('/');
  std::string_view base = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // With ".txt", "b.txt" becomes "b", but a file named just ".txt" keeps its name, since the
  // ending must be shorter than the component.
  if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) {
    base.remove_suffix(ext.size());
  }
  return std::string(base);
}

std::string path_dirname(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";  // only slashes
  // For "/a//b/" the text is first cut to "/a//b", the last slash is at 3, and the loop below
  // moves it back to 2, so the result is "/a" and not "/a/".
  std::size_t slash = path.substr(0, end).rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string path_extname(std::string_view path) {
  std::string base = path_basename(path);
  // Without this test ".." would give ".", because its last dot is not at the start.
  if (base == "." || base == "..") return "";
  std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

bool path_is_absolute(std::string_view path) { return path.starts_with('/'); }

std::string path_normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view part : split_parts(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // "/a/../../b" keeps "a", takes it back, drops the second ".." at the root and ends as "/b".
      // In a relative path a ".." with nothing to take back is kept, and a later ".." must not
      // cancel it: "../../a" stays as it is.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  // Nothing is left of a relative path such as "a/..", which becomes "."; with a trailing slash,
  // "a/../" becomes "./". The root already ends in its slash and gets no second one.
  if (out.empty()) out.push_back('.');
  if (trailing && out != "/") out.push_back('/');
  return out;
}

std::string path_join(std::span<const std::string> parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    // A later part that starts with a slash does not restart the path: "/a" and "/b" give "/a//b"
    // here, then "/a/b" once normalised.
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  return path_normalize(joined);
}

std::string path_resolve(std::span<const std::string> parts, std::string_view current_directory) {
  std::string resolved;
  bool absolute = false;
  // Goes from the last part to the first and stops at an absolute one, since whatever stands
  // before it has no effect. For "/a", "/c", "../d" the text grows from "../d" to "/c/../d", "/a"
  // is not looked at, and the result is "/d".
  for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    absolute = path_is_absolute(*it);
  }
  if (!absolute) {
    resolved = resolved.empty() ? std::string(current_directory)
                                : std::string(current_directory) + "/" + resolved;
  }
  return strip_trailing_slash(path_normalize(resolved));
}

namespace {

// Used only to list the choices when a name is unknown. A new folder needs its name here as well
// as a row in a table below or a branch in standard_directory.
constexpr std::array<std::string_view, 20> kDirectoryNames = {
    "home",      "config",    "data",     "localData",    "cache",    "runtime", "desktop",
    "documents", "downloads", "pictures", "music",        "videos",   "public",  "templates",
    "temp",      "appConfig", "appData",  "appLocalData", "appCache", "appLog",
};

// The folders of user-dirs.dirs, by the name the page uses.
struct UserDir {
  std::string_view name;
  std::string_view key;
};
// The keys do not follow from the page's names: "downloads" is singular in its key and "public" is
// PUBLICSHARE.
constexpr UserDir kUserDirs[] = {
    {"desktop", "XDG_DESKTOP_DIR"},    {"documents", "XDG_DOCUMENTS_DIR"},
    {"downloads", "XDG_DOWNLOAD_DIR"}, {"pictures", "XDG_PICTURES_DIR"},
    {"music", "XDG_MUSIC_DIR"},        {"videos", "XDG_VIDEOS_DIR"},
    {"public", "XDG_PUBLICSHARE_DIR"}, {"templates", "XDG_TEMPLATES_DIR"},
};

// An XDG base directory or the app's folder below one.
struct BaseDir {
  std::string_view name;
  const char* variable;
  // Put below the home folder when the variable is unset, empty or relative.
  std::string_view home_relative;
  std::string_view below;  // "" or "{id}" or "{id}/logs"
};
// "data" and "localData" are the same folder here, as are "appData" and "appLocalData". Logs go
// below the app's data: for the identifier "org.example.app", ".local/share/org.example.app/logs"
// in the home folder.
constexpr BaseDir kBaseDirs[] = {
    {"config", "XDG_CONFIG_HOME", ".config", ""},
    {"data", "XDG_DATA_HOME", ".local/share", ""},
    {"localData", "XDG_DATA_HOME", ".local/share", ""},
    {"cache", "XDG_CACHE_HOME", ".cache", ""},
    {"appConfig", "XDG_CONFIG_HOME", ".config", "{id}"},
    {"appData", "XDG_DATA_HOME", ".local/share", "{id}"},
    {"appLocalData", "XDG_DATA_HOME", ".local/share", "{id}"},
    {"appCache", "XDG_CACHE_HOME", ".cache", "{id}"},
    {"appLog", "XDG_DATA_HOME", ".local/share", "{id}/logs"},
};

// The largest user-dirs.dirs that is read; the real file is well under a kilobyte.
constexpr std::size_t kUserDirsFileLimit = 64 * 1024;

std::string not_defined(std::string_view name, std::string_view why) {
  return "the " + std::string(name) + " directory is not defined: " + std::string(why);
}

// HOME when set and non-empty, else the user database's; absolute only.
std::expected<std::string, std::string> home_directory(const Environment& env) {
  std::optional<std::string> home = env.variable("HOME");
  if (!home || home->empty()) {
    // The lookup function may itself be unset, which counts as finding no home.
    home = env.passwd_home ? env.passwd_home() : std::nullopt;
    if (!home || home->empty()) {
      return std::unexpected(
          not_defined("home", "HOME is not set and the user database names no home"));
    }
  }
  if (!path_is_absolute(*home)) {
    return std::unexpected(not_defined("home", "the home directory is not an absolute path"));
  }
  return strip_trailing_slash(path_normalize(*home));
}

std::expected<std::string, std::string> base_directory(const Environment& env, const char* variable,
                                                       std::string_view home_relative) {
  // The XDG rules ignore a relative value, and an empty one fails the same test. A usable variable
  // returns before the home folder is looked up, so it works even when there is no home.
  if (auto value = env.variable(variable); value && path_is_absolute(*value)) {
    return strip_trailing_slash(path_normalize(*value));
  }
  auto home = home_directory(env);
  if (!home) return home;
  return *home + "/" + std::string(home_relative);
}

// The file's text up to the limit, or nullopt when it cannot be read. Opened without blocking so
// that a FIFO in its place cannot stall the shell.
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() < kUserDirsFileLimit) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the text just as the end of the file does, and what was read so far is
    // returned. Only a failed open gives nullopt.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::expected<std::string, std::string> user_directory(const Environment& env, const UserDir& dir) {
  auto home = home_directory(env);
  if (!home) return home;
  auto config = base_directory(env, "XDG_CONFIG_HOME", ".config");
  if (!config) return config;
  const std::string file = *config + "/user-dirs.dirs";
  std::optional<std::string> value;
  if (auto text = read_small_file(file)) value = user_dirs_value(*text, dir.key, *home);
  // Normalised so that the comparison with the home folder works: "$HOME/" is read as "/home/u/"
  // and becomes "/home/u".
  if (value) value = strip_trailing_slash(path_normalize(*value));
  // A folder set to the home folder itself is switched off, by the user-dirs rules.
  if (value && *value != *home) return *value;
  // Only the desktop has a default of its own.
  if (dir.name == "desktop") return *home + "/Desktop";
  // A value that gets this far equals the home folder. A file that cannot be opened and a file
  // without a usable line for the key both end in the last message.
  if (value) {
    return std::unexpected(
        not_defined(dir.name, std::string(dir.key) + " is set to the home folder"));
  }
  return std::unexpected(not_defined(dir.name, "no " + std::string(dir.key) + " in " + file));
}

}  // namespace

std::optional<std::string> user_dirs_value(std::string_view file_text, std::string_view key,
                                           std::string_view home) {
  // Each line is eaten from the front through the view `line`. A line that fails a check is passed
  // over and leaves an earlier find in place; a later good line replaces it.
  std::optional<std::string> found;
  std::size_t at = 0;
  while (at < file_text.size()) {
    std::size_t end = file_text.find('\n', at);
    if (end == std::string_view::npos) end = file_text.size();
    std::string_view line = file_text.substr(at, end - at);
    at = end + 1;

    auto skip_blanks = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    // A longer name that merely begins with the key gets past this test but fails at the "="
    // below.
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    skip_blanks();
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);

    std::string value;
    if (line.starts_with("$HOME/")) {
      value = std::string(home);
      line.remove_prefix(5);  // keeps the slash
    } else if (line.starts_with("$HOME\"")) {
      value = std::string(home);
      // Leaves the closing quote for the loop below, so the value is the home folder itself.
      // Something like "$HOMEX" matches neither form and is skipped.
      line.remove_prefix(5);
    } else if (!line.starts_with('/')) {
      continue;  // only home-relative or absolute values count
    }
    bool closed = false;
    while (!line.empty()) {
      char c = line.front();
      line.remove_prefix(1);
      if (c == '"') {
        closed = true;
        break;
      }
      // The escaped character is taken as it is, so \" adds a quote instead of ending the value. A
      // backslash that ends the line is added itself, but that line has no closing quote and is
      // dropped.
      if (c == '\\' && !line.empty()) {
        c = line.front();
        line.remove_prefix(1);
      }
      value.push_back(c);
    }
    if (closed) found = std::move(value);
  }
  return found;
}

std::expected<std::string, std::string> standard_directory(const Environment& env,
                                                           std::string_view identifier,
                                                           std::string_view name) {
  if (name == "home") return home_directory(env);
  if (name == "temp") {
    if (auto value = env.variable("TMPDIR"); value && path_is_absolute(*value)) {
      return strip_trailing_slash(path_normalize(*value));
    }
    return std::string("/tmp");
  }
  // Unlike the other base directories this one has no default below the home folder, so without a
  // usable variable it is an error.
  if (name == "runtime") {
    if (auto value = env.variable("XDG_RUNTIME_DIR"); value && path_is_absolute(*value)) {
      return strip_trailing_slash(path_normalize(*value));
    }
    return std::unexpected(not_defined("runtime", "XDG_RUNTIME_DIR is not an absolute path"));
  }
  for (const BaseDir& dir : kBaseDirs) {
    if (dir.name != name) continue;
    auto base = base_directory(env, dir.variable, dir.home_relative);
    if (!base || dir.below.empty()) return base;
    // The identifier becomes one component of the path. An empty one, "." or "..", or one with a
    // slash would name some other folder than the app's own. The folders without "{id}" have
    // already returned and need no identifier.
    if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
        identifier == "..") {
      return std::unexpected(not_defined(name, "the application identifier is not a folder name"));
    }
    std::string below(dir.below);
    // The 4 is the length of "{id}". Each non-empty `below` in the table must contain it, or
    // replace would throw std::out_of_range.
    below.replace(below.find("{id}"), 4, identifier);
    return *base + "/" + below;
  }
  for (const UserDir& dir : kUserDirs) {
    if (dir.name == name) return user_directory(env, dir);
  }
  std::string known;
  for (std::string_view each : kDirectoryNames) {
    if (!known.empty()) known += ", ";
    known += each;
  }
  return std::unexpected("unknown directory `" + clip_text(name, kJsonExcerptSize) +
                         "`, expected one of " + known);
}

std::expected<std::string, std::string> process_current_directory() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    // ERANGE means that the path did not fit: the buffer doubles and getcwd is asked again. Once a
    // buffer of more than 1 MiB is too small, or on another error, the loop gives up.
    if (errno != ERANGE || buffer.size() > (1u << 20)) {
      return std::unexpected("the current directory is unknown: " + last_os_error_text());
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string PathService::page_script() const { return path_service_script(); }

InvokeAnswer PathService::resolve(const ServiceCall& call) {
  auto paths = arg_strings(call.command, "paths", call.args());
  if (!paths) return InvokeAnswer::error(paths.error());
  // Asked for on each call, so the answer follows a change of the process's directory.
  auto cwd = options_.current_directory();
  if (!cwd) return InvokeAnswer::error(cwd.error());
  return path_answer(path_resolve(*paths, *cwd));
}

InvokeAnswer PathService::resolve_directory(const ServiceCall& call) {
  auto directory = arg_string(call.command, "directory", call.args());
  if (!directory) return InvokeAnswer::error(directory.error());
  auto below = arg_optional_string(call.command, "path", call.args());
  if (!below) return InvokeAnswer::error(below.error());
  auto base = standard_directory(options_.environment, options_.identifier, *directory);
  if (!base) return InvokeAnswer::error(base.error());
  // Two layers: the outer one says whether the argument was valid, the inner one whether it was
  // given. A missing and an empty `path` both mean the folder itself.
  if (!*below || (*below)->empty()) return path_answer(*base);
  // Joined, not resolved, so a leading slash in `path` does not replace the folder: "/x" with the
  // base "/home/u" gives "/home/u/x".
  std::string parts[] = {*base, **below};
  return path_answer(strip_trailing_slash(path_join(parts)));
}

namespace {

// A command on the text of its `path` argument.
template <auto operation>
InvokeAnswer on_path(PathService&, const ServiceCall& call) {
  auto path = arg_string(call.command, "path", call.args());
  if (!path) return InvokeAnswer::error(path.error());
  return path_answer(operation(*path));
}

// Cannot go through on_path: it has a second argument, and a default argument is lost when a
// function is called through a template parameter.
InvokeAnswer basename_command(PathService&, const ServiceCall& call) {
  auto path = arg_string(call.command, "path", call.args());
  if (!path) return InvokeAnswer::error(path.error());
  auto ext = arg_optional_string(call.command, "ext", call.args());
  if (!ext) return InvokeAnswer::error(ext.error());
  // A missing `ext` becomes the empty text, which cuts nothing off.
  return path_answer(path_basename(*path, ext->value_or("")));
}

InvokeAnswer is_absolute_command(PathService&, const ServiceCall& call) {
  auto path = arg_string(call.command, "path", call.args());
  if (!path) return InvokeAnswer::error(path.error());
  return InvokeAnswer::ok(path_is_absolute(*path));
}

InvokeAnswer join_command(PathService&, const ServiceCall& call) {
  auto paths = arg_strings(call.command, "paths", call.args());
  if (!paths) return InvokeAnswer::error(paths.error());
  return path_answer(path_join(*paths));
}

}  // namespace

// The free functions take the service as an unused first parameter, so that `answers` can wrap
// them beside the member functions.
const Service::Command PathService::kCommands[] = {
    {"basename", answers<basename_command>},
    {"dirname", answers<on_path<path_dirname>>},
    {"extname", answers<on_path<path_extname>>},
    {"is_absolute", answers<is_absolute_command>},
    {"normalize", answers<on_path<path_normalize>>},
    {"join", answers<join_command>},
    {"resolve", answers<&PathService::resolve>},
    {"resolve_directory", answers<&PathService::resolve_directory>},
};

PathService::PathService(PathServiceOptions options)
    : Service(kCommands), options_(std::move(options)) {
  // Fills in the real lookup when the options bring none, so that resolve can call it without a
  // test.
  if (!options_.current_directory) options_.current_directory = process_current_directory;
}

}  // namespace talvo::bridge::services
