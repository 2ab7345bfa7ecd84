// The recovery decisions without a window: which load failures count, when a lost web process is
// reloaded, the pauses between attempts, and the error page's template filling.
#include "app/recovery.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" GResource* talvo_pages_get_resource(void);

namespace talvo::app {
namespace {

using namespace std::chrono_literals;

TEST(ClassifyLoadError, Table) {
  struct Case {
    const char* what;
    std::string domain;
    int code;
    std::optional<LoadProblem> expected;
  };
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
      {"turned into a download", "WebKitPolicyError", 102, std::nullopt},
      {"content the engine does not show", "WebKitPolicyError", 100, std::nullopt},
      {"a plug-in failure", "WebKitPluginError", 299, std::nullopt},
      {"an HTTP library failure", "soup-session-error-quark", 1, LoadProblem::kOther},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(classify_load_error(row.domain, row.code), row.expected) << row.what;
  }
}

TEST(RecoveryPolicy, ReloadsAtMostThreeTimesInSixtySeconds) {
  using After = RecoveryPolicy::AfterCrash;
  constexpr After R = After::kReload;
  constexpr After E = After::kShowErrorPage;
  struct Case {
    const char* what;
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
    RecoveryPolicy policy;
    const auto start = RecoveryClock::time_point{} + 1000s;
    std::vector<After> got;
    for (int second : row.seconds) {
      got.push_back(policy.on_web_process_gone(start + std::chrono::seconds(second)));
    }
    EXPECT_EQ(got, row.expected) << row.what;
  }
}

TEST(RecoveryPolicy, PausesDoubleUpToAMinuteAndStartAgainAfterAPage) {
  RecoveryPolicy policy;
  std::vector<long> pauses;
  for (int i = 0; i < 8; ++i) pauses.push_back(policy.on_failure().count());
  EXPECT_EQ(pauses, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
  for (int i = 0; i < 100; ++i) policy.on_failure();
  EXPECT_EQ(policy.on_failure().count(), 60);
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
    const auto filled = fill_template(row.page, {{"v", row.value}});
    if (row.fails) {
      ASSERT_FALSE(filled.has_value()) << row.what;
      EXPECT_EQ(filled.error(), row.expected) << row.what;
    } else {
      ASSERT_TRUE(filled.has_value()) << row.what << ": " << filled.error();
      EXPECT_EQ(*filled, row.expected) << row.what;
    }
  }
}

// The shipped error page fills with the values the window gives it, and a hostile address shows
// up only in escaped forms.
TEST(ErrorPageTemplate, FillsAndEscapesAHostileAddress) {
  GBytes* bytes = g_resource_lookup_data(talvo_pages_get_resource(), "/talvo/pages/error.html",
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  ASSERT_NE(bytes, nullptr);
  gsize size = 0;
  const std::string page(static_cast<const char*>(g_bytes_get_data(bytes, &size)));
  g_bytes_unref(bytes);
  const std::string address = "http://x/\"><script>alert(1)</script>";
  const ProblemText text = problem_text(LoadProblem::kRefused);
  const auto filled = fill_template(page, {{"address", address},
                                           {"reason_zh", std::string(text.chinese)},
                                           {"reason_en", std::string(text.english)},
                                           {"retry_seconds", "2"}});
  ASSERT_TRUE(filled.has_value()) << filled.error();
  EXPECT_EQ(filled->find("<script>alert"), std::string::npos);
  EXPECT_NE(filled->find("http://x/&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"),
            std::string::npos);
  EXPECT_NE(filled->find(R"("http://x/\"\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"),
            std::string::npos);
  EXPECT_NE(filled->find(std::string(text.english)), std::string::npos);
  EXPECT_EQ(filled->find("{{"), std::string::npos);
}

}  // namespace
}  // namespace talvo::app
