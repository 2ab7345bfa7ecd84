// A private X server for tests that show windows: Xvfb on a display number it picks itself, so
// that test programs running side by side never share a display.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"

namespace talvo::test_support {

struct XServerOptions {
  int width = 1280;
  int height = 800;
  // "NAME=value" entries for the server; nullopt gives it this process's environment.
  std::optional<std::vector<std::string>> env{};
  // Where the server's own messages go; nullopt discards them.
  std::optional<std::filesystem::path> log{};
};

// A running Xvfb in a process group of its own, stopped when this is destroyed.
class XServer {
 public:
  // Starts the server and waits until it has told which display it took; the error text says
  // why it did not.
  static std::expected<XServer, std::string> start(const XServerOptions& options = {});

  XServer(XServer&& other) noexcept;
  XServer& operator=(XServer&& other) noexcept;
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  ~XServer();

  // ":N".
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // Stops the server now rather than at destruction.
  void stop();

 private:
  XServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  static std::expected<XServer, std::string> start_on(const XServerOptions& options,
                                                      const std::string& display);

  pid_t pid_ = -1;
  std::string display_;
};

// For a test program that opens windows itself: private HOME and XDG folders set in this
// process's environment, NO_AT_BRIDGE=1 so that the toolkit looks for no accessibility bus,
// WAYLAND_DISPLAY removed, and a private X server as DISPLAY. Initialising the toolkit is left
// to the program. Destroying it stops the server, then removes the folders.
class PrivateDisplay {
 public:
  // `prefix` names the temporary folder; the server's messages go to xvfb.log in it.
  static std::expected<std::unique_ptr<PrivateDisplay>, std::string> start(
      std::string_view prefix, XServerOptions options = {});

  const UserFolders& folders() const { return *folders_; }
  const std::string& display() const { return server_.display(); }

 private:
  PrivateDisplay(std::unique_ptr<UserFolders> folders, XServer server);

  // Declared first so that they outlive the server.
  std::unique_ptr<UserFolders> folders_;
  XServer server_;
};

}  // namespace talvo::test_support
