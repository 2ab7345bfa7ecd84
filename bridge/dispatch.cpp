#include "bridge/dispatch.h"

#include <cstdio>

#include "config/permissions.h"

namespace talvo::bridge {

std::optional<ServiceCommand> split_service_command(std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!command.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = command.substr(kPrefix.size());
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return ServiceCommand{rest, {}};
  std::string_view after = rest.substr(bar + 1);
  return ServiceCommand{rest.substr(0, bar), after.substr(0, after.find('|'))};
}

DispatchOutcome dispatch(const DispatchTable& table, const InvokeRequest& request,
                         const Resolver& resolver) {
  // 1. The key proves the request came from the scripts this run injected. Neither key is
  // printed: the page's may be a guess at ours.
  if (request.invoke_key != table.invoke_key) {
    std::fputs("talvo: dropped a bridge request whose invoke key does not match this run's key\n",
               stderr);
    return DispatchOutcome::kDropped;
  }

  // 2. Access check, before any lookup, so that unknown commands are refused like forbidden ones.
  if (table.permissions == nullptr) {
    resolver.resolve(InvokeAnswer::error("Command " + request.command + " not allowed by ACL"));
    return DispatchOutcome::kDispatched;
  }
  auto grants = table.permissions->check_invoke(request.command, request.page_url,
                                                request.webview_label, request.window_label);
  if (!grants) {
    resolver.resolve(InvokeAnswer::error(grants.error()));
    return DispatchOutcome::kDispatched;
  }

  try {
    // 3. Service commands.
    if (auto target = split_service_command(request.command)) {
      for (const auto& service : table.services) {
        if (service->name() != target->service) continue;
        if (!service->handle(target->command, request, resolver)) {
          resolver.resolve(
              InvokeAnswer::error("Command " + std::string(target->command) + " not found"));
        }
        return DispatchOutcome::kDispatched;
      }
      resolver.resolve(
          InvokeAnswer::error("plugin " + std::string(target->service) + " not found"));
      return DispatchOutcome::kDispatched;
    }

    // 4. The shell's own commands.
    if (!table.handler || !table.handler(request, resolver)) {
      resolver.resolve(InvokeAnswer::error("Command " + request.command + " not found"));
    }
  } catch (const std::exception& e) {
    // A handler that throws has not answered; the page still gets one answer.
    resolver.resolve(InvokeAnswer::error(e.what()));
  } catch (...) {
    resolver.resolve(InvokeAnswer::error("command failed"));
  }
  return DispatchOutcome::kDispatched;
}

}  // namespace talvo::bridge
