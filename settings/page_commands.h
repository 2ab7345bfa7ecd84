// The shell's own page commands, load_settings, save_settings, quit_app, retry_load and
// copy_report, as one
// table of plain logic over a host that owns the window and the run loop.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/environment.h"
#include "platform/invoke.h"
#include "settings/settings.h"

namespace talvo::settings {

// What applying a display record to the window labelled "main" came to.
struct DisplayApplyResult {
  enum class Kind {
    kApplied,
    kNoWindow,  // no window labelled "main"
    kFailed,    // `error` says why the window could not take the record
  };
  Kind kind = Kind::kApplied;
  std::string error;

  static DisplayApplyResult applied() { return {Kind::kApplied, {}}; }
  static DisplayApplyResult no_window() { return {Kind::kNoWindow, {}}; }
  static DisplayApplyResult failed(std::string error) { return {Kind::kFailed, std::move(error)}; }
  static DisplayApplyResult of(const std::expected<void, std::string>& outcome) {
    return outcome ? applied() : failed(outcome.error());
  }
};

// What the commands need from the application.
struct CommandHost {
  virtual ~CommandHost() = default;
  virtual const Environment& environment() const = 0;
  virtual const std::string& identifier() const = 0;
  virtual DisplayApplyResult apply_display_settings(const DisplaySettings& display) = 0;
  // Posts the exit request; false when the run loop is gone.
  virtual bool request_exit(int status) = 0;
  // Runs the exit clean-up and ends the process.
  virtual void exit_now(int status) = 0;
  // Loads the page the error page stands for again now; the error says why it cannot.
  virtual std::expected<void, std::string> retry_load() = 0;
  // Puts the report for the game's support on the clipboard; the error says why it cannot.
  virtual std::expected<void, std::string> copy_report() = 0;
};

struct PageCommandResult {
  enum class Kind {
    kNotHandled,  // not one of this handler's names; the bridge declines the request
    kAnswered,    // `answer` goes back to the page
    kNoAnswer,    // handled, but nothing is to be sent (the process is ending)
  };
  Kind kind = Kind::kNotHandled;
  InvokeAnswer answer;

  static PageCommandResult not_handled() { return {Kind::kNotHandled, {}}; }
  static PageCommandResult answered(InvokeAnswer answer) {
    return {Kind::kAnswered, std::move(answer)};
  }
  static PageCommandResult no_answer() { return {Kind::kNoAnswer, {}}; }
};

// One row of the shell's command table: a bare command name and the function that runs it.
struct PageCommand {
  std::string_view name;
  PageCommandResult (*run)(const InvokeBody& args, CommandHost& host);
};

// The table, in the order the guide lists the commands.
std::span<const PageCommand> page_commands();

// Runs the row whose name is exactly `command`; not handled when the table has none.
PageCommandResult handle_page_command(std::string_view command, const InvokeBody& args,
                                      CommandHost& host);

}  // namespace talvo::settings
