// The dispatcher: invoke-key test, access check, then the handler that serves the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"

namespace talvo::bridge {

struct DispatchTable {
  std::string invoke_key;
  std::shared_ptr<const config::Permissions> permissions;
  CommandHandler handler;
  std::vector<std::shared_ptr<Service>> services;
};

// The first two steps of dispatch, on a request whose body may not have been read yet.
struct Admission {
  enum class Kind { kAdmitted, kDropped, kRefused };
  Kind kind = Kind::kAdmitted;
  std::string refusal;  // for kRefused: the failure text to answer with
};
// Compares the keys as whole texts, then asks the grant table about the command, page URL, web
// view and window. Writes nothing; the caller reports a drop with note_dropped_request().
Admission admit(const DispatchTable& table, const InvokeRequest& request);

enum class DispatchOutcome { kDispatched, kDropped };

// The last two steps of dispatch, for a request that admit() has admitted: the service command or
// the shell's own command that serves it answers through `resolver`; an unknown one, or one that
// throws, is answered with its failure.
void serve_admitted(const DispatchTable& table, const InvokeRequest& request,
                    const Resolver& resolver);

// Serves one request. A request with the wrong key is dropped without any answer (standard error
// says so, rate-limited); every other request gets exactly one answer through `resolver`,
// possibly later from another thread.
DispatchOutcome dispatch(const DispatchTable& table, const InvokeRequest& request,
                         const Resolver& resolver);

// The lines to write about dropped requests: the first `burst` drops get one line each; after
// that at most one summary line per `interval`, counting the drops it has not reported yet. No
// line names either key.
class DropLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DropLog(std::uint64_t burst = 5, Clock::duration interval = std::chrono::seconds(10))
      : burst_(burst), interval_(interval) {}
  // Records one drop at `now`; gives the line to write, if any (without a line break).
  std::optional<std::string> note(Clock::time_point now);

 private:
  std::mutex mutex_;
  const std::uint64_t burst_;
  const Clock::duration interval_;
  std::uint64_t total_ = 0;
  std::uint64_t unreported_ = 0;
  std::optional<Clock::time_point> last_summary_;
};

// Records a dropped request in the process's one DropLog and writes its line to standard error.
void note_dropped_request();

// "plugin:window|inner_size" -> service "window", command "inner_size"; nullopt for a bare name.
struct ServiceCommand {
  std::string_view service;
  std::string_view command;
};
std::optional<ServiceCommand> split_service_command(std::string_view command);

}  // namespace talvo::bridge
