// The recovery decisions without a window: which load failures count, when a lost web process is
// reloaded, the pauses between attempts, and the error page's template filling.
#include "app/recovery.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Drives the recovery functions with literal inputs and compares the results, for the most part
// row by row from tables. A RecoveryPolicy is the only object here that remembers anything between
// calls, so each use starts from a new one, and crash times are passed in rather than read from a
// clock. The error page tests go further: they take the real template out of the compiled-in
// resource through the getter declared here, fill it, and then search the finished page for the
// escaped address, the policy line and the script's hash.
extern "C" GResource* talvo_pages_get_resource(void);

namespace talvo::app {
namespace {

using namespace std::chrono_literals;

// The error domain and the code are judged together, since a code means nothing without its
// domain. An expected nullopt marks an ending that is no failure to report, such as a cancelled
// load or one that became a download.
TEST(ClassifyLoadError, Table) {
  struct Case {
    const char* what;
    std::string domain;
    int code;
    std::optional<LoadProblem> expected;
  };
  // G_IO_ERROR is a quark, a number given out at run time, while the classifier takes the domain
  // by name. Asking GLib for the string keeps the rows in step with the library's own spelling.
  const std::string io = g_quark_to_string(G_IO_ERROR);
  const Case cases[] = {
      {"connection refused", io, G_IO_ERROR_CONNECTION_REFUSED, LoadProblem::kRefused},
      {"a timeout of the connection", io, G_IO_ERROR_TIMED_OUT, LoadProblem::kTimedOut},
      {"no route to the host", io, G_IO_ERROR_HOST_UNREACHABLE, LoadProblem::kUnreachable},
      {"no route to the network", io, G_IO_ERROR_NETWORK_UNREACHABLE, LoadProblem::kUnreachable},
      {"a connection closed early", io, G_IO_ERROR_CONNECTION_CLOSED, LoadProblem::kOther},
      {"cancelled by the system", io, G_IO_ERROR_CANCELLED, std::nullopt},
      {"a name that does not resolve", g_quark_to_string(G_RESOLVER_ERROR),
       G_RESOLVER_ERROR_NOT_FOUND, LoadProblem::kNameNotResolved},
      {"a failed handshake", g_quark_to_string(G_TLS_ERROR), G_TLS_ERROR_HANDSHAKE,
       LoadProblem::kTls},
      {"replaced by a new navigation", "WebKitNetworkError", 302, std::nullopt},
      {"the engine's transport failure", "WebKitNetworkError", 300, LoadProblem::kOther},
      {"the engine's generic failure", "WebKitNetworkError", 399, LoadProblem::kOther},
      {"turned into a download, or refused by the shell", "WebKitPolicyError", 102, std::nullopt},
      {"content the engine does not show", "WebKitPolicyError", 100, LoadProblem::kPolicy},
      {"an address the engine does not show", "WebKitPolicyError", 101, LoadProblem::kPolicy},
      {"a redirect to data:", "WebKitPolicyError", 103, LoadProblem::kPolicy},
      {"a plug-in taking the load over", "WebKitPluginError", 204, std::nullopt},
      {"the media player taking the load over", "WebKitMediaError", 204, std::nullopt},
      {"a plug-in failure", "WebKitPluginError", 299, LoadProblem::kOther},
      {"an HTTP library failure", "soup-session-error-quark", 1, LoadProblem::kOther},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(classify_load_error(row.domain, row.code), row.expected) << row.what;
  }
}

// Only reloads are counted, and only those less than 60 seconds old. With losses at 0, 10, 20, 30
// and 75, the one at 30 finds three recent reloads and gets the error page; at 75 the reloads from
// 0 and 10 are 75 and 65 seconds old, so only the one from 20 counts and reloading resumes. The
// edge is exact: at 60, the reload from 0 has already left the window.
TEST(RecoveryPolicy, ReloadsAtMostThreeTimesInSixtySeconds) {
  using After = RecoveryPolicy::AfterCrash;
  constexpr After R = After::kReload;
  constexpr After E = After::kShowErrorPage;
  struct Case {
    const char* what;
    // Offsets from a common start, in ascending order, with one entry in `expected` for each.
    std::vector<int> seconds;  // when the web process ended
    std::vector<After> expected;
  };
  const Case cases[] = {
      {"a fourth loss within a minute gives the error page", {0, 1, 2, 3}, {R, R, R, E}},
      {"losses spread over more than a minute are all reloaded", {0, 1, 2, 61}, {R, R, R, R}},
      {"a reload exactly a minute old no longer counts", {0, 30, 59, 60}, {R, R, R, R}},
      {"the error page is no reload: it keeps coming while three are recent",
       {0, 10, 20, 30, 40},
       {R, R, R, E, E}},
      {"once older reloads leave the window, reloading resumes",
       {0, 10, 20, 30, 75},
       {R, R, R, E, R}},
  };
  for (const auto& row : cases) {
    // The policy remembers its reloads, so sharing one between rows would let an earlier row use
    // up the next one's allowance.
    RecoveryPolicy policy;
    // The time points are made up, so a minute passes without sleeping. Starting 1000 seconds
    // after the clock's epoch keeps a time minus the one-minute window above zero.
    const auto start = RecoveryClock::time_point{} + 1000s;
    std::vector<After> got;
    for (int second : row.seconds) {
      got.push_back(policy.on_web_process_gone(start + std::chrono::seconds(second)));
    }
    EXPECT_EQ(got, row.expected) << row.what;
  }
}

// The pause after the nth failure in a row is 2 to the power n, cut off at 60: the fifth gives 32,
// and the sixth gives 60 instead of 64.
TEST(RecoveryPolicy, PausesDoubleUpToAMinuteAndStartAgainAfterAPage) {
  RecoveryPolicy policy;
  std::vector<long> pauses;
  // on_failure both returns the pause and moves on to the next one, so the number and order of
  // calls matter.
  for (int i = 0; i < 8; ++i) pauses.push_back(policy.on_failure().count());
  EXPECT_EQ(pauses, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
  // Together with the eight calls above, this makes the next failure the 109th. Doubling without a
  // stop would leave the range of a signed 64-bit count at the 63rd, so this shows that the cap
  // still holds after a long outage.
  for (int i = 0; i < 100; ++i) policy.on_failure();
  EXPECT_EQ(policy.on_failure().count(), 60);
  // A page that was shown ends the run of failures. The second call below shows that doubling
  // starts over too, not just the first pause.
  policy.on_page_shown();
  EXPECT_EQ(policy.on_failure().count(), 2);
  EXPECT_EQ(policy.on_failure().count(), 4);
}

TEST(FillTemplate, Table) {
  struct Case {
    const char* what;
    std::string page;
    std::string value;
    std::string expected;  // the filled page, or the error text
    // Chooses which side of the result is checked, because `expected` holds either a page or an
    // error text.
    bool fails;
  };
  const Case cases[] = {
      {"text is HTML-escaped", "<p>{{html:v}}</p>", "<b>\"Tom\" & 'Jerry'</b>",
       "<p>&lt;b&gt;&quot;Tom&quot; &amp; &#39;Jerry&#39;&lt;/b&gt;</p>", false},
      {"an attribute cannot be left", "<a title=\"{{html:v}}\">", "\" onclick=\"x",
       "<a title=\"&quot; onclick=&quot;x\">", false},
      {"a script value is a JSON string that cannot close the script",
       "<script>const a = {{json:v}};</script>", "</script><script>alert(1)//",
       "<script>const a = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)//\";</script>",
       false},
      {"quotes, backslashes and control characters are escaped in JSON", "{{json:v}}",
       "a\"b\\c\nd\te\x01", "\"a\\\"b\\\\c\\u000ad\\u0009e\\u0001\"", false},
      {"line and paragraph separators end no script line", "{{json:v}}",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "\"a\\u2028b\\u2029\"", false},
      {"other text outside ASCII is kept", "{{json:v}} {{html:v}}", "正在打开",
       "\"正在打开\" 正在打开", false},
      {"invalid UTF-8 becomes the replacement character", "{{html:v}}", "a\xFFz", "a\xEF\xBF\xBDz",
       false},
      {"a value used twice, text around kept", "x{{html:v}}y{{json:v}}z", "1", "x1y\"1\"z", false},
      {"a placeholder without a value", "{{html:other}}", "", "no value for {{html:other}}", true},
      {"a placeholder of an unknown kind", "{{raw:v}}", "", "unknown placeholder {{raw:v}}", true},
      {"a placeholder without a kind", "{{v}}", "", "no value for {{v}}", true},
      {"an unclosed placeholder", "a {{html:v", "", "unclosed placeholder in the page template",
       true},
  };
  for (const auto& row : cases) {
    // The one value on offer is named "v", which is why a placeholder for "other" has to fail.
    const auto filled = fill_template(row.page, {{"v", row.value}});
    if (row.fails) {
      // ASSERT leaves the whole test here, so the rows after a failing one are not run. It must
      // come before error() is read, which is valid only when there is no value.
      ASSERT_FALSE(filled.has_value()) << row.what;
      EXPECT_EQ(filled.error(), row.expected) << row.what;
    } else {
      ASSERT_TRUE(filled.has_value()) << row.what << ": " << filled.error();
      EXPECT_EQ(*filled, row.expected) << row.what;
    }
  }
}

// Returns an empty string when the resource has no such entry, so callers assert that the page is
// not empty before they use it.
std::string shipped_error_template() {
  // The lookup goes straight to this resource object, so it need not be registered with GLib
  // first. A successful lookup hands back a reference that the caller must release.
  GBytes* bytes = g_resource_lookup_data(talvo_pages_get_resource(), "/talvo/pages/error.html",
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The data belongs to `bytes` and carries its length separately, so it is copied with that
  // length before the reference is dropped.
  std::string page(data, size);
  g_bytes_unref(bytes);
  return page;
}

// The shipped error page fills with the values the window gives it; a hostile address shows up
// only as escaped text, never inside the script, and the one script is allowed by its hash alone,
// so no script address can run in the page.
TEST(ErrorPageTemplate, FillsAndEscapesAHostileAddress) {
  const std::string page = shipped_error_template();
  ASSERT_FALSE(page.empty());
  for (const std::string& address : {std::string("http://x/\"><script>alert(1)</script>"),
                                     std::string("javascript:alert(document.cookie)//"),
                                     std::string("data:text/html,<script>alert(1)</script>")}) {
    const auto filled = fill_error_page(page, address, LoadProblem::kRefused, 2);
    ASSERT_TRUE(filled.has_value()) << filled.error();
    EXPECT_EQ(filled->find("<script>alert"), std::string::npos) << address;
    // Without this, the check above would also pass for a page that had simply dropped the
    // address.
    EXPECT_NE(filled->find(html_escape(address)), std::string::npos) << address;
    EXPECT_NE(filled->find(std::string(problem_text(LoadProblem::kRefused).english)),
              std::string::npos);
    EXPECT_EQ(filled->find("{{"), std::string::npos);
    const size_t directive = filled->find("script-src ");
    ASSERT_NE(directive, std::string::npos);
    // Cuts out the one directive, up to its semicolon, so that the word searched for below cannot
    // be found in another directive of the policy.
    const std::string script_sources =
        filled->substr(directive, filled->find(';', directive) - directive);
    EXPECT_EQ(script_sources.find("unsafe"), std::string::npos) << script_sources;

    const size_t open = filled->find("<script>");
    const size_t close = filled->find("</script>");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    // 8 is the length of the opening tag. The hash covers the exact text between the tags, white
    // space included, so the cut must not take in a character more or less.
    const std::string script = filled->substr(open + 8, close - open - 8);
    EXPECT_EQ(script.find(address), std::string::npos);
    // The address is looked for in its JSON form as well, since that is how a value would appear
    // if the template had put it into the script.
    EXPECT_EQ(script.find(json_string(address)), std::string::npos);
    // The hash is worked out again from the filled page, so this fails if filling changes the
    // script after its hash was taken.
    EXPECT_NE(filled->find("script-src '" + csp_hash_source(script) + "'"), std::string::npos);
    // Searching without the closing bracket also finds a later script element that has attributes.
    // The closing tag at `close` does not match, because of its slash.
    EXPECT_EQ(filled->find("<script", close), std::string::npos) << "one script element only";
  }
}

// The page says where the run's log is, as text; a run without one says so.
TEST(ErrorPageTemplate, ShowsWhereTheLogIs) {
  const std::string page = shipped_error_template();
  ASSERT_FALSE(page.empty());
  // The markup characters in the folder name make the escaping visible in the result.
  const std::string path = "/home/p<&>/.local/state/id/logs/run-1.log";
  const auto with_log = fill_error_page(page, "http://x/", LoadProblem::kRefused, 2, path);
  ASSERT_TRUE(with_log.has_value()) << with_log.error();
  // The final "<" requires a tag right after the path, so nothing may follow it in the same text.
  EXPECT_NE(with_log->find("Log: " + html_escape(path) + "<"), std::string::npos);
  const auto without = fill_error_page(page, "http://x/", LoadProblem::kRefused, 2);
  ASSERT_TRUE(without.has_value()) << without.error();
  EXPECT_NE(without->find("Log: \u65e0 \u00b7 none in this run<"), std::string::npos);
}

// A hash can only allow a script whose text is fixed. A placeholder inside it would change that
// text with each value, so filling is refused with an error instead of giving a page.
TEST(ErrorPageTemplate, RefusesATemplateWhoseScriptCannotBeHashed) {
  struct Case {
    const char* what;
    const char* page;
    const char* error;
  };
  const Case cases[] = {
      {"no script", "<p>{{html:address}}</p>", "the error page needs exactly one script element"},
      {"two scripts", "<script>a</script><script>b</script>",
       "the error page needs exactly one script element"},
      {"a value inside the script", "<script>const a = {{json:address}};</script>",
       "the error page's script holds a placeholder"},
  };
  for (const auto& row : cases) {
    const auto filled = fill_error_page(row.page, "http://x/", LoadProblem::kOther, 2);
    ASSERT_FALSE(filled.has_value()) << row.what;
    EXPECT_EQ(filled.error(), row.error) << row.what;
  }
}

// The result is the bare source, without the single quotes a policy needs around it; whoever
// builds the directive adds them.
TEST(CspHashSource, IsTheBase64OfTheSha256) {
  // printf 'alert(1)' | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(csp_hash_source("alert(1)"), "sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=");
}

TEST(RetryAddress, OnlyWebAddressesOrTheStartPageAreLoadedAgain) {
  const std::string start = "https://talvo.pruvel.com/steam";
  struct Case {
    const char* requested;
    std::string expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3001/game", "http://127.0.0.1:3001/game"},
      {"https://example.com/a?b#c", "https://example.com/a?b#c"},
      {"HTTPS://Example.COM", "https://example.com/"},
      {"javascript:alert(1)", start},
      {"  javascript:alert(1)", start},
      {"JavaScript:alert(1)", start},
      {"data:text/html,<script>alert(1)</script>", start},
      {"blob:https://talvo.pruvel.com/0b6c", start},
      {"file:///etc/passwd", start},
      {"about:blank", start},
      {"bridge://localhost/error", start},
      {"ipc://localhost/quit_app", start},
      {"", start},
      {"not a url", start},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(retry_address(row.requested, start), row.expected) << row.requested;
  }
  EXPECT_EQ(retry_address("bridge://localhost/", "bridge://localhost/"), "bridge://localhost/")
      << "a start page of the shell's own is loaded again";

  // A load that failed at a script address was sent there by a redirect: the page that asked for
  // it is the sender's, and only the start page is loaded again.
  const std::string attacker = "http://127.0.0.1:3000/redirect";
  // The three-argument form takes the address where the load began, the one that failed, and the
  // start page. The failed address only decides whether the first may be used and is never
  // returned in its place.
  EXPECT_EQ(retry_address(attacker, "javascript:alert(1)", start), start);
  EXPECT_EQ(retry_address(attacker, "data:text/html,x", start), start);
  EXPECT_EQ(retry_address(attacker, "http://127.0.0.1:3000/elsewhere", start), attacker)
      << "a web address that failed is retried from where the load began";
  EXPECT_EQ(retry_address(start, start, start), start);
}

}  // namespace
}  // namespace talvo::app
