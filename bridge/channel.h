// Channels: several values, or one large value, sent to one callback id of the page. Values too
// large to put into a script wait in the channel data store until the page fetches them.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"

namespace talvo::bridge {

inline constexpr std::string_view kChannelService = "__BRIDGE_CHANNEL__";
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The bytes of channel data one web view's page may leave waiting to be fetched.
inline constexpr std::size_t kChannelStoreViewLimit = std::size_t{256} << 20;
inline constexpr std::string_view kChannelStoreFullText =
    "channel data waiting for this page exceeds 256 MiB: fetch it before more is sent";

// Shell-wide table from data id to body (JSON text or raw bytes), kept apart for each web view:
// a page fetches only its own view's entries, and what its view holds goes with the page. Any
// thread.
class ChannelDataStore {
 public:
  // Stores a body for the page of that view under a new data id, or refuses it with
  // kChannelStoreFullText when the view would hold more than kChannelStoreViewLimit bytes. Ids
  // come from one process-wide counter.
  std::expected<std::uint32_t, std::string> put(std::string_view webview_label, InvokeAnswer body);
  // Removes and returns the body, when that view holds it.
  std::optional<InvokeAnswer> take(std::string_view webview_label, std::uint32_t id);
  // The page of that view is gone: so is everything it did not fetch.
  void clear(std::string_view webview_label);
  // The bytes that view holds.
  std::size_t bytes_held(std::string_view webview_label) const;

 private:
  struct View {
    std::map<std::uint32_t, InvokeAnswer> entries;
    std::size_t bytes = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, View, std::less<>> views_;
};

enum class ChannelKind { kReply, kPage };

// A channel whose messages become scripts handed to `evaluate`.
class ScriptChannel final : public Channel {
 public:
  using Evaluate = std::function<void(std::string)>;
  ScriptChannel(ChannelKind kind, std::uint32_t id, std::string webview_label,
                std::shared_ptr<ChannelDataStore> store, Evaluate evaluate);
  ~ScriptChannel() override;

  std::uint32_t id() const override { return id_; }
  void send(InvokeAnswer message) override;
  void close() override;

  // The script that delivers one message (storing the body when it is too large to inline). A
  // body the store refuses becomes a console error in the page instead.
  std::string message_script(InvokeAnswer message, std::uint64_t index);

 private:
  ChannelKind kind_;
  std::uint32_t id_;
  std::string webview_label_;
  std::shared_ptr<ChannelDataStore> store_;
  Evaluate evaluate_;
  std::atomic<std::uint64_t> next_index_{0};
  std::atomic<bool> closed_{false};
};

// The service "__BRIDGE_CHANNEL__" with its one command "fetch".
class ChannelFetchService final : public Service {
 public:
  explicit ChannelFetchService(std::shared_ptr<ChannelDataStore> store);
  std::string name() const override { return std::string(kChannelService); }
  // What the page did not fetch goes with it.
  void page_gone(std::string_view webview_label) override;

 private:
  static const Command kCommands[];
  InvokeAnswer fetch(const ServiceCall& call);

  std::shared_ptr<ChannelDataStore> store_;
};

// The callback id of a page-channel argument, or the channel text:
//   not a string:      "invalid channel value `VALUE`, expected a string in the `__CHANNEL__:ID`
//   format" wrong prefix:      "invalid channel string" bad id:            "invalid channel ID"
std::expected<std::uint32_t, std::string> parse_channel_id(const nlohmann::json& value);

// The page-channel argument `key` of `command`, with the argument-decoding texts around failures.
std::expected<std::uint32_t, std::string> arg_channel(std::string_view command,
                                                      std::string_view key, const InvokeBody& body);

}  // namespace talvo::bridge
