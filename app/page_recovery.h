// Follows the main web view's top-level loads and its web process, and brings the page back when
// it is lost: a web process that ended abnormally is reloaded, a page that cannot be loaded gets
// the shell's own error page, which is retried by itself with growing pauses and at once when the
// network comes back. The decisions are RecoveryPolicy's (app/recovery.h); this is the adapter.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "app/recovery.h"
#include "platform/gobject_ptr.h"

namespace talvo::app {

// The address the error page is shown under (loaded as HTML with this as its address): the
// shell's own origin, whose pages may call the shell's commands.
inline constexpr char kErrorPageAddress[] = "bridge://localhost/error";

class PageRecovery {
 public:
  explicit PageRecovery(WebKitWebView* view);
  ~PageRecovery();
  PageRecovery(const PageRecovery&) = delete;
  PageRecovery& operator=(const PageRecovery&) = delete;

 private:
  void on_load_changed(WebKitLoadEvent event);
  bool on_load_failed(WebKitLoadEvent event, const char* address, const GError* error);
  bool on_tls_failed(const char* address);
  void on_web_process_terminated(WebKitWebProcessTerminationReason reason);
  void on_network_changed(bool available);

  void show_error_page(const std::string& address, LoadProblem problem);
  // Loads `address` after `delay` seconds (0: from the main loop's next turn), replacing any load
  // planned before.
  void plan_load(const std::string& address, guint delay);
  void cancel_planned_load();
  void start_answer_timer();
  void cancel_answer_timer();

  GObjectPtr<WebKitWebView> view_;
  GNetworkMonitor* monitor_ = nullptr;  // the process's default monitor, not owned
  gulong network_handler_ = 0;
  RecoveryPolicy policy_;

  std::string loading_;                // the top-level address being loaded or shown
  bool load_failed_ = false;           // the current top-level load failed
  std::optional<std::string> failed_;  // the address the error page stands for, while shown
  LoadProblem problem_ = LoadProblem::kOther;
  bool error_page_expected_ = false;  // the error page was asked for and has not started yet
  bool error_page_loading_ = false;   // the load under way is the error page's
  std::string planned_;               // the address the planned load goes to
  guint planned_source_ = 0;
  guint answer_source_ = 0;
};

}  // namespace talvo::app
