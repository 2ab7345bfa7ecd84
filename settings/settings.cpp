#include "settings/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/os_error.h"
#include "platform/run_log.h"

namespace talvo::settings {

namespace {

constexpr std::string_view kFileName = "settings.json";

// The valid record is under 200 bytes; anything larger than this is not read at all.
constexpr off_t kMaxFileSize = 1 << 20;

// Symbolic links followed before a write gives up, as the kernel counts them.
constexpr int kMaxLinks = 40;
constexpr std::size_t kMaxLinkText = 4096;

// Owns one file descriptor and closes it at the end of the scope. A failed close is not
// reported: by then the data has been written and, where it matters, flushed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string parent_directory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return "/";
  return std::string(parent);
}

std::string base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

ssize_t write_to_fd(void* context, const char* data, std::size_t size) {
  return ::write(*static_cast<int*>(context), data, size);
}

std::expected<void, std::string> write_fd(int fd, std::string_view data) {
  return detail::write_whole(&write_to_fd, &fd, data);
}

// Truncates and rewrites in place: for a device or pipe in the file's place, which has no
// contents that a rename could protect and must not be swapped for a regular file.
std::expected<void, std::string> write_in_place(const std::string& path, std::string_view text) {
  // Without O_NONBLOCK a pipe that nobody reads would hold the write (and the window) forever.
  FileDescriptor fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (!fd) return std::unexpected(last_os_error_text());
  return write_fd(fd.get(), text);
}

// A file name beside `target` that no other writer uses at the same moment.
std::string temporary_name(const std::string& directory, const std::string& target) {
  static std::atomic<unsigned> counter{0};
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string name(".");
  name.append(base_name(target)).append(".").append(std::to_string(getpid())).append(".");
  name.append(std::to_string(counter++)).append(".").append(std::to_string(ticks % 1000000));
  name.append(".tmp");
  return directory.empty() ? name : join_path(directory, name);
}

// Writes the whole text to a new file in the same folder, flushes it to the disk and renames it
// over `target`, so that a crash or a full disk never leaves a half-written settings file.
std::expected<void, std::string> replace_atomically(const std::string& target,
                                                    std::string_view text,
                                                    std::optional<mode_t> keep_mode) {
  std::string directory = parent_directory(target);
  std::string temporary;
  FileDescriptor fd(-1);
  for (int attempt = 0; !fd; ++attempt) {
    temporary = temporary_name(directory, target);
    fd = FileDescriptor(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd && (errno != EEXIST || attempt >= 100)) return std::unexpected(last_os_error_text());
  }
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    fd.reset();
    unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  // An existing file keeps its permission bits, as it would when rewritten in place.
  if (keep_mode) fchmod(fd.get(), *keep_mode);
  if (auto written = write_fd(fd.get(), text); !written) return fail(written.error());
  if (fsync(fd.get()) != 0) return fail(last_os_error_text());
  fd.reset();
  if (rename(temporary.c_str(), target.c_str()) != 0) return fail(last_os_error_text());
  // Makes the rename itself durable; the new contents are in place either way.
  FileDescriptor folder(
      open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) fsync(folder.get());
  return {};
}

// Whether `name` is one of the names temporary_name gives for the file `base`:
// "." base "." digits "." digits "." digits ".tmp". Gives the process id part when it is.
std::optional<long long> temporary_owner(std::string_view name, std::string_view base) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 1 + base.size() + 1 + kSuffix.size() || name[0] != '.' ||
      name.substr(1, base.size()) != base || name[1 + base.size()] != '.' ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view middle = name.substr(base.size() + 2);
  middle.remove_suffix(kSuffix.size());
  std::optional<long long> owner;
  for (int group = 0; group < 3; ++group) {
    std::size_t end = group < 2 ? middle.find('.') : middle.size();
    if (end == std::string_view::npos || end == 0 || end > 18) return std::nullopt;
    long long value = 0;
    for (char c : middle.substr(0, end)) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (group == 0) owner = value;
    middle.remove_prefix(group < 2 ? end + 1 : end);
  }
  return owner;
}

// Removes temporary files of `base` that earlier runs left in `directory` when they were
// killed during a save. Only regular files are removed, never through a link, and never those
// of another running process, which may be saving at this moment.
void remove_stale_temporaries(const std::string& directory, std::string_view base) {
  int folder_fd =
      open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return;
  DIR* folder = fdopendir(folder_fd);
  if (folder == nullptr) {
    ::close(folder_fd);
    return;
  }
  const pid_t self = getpid();
  while (dirent* entry = readdir(folder)) {
    std::optional<long long> owner = temporary_owner(entry->d_name, base);
    if (!owner) continue;
    if (*owner != self && *owner > 0 && *owner <= INT_MAX &&
        (kill(static_cast<pid_t>(*owner), 0) == 0 || errno == EPERM)) {
      continue;
    }
    struct stat info {};
    if (fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    unlinkat(folder_fd, entry->d_name, 0);
  }
  closedir(folder);
}

// The file a write to `path` lands in: symbolic links followed to the end, also when the last
// one names a file that does not exist yet. Fails for a loop or an unreadable step.
std::expected<std::string, std::string> final_target(std::string path) {
  for (int hops = 0;; ++hops) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(last_os_error_text());
    }
    if (!S_ISLNK(info.st_mode)) return path;
    if (hops == kMaxLinks) return std::unexpected(os_error_text(ELOOP));
    std::string link(256, '\0');
    for (;;) {
      ssize_t count = readlink(path.c_str(), link.data(), link.size());
      if (count < 0) return std::unexpected(last_os_error_text());
      if (static_cast<std::size_t>(count) < link.size()) {
        link.resize(static_cast<std::size_t>(count));
        break;
      }
      if (link.size() >= kMaxLinkText) return std::unexpected(os_error_text(ENAMETOOLONG));
      link.resize(link.size() * 2);
    }
    if (link.empty()) return std::unexpected(os_error_text(ENOENT));
    if (link.front() == '/') {
      path = std::move(link);
    } else {
      std::string directory = parent_directory(path);
      path = directory.empty() ? std::move(link) : join_path(std::move(directory), link);
    }
  }
}

// `path` with the bytes as they are, for warnings: control bytes as \xNN.
std::string printable_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
      out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// "1280 x 800 windowed", for the log.
std::string display_text(const DisplaySettings& display) {
  return std::to_string(display.width) + " x " + std::to_string(display.height) + " " +
         printable_path(display.mode);
}

// The reader's one warning: the file is there but cannot be used, so the defaults are.
void warn_unusable(std::string_view path, const char* why) {
  run_log::report("talvo: ignored the settings file " + printable_path(path) + ": " + why +
                  "; using the default settings");
}

SettingsFile read_settings_file(const Environment& env, std::string_view identifier) {
  auto path = settings_path(env, identifier);
  if (!path) return default_settings();
  // O_NONBLOCK: a pipe or device in the file's place must not hold start-up. Nothing but a
  // regular file is read; for those the flag changes nothing.
  FileDescriptor fd(open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    int error = errno;
    // A missing file (or a link to one) is the first run, not a fault.
    if (error == ENOENT) {
      run_log::note("talvo: no settings file yet at " + printable_path(*path) +
                    "; using the default settings");
      return default_settings();
    }
    struct stat info {};
    if (stat(path->c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      warn_unusable(*path, "not a regular file");
    } else {
      warn_unusable(*path, os_error_text(error).c_str());
    }
    return default_settings();
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) {
    warn_unusable(*path, last_os_error_text().c_str());
    return default_settings();
  }
  if (!S_ISREG(info.st_mode)) {
    warn_unusable(*path, "not a regular file");
    return default_settings();
  }
  if (info.st_size > kMaxFileSize) {
    warn_unusable(*path, "larger than 1 MiB");
    return default_settings();
  }
  // The file may grow while it is read; one byte past the limit is enough to tell.
  std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == text.size()) {
      if (text.size() > static_cast<std::size_t>(kMaxFileSize)) {
        warn_unusable(*path, "larger than 1 MiB");
        return default_settings();
      }
      text.resize(std::min(text.size() * 2, static_cast<std::size_t>(kMaxFileSize) + 1));
    }
    ssize_t count = ::read(fd.get(), text.data() + length, text.size() - length);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      warn_unusable(*path, last_os_error_text().c_str());
      return default_settings();
    }
    if (count == 0) break;
    length += static_cast<std::size_t>(count);
  }
  text.resize(length);
  std::optional<SettingsFile> parsed = parse_settings(text);
  if (!parsed) {
    run_log::note("talvo: the settings file " + printable_path(*path) +
                  " holds no valid record; using the default settings");
    return default_settings();
  }
  SettingsFile settings = normalize_settings(*parsed);
  if (settings != *parsed) {
    run_log::note("talvo: the stored display " + display_text(parsed->display) +
                  " is not one the shell offers; using " + display_text(settings.display));
  } else {
    run_log::note("talvo: settings read from " + printable_path(*path) + ": " +
                  display_text(settings.display));
  }
  return settings;
}

std::expected<void, std::string> write_settings_file(const Environment& env,
                                                     std::string_view identifier,
                                                     const SettingsFile& settings) {
  auto path = settings_path(env, identifier);
  if (!path) return std::unexpected(path.error());
  if (auto created = detail::create_directories(parent_directory(*path)); !created) {
    return created;
  }
  std::string text = render_settings(settings);

  // A symbolic link keeps pointing where it points; the file it names is the one replaced, and
  // created (with its folder) when it does not exist yet.
  auto target = final_target(*path);
  if (!target) return std::unexpected(target.error());
  if (*target != *path) {
    if (auto created = detail::create_directories(parent_directory(*target)); !created) {
      return created;
    }
  }
  std::optional<mode_t> keep_mode;
  struct stat info {};
  if (lstat(target->c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return write_in_place(*target, text);
    if (S_ISREG(info.st_mode)) {
      // A file the player may not write (read-only, busy, on a read-only mount) is refused as an
      // in-place rewrite would refuse it, although the folder would let a rename replace it.
      FileDescriptor probe(open(target->c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      if (!probe) return std::unexpected(last_os_error_text());
      keep_mode = info.st_mode & 07777;
    }
  }
  if (auto replaced = replace_atomically(*target, text, keep_mode); !replaced) return replaced;
  remove_stale_temporaries(parent_directory(*target), base_name(*target));
  return {};
}

}  // namespace

std::expected<std::string, std::string> settings_path(const Environment& env,
                                                      std::string_view identifier) {
  auto base = xdg_base_directory(env, "XDG_CONFIG_HOME", ".config");
  if (!base) return std::unexpected(base.error());
  return join_path(join_path(std::move(*base), identifier), kFileName);
}

SettingsFile read_settings(const Environment& env, std::string_view identifier) noexcept {
  try {
    return read_settings_file(env, identifier);
  } catch (...) {
    // Out of memory, in practice. No text is built here: that could fail the same way.
    run_log::report("talvo: ignored the settings file: out of memory; using the default settings");
    return default_settings();
  }
}

std::expected<void, std::string> write_settings(const Environment& env, std::string_view identifier,
                                                const SettingsFile& settings) noexcept {
  try {
    return write_settings_file(env, identifier, settings);
  } catch (...) {
    // Short enough to need no allocation of its own.
    return std::unexpected(std::string("out of memory"));
  }
}

namespace detail {

std::expected<void, std::string> write_whole(WriteCall write_call, void* context,
                                             std::string_view data) {
  while (!data.empty()) {
    ssize_t count = write_call(context, data.data(), data.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    if (count == 0) return std::unexpected(std::string("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

std::expected<void, std::string> create_directories(const std::string& directory) {
  if (directory.empty()) return {};
  if (mkdir(directory.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error != ENOENT) {
    if (is_directory(directory)) return {};
    return std::unexpected(os_error_text(error));
  }
  std::string parent = parent_directory(directory);
  if (parent == directory) return std::unexpected(os_error_text(error));
  if (auto created = create_directories(parent); !created) return created;
  if (mkdir(directory.c_str(), 0777) == 0) return {};
  error = errno;
  if (is_directory(directory)) return {};
  return std::unexpected(os_error_text(error));
}

}  // namespace detail

}  // namespace talvo::settings
