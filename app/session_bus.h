#pragma once

namespace talvo::app {

// Whether a session bus is already there: its address is set or the user's runtime folder holds
// its socket. Where none is, GLib would try to start one of its own.
bool session_bus_present();

// Connects to the session bus, where one is present, and asks it to start the desktop portal, on
// a thread of its own, so that both are ready by the time the toolkit registers the application
// object: registering otherwise waits on the main thread while the bus starts the portal.
void warm_up_session_bus();

}  // namespace talvo::app
