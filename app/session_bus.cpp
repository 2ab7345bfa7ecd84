#include "app/session_bus.h"

#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "platform/gobject_ptr.h"
#include "platform/run_log.h"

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

std::optional<std::string> unusable_session_bus(std::string_view address) {
  // Read as the engine reads it: the first "path=" of a "unix:" address, up to the next ",".
  if (!address.starts_with("unix:")) return std::nullopt;
  const auto key = address.find("path=");
  if (key == std::string_view::npos) return std::nullopt;
  std::string_view path = address.substr(key + 5);
  path = path.substr(0, path.find(','));
  const std::string socket(path);
  if (!socket.starts_with('/')) return "its socket \"" + socket + "\" is not an absolute path";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
    return "no socket at " + socket;
  }
  if (socket.find('/', 1) == std::string::npos) {
    return "its socket " + socket + " lies in the root folder";
  }
  return std::nullopt;
}

void leave_out_unusable_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) return;
  auto reason = unusable_session_bus(address);
  if (!reason) return;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  run_log::report("talvo: the session bus is left out: " + *reason);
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
