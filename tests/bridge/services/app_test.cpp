// The app service's answers and its page-channel listeners, over real script channels whose
// evaluations are recorded instead of run in a page.
#include "bridge/services/app.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "bridge/channel.h"
#include "tests/bridge/services/service_fixture.h"

namespace talvo::bridge::services {
namespace {

// One service lives for one test, since the framework builds a new fixture object each time, so
// listeners registered in one test are not there in the next.
class AppServiceTest : public testing::ServiceTest {
 protected:
  // If another thread owns the default context, the acquire fails and the test body does not run.
  // GLib counts acquisitions, so the release in `TearDown` has to match this one.
  void SetUp() override { ASSERT_TRUE(g_main_context_acquire(g_main_context_default())); }
  void TearDown() override { g_main_context_release(g_main_context_default()); }

  // The first half of the pair tells success and the second holds the value or the error text. The
  // label names the calling page, so only tests that need a second page pass one.
  std::pair<bool, nlohmann::json> call(std::string_view command, nlohmann::json args,
                                       std::string label = "main") {
    return outcome(service_, command, std::move(args), std::move(label));
  }

  // These four values come back through the first four rows of `InformationCommands`; the bridge
  // version there is not taken from them.
  AppService service_{AppInfo{"Talvo", "0.2.1", "com.pruvel.talvo", "appimage"}};
};

TEST_F(AppServiceTest, InformationCommands) {
  using nlohmann::json;
  const std::pair<const char*, json> rows[] = {
      {"name", "Talvo"},
      {"version", "0.2.1"},
      {"identifier", "com.pruvel.talvo"},
      {"bundle_type", "appimage"},
      {"bridge_version", "2.0.0"},
      {"supports_multiple_windows", false},
  };
  for (const auto& [command, expected] : rows) {
    // The extra key shows that these commands do not refuse arguments they have no use for.
    auto [ok, value] = call(command, json{{"ignored", 1}});
    EXPECT_TRUE(ok) << command;
    EXPECT_EQ(value, expected) << command;
  }
  EXPECT_EQ(call("app_show", json::object()).second, "not served");
}

TEST_F(AppServiceTest, ListenersAreAttachedAndDetachedPerPage) {
  using nlohmann::json;
  // The digits after the prefix are the channel's id: this 7 is the one expected in
  // `runCallback(7` and passed as `channelId` below.
  EXPECT_EQ(call("register_listener", {{"event", "deep-link"}, {"handler", "__CHANNEL__:7"}}),
            std::pair(true, json(nullptr)));
  EXPECT_EQ(call("register_listener", {{"event", "deep-link"}, {"handler", "__CHANNEL__:7"}}),
            std::pair(true, json(nullptr)))
      << "registering again keeps one";
  EXPECT_EQ(
      call("register_listener", {{"event", "deep-link"}, {"handler", "__CHANNEL__:8"}}, "other"),
      std::pair(true, json(nullptr)));
  // One, not two or three: the repeated registration was merged, and the listener of "other"
  // counts for its own page.
  EXPECT_EQ(service_.listener_count("main"), 1u);

  service_.notify("deep-link", json{{"url", "talvo://x"}});
  service_.notify("nobody-listens", json(1));
  // The first event reaches one listener in each of the two pages; the second has no listener and
  // must add no script.
  ASSERT_EQ(scripts_.size(), 2u);
  EXPECT_EQ(scripts_[0].first, "main");
  EXPECT_NE(scripts_[0].second.find("runCallback(7"), std::string::npos) << scripts_[0].second;
  EXPECT_NE(scripts_[0].second.find(R"({"url":"talvo://x"})"), std::string::npos);
  EXPECT_EQ(scripts_[1].first, "other");

  // Channel 8 does exist, but under "other", so a page can remove only what it registered itself.
  EXPECT_EQ(call("remove_listener", {{"event", "deep-link"}, {"channelId", 8}}),
            std::pair(false, json("listener not found: channel 8 of event deep-link")))
      << "another page's channel";
  EXPECT_EQ(call("remove_listener", {{"event", "deep-link"}, {"channelId", 7}}),
            std::pair(true, json(nullptr)));
  EXPECT_EQ(call("remove_listener", {{"event", "deep-link"}, {"channelId", 7}}),
            std::pair(false, json("listener not found: channel 7 of event deep-link")));
  EXPECT_EQ(service_.listener_count("main"), 0u);

  // Channel 8 of "other" is still attached here; the page's end must drop it without a
  // `remove_listener`.
  service_.page_gone("other");
  EXPECT_EQ(service_.listener_count("other"), 0u);
}

TEST_F(AppServiceTest, BadListenerArguments) {
  // Each row gives a command, its arguments and the full error text. The 4097-byte name is one
  // byte over the limit, and `-1` has the right prefix but no valid id, hence a text of its own.
  const Failure rows[] = {
      {"register_listener",
       {{"handler", "__CHANNEL__:1"}},
       "invalid args `event` for command `register_listener`: command register_listener missing "
       "required key event"},
      {"register_listener",
       {{"event", "e"}, {"handler", 5}},
       "invalid args `handler` for command `register_listener`: invalid channel value `5`, "
       "expected a string in the `__CHANNEL__:ID` format"},
      {"register_listener",
       {{"event", "e"}, {"handler", "CHANNEL:1"}},
       "invalid args `handler` for command `register_listener`: invalid channel string"},
      {"register_listener",
       {{"event", "e"}, {"handler", "__CHANNEL__:-1"}},
       "invalid args `handler` for command `register_listener`: invalid channel ID"},
      {"register_listener",
       {{"event", std::string(4097, 'e')}, {"handler", "__CHANNEL__:1"}},
       "invalid args `event` for command `register_listener`: a text of 4097 bytes is longer "
       "than the limit of 4096 bytes"},
      {"remove_listener",
       {{"event", "e"}},
       "invalid args `channelId` for command `remove_listener`: command remove_listener missing "
       "required key channelId"},
  };
  expect_failures(service_, rows);
}

TEST_F(AppServiceTest, ListenersPerPageAreLimited) {
  using nlohmann::json;
  // Every id must differ, because a repeated event and channel would be kept as one listener and
  // the page would never fill up.
  for (std::size_t i = 0; i < AppService::kListenerLimit; ++i) {
    ASSERT_TRUE(
        call("register_listener", {{"event", "e"}, {"handler", "__CHANNEL__:" + std::to_string(i)}})
            .first);
  }
  // Event "f" has no listener yet, so this refusal shows that the limit counts the page's
  // listeners over all events.
  EXPECT_EQ(call("register_listener", {{"event", "f"}, {"handler", "__CHANNEL__:99999"}}),
            std::pair(false, json("too many listeners in this page (at most 4096)")));
  service_.page_gone("main");
  EXPECT_TRUE(call("register_listener", {{"event", "f"}, {"handler", "__CHANNEL__:1"}}).first);
}

}  // namespace
}  // namespace talvo::bridge::services
