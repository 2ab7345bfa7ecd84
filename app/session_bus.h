#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo::app {

// Whether a session bus is already there: its address is set or the user's runtime folder holds
// its socket. Where none is, GLib would try to start one of its own.
bool session_bus_present();

// Connects to the session bus, where one is present, and asks it to start the desktop portal, on
// a thread of its own, so that both are ready by the time the toolkit registers the application
// object: registering otherwise waits on the main thread while the bus starts the portal.
void warm_up_session_bus();

// Why the session bus named by `address` (DBUS_SESSION_BUS_ADDRESS) cannot be handed to the web
// engine, or nullopt when it can. The engine runs the web process's bus proxy in a sandbox of its
// own with the folder of the address's socket bound in, writable: with no socket there the proxy
// fails to start, and with the root as that folder its sandbox leaves an empty "/.flatpak-info"
// on the real root, after which every program on the machine believes it runs in a Flatpak.
std::optional<std::string> unusable_session_bus(std::string_view address);

// Unsets DBUS_SESSION_BUS_ADDRESS, saying so in one line on standard error, when it cannot be
// handed to the engine. Call first thing at start-up, before any other thread runs.
void leave_out_unusable_session_bus();

}  // namespace talvo::app
