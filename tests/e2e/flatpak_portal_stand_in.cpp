// Answers on a session bus as the Flatpak portal does to the question the shell asks (its
// version), and to nothing else, until killed. Usage: talvo_flatpak_portal_stand_in ADDRESS
// READY_FILE; the file is written once the name is owned.
#include <gio/gio.h>

#include <cstdio>

namespace {

// GIO answers introspection from this XML and checks property requests against it, so a property
// has to be declared here before the getter below is asked for it.
constexpr char kIntrospection[] =
    "<node><interface name='org.freedesktop.portal.Flatpak'>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

// The returned variant must have the type declared in the XML, here an unsigned 32-bit integer. A
// null return must come with the error set, since GIO sends that error to the caller.
GVariant* get_property(GDBusConnection*, const char*, const char*, const char*,
                       const char* property, GError** error, gpointer) {
  if (g_strcmp0(property, "version") == 0) return g_variant_new_uint32(7);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ADDRESS READY_FILE\n", argv[0]);
    return 2;
  }
  GError* error = nullptr;
  // The message bus flag makes GIO perform the bus's opening handshake, without which the bus
  // would refuse the name request below.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "cannot connect: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {nullptr, get_property, nullptr, {}};
  // The object is registered before the name is requested, so that whoever sees the name owned
  // also finds the object.
  g_dbus_connection_register_object(bus, "/org/freedesktop/portal/Flatpak", node->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.portal.Flatpak", 4U), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "cannot own the name: %s\n", error->message);
    return 1;
  }
  g_variant_unref(reply);
  if (!g_file_set_contents(argv[2], "ready\n", -1, &error)) return 1;
  // Incoming calls are dispatched by the default main context, so nothing is answered until this
  // loop runs. Nothing quits it.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
