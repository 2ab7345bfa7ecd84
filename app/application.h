// The application context and the start-up sequence.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/services/event_service.h"
#include "config/shell_config.h"
#include "platform/environment.h"
#include "platform/task_runner.h"
#include "settings/page_commands.h"

namespace talvo::app {

class MainWindow;

// The one long-lived object: configuration record, invoke key, bridge with its commands and
// services, the window registry and the exit request. Lives until the process ends.
class AppContext final : public settings::CommandHost {
 public:
  AppContext(config::ShellConfig config, std::string invoke_key, Environment env);
  ~AppContext() override;

  const config::ShellConfig& config() const { return config_; }
  bridge::Bridge& bridge() { return *bridge_; }
  GtkApplication* gtk_application() const { return application_; }
  void set_gtk_application(GtkApplication* application) { application_ = application; }

  // The event service, once the services are registered.
  bridge::services::EventService* events() const { return events_.get(); }
  void set_events(std::shared_ptr<bridge::services::EventService> events) {
    events_ = std::move(events);
  }
  TaskRunner& tasks() { return tasks_; }

  // The window registry: label to window.
  MainWindow* window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  void add_window(std::unique_ptr<MainWindow> window);
  void remove_window(std::string_view label);

  // Asks the run loop to end with `status` once the current dispatch is done.
  bool request_exit(int status) override;
  int exit_status() const { return exit_status_; }

  // CommandHost, for the shell's own page commands.
  const Environment& environment() const override { return env_; }
  const std::string& identifier() const override { return config_.identifier; }
  settings::DisplayApplyResult apply_display_settings(
      const settings::DisplaySettings& display) override;
  void exit_now(int status) override;
  std::expected<void, std::string> retry_load() override;
  std::expected<void, std::string> copy_report() override;

 private:
  config::ShellConfig config_;
  std::string invoke_key_;
  Environment env_;
  // The worker pool: the event commands run here, and whatever they do to a page is carried
  // back to the main thread.
  TaskRunner tasks_{4};
  std::shared_ptr<bridge::services::EventService> events_;
  std::unique_ptr<bridge::Bridge> bridge_;
  GtkApplication* application_ = nullptr;
  std::map<std::string, std::unique_ptr<MainWindow>, std::less<>> windows_;
  int exit_status_ = 0;
};

// The whole program: start-up, the run loop, and the exit status it ends with. Fatal start-up
// failures end the process from inside with a message on standard error.
int run_application();

}  // namespace talvo::app
