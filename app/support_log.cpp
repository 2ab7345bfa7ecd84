/*
 * Gathers what a support request needs (versions, system, display, renderer) as plain text and
 * passes it to the run's log. The version and system texts feed both the log's first lines and the
 * block for the clipboard, so the two agree in wording. Display details come from GDK's default
 * display and are left out while there is none. The renderer is looked up by a timer that hands
 * the work to a detached thread, so that line needs a running main loop.
 */
#include "app/support_log.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <optional>
#include <thread>

#include "platform/run_log.h"

namespace talvo::app {

namespace {

// Taken before main runs: as close to the process's start as this program can tell.
const auto kProcessStart = std::chrono::steady_clock::now();

// A variable set to nothing counts as unset, so callers need only one test.
std::optional<std::string> variable(const char* name) {
  const char* value = g_getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The distribution's own name for itself, from os-release.
std::string distribution() {
  // The copy under /etc takes precedence over the one under /usr/lib. A file that cannot be opened
  // yields no lines, and the loop moves on to the next path.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      std::string value = line.substr(12);
      // Strips one matching pair of quotes: "Debian GNU/Linux 12" in quotes loses both. The size
      // test keeps a lone quote character from being taken for an opening and a closing one at
      // once.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      // An empty name does not end the search: later lines, then the other file, still get their
      // chance.
      if (!value.empty()) return value;
    }
  }
  return "an unknown system";
}

// Tells the backend by the GObject type name of the display, which needs no backend-specific GDK
// header. A backend other than the two named here is shown by its raw type name.
std::string display_server() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return "no display";
  const std::string type = G_OBJECT_TYPE_NAME(display);
  std::string server = type == "GdkX11Display"       ? "X11"
                       : type == "GdkWaylandDisplay" ? "Wayland"
                                                     : type;
  // An X11 display while a Wayland socket is named in the environment means that the X server is
  // taken to be Xwayland.
  if (server == "X11" && variable("WAYLAND_DISPLAY")) server += " (Xwayland)";
  if (variable("GAMESCOPE_WAYLAND_DISPLAY")) server += " under gamescope";
  return server;
}

// The renderer a surfaceless GLES context gets, as the engine's own would: the GPU's render node,
// else Mesa's software rasteriser. The driver is in the process already, for the engine's
// drawing; nothing here is kept.
std::string gl_renderer() {
  void* library = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return "unknown (no libEGL)";
  auto get = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(::dlsym(library, "eglGetProcAddress"));
  std::string renderer = "unknown (no EGL display)";
  // Where eglGetProcAddress itself was not found, every lookup gives null, the test below fails
  // and the text stays "unknown (no EGL display)".
  auto proc = [&](const char* name) { return get != nullptr ? get(name) : nullptr; };
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYPROC>(proc("eglGetPlatformDisplay"));
  auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(proc("eglInitialize"));
  auto terminate = reinterpret_cast<PFNEGLTERMINATEPROC>(proc("eglTerminate"));
  auto bind_api = reinterpret_cast<PFNEGLBINDAPIPROC>(proc("eglBindAPI"));
  auto create = reinterpret_cast<PFNEGLCREATECONTEXTPROC>(proc("eglCreateContext"));
  auto destroy = reinterpret_cast<PFNEGLDESTROYCONTEXTPROC>(proc("eglDestroyContext"));
  auto make_current = reinterpret_cast<PFNEGLMAKECURRENTPROC>(proc("eglMakeCurrent"));
  auto release = reinterpret_cast<PFNEGLRELEASETHREADPROC>(proc("eglReleaseThread"));
  using GetString = const unsigned char* (*)(unsigned int);
  auto get_string = reinterpret_cast<GetString>(proc("glGetString"));
  constexpr unsigned int kGlRenderer = 0x1F01;
  if (get_display && initialize && terminate && bind_api && create && destroy && make_current &&
      release && get_string) {
    // The surfaceless platform needs no window and no connection to the display server, so this
    // can run off the main thread without touching the toolkit's display.
    EGLDisplay display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (display != EGL_NO_DISPLAY && initialize(display, &major, &minor) &&
        bind_api(EGL_OPENGL_ES_API)) {
      const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 2, EGL_NONE};
      EGLContext context = create(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
      // The text is set ahead of the step it describes, so a failure further down leaves the right
      // reason behind.
      renderer = "unknown (no GL context)";
      if (context != EGL_NO_CONTEXT) {
        if (make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
          const unsigned char* name = get_string(kGlRenderer);
          // Copied at once, because the string belongs to the driver and must not be used after
          // the context is gone.
          if (name != nullptr) renderer = reinterpret_cast<const char*>(name);
          // A context that is still current is not freed by eglDestroyContext until it is
          // released, so it is unbound first.
          make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        destroy(display, context);
      }
      terminate(display);
      release();
    }
  }
  ::dlclose(library);
  return renderer;
}

// Looks for a part of the name, since drivers add details to it: "llvmpipe (LLVM 15.0.6, 256
// bits)" matches. Case matters.
bool software(const std::string& renderer) {
  for (const char* name : {"llvmpipe", "softpipe", "SwiftShader", "swrast"}) {
    if (renderer.find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Reads the settings and the environment here, on the caller's thread. The timer and the thread
// get only the finished text, so neither touches the settings object.
void log_renderer_later(WebKitSettings* settings) {
  std::string policy;
  switch (webkit_settings_get_hardware_acceleration_policy(settings)) {
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS:
      policy = "always";
      break;
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER:
      policy = "never";
      break;
    default:
      policy = "when the page asks";
      break;
  }
  // Set by the player or the desktop, these change how the engine draws.
  std::string overrides;
  // Only the names are recorded, not the values, so a variable set to "0" is listed too.
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE",
                           "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "LIBGL_ALWAYS_SOFTWARE",
                           "GALLIUM_DRIVER", "MESA_LOADER_DRIVER_OVERRIDE"}) {
    if (variable(name)) overrides += std::string(overrides.empty() ? "" : ", ") + name;
  }
  // The callback takes over the string allocated below and frees it. It returns G_SOURCE_REMOVE,
  // so it runs once and the string is not freed twice.
  g_timeout_add_seconds_full(
      G_PRIORITY_LOW, 2,
      +[](gpointer data) noexcept -> gboolean {
        std::unique_ptr<std::string> settings_text(static_cast<std::string*>(data));
        try {
          // Loading a driver and creating a context can take a while, which would hold up the main
          // loop. Nothing waits for the thread: if the program ends first, the line is missing
          // from the log.
          std::thread([text = std::move(*settings_text)] {
            const std::string renderer = gl_renderer();
            run_log::note("talvo: renderer " + renderer +
                          (software(renderer) ? " (drawn in software)" : "") + ", " + text);
          }).detach();
        } catch (const std::exception&) {
          // No thread to spare: the log goes without the renderer.
        }
        return G_SOURCE_REMOVE;
      },
      new std::string("hardware acceleration " + policy +
                      (overrides.empty() ? std::string() : "; set: " + overrides)),
      nullptr);
}

std::chrono::milliseconds since_start() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               kProcessStart);
}

// The library numbers are asked of the libraries loaded at run time, not taken from the header
// macros, so they hold on a machine with other versions than the build had.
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

// Parts that cannot be had are dropped: no kernel details if uname fails, no display server before
// GDK has a display. The desktop is named in any case, if only as "unknown".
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
  // A missing folder is reported only after the two notes below, which are made either way.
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
    // A monitor can be unplugged after the count was taken; its index then gives null.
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
    // GDK gives geometry in application pixels, so the size is multiplied by the scale to get
    // device pixels: 1920 x 1080 at scale 2 is logged as 3840 x 2160 pixels. The position and work
    // area stay in application pixels.
    std::string line =
        "talvo: monitor " + std::to_string(i + 1) + " of " + std::to_string(count) +
        (name.empty() ? "" : " (" + name + ")") + ": " + std::to_string(area.width * scale) +
        " x " + std::to_string(area.height * scale) + " pixels, scale " + std::to_string(scale) +
        ", " + std::to_string(area.width) + " x " + std::to_string(area.height) + " at " +
        std::to_string(area.x) + "," + std::to_string(area.y) + ", work area " +
        std::to_string(work.width) + " x " + std::to_string(work.height);
    // The rate comes in millihertz, and 0 means unknown. Adding 500 rounds to the nearest hertz:
    // 59940 becomes 60440, then 60.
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
  // Redacts line by line. The block must end with a newline, as each piece appended above does:
  // without it, find would give npos, and npos + 1 wraps to 0, starting the loop over without end.
  // For "a\nb\n", from goes 0, 2, 4 and stops at the size. A reason that holds newlines is split
  // the same way.
  std::size_t from = 0;
  while (from < block.size()) {
    const std::size_t end = block.find('\n', from);
    redacted += run_log::redact(std::string_view(block).substr(from, end - from)) + "\n";
    from = end + 1;
  }
  return redacted;
}

}  // namespace talvo::app
