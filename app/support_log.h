// What the run's log records about the program, the machine and the start-up, and the short
// block the error page copies for the game's support. The log itself is platform/run_log.h.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "config/shell_config.h"
#include "platform/environment.h"

namespace talvo::app {

// Time since the process started, for the start-up lines.
std::chrono::milliseconds since_start();

// Opens the run's log under the state folder and writes its first lines: the program's version
// and package kind, the engine's, GTK's and GLib's versions, and the system.
void start_run_log(const Environment& env, const config::ShellConfig& config);

// Once the toolkit has its display: the display server and every monitor with its size and
// scale.
void log_display();

// A while after start-up, on a thread of its own: the GL renderer this machine gives a program
// (the one the engine draws with, or software), and what keeps the engine from using it.
void log_renderer_later(WebKitSettings* settings);

// "Talvo 0.2.1 (appimage), WebKitGTK 2.50.6, GTK 3.24.38, GLib 2.74.6"
std::string versions_text(const config::ShellConfig& config);
// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 x86_64, X11, desktop GNOME"
std::string system_text();

// The block the error page copies: versions, system, the reason the page is not shown, where
// the log is and its last lines. Nothing in it is not in the log.
std::string support_block(const config::ShellConfig& config, std::string_view reason,
                          std::string_view address, const std::string& log_path,
                          const std::vector<std::string>& last_lines);

}  // namespace talvo::app
