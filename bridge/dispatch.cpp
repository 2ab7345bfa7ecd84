/*
 * Decides whether a page's request may run and routes it to the code that answers it. dispatch()
 * goes through admit() and then serve_admitted() in one call, while the ipc scheme calls the two
 * itself so that it can read the body in between. serve_admitted() checks neither key nor grants,
 * so admit() has to come first. Drops are counted in one log shared by the whole process.
 */
#include "bridge/dispatch.h"

#include <cstdio>

#include "config/permissions.h"
#include "platform/run_log.h"

namespace talvo::bridge {

// The views in the result point into `command`, so its text must outlive them. Without a bar the
// command part is empty.
std::optional<ServiceCommand> split_service_command(std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!command.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = command.substr(kPrefix.size());
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return ServiceCommand{rest, {}};
  std::string_view after = rest.substr(bar + 1);
  // A second bar ends the command: "plugin:window|inner_size|x" gives "inner_size".
  return ServiceCommand{rest.substr(0, bar), after.substr(0, after.find('|'))};
}

bool Service::handle(std::string_view command, const InvokeRequest& request,
                     const Resolver& resolver) {
  for (const Command& row : commands_) {
    if (row.name != command) continue;
    // True means a row was found and run, not that the answer is already out: the row may keep the
    // resolver for later.
    row.run(*this, ServiceCall{command, request, resolver});
    return true;
  }
  return false;
}

constexpr std::string_view kDropLine =
    "talvo: dropped a bridge request whose invoke key does not match this run's key";

std::optional<std::string> DropLog::note(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++total_;
  // With a burst of 5, drops 1 to 4 get the plain line and drop 5 the one announcing summaries.
  if (total_ <= burst_) {
    if (total_ == burst_) {
      return std::string(kDropLine) + " (further drops are summarised)";
    }
    return std::string(kDropLine);
  }
  ++unreported_;
  // No summary has been written at drop 6, so it reports at once "1 more" (6 in this run). Drops
  // within the next interval only add to unreported_, and the first one after it reports them all.
  if (last_summary_ && now - *last_summary_ < interval_) return std::nullopt;
  last_summary_ = now;
  std::string line = "talvo: dropped " + std::to_string(unreported_) +
                     " more bridge requests whose invoke key does not match (" +
                     std::to_string(total_) + " in this run)";
  unreported_ = 0;
  return line;
}

void note_dropped_request() {
  static DropLog log;
  if (auto line = log.note(DropLog::Clock::now())) run_log::report(*line);
}

Admission admit(const DispatchTable& table, const InvokeRequest& request) {
  // 1. The key proves the request came from the scripts this run injected. Neither key is
  // printed anywhere: the page's may be a guess at ours.
  if (request.invoke_key != table.invoke_key) return {Admission::Kind::kDropped, {}};

  // 2. Access check, before any lookup, so that unknown commands are refused like forbidden ones.
  if (table.permissions == nullptr) {
    // Without a grant table every command is refused, rather than let through.
    return {Admission::Kind::kRefused, "Command " + request.command + " not allowed by ACL"};
  }
  auto grants = table.permissions->check_invoke(request.command, request.page_url,
                                                request.webview_label, request.window_label);
  if (!grants) return {Admission::Kind::kRefused, grants.error()};
  return {};
}

DispatchOutcome dispatch(const DispatchTable& table, const InvokeRequest& request,
                         const Resolver& resolver) {
  Admission admission = admit(table, request);
  if (admission.kind == Admission::Kind::kDropped) {
    note_dropped_request();
    return DispatchOutcome::kDropped;
  }
  if (admission.kind == Admission::Kind::kRefused) {
    // A refusal is answered, so it counts as dispatched; only a wrong key leaves the resolver
    // unused.
    resolver.resolve(InvokeAnswer::error(admission.refusal));
    return DispatchOutcome::kDispatched;
  }
  serve_admitted(table, request, resolver);
  return DispatchOutcome::kDispatched;
}

void serve_admitted(const DispatchTable& table, const InvokeRequest& request,
                    const Resolver& resolver) {
  try {
    // 3. Service commands.
    if (auto target = split_service_command(request.command)) {
      // The first service with the name decides. A prefixed command never falls through to the
      // shell's handler.
      for (const auto& service : table.services) {
        if (service->name() != target->service) continue;
        if (!service->handle(target->command, request, resolver)) {
          resolver.resolve(
              InvokeAnswer::error("Command " + std::string(target->command) + " not found"));
        }
        return;
      }
      resolver.resolve(
          InvokeAnswer::error("plugin " + std::string(target->service) + " not found"));
      return;
    }

    // 4. The shell's own commands.
    if (!table.handler || !table.handler(request, resolver)) {
      // The handler returns false for a command it does not serve, which leaves the answer to this
      // line.
      resolver.resolve(InvokeAnswer::error("Command " + request.command + " not found"));
    }
  } catch (const std::exception& e) {
    // A handler that throws has not answered; the page still gets one answer.
    resolver.resolve(InvokeAnswer::error(e.what()));
  } catch (...) {
    resolver.resolve(InvokeAnswer::error("command failed"));
  }
}

}  // namespace talvo::bridge
