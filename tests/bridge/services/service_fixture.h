// Calls of one service as the bridge makes them, through the service's table: for the tests of
// each service. The page channels it opens record their scripts instead of running them.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/channel.h"

namespace talvo::bridge::services::testing {

// The answer to `command` from the page in web view `webview` of window `window`, or nullopt
// when the service does not serve it. Answered on this thread, which owns the main context then.
inline std::optional<InvokeAnswer> call_service(Service& service, std::string_view command,
                                                InvokeBody args, std::string webview = "main",
                                                std::string window = "main",
                                                Resolver::ChannelOpener channels = {}) {
  InvokeRequest request;
  request.webview_label = std::move(webview);
  request.window_label = std::move(window);
  request.body = std::move(args);
  std::optional<InvokeAnswer> answer;
  Resolver resolver([&answer](InvokeAnswer given) { answer = std::move(given); },
                    std::move(channels));
  const bool owner = g_main_context_acquire(g_main_context_default());
  const bool served = service.handle(command, request, resolver);
  if (owner) g_main_context_release(g_main_context_default());
  if (!served) return std::nullopt;
  EXPECT_TRUE(answer.has_value()) << command << " was served without an answer";
  return answer.value_or(InvokeAnswer::error("no answer"));
}

class ServiceTest : public ::testing::Test {
 protected:
  // The answer to a call from the page `webview` in the window "main".
  std::optional<InvokeAnswer> answer(Service& service, std::string_view command, InvokeBody args,
                                     std::string webview = "main") {
    auto channels = [this, webview](std::uint32_t id) -> std::shared_ptr<Channel> {
      return std::make_shared<ScriptChannel>(ChannelKind::kPage, id, webview, store_,
                                             [this, webview](std::string script) {
                                               scripts_.emplace_back(webview, std::move(script));
                                             });
    };
    return call_service(service, command, std::move(args), webview, "main", channels);
  }
  // The same as {succeeded, value}; {false, "not served"} when the service does not serve it.
  std::pair<bool, nlohmann::json> outcome(Service& service, std::string_view command,
                                          InvokeBody args, std::string webview = "main") {
    auto given = answer(service, command, std::move(args), std::move(webview));
    if (!given) return {false, "not served"};
    return {given->kind != InvokeAnswer::Kind::kError, nlohmann::json::parse(given->json)};
  }
  // A call from the page "main" that fails, with the failure text it is answered with.
  struct Failure {
    const char* command;
    nlohmann::json args;
    std::string error;
  };
  void expect_failures(Service& service, std::span<const Failure> rows) {
    for (const Failure& row : rows) {
      EXPECT_EQ(outcome(service, row.command, InvokeBody(row.args)),
                std::pair(false, nlohmann::json(row.error)))
          << row.command << " " << row.args;
    }
  }

  // The scripts the page channels sent, each with the web view it was sent to.
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::shared_ptr<ChannelDataStore> store_ = std::make_shared<ChannelDataStore>();
};

}  // namespace talvo::bridge::services::testing
