/*
 * Carries values to callback ids in a page, inline in a script when small and through a per-view
 * store when large. ScriptChannel turns each message into a script and hands it to its evaluate
 * function; a body over the inline limits is put in the store first, and the script carries only
 * its data id. The page then calls the fetch command with that id in a header, and the service
 * takes the body out of the same shared store. The store is guarded by a mutex, and what a page
 * never fetched is dropped when that page goes. The parsers at the end read channel ids out of
 * command arguments.
 */
#include "bridge/channel.h"

#include "bridge/page_scripts.h"
#include "bridge/reply.h"
#include "bridge/request.h"

namespace talvo::bridge {
namespace {

// One counter for the whole process, so that data ids never repeat between stores.
std::atomic<std::uint32_t> next_data_id{0};

}  // namespace

namespace {

// put adds this figure and take subtracts it, so both must measure a body the same way or the
// view's total drifts.
std::size_t body_size(const InvokeAnswer& body) {
  return body.kind == InvokeAnswer::Kind::kBytes ? body.bytes.size() : body.json.size();
}

}  // namespace

std::expected<std::uint32_t, std::string> ChannelDataStore::put(std::string_view webview_label,
                                                                InvokeAnswer body) {
  const std::size_t size = body_size(body);
  std::lock_guard lock(mutex_);
  auto view = views_.find(webview_label);
  if (view == views_.end()) view = views_.emplace(std::string(webview_label), View{}).first;
  // Subtracting from the limit avoids overflow in a sum. It can't wrap below zero, because the
  // total only grows past this check and so stays within the limit.
  if (size > kChannelStoreViewLimit - view->second.bytes) {
    return std::unexpected(std::string(kChannelStoreFullText));
  }
  // Relaxed order is enough: the counter only has to give distinct numbers, and the mutex guards
  // the entries.
  std::uint32_t id = next_data_id.fetch_add(1, std::memory_order_relaxed);
  view->second.entries.insert_or_assign(id, std::move(body));
  view->second.bytes += size;
  return id;
}

std::optional<InvokeAnswer> ChannelDataStore::take(std::string_view webview_label,
                                                   std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto view = views_.find(webview_label);
  if (view == views_.end()) return std::nullopt;
  // Extracting makes each body fetchable once. The node owns the body, so it outlives the erasure
  // of an emptied view below.
  auto node = view->second.entries.extract(id);
  if (node.empty()) return std::nullopt;
  view->second.bytes -= body_size(node.mapped());
  if (view->second.entries.empty()) views_.erase(view);
  return std::move(node.mapped());
}

void ChannelDataStore::clear(std::string_view webview_label) {
  View gone;
  {
    std::lock_guard lock(mutex_);
    auto view = views_.find(webview_label);
    if (view == views_.end()) return;
    gone = std::move(view->second);
    views_.erase(view);
  }
  // The bodies are freed outside the lock.
}

std::size_t ChannelDataStore::bytes_held(std::string_view webview_label) const {
  std::lock_guard lock(mutex_);
  auto view = views_.find(webview_label);
  return view == views_.end() ? 0 : view->second.bytes;
}

ScriptChannel::ScriptChannel(ChannelKind kind, std::uint32_t id, std::string webview_label,
                             std::shared_ptr<ChannelDataStore> store, Evaluate evaluate)
    : kind_(kind),
      id_(id),
      webview_label_(std::move(webview_label)),
      store_(std::move(store)),
      evaluate_(std::move(evaluate)) {}

ScriptChannel::~ScriptChannel() = default;

std::string ScriptChannel::message_script(InvokeAnswer message, std::uint64_t index) {
  // How the page gets the value: a page channel wraps it with its index.
  auto wrap = [&](std::string_view value) {
    // A reply gets the bare value. On a page channel, value 5 sent first becomes {message: 5,
    // index: 0}.
    if (kind_ == ChannelKind::kReply) return std::string(value);
    return "{message: " + std::string(value) + ", index: " + std::to_string(index) + "}";
  };
  bool is_bytes = message.kind == InvokeAnswer::Kind::kBytes;
  // JSON of exactly the limit still goes inline, while bytes of exactly their limit go to the
  // store.
  if (!is_bytes && message.json.size() <= kChannelInlineJsonLimit) {
    return run_callback_script(id_, wrap(message.json));
  }
  if (is_bytes && message.bytes.size() < kChannelInlineBytesLimit) {
    return run_callback_script(id_, wrap(array_buffer_expression(message.bytes)));
  }
  auto data_id = store_->put(webview_label_, std::move(message));
  if (!data_id) return console_error_script(data_id.error());
  std::optional<std::uint64_t> page_index;
  if (kind_ == ChannelKind::kPage) page_index = index;
  return channel_fetch_script(id_, *data_id, page_index);
}

void ScriptChannel::send(InvokeAnswer message) {
  if (closed_.load()) return;
  std::uint64_t index = next_index_.fetch_add(1);
  evaluate_(message_script(std::move(message), index));
}

void ScriptChannel::close() {
  // The exchange lets only the first close go on. A reply channel is marked closed too, but sends
  // no end message. After three messages, indexes 0 to 2, the end carries index 3.
  if (closed_.exchange(true) || kind_ != ChannelKind::kPage) return;
  evaluate_(
      run_callback_script(id_, "{end: true, index: " + std::to_string(next_index_.load()) + "}"));
}

const Service::Command ChannelFetchService::kCommands[] = {
    {"fetch", answers<&ChannelFetchService::fetch>},
};

ChannelFetchService::ChannelFetchService(std::shared_ptr<ChannelDataStore> store)
    : Service(kCommands), store_(std::move(store)) {}

InvokeAnswer ChannelFetchService::fetch(const ServiceCall& call) {
  const auto& headers = call.request.headers;
  // Header names are stored in lower case, so the key must be too.
  auto header = headers.find("bridge-channel-id");
  std::optional<std::uint32_t> id;
  if (header != headers.end()) id = parse_u32_decimal(header->second);
  if (!id) return InvokeAnswer::error("missing channel id header");
  // The label comes from the request, so an id stored for another view is answered with "data not
  // found", as is a second fetch of the same id.
  auto body = store_->take(call.request.webview_label, *id);
  if (!body) return InvokeAnswer::error("data not found");
  return std::move(*body);
}

void ChannelFetchService::page_gone(std::string_view webview_label) {
  store_->clear(webview_label);
}

std::expected<std::uint32_t, std::string> parse_channel_id(const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::unexpected("invalid channel value `" + json_excerpt(value) +
                           "`, expected a string in the `" + std::string(kChannelPrefix) +
                           "ID` format");
  }
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.starts_with(kChannelPrefix)) return std::unexpected("invalid channel string");
  // The prefix followed by 7 gives id 7; the prefix alone leaves no number to parse.
  auto id = parse_u32_decimal(text.substr(kChannelPrefix.size()));
  if (!id) return std::unexpected("invalid channel ID");
  return *id;
}

std::expected<std::uint32_t, std::string> arg_channel(std::string_view command,
                                                      std::string_view key,
                                                      const InvokeBody& body) {
  auto value = arg_value(command, key, body);
  if (!value) return std::unexpected(value.error());
  auto id = parse_channel_id(**value);
  // Adds the command and argument key to the parser's bare error text.
  if (!id) return std::unexpected(invalid_args_text(command, key, id.error()));
  return *id;
}

}  // namespace talvo::bridge
