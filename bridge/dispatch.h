// The dispatcher: invoke-key test, access check, then the handler that serves the command.
#pragma once

#include <memory>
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

enum class DispatchOutcome { kDispatched, kDropped };

// Serves one request. A request with the wrong key is dropped without any answer (one line on
// standard error says so); every other request gets exactly one answer through `resolver`,
// possibly later from another thread.
DispatchOutcome dispatch(const DispatchTable& table, const InvokeRequest& request,
                         const Resolver& resolver);

// "plugin:window|inner_size" -> service "window", command "inner_size"; nullopt for a bare name.
struct ServiceCommand {
  std::string_view service;
  std::string_view command;
};
std::optional<ServiceCommand> split_service_command(std::string_view command);

}  // namespace talvo::bridge
