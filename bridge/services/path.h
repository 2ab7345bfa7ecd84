// The service "path": POSIX path text operations, which never touch the file system, and the
// user's standard folders by the XDG base-directory and user-dirs rules.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "platform/environment.h"

namespace talvo::bridge::services {

// The last component, trailing slashes ignored; "" for "/" and "". A non-empty `ext` that ends
// the component, and is not all of it, is cut off.
std::string path_basename(std::string_view path, std::string_view ext = {});
// Everything before the last component, without trailing slashes: "/" for an absolute path with
// one component, "." for a relative one.
std::string path_dirname(std::string_view path);
// From the last "." of the last component, unless that dot begins it: ".txt", "." for "a.",
// "" for ".profile" and "a".
std::string path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);
// Repeated slashes become one, "." parts go, ".." takes back the part before it (above the root
// it is dropped; at the start of a relative path it stays). A trailing slash is kept; the empty
// path is ".".
std::string path_normalize(std::string_view path);
// The non-empty parts joined by "/", normalised; "." when every part is empty.
std::string path_join(std::span<const std::string> parts);
// From the last part back to the first absolute one, else onto `current_directory`; normalised
// and without a trailing slash.
std::string path_resolve(std::span<const std::string> parts, std::string_view current_directory);

// A standard folder as an absolute path, or the reason it is not defined. `identifier` names the
// app's own folders.
std::expected<std::string, std::string> standard_directory(const Environment& env,
                                                           std::string_view identifier,
                                                           std::string_view name);

// The value of `key` ("XDG_DESKTOP_DIR") in the text of a user-dirs.dirs file, as the user-dirs
// rules read it: a line KEY="$HOME/..." or KEY="/...", backslash escaping the next character,
// "#" lines ignored, the last such line winning. nullopt when no usable line names the key.
std::optional<std::string> user_dirs_value(std::string_view file_text, std::string_view key,
                                           std::string_view home);

struct PathServiceOptions {
  Environment environment;
  std::string identifier;
  // The process's current directory, or the reason it cannot be told.
  std::function<std::expected<std::string, std::string>()> current_directory;
};

class PathService final : public Service {
 public:
  explicit PathService(PathServiceOptions options);
  std::string name() const override { return "path"; }
  std::string page_script() const override;

 private:
  static const Command kCommands[];
  InvokeAnswer resolve(const ServiceCall& call);
  InvokeAnswer resolve_directory(const ServiceCall& call);

  PathServiceOptions options_;
};

// getcwd(3), as text.
std::expected<std::string, std::string> process_current_directory();

}  // namespace talvo::bridge::services
