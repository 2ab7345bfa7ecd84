// The run's log: one file per run in the state folder, for the player to hand to the game's
// support. Every line the shell prints on standard error goes through report(), which also
// writes it to the log; note() writes what only the log needs (versions, monitors, times).
//
// A log line never holds a secret of the run, nor the query or fragment of an address: redact()
// writes "?…" in their place. Faults of the log never stop the program: it goes on without one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"

namespace talvo::run_log {

// One line on standard error, and in the run's log when one is open. Safe from any thread.
void report(std::string_view line) noexcept;
// One line in the run's log only; nothing happens without one. Safe from any thread.
void note(std::string_view line) noexcept;

// A text that must never reach the log (the run's invoke key); each occurrence becomes "…".
void keep_out(std::string secret);

// `line` as the log holds it: the query and fragment of every address replaced by "?…", the
// contents of "data:" and "javascript:" addresses by "…", the texts given to keep_out() by "…",
// control bytes as \xNN, and at most kLongestLine bytes.
std::string redact(std::string_view line, const std::vector<std::string>& secrets = {});

inline constexpr std::size_t kLongestLine = 2000;
inline constexpr std::size_t kRunsKept = 5;
inline constexpr std::size_t kFileCap = 1 << 20;
inline constexpr std::size_t kTailLines = 20;

// One run's log file. Lines are written as they come, each with one write, so a run that is
// killed keeps every line up to its last. Past `cap` bytes one line says how much was left out;
// it is kept up to date in place, and the file never grows past the cap.
class LogFile {
 public:
  struct Options {
    std::size_t runs_kept = kRunsKept;
    std::size_t cap = kFileCap;
  };
  // Creates the folder (private to the user) and a new file in it, named after the start time
  // and `pid` so that names sort by age, and removes the oldest logs so that `runs_kept` are
  // left with the new one. Fails with the text of the first fault.
  static std::expected<std::unique_ptr<LogFile>, std::string> open(
      const std::string& folder, std::chrono::system_clock::time_point start, pid_t pid,
      Options options);
  static std::expected<std::unique_ptr<LogFile>, std::string> open(
      const std::string& folder, std::chrono::system_clock::time_point start, pid_t pid) {
    return open(folder, start, pid, Options{});
  }
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  const std::string& path() const { return path_; }
  // kLast may use the room kept below the cap: the run's last line is always written.
  enum class Line { kOrdinary, kLast };
  // Writes one line, already redacted, with its time. Fails with the text of a failed write;
  // the file is no use after that.
  std::expected<void, std::string> write(std::string_view line,
                                         std::chrono::system_clock::time_point at,
                                         Line kind = Line::kOrdinary);

 private:
  LogFile(int fd, std::string path, Options options)
      : fd_(fd), path_(std::move(path)), options_(options) {}
  std::expected<void, std::string> write_at(std::string_view bytes, off_t offset);

  int fd_ = -1;
  std::string path_;
  Options options_;
  off_t end_ = 0;           // where the next line goes
  off_t omission_at_ = -1;  // where the line about what was left out is, once written
  std::size_t omitted_lines_ = 0;
  std::size_t omitted_bytes_ = 0;
};

// The folder the logs are kept in: "<state>/<identifier>/logs", where <state> is an absolute
// XDG_STATE_HOME, else ~/.local/state; or why there is none.
std::expected<std::string, std::string> log_folder(const Environment& env,
                                                   std::string_view identifier);

// Opens the run's log for the process and writes to it the lines reported or noted before; on a
// fault, says so in one line on standard error and the run goes on without a log.
void start(const std::string& folder);
// Where the run's log is, or empty when the run has none.
std::string path();
// The last lines of the run's log (empty without one).
std::vector<std::string> tail();
// The last line of the run: its exit status. Later lines still reach standard error.
void finish(int exit_status) noexcept;

}  // namespace talvo::run_log
