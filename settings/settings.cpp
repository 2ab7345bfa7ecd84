#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "platform/os_error.h"

namespace talvo {

namespace {

constexpr std::string_view kFileName = "settings.json";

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
  FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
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

}  // namespace

std::expected<std::string, std::string> settings_path(const Environment& env,
                                                      std::string_view identifier) {
  auto base = xdg_base_directory(env, "XDG_CONFIG_HOME", ".config");
  if (!base) return std::unexpected(base.error());
  return join_path(join_path(std::move(*base), identifier), kFileName);
}

SettingsFile read_settings(const Environment& env, std::string_view identifier) {
  auto path = settings_path(env, identifier);
  if (!path) return default_settings();
  FileDescriptor fd(open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return default_settings();
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return default_settings();
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  std::optional<SettingsFile> parsed = parse_settings(text);
  return parsed ? normalize_settings(std::move(*parsed)) : default_settings();
}

std::expected<void, std::string> write_settings(const Environment& env, std::string_view identifier,
                                                const SettingsFile& settings) {
  auto path = settings_path(env, identifier);
  if (!path) return std::unexpected(path.error());
  if (auto created = detail::create_directories(parent_directory(*path)); !created) {
    return created;
  }
  std::string text = render_settings(settings);

  // A symbolic link keeps pointing at the file it names; that file is the one replaced.
  std::string target = *path;
  struct stat info {};
  if (lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    if (char* resolved = realpath(target.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }
  std::optional<mode_t> keep_mode;
  if (stat(target.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return write_in_place(target, text);
    if (S_ISREG(info.st_mode)) {
      // A file the player may not write (read-only, busy, on a read-only mount) is refused as an
      // in-place rewrite would refuse it, although the folder would let a rename replace it.
      FileDescriptor probe(open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
      if (!probe) return std::unexpected(last_os_error_text());
      keep_mode = info.st_mode & 07777;
    }
  }
  return replace_atomically(target, text, keep_mode);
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

}  // namespace talvo
