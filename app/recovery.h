// What the window does when its page is lost: the web process died, or the page could not be
// loaded. Plain decisions and the error page's text, without a window: the adapter that follows
// the web view's signals is app/page_recovery.h.
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::app {

using RecoveryClock = std::chrono::steady_clock;

// Why a top-level page could not be shown.
enum class LoadProblem {
  kRefused,          // nothing accepts connections at the address
  kNameNotResolved,  // the host name does not resolve
  kUnreachable,      // no route to the host or its network
  kTls,              // the server's certificate or the secure connection failed
  kTimedOut,         // the server accepted but did not answer in time
  kCrashed,          // the page's process kept stopping
  kPolicy,           // the engine refused the address (a redirect to data:, a port it never uses)
  kOther,            // any other failure of the connection or the protocol
};

// The failure of a top-level load as the engine reports it (error domain name and code), or
// nullopt for those that are no failure of the page: a load cancelled because another one
// replaced it or a refusal of the shell's own (a download, a navigation the page may not make),
// where the page stays as it was.
std::optional<LoadProblem> classify_load_error(std::string_view domain, int code);

// The problem in plain words, for the error page, in the page's two languages.
struct ProblemText {
  std::string_view chinese;
  std::string_view english;
};
ProblemText problem_text(LoadProblem problem);

// When to reload, when to show the error page and how long to wait before trying again.
class RecoveryPolicy {
 public:
  static constexpr int kReloadsPerWindow = 3;
  static constexpr std::chrono::seconds kReloadWindow{60};
  static constexpr std::chrono::seconds kAnswerTimeout{30};
  static constexpr std::chrono::seconds kFirstPause{2};
  static constexpr std::chrono::seconds kLongestPause{60};

  enum class AfterCrash { kReload, kShowErrorPage };

  // The web process ended abnormally at `now`: reloaded at most kReloadsPerWindow times within
  // any kReloadWindow; past that, the error page.
  AfterCrash on_web_process_gone(RecoveryClock::time_point now);

  // The error page is shown: the pause before the next automatic attempt, doubling with each
  // failure in a row from kFirstPause up to kLongestPause.
  std::chrono::seconds on_failure();

  // A page was shown whole: the next failure starts the pauses afresh.
  void on_page_shown() { failures_ = 0; }

 private:
  std::deque<RecoveryClock::time_point> reloads_;
  int failures_ = 0;
};

// Fills a page template. "{{html:NAME}}" becomes the value HTML-escaped, for text and quoted
// attributes; "{{json:NAME}}" becomes it as a JSON string literal that is also safe inside a
// script element. Fails on a placeholder without a value or of an unknown kind.
std::expected<std::string, std::string> fill_template(
    std::string_view page, const std::map<std::string, std::string, std::less<>>& values);

std::string html_escape(std::string_view text);

// What a retry loads for a top-level load that asked for `requested` (before any redirect): that
// address when it is a web address (http or https) or the start page itself, else the start page.
// Any other address (javascript:, data:, blob:, file:, about:, the shell's own) is never loaded
// again: loaded over the error page, a script address would run there, in the shell's own origin.
std::string retry_address(std::string_view requested, std::string_view start_address);
// As above, for a load that failed at `failed`: when that is not a web address (the engine
// refused a redirect to it), the whole chain is the sender's, and the retry loads the start page.
std::string retry_address(std::string_view requested, std::string_view failed,
                          std::string_view start_address);

// The error page for a failed `address` from its template. The address and the reasons are text
// of the page, HTML-escaped; nothing from outside enters its script, which runs by its hash
// alone: the template's "{{html:script_hash}}" becomes the CSP source of the one script element.
// Fails on a template with other than one script, or one whose script holds a placeholder.
// `log_path` is where the run's log is, shown for the player to find it; empty when the run
// keeps none.
std::expected<std::string, std::string> fill_error_page(std::string_view page_template,
                                                        std::string_view address,
                                                        LoadProblem problem, unsigned retry_seconds,
                                                        std::string_view log_path = {});

// "sha256-" + the Base64 of the SHA-256 of `text`: a CSP hash source.
std::string csp_hash_source(std::string_view text);
// A JSON string literal, quotes included; "<", ">", "&" and the two line separators that scripts
// treat as line ends are written as \u escapes. Invalid UTF-8 becomes U+FFFD.
std::string json_string(std::string_view text);

}  // namespace talvo::app
