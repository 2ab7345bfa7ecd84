// Follows the main web view's top-level loads and its web process, and brings the page back when
// it is lost: a web process that ended abnormally is reloaded, a page that cannot be loaded gets
// the shell's own error page, which is retried by itself with growing pauses and at once when the
// network comes back. The decisions are RecoveryPolicy's (app/recovery.h); this is the adapter.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <optional>
#include <string>

#include "app/recovery.h"
#include "platform/gobject_ptr.h"
#include "platform/signals.h"

namespace talvo::app {

// The address the error page is shown under (loaded as HTML with this as its address): the
// shell's own origin, whose pages may call the shell's commands.
inline constexpr char kErrorPageAddress[] = "bridge://localhost/error";

class PageRecovery {
 public:
  // `start_address` is the run's start page: what a retry loads when the lost page's own address
  // may not be loaded again.
  PageRecovery(WebKitWebView* view, std::string start_address);
  ~PageRecovery();
  PageRecovery(const PageRecovery&) = delete;
  PageRecovery& operator=(const PageRecovery&) = delete;

  // The error page's retry button and key: loads the lost page again now. Fails when no error
  // page is shown.
  std::expected<void, std::string> retry_now();

  // Why the error page is shown, and for which address; none while no error page is shown.
  struct Problem {
    std::string reason;
    std::string address;
  };
  std::optional<Problem> problem() const;

 private:
  void on_load_changed(WebKitLoadEvent event);
  bool on_load_failed(WebKitLoadEvent event, const char* address, const GError* error);
  bool on_tls_failed(const char* address);
  void on_web_process_terminated(WebKitWebProcessTerminationReason reason);
  void on_network_changed(bool available);

  // Shows the error page for `address` (shown as text only) and plans the retry, which loads
  // retry_address_.
  void show_error_page(const std::string& address, LoadProblem problem);
  // Loads `address` after `delay` seconds (0: from the main loop's next turn), replacing any load
  // planned before.
  void plan_load(const std::string& address, guint delay);
  void cancel_planned_load();
  void start_answer_timer();
  void cancel_answer_timer();

  GObjectPtr<WebKitWebView> view_;
  RecoveryPolicy policy_;

  std::string start_address_;
  std::string loading_;  // the top-level address being loaded or shown, after redirects
  // What a retry loads: the address the current top-level load asked for before any redirect
  // when that is a web address (or the start page), else the start page. Nothing else is ever
  // loaded again: a redirect's target may be a script address, which would run in the page
  // shown, the error page of the shell's own origin.
  std::string retry_address_;
  bool load_failed_ = false;           // the current top-level load failed
  std::optional<std::string> failed_;  // the address the error page shows, while shown
  LoadProblem problem_ = LoadProblem::kOther;
  bool error_page_expected_ = false;  // the error page was asked for and has not started yet
  bool error_page_loading_ = false;   // the load under way is the error page's
  bool error_page_shown_ = false;     // the document shown is the error page
  bool page_loaded_once_ = false;     // a page has been shown whole in this run
  std::string planned_;               // the address the planned load goes to
  guint planned_source_ = 0;
  guint answer_source_ = 0;
  // The view's and the network monitor's handlers, which work on this object; dropped first.
  SignalScope signals_;
};

}  // namespace talvo::app
