#include "app/support_log.h"

#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <optional>

#include "platform/run_log.h"

namespace talvo::app {

namespace {

// Taken before main runs: as close to the process's start as this program can tell.
const auto kProcessStart = std::chrono::steady_clock::now();

std::optional<std::string> variable(const char* name) {
  const char* value = g_getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The distribution's own name for itself, from os-release.
std::string distribution() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      std::string value = line.substr(12);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) return value;
    }
  }
  return "an unknown system";
}

std::string display_server() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return "no display";
  const std::string type = G_OBJECT_TYPE_NAME(display);
  std::string server = type == "GdkX11Display"       ? "X11"
                       : type == "GdkWaylandDisplay" ? "Wayland"
                                                     : type;
  if (server == "X11" && variable("WAYLAND_DISPLAY")) server += " (Xwayland)";
  if (variable("GAMESCOPE_WAYLAND_DISPLAY")) server += " under gamescope";
  return server;
}

}  // namespace

std::chrono::milliseconds since_start() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               kProcessStart);
}

std::string versions_text(const config::ShellConfig& config) {
  return config.product_name + " " + config.version.to_string() + " (" + config.bundle_type +
         "), WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version()) + ", GTK " +
         std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()) +
         "." + std::to_string(gtk_get_micro_version()) + ", GLib " +
         std::to_string(glib_major_version) + "." + std::to_string(glib_minor_version) + "." +
         std::to_string(glib_micro_version);
}

std::string system_text() {
  std::string text = distribution();
  struct utsname machine {};
  if (::uname(&machine) == 0) {
    text += std::string(", ") + machine.sysname + " " + machine.release + " " + machine.machine;
  }
  if (gdk_display_get_default() != nullptr) text += ", " + display_server();
  text += ", desktop " + variable("XDG_CURRENT_DESKTOP").value_or("unknown");
  return text;
}

void start_run_log(const Environment& env, const config::ShellConfig& config) {
  auto folder = run_log::log_folder(env, config.identifier);
  // Kept until the log is open, with whatever start-up said before, in the order said.
  run_log::note("talvo: " + versions_text(config));
  run_log::note("talvo: system: " + system_text());
  if (!folder) {
    run_log::report("talvo: this run keeps no log: no state folder: " + folder.error());
    return;
  }
  run_log::start(*folder);
}

void log_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  run_log::note("talvo: display server " + display_server() + ", session type " +
                variable("XDG_SESSION_TYPE").value_or("unknown") + ", desktop " +
                variable("XDG_CURRENT_DESKTOP").value_or("unknown"));
  const int count = gdk_display_get_n_monitors(display);
  if (count == 0) run_log::note("talvo: no monitor");
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* maker = gdk_monitor_get_manufacturer(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    std::string name = std::string(maker != nullptr ? maker : "") +
                       (maker != nullptr && model != nullptr ? " " : "") +
                       (model != nullptr ? model : "");
    std::string line =
        "talvo: monitor " + std::to_string(i + 1) + " of " + std::to_string(count) +
        (name.empty() ? "" : " (" + name + ")") + ": " + std::to_string(area.width * scale) +
        " x " + std::to_string(area.height * scale) + " pixels, scale " + std::to_string(scale) +
        ", " + std::to_string(area.width) + " x " + std::to_string(area.height) + " at " +
        std::to_string(area.x) + "," + std::to_string(area.y) + ", work area " +
        std::to_string(work.width) + " x " + std::to_string(work.height);
    if (const int refresh = gdk_monitor_get_refresh_rate(monitor); refresh > 0) {
      line += ", " + std::to_string((refresh + 500) / 1000) + " Hz";
    }
    if (gdk_monitor_is_primary(monitor)) line += ", primary";
    run_log::note(line);
  }
}

std::string support_block(const config::ShellConfig& config, std::string_view reason,
                          std::string_view address, const std::string& log_path,
                          const std::vector<std::string>& last_lines) {
  std::string block = versions_text(config) + "\n";
  block += "System: " + system_text() + "\n";
  block += "Problem: " + std::string(reason);
  if (!address.empty()) block += " (" + std::string(address) + ")";
  block += "\n";
  block += "Log: " + (log_path.empty() ? std::string("none in this run") : log_path) + "\n";
  block += "Last lines:\n";
  for (const std::string& line : last_lines) block += line + "\n";
  // What goes to the clipboard passes the log's rules as a whole.
  std::string redacted;
  std::size_t from = 0;
  while (from < block.size()) {
    const std::size_t end = block.find('\n', from);
    redacted += run_log::redact(std::string_view(block).substr(from, end - from)) + "\n";
    from = end + 1;
  }
  return redacted;
}

}  // namespace talvo::app
