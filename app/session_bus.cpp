#include "app/session_bus.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <thread>

#include "platform/gobject_ptr.h"

namespace talvo::app {

namespace {

// The portal that the toolkit looks for when the application object registers.
constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";

void warm_up() noexcept {
  GError* raw_error = nullptr;
  // The connection is the process's shared one; it is kept for the process's life, so that the
  // toolkit finds it made instead of making another.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
  GErrorPtr error(raw_error);
  if (bus == nullptr) return;
  raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "StartServiceByName", g_variant_new("(su)", kPortalName, 0U), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw_error);
  // No portal installed, or it failed to start: the toolkit finds none, as it would have.
  GErrorPtr call_error(raw_error);
  if (reply != nullptr) g_variant_unref(reply);
}

}  // namespace

bool session_bus_present() {
  if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat info {};
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

void warm_up_session_bus() {
  if (!session_bus_present()) return;
  try {
    std::thread(warm_up).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the toolkit connects and looks for the portal itself.
  }
}

}  // namespace talvo::app
