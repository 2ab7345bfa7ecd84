// Channel messages, the channel data store and its fetch command, the argument texts, and the
// replies evaluated in the page.
#include "bridge/channel.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bridge/reply.h"

namespace talvo::bridge {
namespace {

class Channels : public ::testing::Test {
 protected:
  // Resolvers answer at once on the thread that owns the main context.
  void SetUp() override { ASSERT_TRUE(g_main_context_acquire(g_main_context_default())); }
  void TearDown() override { g_main_context_release(g_main_context_default()); }

  std::shared_ptr<ChannelDataStore> store = std::make_shared<ChannelDataStore>();
  std::vector<std::string> scripts;
  ScriptChannel channel(ChannelKind kind, std::uint32_t id = 7) {
    return ScriptChannel(kind, id, "main", store,
                         [this](std::string s) { scripts.push_back(std::move(s)); });
  }
};

// The size must be at least 8, because the subtraction is unsigned and would wrap to a huge count.
// For 8191 the padding is 8183 letters.
std::string json_of_size(std::size_t size) {
  // {"p":"xxx"} has 8 bytes besides the padding.
  return "{\"p\":\"" + std::string(size - 8, 'x') + "\"}";
}

// Extracts the data id from a fetch script's header value.
std::uint32_t data_id_in(const std::string& script) {
  // Relies on the id being the first digits after the header's name; stoul then stops at the first
  // character that is not a digit.
  auto at = script.find("Bridge-Channel-Id");
  EXPECT_NE(at, std::string::npos) << script;
  auto digits = script.find_first_of("0123456789", at);
  return static_cast<std::uint32_t>(std::stoul(script.substr(digits)));
}

TEST_F(Channels, InlineOrStoredByThreshold) {
  struct Case {
    const char* shows;
    ChannelKind kind;
    InvokeAnswer message;
    bool stored;
    std::string inline_script;  // when not stored
  };
  const std::vector<Case> cases = {
      {"page channel JSON of 8191 bytes is inline", ChannelKind::kPage,
       InvokeAnswer::ok_json_text(json_of_size(8191)), false,
       "window.__BRIDGE_INTERNALS__.runCallback(7, {message: " + json_of_size(8191) +
           ", index: 0})"},
      {"page channel JSON of 8192 bytes is stored", ChannelKind::kPage,
       InvokeAnswer::ok_json_text(json_of_size(8192)), true, ""},
      {"reply channel JSON inline is the bare value", ChannelKind::kReply,
       InvokeAnswer::ok_json_text("[1]"), false, "window.__BRIDGE_INTERNALS__.runCallback(7, [1])"},
      {"1023 raw bytes are inline", ChannelKind::kReply, InvokeAnswer::ok_bytes(Bytes(1023, 1)),
       false,
       "window.__BRIDGE_INTERNALS__.runCallback(7, new Uint8Array(" +
           bytes_json_array(Bytes(1023, 1)) + ").buffer)"},
      {"1024 raw bytes are stored", ChannelKind::kPage, InvokeAnswer::ok_bytes(Bytes(1024, 1)),
       true, ""},
  };
  for (const Case& c : cases) {
    scripts.clear();
    ScriptChannel ch = channel(c.kind);
    ch.send(c.message);
    ASSERT_EQ(scripts.size(), 1u) << c.shows;
    if (!c.stored) {
      EXPECT_EQ(scripts[0], c.inline_script) << c.shows;
      continue;
    }
    EXPECT_NE(scripts[0].find("plugin:__BRIDGE_CHANNEL__|fetch"), std::string::npos) << c.shows;
    auto body = store->take("main", data_id_in(scripts[0]));
    ASSERT_TRUE(body) << c.shows;
    EXPECT_EQ(body->kind, c.message.kind) << c.shows;
    EXPECT_EQ(body->json, c.message.json) << c.shows;
    EXPECT_EQ(body->bytes, c.message.bytes) << c.shows;
  }
}

TEST_F(Channels, PageChannelIndicesAndEnd) {
  ScriptChannel ch = channel(ChannelKind::kPage, 9);
  ch.send(InvokeAnswer::ok(1));
  ch.send(InvokeAnswer::ok(2));
  ch.close();
  ch.send(InvokeAnswer::ok(3));  // after release: nothing
  ch.close();
  // The two messages take indices 0 and 1, and the end marker takes the next one, 2. The send and
  // the second close after the first close must add no script.
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[1], "window.__BRIDGE_INTERNALS__.runCallback(9, {message: 2, index: 1})");
  EXPECT_EQ(scripts[2], "window.__BRIDGE_INTERNALS__.runCallback(9, {end: true, index: 2})");
}

TEST_F(Channels, DataIdsAreUniqueAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint32_t>> ids(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) ids[t].push_back(*store->put("main", InvokeAnswer::ok(i)));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint32_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 2000u);
  for (std::uint32_t id : all) EXPECT_TRUE(store->take("main", id));
  EXPECT_EQ(store->bytes_held("main"), 0u);
}

// Each view's page fetches only its own entries, holds at most kChannelStoreViewLimit bytes
// unfetched, and leaves nothing behind when it goes.
TEST_F(Channels, StoreIsKeptForEachViewWithinItsBudget) {
  const std::size_t half = kChannelStoreViewLimit / 2;
  auto first = store->put("main", InvokeAnswer::ok_bytes(Bytes(half, 1)));
  auto second = store->put("main", InvokeAnswer::ok_json_text(std::string(half, ' ')));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(store->bytes_held("main"), kChannelStoreViewLimit);
  // Full: one byte more is refused, for this view only.
  auto over = store->put("main", InvokeAnswer::ok_bytes({1}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "channel data waiting for this page exceeds 256 MiB: fetch it before more is sent");
  auto other = store->put("other", InvokeAnswer::ok_bytes({1}));
  ASSERT_TRUE(other);
  // Another view cannot take this one's entries.
  EXPECT_FALSE(store->take("other", *first));
  // A fetch makes room again.
  ASSERT_TRUE(store->take("main", *first));
  EXPECT_EQ(store->bytes_held("main"), half);
  EXPECT_TRUE(store->put("main", InvokeAnswer::ok_bytes({1})));

  // The page goes: its entries with it, the other view's stay.
  ChannelFetchService service(store);
  service.page_gone("main");
  EXPECT_EQ(store->bytes_held("main"), 0u);
  EXPECT_FALSE(store->take("main", *second));
  EXPECT_TRUE(store->take("other", *other));

  // A channel message the store refuses reaches the page as a console error.
  ASSERT_TRUE(store->put("main", InvokeAnswer::ok_bytes(Bytes(kChannelStoreViewLimit, 1))));
  ScriptChannel ch = channel(ChannelKind::kPage);
  ch.send(InvokeAnswer::ok_bytes(Bytes(2048, 1)));
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], console_error_script(std::string(kChannelStoreFullText)));
}

TEST_F(Channels, FetchCommand) {
  ChannelFetchService service(store);
  std::uint32_t id = *store->put("main", InvokeAnswer::ok_bytes({1, 2}));
  struct Case {
    const char* shows;
    std::optional<std::string> header;
    InvokeAnswer expected;
  };
  const std::vector<Case> cases = {
      {"the stored body", std::to_string(id), InvokeAnswer::ok_bytes({1, 2})},
      {"a second fetch of the same id", std::to_string(id), InvokeAnswer::error("data not found")},
      {"no header", std::nullopt, InvokeAnswer::error("missing channel id header")},
      {"an unreadable header", "-1", InvokeAnswer::error("missing channel id header")},
      {"an id nobody stored", "4000000000", InvokeAnswer::error("data not found")},
  };
  for (const Case& c : cases) {
    InvokeRequest request;
    request.webview_label = "main";
    if (c.header) request.headers["bridge-channel-id"] = *c.header;
    std::optional<InvokeAnswer> got;
    Resolver resolver([&](InvokeAnswer answer) { got = std::move(answer); });
    EXPECT_TRUE(service.handle("fetch", request, resolver)) << c.shows;
    ASSERT_TRUE(got) << c.shows;
    EXPECT_EQ(got->kind, c.expected.kind) << c.shows;
    EXPECT_EQ(got->json, c.expected.json) << c.shows;
    EXPECT_EQ(got->bytes, c.expected.bytes) << c.shows;
  }
  InvokeRequest request;
  EXPECT_FALSE(service.handle("other", request, Resolver([](InvokeAnswer) {})));
}

TEST(ChannelArgument, Texts) {
  struct Case {
    nlohmann::json value;
    std::string error;  // empty: accepted
    std::uint32_t id = 0;
  };
  const std::vector<Case> cases = {
      {"__CHANNEL__:12", "", 12},
      {"__CHANNEL__:+12", "", 12},
      {12, "invalid channel value `12`, expected a string in the `__CHANNEL__:ID` format"},
      {nullptr, "invalid channel value `null`, expected a string in the `__CHANNEL__:ID` format"},
      {"__CHANNEL_:12", "invalid channel string"},
      {"__CHANNEL__:", "invalid channel ID"},
      {"__CHANNEL__:-1", "invalid channel ID"},
      {"__CHANNEL__:4294967296", "invalid channel ID"},
      // A large value is quoted in part only.
      {nlohmann::json::array({std::string(1 << 20, 'x')}),
       "invalid channel value `[\"" + std::string(kJsonExcerptSize - 5, 'x') +
           "...`, expected a string in the `__CHANNEL__:ID` format"},
  };
  for (const Case& c : cases) {
    auto id = parse_channel_id(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << c.value.dump();
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id) << c.value.dump();
      EXPECT_EQ(id.error(), c.error);
    }
  }
}

// However deep a value is, quoting it walks only as far as its excerpt.
TEST(ChannelArgument, DeepValueIsQuotedInPart) {
  nlohmann::json deep = nlohmann::json::array();
  for (int i = 0; i < 200'000; ++i) {
    // Moved in, never copied: a copy walks the value recursively.
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  auto id = parse_channel_id(deep);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "invalid channel value `" + std::string(kJsonExcerptSize - 3, '[') +
                            "...`, expected a string in the `__CHANNEL__:ID` format");
}

TEST(ChannelArgument, WrappedAsArgumentText) {
  struct Case {
    InvokeBody body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {nlohmann::json{{"onEvent", 5}},
       "invalid args `onEvent` for command `listen`: invalid channel value `5`, expected a string "
       "in the `__CHANNEL__:ID` format"},
      {nlohmann::json::object(),
       "invalid args `onEvent` for command `listen`: command listen missing required key onEvent"},
      {Bytes{1},
       "invalid args `onEvent` for command `listen`: command listen expected a value for key "
       "onEvent but the IPC call used a bytes payload"},
  };
  for (const Case& c : cases) {
    auto id = arg_channel("listen", "onEvent", c.body);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), c.error);
  }
  auto ok = arg_channel("listen", "onEvent", nlohmann::json{{"onEvent", "__CHANNEL__:3"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3u);
}

TEST(Replies, LargeObjectsGoThroughJsonParse) {
  struct Case {
    std::string json;
    bool through_parse;
  };
  // The limit is exclusive: 10240 bytes stay a literal, 10241 do not. With its brackets the array
  // has 10242 bytes and is parsed; the string has 10243 with its quotes and is still left as it
  // is.
  const std::vector<Case> cases = {
      {json_of_size(10240), false},
      {json_of_size(10241), true},
      {std::string("[").append(10240, '1').append("]"), true},
      {std::string("\"").append(10241, 'a').append("\""), false},  // a string stays a literal
      {"", false},
  };
  for (const Case& c : cases) {
    std::string expression = reply_value_expression(c.json);
    EXPECT_EQ(expression.starts_with("JSON.parse('"), c.through_parse) << c.json.size();
    if (!c.through_parse) {
      EXPECT_EQ(expression, c.json);
    }
  }
  // Quotes and backslashes inside the literal are escaped.
  std::string quoted = reply_value_expression("[\"" + std::string(10240, '\'') + "\\\\\"]");
  EXPECT_EQ(quoted.substr(0, 16), "JSON.parse('[\"\\'");
  // The two backslashes in the JSON become four in the script. The script's string literal halves
  // them again, so JSON.parse sees the original pair and yields one.
  EXPECT_TRUE(quoted.ends_with("\\\\\\\\\"]')")) << quoted.substr(quoted.size() - 12);
}

TEST(Replies, ConsoleErrorIsJsonEncoded) {
  // Quotes and the line break are escaped inside one double-quoted literal, while the slash of the
  // tag stays as it is.
  EXPECT_EQ(console_error_script("bad \"record\"\n</script>"),
            "console.error(\"bad \\\"record\\\"\\n</script>\")");
}

}  // namespace
}  // namespace talvo::bridge
