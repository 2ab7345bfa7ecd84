// The dispatch order against the build's grant table: key, access check, then the handlers.
#include "bridge/dispatch.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

#include "bridge/channel.h"
#include "bridge/page_origins.h"
#include "config/permissions.h"

namespace talvo::bridge {
namespace {

// Sends requests through dispatch and admit against a table with the build's grants, a stub
// handler and two services. A request must pass the key check and then the access check; after
// that a plugin name goes to the service it names and a bare name to the table's handler. The
// fixture holds the main context, so answers given on the test's thread arrive before dispatch
// returns, and handler_calls shows which bare commands got through. The remaining tests cover the
// drop log, the page origins and the splitting of command names.
class RecordingService : public Service {
 public:
  // The base class is constructed before name_, so what it is given here must not depend on the
  // instance; kCommands is static and already exists.
  explicit RecordingService(std::string name) : Service(kCommands), name_(std::move(name)) {}
  std::string name() const override { return name_; }

 private:
  static InvokeAnswer inner_size(RecordingService&, const ServiceCall&) {
    return InvokeAnswer::ok(nlohmann::json{{"width", 1}});
  }
  static constexpr Command kCommands[] = {{"inner_size", answers<inner_size>}};

  std::string name_;
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    table.invoke_key = "run-key";
    table.permissions =
        config::build_permissions("talvo.pruvel.com", config::DevelopmentOrigins::kAdmitted);
    // Records the command before deciding, so a declined one is listed too. Returning false makes
    // dispatch answer that the command was not found.
    table.handler = [this](const InvokeRequest& request, const Resolver& resolver) {
      handler_calls.push_back(request.command);
      if (request.command != "load_settings") return false;
      resolver.resolve(InvokeAnswer::ok(nlohmann::json{{"display", "x"}}));
      resolver.resolve(InvokeAnswer::ok("second"));  // ignored: one answer per request
      return true;
    };
    table.services.push_back(
        std::make_shared<ChannelFetchService>(std::make_shared<ChannelDataStore>()));
    table.services.push_back(std::make_shared<RecordingService>("window"));
  }
  void TearDown() override { g_main_context_release(g_main_context_default()); }

  InvokeRequest request(std::string command, std::string page = "https://talvo.pruvel.com/steam",
                        std::string key = "run-key", std::string window = "main") {
    InvokeRequest r;
    r.command = std::move(command);
    // The result of parse is dereferenced unchecked, so the page passed in must be a well-formed
    // URL.
    r.page_url = *url::parse(page);
    r.invoke_key = std::move(key);
    r.webview_label = "main";
    r.window_label = std::move(window);
    r.body = nlohmann::json::object();
    return r;
  }

  DispatchTable table;
  std::vector<std::string> handler_calls;
};

TEST_F(Dispatch, Order) {
  struct Case {
    const char* shows;
    InvokeRequest request;
    std::string answer;  // the answer's JSON text
    bool is_error;
  };
  // Which error comes back shows how far a request got. Nobody serves foo, yet it is reported as
  // not allowed, so the access check runs before any lookup. save_settings and plugin:tray|new are
  // granted, pass that check and fail later as not found. The fetch row gets through from a
  // foreign site and fails in the service itself, for lack of a header.
  const std::vector<Case> cases = {
      {"a served bare command", request("load_settings"), R"({"display":"x"})", false},
      {"a granted bare command nobody serves", request("save_settings"),
       R"("Command save_settings not found")", true},
      {"not granted, and no handler either", request("foo"), R"("Command foo not allowed by ACL")",
       true},
      {"not granted service command", request("plugin:window|set_size"),
       R"("Command plugin:window|set_size not allowed by ACL")", true},
      {"a granted command of a service that is not registered", request("plugin:tray|new"),
       R"("plugin tray not found")", true},
      {"a registered service that declines", request("plugin:window|inner_position"),
       R"("Command inner_position not found")", true},
      {"a registered service that serves", request("plugin:window|inner_size"), R"({"width":1})",
       false},
      {"another site", request("load_settings", "https://example.com/"),
       R"("Command load_settings not allowed by ACL")", true},
      {"another window", request("load_settings", "https://talvo.pruvel.com/", "run-key", "other"),
       R"("Command load_settings not allowed by ACL")", true},
      {"the fetch command is open to any site",
       request("plugin:__BRIDGE_CHANNEL__|fetch", "https://example.com/"),
       R"("missing channel id header")", true},
  };
  for (const Case& c : cases) {
    std::vector<InvokeAnswer> answers;
    Resolver resolver([&](InvokeAnswer answer) { answers.push_back(std::move(answer)); });
    EXPECT_EQ(dispatch(table, c.request, resolver), DispatchOutcome::kDispatched) << c.shows;
    ASSERT_EQ(answers.size(), 1u) << c.shows;
    EXPECT_EQ(answers[0].json, c.answer) << c.shows;
    EXPECT_EQ(answers[0].kind == InvokeAnswer::Kind::kError, c.is_error) << c.shows;
  }
  // Refused commands never reached the shell's handler.
  EXPECT_EQ(handler_calls, (std::vector<std::string>{"load_settings", "save_settings"}));
}

TEST_F(Dispatch, WrongKeyGetsNoAnswerAndANeutralDiagnostic) {
  bool answered = false;
  Resolver resolver([&](InvokeAnswer) { answered = true; });
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      dispatch(table, request("load_settings", "https://talvo.pruvel.com/", "guess-key"), resolver),
      DispatchOutcome::kDropped);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(answered);
  EXPECT_TRUE(handler_calls.empty());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.find("guess-key"), std::string::npos);
  EXPECT_EQ(err.find("run-key"), std::string::npos);
}

TEST_F(Dispatch, LateAnswerFromAWorkerArrivesOnTheMainThread) {
  std::thread::id answered_on;
  int answers = 0;
  table.handler = [](const InvokeRequest&, const Resolver& resolver) {
    // The worker does not own the main context, so its answer has to be handed over to the main
    // loop. The resolver is captured by value because the handler's reference ends when the
    // handler returns.
    std::thread([resolver] {
      resolver.resolve(InvokeAnswer::ok(1));
      resolver.resolve(InvokeAnswer::ok(2));
    }).detach();
    return true;
  };
  Resolver resolver([&](InvokeAnswer) {
    answered_on = std::this_thread::get_id();
    ++answers;
  });
  dispatch(table, request("load_settings"), resolver);
  // The answer can arrive only while this thread iterates the context. The loop polls without
  // blocking, up to 500 times with a pause of 1 ms, so a lost answer fails the test instead of
  // hanging it.
  for (int i = 0; i < 500 && answers == 0; ++i) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  // Runs what is still queued, so that a second answer already waiting would be counted.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

// Admission is what the scheme asks before it reads a body: the same key and grant decisions as
// dispatch, without running anything.
TEST_F(Dispatch, AdmissionBeforeTheBody) {
  struct Case {
    const char* shows;
    InvokeRequest request;
    Admission::Kind kind;
    std::string refusal;
  };
  // The key is compared first and in full: run- does not pass for run-key, and a wrong key from a
  // refused page is dropped with no refusal text. The refused page differs from an admitted
  // development origin by its port, 3000 instead of 3001.
  const std::vector<Case> cases = {
      {"granted", request("save_settings"), Admission::Kind::kAdmitted, ""},
      {"wrong key", request("save_settings", "https://talvo.pruvel.com/", "guess-key"),
       Admission::Kind::kDropped, ""},
      {"a key that is a prefix of the run's",
       request("load_settings", "https://talvo.pruvel.com/", "run-"), Admission::Kind::kDropped,
       ""},
      {"wrong key from a refused page beats the refusal",
       request("load_settings", "http://127.0.0.1:3000/", "guess-key"), Admission::Kind::kDropped,
       ""},
      {"refused page", request("load_settings", "http://127.0.0.1:3000/"),
       Admission::Kind::kRefused, "Command load_settings not allowed by ACL"},
  };
  for (const Case& c : cases) {
    Admission admission = admit(table, c.request);
    EXPECT_EQ(admission.kind, c.kind) << c.shows;
    EXPECT_EQ(admission.refusal, c.refusal) << c.shows;
  }
  EXPECT_TRUE(handler_calls.empty());
}

// Drops are reported one line each at first, then summarised at most once per interval; the
// summaries together account for every drop.
TEST(DropLog, BurstThenSummaries) {
  using namespace std::chrono_literals;
  // Allows three single lines, then one summary per ten seconds. The time is passed to note as an
  // argument, so the test moves the clock without sleeping.
  DropLog log(3, 10s);
  const DropLog::Clock::time_point start{};
  std::vector<std::string> lines;
  auto note = [&](DropLog::Clock::duration at) {
    if (auto line = log.note(start + at)) lines.push_back(*line);
  };
  for (int i = 0; i < 3; ++i) note(0s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("further drops are summarised"), std::string::npos) << lines[2];
  note(1s);  // the first drop after the burst is summarised at once
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("dropped 1 more"), std::string::npos) << lines[3];
  for (int i = 0; i < 5000; ++i) note(2s);  // within the interval: no line
  EXPECT_EQ(lines.size(), 4u);
  // The last summary was at 1s, so exactly ten seconds have passed and the interval's end counts
  // as over. The line covers the 5000 silent drops and this one, 5001; with the three of the burst
  // and the one at 1s, the run's total is 5005.
  note(11s);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[4].find("dropped 5001 more"), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find("5005 in this run"), std::string::npos) << lines[4];
}

// The pages that get the scripts follow the grant table: the engine's host patterns, and the
// exact origins the scripts test themselves, ports included.
TEST(PageOrigins, FollowTheGrantTable) {
  auto permissions =
      config::build_permissions("talvo.pruvel.com", config::DevelopmentOrigins::kAdmitted);
  ASSERT_NE(permissions, nullptr);
  PageOrigins origins = admitted_page_origins(*permissions);
  EXPECT_EQ(origins.allow_list,
            (std::vector<std::string>{"bridge://localhost/*", "http://127.0.0.1/*",
                                      "http://localhost/*", "https://talvo.pruvel.com/*"}));
  const std::vector<AdmittedOrigin> expected = {
      {"bridge", "localhost", std::nullopt},
      {"https", "talvo.pruvel.com", std::nullopt},
      {"http", "localhost", "3001"},
      {"http", "127.0.0.1", "3001"},
  };
  // Equal sizes, together with finding each of the four distinct entries, prove the two lists hold
  // the same origins in whatever order.
  EXPECT_EQ(origins.origins.size(), expected.size());
  for (const AdmittedOrigin& origin : expected) {
    EXPECT_NE(std::ranges::find(origins.origins, origin), origins.origins.end())
        << origin.scheme << "://" << origin.host << ":" << origin.port.value_or("*");
  }
}

TEST(ServiceCommand, Split) {
  struct Case {
    std::string name;
    bool is_service;
    std::string service, command;
  };
  // The plugin: prefix alone makes a name a service command. The service runs to the first bar and
  // the command to the next, so a|b|c gives a and b and loses c. A missing bar leaves the command
  // empty, and an empty service name is still split off.
  const std::vector<Case> cases = {
      {"load_settings", false, "", ""},
      {"plugin:window|inner_size", true, "window", "inner_size"},
      {"plugin:window", true, "window", ""},
      {"plugin:a|b|c", true, "a", "b"},
      {"plugin:|x", true, "", "x"},
  };
  for (const Case& c : cases) {
    auto split = split_service_command(c.name);
    ASSERT_EQ(split.has_value(), c.is_service) << c.name;
    if (!split) continue;
    EXPECT_EQ(split->service, c.service) << c.name;
    EXPECT_EQ(split->command, c.command) << c.name;
  }
}

}  // namespace
}  // namespace talvo::bridge
