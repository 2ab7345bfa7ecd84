#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/os_error.h"

namespace talvo {

namespace {

constexpr std::string_view kFileName = "settings.json";
constexpr std::string_view kModes[] = {"windowed", "borderless", "fullscreen"};

// ---------------------------------------------------------------------------------------------
// Reading

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    std::uint32_t code;
    std::uint32_t minimum;
    if ((c & 0xE0) == 0xC0) {
      length = 2, code = c & 0x1F, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0F, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code = c & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += length;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// A JSON reader over already validated UTF-8 that knows just the settings file's shape. Values
// of unknown keys are skipped without recursion, so no nesting depth can exhaust the stack.
class SettingsReader {
 public:
  explicit SettingsReader(std::string_view text) : text_(text) {}

  std::optional<SettingsFile> read_document() {
    std::optional<DisplaySettings> display;
    bool ok = read_object([&](const std::string& key) {
      if (key != "display") return skip_value();
      if (display) return false;
      display = read_display();
      return display.has_value();
    });
    if (!ok || !display) return std::nullopt;
    skip_whitespace();
    if (pos_ != text_.size()) return std::nullopt;
    return SettingsFile{std::move(*display)};
  }

 private:
  std::optional<DisplaySettings> read_display() {
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> mode;
    bool ok = read_object([&](const std::string& key) {
      if (key == "width") return !width && (width = read_u32()).has_value();
      if (key == "height") return !height && (height = read_u32()).has_value();
      if (key == "mode") return !mode && (mode = read_string()).has_value();
      return skip_value();
    });
    if (!ok || !width || !height || !mode) return std::nullopt;
    return DisplaySettings{*width, *height, std::move(*mode)};
  }

  // Reads "{ key: value, ... }", leaving each value to `on_member`, which returns false to fail.
  template <class OnMember>
  bool read_object(OnMember on_member) {
    skip_whitespace();
    if (!consume('{')) return false;
    skip_whitespace();
    if (consume('}')) return true;
    for (;;) {
      skip_whitespace();
      std::optional<std::string> key = read_string();
      if (!key) return false;
      skip_whitespace();
      if (!consume(':')) return false;
      skip_whitespace();
      if (!on_member(*key)) return false;
      skip_whitespace();
      if (consume(',')) continue;
      return consume('}');
    }
  }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool consume_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<std::uint32_t> read_hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  }

  // A string token, unescaped. An escaped surrogate must be one half of a proper pair, since
  // the result has to be UTF-8.
  std::optional<std::string> read_string() {
    if (!consume('"')) return std::nullopt;
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) return std::nullopt;
      char c = text_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      switch (text_[pos_++]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::optional<std::uint32_t> code = read_hex4();
          if (!code) return std::nullopt;
          if (*code >= 0xDC00 && *code <= 0xDFFF) return std::nullopt;
          if (*code >= 0xD800 && *code <= 0xDBFF) {
            if (!consume('\\') || !consume('u')) return std::nullopt;
            std::optional<std::uint32_t> low = read_hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, *code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
  }

  bool is_digit_at(std::size_t at) const {
    return at < text_.size() && text_[at] >= '0' && text_[at] <= '9';
  }

  // A number token by the JSON grammar; gives its text.
  std::optional<std::string_view> read_number() {
    std::size_t start = pos_;
    consume('-');
    if (consume('0')) {
    } else if (is_digit_at(pos_)) {
      while (is_digit_at(pos_)) ++pos_;
    } else {
      return std::nullopt;
    }
    if (consume('.')) {
      if (!is_digit_at(pos_)) return std::nullopt;
      while (is_digit_at(pos_)) ++pos_;
    }
    if (consume('e') || consume('E')) {
      if (!consume('+')) consume('-');
      if (!is_digit_at(pos_)) return std::nullopt;
      while (is_digit_at(pos_)) ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  // A number written as plain digits (no sign, fraction or exponent) from 0 to 4294967295.
  std::optional<std::uint32_t> read_u32() {
    std::optional<std::string_view> number = read_number();
    if (!number || number->size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *number) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }

  bool skip_scalar() {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '"':
        return read_string().has_value();
      case 't':
        return consume_word("true");
      case 'f':
        return consume_word("false");
      case 'n':
        return consume_word("null");
      default:
        return read_number().has_value();
    }
  }

  // Skips one well-formed value of any shape, keeping open containers on an explicit stack.
  bool skip_value() {
    std::vector<char> open;
    for (;;) {
      skip_whitespace();
      bool value_done = false;
      if (consume('{')) {
        skip_whitespace();
        if (consume('}')) {
          value_done = true;
        } else {
          open.push_back('}');
          if (!skip_member_name()) return false;
        }
      } else if (consume('[')) {
        skip_whitespace();
        if (consume(']')) {
          value_done = true;
        } else {
          open.push_back(']');
        }
      } else {
        if (!skip_scalar()) return false;
        value_done = true;
      }
      // After a complete value: close what ends here, or move on to the next element.
      while (value_done) {
        if (open.empty()) return true;
        skip_whitespace();
        if (consume(open.back())) {
          open.pop_back();
        } else if (consume(',')) {
          if (open.back() == '}' && !skip_member_name()) return false;
          value_done = false;
        } else {
          return false;
        }
      }
    }
  }

  bool skip_member_name() {
    skip_whitespace();
    if (!read_string()) return false;
    skip_whitespace();
    return consume(':');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Writing

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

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
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_os_error_text());
  auto written = write_fd(fd, text);
  close(fd);
  return written;
}

// A file name beside `target` that no other writer uses at the same moment.
std::string temporary_name(const std::string& directory, const std::string& target) {
  static std::atomic<unsigned> counter{0};
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string name = "." + base_name(target) + "." + std::to_string(getpid()) + "." +
                     std::to_string(counter++) + "." + std::to_string(ticks % 1000000) + ".tmp";
  return directory.empty() ? name : join_path(directory, name);
}

// Writes the whole text to a new file in the same folder, flushes it to the disk and renames it
// over `target`, so that a crash or a full disk never leaves a half-written settings file.
std::expected<void, std::string> replace_atomically(const std::string& target,
                                                    std::string_view text,
                                                    std::optional<mode_t> keep_mode) {
  std::string directory = parent_directory(target);
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = temporary_name(directory, target);
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
      return std::unexpected(last_os_error_text());
    }
  }
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    if (fd >= 0) close(fd);
    unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  // An existing file keeps its permission bits, as it would when rewritten in place.
  if (keep_mode) fchmod(fd, *keep_mode);
  if (auto written = write_fd(fd, text); !written) return fail(written.error());
  if (fsync(fd) != 0) return fail(last_os_error_text());
  close(fd);
  fd = -1;
  if (rename(temporary.c_str(), target.c_str()) != 0) return fail(last_os_error_text());
  // Makes the rename itself durable; the new contents are in place either way.
  int directory_fd =
      open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd >= 0) {
    fsync(directory_fd);
    close(directory_fd);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

SettingsFile default_settings() { return SettingsFile{}; }

SettingsFile normalize_settings(SettingsFile settings) {
  const DisplaySettings& display = settings.display;
  bool mode_known = false;
  for (std::string_view mode : kModes) mode_known = mode_known || display.mode == mode;
  if (!mode_known) return default_settings();
  for (const auto& [width, height] : kAcceptedSizes) {
    if (display.width == width && display.height == height) return settings;
  }
  return default_settings();
}

std::expected<std::string, std::string> settings_path(const Environment& env,
                                                      std::string_view identifier) {
  auto base = xdg_base_directory(env, "XDG_CONFIG_HOME", ".config");
  if (!base) return std::unexpected(base.error());
  return join_path(join_path(std::move(*base), identifier), kFileName);
}

std::optional<SettingsFile> parse_settings(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return SettingsReader(text).read_document();
}

SettingsFile read_settings(const Environment& env, std::string_view identifier) {
  auto path = settings_path(env, identifier);
  if (!path) return default_settings();
  int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return default_settings();
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      close(fd);
      return default_settings();
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  close(fd);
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
    if (S_ISREG(info.st_mode)) keep_mode = info.st_mode & 07777;
  }
  return replace_atomically(target, text, keep_mode);
}

std::string render_settings(const SettingsFile& settings) {
  const DisplaySettings& display = settings.display;
  std::string out = "{\n  \"display\": {\n    \"width\": ";
  out += std::to_string(display.width);
  out += ",\n    \"height\": ";
  out += std::to_string(display.height);
  out += ",\n    \"mode\": ";
  append_json_string(out, display.mode);
  out += "\n  }\n}\n";
  return out;
}

std::string render_settings_compact(const SettingsFile& settings) {
  const DisplaySettings& display = settings.display;
  std::string out = "{\"display\":{\"width\":";
  out += std::to_string(display.width);
  out += ",\"height\":";
  out += std::to_string(display.height);
  out += ",\"mode\":";
  append_json_string(out, display.mode);
  out += "}}";
  return out;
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
