/*
 * Keeps the log of the process: each line is redacted, stamped with its UTC time and appended to a
 * size-capped file of this run. report() and note() lock one shared State and pass the line to
 * log_line, which feeds both the file and a short tail in memory. Until start() opens the file,
 * the first lines wait in a buffer and are then written with their original times. A write fault
 * closes the file and the program goes on. finish() writes the closing line, after which the log
 * takes nothing more.
 */
#include "platform/run_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/os_error.h"

namespace talvo::run_log {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"
// Prefix and suffix both build the name of a new log and pick out old ones for removal. Files in
// the folder that do not match both are left alone.
constexpr std::string_view kFilePrefix = "run-";
constexpr std::string_view kFileSuffix = ".log";
// Room kept below the cap for the line about what was left out and the run's last line.
constexpr std::size_t kReserve = 256;
// The line about what was left out is rewritten in place as it grows, so it has a fixed width.
constexpr std::size_t kOmissionWidth = 120;

// Compares ASCII ranges directly, so the result depends neither on the locale nor on whether char
// is signed.
bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ends_word(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Where an address written into a message ends.
bool ends_address(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}
// Punctuation of the sentence right after an address, kept after its "?…".
bool closing_punctuation(char c) {
  return c == ')' || c == ']' || c == ',' || c == '.' || c == ';' || c == ':';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The address that starts at `text[0]` ("scheme:...") as the log writes it.
std::string redact_address(std::string_view address, std::size_t colon) {
  // `colon` is the index of the scheme's colon within `address`. The scheme is lowered only for
  // the comparison; the output keeps its spelling.
  const std::string scheme = lower(address.substr(0, colon));
  // Their whole body is the page's own content: script or data.
  if (scheme == "data" || scheme == "javascript") {
    return std::string(address.substr(0, colon + 1)) + std::string(kEllipsis);
  }
  const std::size_t cut = address.find_first_of("?#", colon + 1);
  if (cut == std::string_view::npos) return std::string(address);
  std::size_t kept_end = address.size();
  while (kept_end > cut + 1 && closing_punctuation(address[kept_end - 1])) --kept_end;
  return std::string(address.substr(0, cut)) + "?" + std::string(kEllipsis) +
         std::string(address.substr(kept_end));
}

std::string without_addresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Keeps a match from starting in the middle of a run of scheme characters.
    const bool word_start = i == 0 || !scheme_char(text[i - 1]);
    if (word_start && letter(text[i])) {
      std::size_t j = i + 1;
      while (j < text.size() && scheme_char(text[j])) ++j;
      // A colon alone is enough, without "//", so ordinary words such as "talvo:" match too. They
      // come out unchanged, since they hold no "?" or "#" before the next space.
      if (j < text.size() && text[j] == ':') {
        // A script or data address may hold quotes and brackets of its own: it runs to the next
        // space.
        const std::string scheme = lower(text.substr(i, j - i));
        const bool opaque = scheme == "data" || scheme == "javascript";
        std::size_t end = j + 1;
        while (end < text.size() && !(opaque ? ends_word(text[end]) : ends_address(text[end])))
          ++end;
        out += redact_address(text.substr(i, end - i), j - i);
        i = end;
        continue;
      }
      // The run has no colon after it, so it is copied whole and skipped rather than scanned again
      // from each letter.
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The conversion matters where char is signed: bytes from 0x80 up would be negative, count as
    // controls and break UTF-8 text. A newline becomes the four characters \x0a, which keeps one
    // message on one line.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// At most `limit` bytes, cut before a UTF-8 continuation byte, with "…" where cut.
std::string clipped(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // For a limit of 2000 the cut starts at 1997, as the "…" takes three bytes. `limit` must be at
  // least that size, or the subtraction wraps around.
  std::size_t cut = limit - kEllipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += kEllipsis;
  return text;
}

// "HH:MM:SS.mmm" in UTC.
std::string time_of_day(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  const std::time_t seconds =
      static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  // The part of a second that the cast above dropped: 1500 ms gives 1 second and 500 here.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis));
  return text;
}

// Gives "run-YYYYMMDD-HHMMSS.mmm-PID.log". The zero-padded UTC fields make alphabetical order the
// order of age, which log_files relies on. The pid tells apart runs started in the same
// millisecond.
std::string file_name(std::chrono::system_clock::time_point start, pid_t pid) {
  const auto since = start.time_since_epoch();
  const std::time_t seconds =
      static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%s%04d%02d%02d-%02d%02d%02d.%03d-%d%s",
                std::string(kFilePrefix).c_str(), parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis),
                static_cast<int>(pid), std::string(kFileSuffix).c_str());
  return text;
}

// The log files in `folder`, oldest first.
std::vector<std::string> log_files(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be read counts as empty, so nothing is removed from it.
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.starts_with(kFilePrefix) && name.ends_with(kFileSuffix)) names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir promises no order, and LogFile::open removes names from the front.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string redact(std::string_view line, const std::vector<std::string>& secrets) {
  std::string text(line);
  for (const std::string& secret : secrets) {
    // An empty text is found at every position, so the loop below would insert "…" without end.
    if (secret.empty()) continue;
    // The search resumes after the inserted "…", so a replacement is not searched again.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kEllipsis.size())) {
      text.replace(at, secret.size(), kEllipsis);
    }
  }
  // The order matters. Secrets were replaced first, while their bytes were still as given.
  // Addresses come before escaping, because a raw newline ends an address and "\x0a" does not.
  // Clipping is last, since escaping turns one byte into four and a cut made earlier could leave
  // part of a secret unrecognised.
  return clipped(escape_controls(without_addresses(text)), kLongestLine);
}

std::expected<std::string, std::string> log_folder(const Environment& env,
                                                   std::string_view identifier) {
  auto base = xdg_base_directory(env, "XDG_STATE_HOME", ".local/state");
  if (!base) return std::unexpected(base.error());
  return join_path(join_path(std::move(*base), identifier), "logs");
}

// ---------------------------------------------------------------------------------------------

std::expected<std::unique_ptr<LogFile>, std::string> LogFile::open(
    const std::string& folder, std::chrono::system_clock::time_point start, pid_t pid,
    Options options) {
  // An existing folder counts as success and keeps its permissions; 0700 applies to folders
  // created here.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return std::unexpected("cannot create " + folder + ": " + last_os_error_text());
  }
  const std::string path = join_path(folder, file_name(start, pid));
  // O_EXCL makes an existing name a failure instead of writing over another run's log, and
  // O_CLOEXEC keeps the file from programs this process starts.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected("cannot create " + path + ": " + last_os_error_text());
  // From here the object owns `fd` and closes it in its destructor.
  std::unique_ptr<LogFile> file(new LogFile(fd, path, options));
  // The new file first, so that a run that cannot write one keeps the old logs.
  std::vector<std::string> names = log_files(folder);
  const std::string own = path.substr(path.rfind('/') + 1);
  // Taking the new file out of the list protects it even when the clock was set back and its name
  // sorts among the old ones.
  std::erase(names, own);
  // With `runs_kept` at 5, four others stay: of six old logs the loop removes indexes 0 and 1.
  // Zero acts like one. Adding on the left of the comparison avoids an unsigned subtraction that
  // could wrap when there are few logs.
  const std::size_t others_kept = options.runs_kept > 0 ? options.runs_kept - 1 : 0;
  for (std::size_t i = 0; i + others_kept < names.size(); ++i) {
    (void)::unlink(join_path(folder, names[i]).c_str());
  }
  return file;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes at a given offset without using the file position, which lets write() update the omission
// line in the middle of the file. A partial write continues with the rest.
std::expected<void, std::string> LogFile::write_at(std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t count = ::pwrite(fd_, bytes.data(), bytes.size(), offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::unexpected(last_os_error_text());
    // Zero bytes written without an error would otherwise repeat forever.
    if (count == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(count));
    offset += count;
  }
  return {};
}

std::expected<void, std::string> LogFile::write(std::string_view line,
                                                std::chrono::system_clock::time_point at,
                                                Line kind) {
  // `line` must hold no newline of its own; redact() has already escaped them.
  const std::string stamped = time_of_day(at) + " " + std::string(line) + "\n";
  const auto end = static_cast<std::size_t>(end_);
  const std::size_t room = options_.cap > kReserve ? options_.cap - kReserve : 0;
  // Once one ordinary line is left out, later ones are too, even if short enough, so the log has
  // no unmarked gaps. With the default cap of 1048576, ordinary lines end by 1048320; the omission
  // line takes 120 of the 256 bytes kept back, leaving at least 136 for the last line.
  const bool fits = kind == Line::kLast ? end + stamped.size() <= options_.cap
                                        : omission_at_ < 0 && end + stamped.size() <= room;
  if (fits) {
    if (auto written = write_at(stamped, end_); !written) return written;
    end_ += static_cast<off_t>(stamped.size());
    return {};
  }
  ++omitted_lines_;
  omitted_bytes_ += stamped.size();
  // The first omission claims its fixed space and moves `end_` past it, so the last line lands
  // after it and later updates overwrite only that space.
  if (omission_at_ < 0) {
    omission_at_ = end_;
    end_ += static_cast<off_t>(kOmissionWidth);
  }
  std::string omission = time_of_day(at) + " talvo: the log reached its cap of " +
                         std::to_string(options_.cap) +
                         " bytes; left out after this: " + std::to_string(omitted_lines_) +
                         " lines, " + std::to_string(omitted_bytes_) + " bytes";
  // Padding or cutting to 119 characters plus the newline gives exactly 120 bytes. With the
  // default cap the fixed words leave 22 digits for the two counts together.
  omission.resize(kOmissionWidth - 1, ' ');
  omission.push_back('\n');
  return write_at(omission, omission_at_);
}

// ---------------------------------------------------------------------------------------------
// The process's log.

namespace {

// Lines from before the log is opened (the first checks of start-up), written to it when it is.
constexpr std::size_t kEarlyLines = 64;

// `mutex` guards all the other fields. `early` holds lines already redacted, with the time they
// were reported. `started` means that start() has run, whether or not a file could be opened.
struct State {
  std::mutex mutex;
  std::unique_ptr<LogFile> file;
  std::vector<std::string> secrets;
  std::deque<std::string> tail;
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> early;
  bool started = false;
  bool finished = false;
};

// Since the State is never destroyed, its LogFile is closed only by finish() or after a failed
// write, not by static destruction at exit.
State& state() {
  static State* the_state = new State;  // lives until the process ends; reached from any thread
  return *the_state;
}

// Its callers hold the State's lock, so lines from different threads do not mix.
void write_stderr(std::string_view line) noexcept {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// With the state locked.
void log_line(State& s, std::string_view line, LogFile::Line kind = LogFile::Line::kOrdinary) {
  if (s.finished) return;
  const auto now = std::chrono::system_clock::now();
  // Redacted once, before the line is stored anywhere, so the buffer, the file and the tail hold
  // the same text.
  std::string text = redact(line, s.secrets);
  if (!s.started && s.early.size() < kEarlyLines) s.early.emplace_back(text, now);
  if (s.file) {
    if (auto written = s.file->write(text, now, kind); !written) {
      // Written directly, because report() would try to take the mutex this thread already holds.
      // Dropping the file means the message appears once and no further write is tried.
      write_stderr("talvo: the log " + s.file->path() + " stopped: " + written.error());
      s.file.reset();
    }
  }
  s.tail.push_back(time_of_day(now) + " " + text);
  while (s.tail.size() > kTailLines) s.tail.pop_front();
}

}  // namespace

void report(std::string_view line) noexcept {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Printed before the log is touched, so a failure there cannot hold the message back.
  write_stderr(line);
  try {
    log_line(s, line);
  } catch (...) {
    // Out of memory: the line is on standard error, which is what matters.
  }
}

void note(std::string_view line) noexcept {
  State& s = state();
  std::lock_guard lock(s.mutex);
  try {
    log_line(s, line);
  } catch (...) {
  }
}

// Works only on lines logged afterwards, as stored lines are not gone over again. Call it before
// any line that may hold the text.
void keep_out(std::string secret) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.secrets.push_back(std::move(secret));
}

void start(const std::string& folder) {
  // Opened before the lock is taken, so slow disk work does not block other threads. What they log
  // meanwhile still goes to `early`, because `started` is not yet set.
  auto file = LogFile::open(folder, std::chrono::system_clock::now(), ::getpid());
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Set and emptied even when the open failed; otherwise the buffer would go on collecting lines
  // that nothing will write.
  s.started = true;
  auto early = std::exchange(s.early, {});
  if (!file) {
    write_stderr("talvo: this run keeps no log: " + file.error());
    return;
  }
  s.file = std::move(*file);
  // The lock is still held, so these lines reach the file ahead of any newer one.
  for (const auto& [text, at] : early) {
    if (auto written = s.file->write(text, at); !written) {
      write_stderr("talvo: the log " + s.file->path() + " stopped: " + written.error());
      s.file.reset();
      return;
    }
  }
}

std::string path() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Also empty after finish() or a failed write, since both drop the file.
  return s.file ? s.file->path() : std::string();
}

std::vector<std::string> tail() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return {s.tail.begin(), s.tail.end()};
}

void finish(int exit_status) noexcept {
  State& s = state();
  std::lock_guard lock(s.mutex);
  try {
    log_line(s, "talvo: exit status " + std::to_string(exit_status), LogFile::Line::kLast);
  } catch (...) {
  }
  // Set after the last line, as log_line ignores everything once it is true, and outside the try
  // so that the log closes even if that line failed. A second call adds nothing.
  s.finished = true;
  s.file.reset();
}

}  // namespace talvo::run_log
