/*
 * Drives the inspector as a client on one thread, with no callback running outside its own polling
 * loop. inspect_page fetches the HTML target list over HTTP until the wanted address appears, then
 * opens the WebSocket path found beside it. The callbacks only fill a Connection, and the waiting
 * code reads it between iterations of a private main context. The order is fixed: the target
 * announcement must arrive first, because its id addresses the evaluation request. One deadline is
 * shared by these waits, so a slow start leaves less time for the answer.
 */
#include "tests/e2e/inspector.h"

#include <libsoup/soup.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "platform/gobject_ptr.h"

namespace talvo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Runs a private main context on this thread for the lifetime of the object.
class PrivateContext {
 public:
  // Pushing the context as thread default makes asynchronous work started later on this thread
  // deliver its callbacks here, where run_until dispatches them.
  PrivateContext() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_.get());
  }
  // Dispatches what is already pending before the context is popped; the non-blocking call returns
  // false once nothing is ready, which ends the loop.
  ~PrivateContext() {
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

  // Dispatches events until `done` holds or the deadline passes; gives `done()`.
  bool run_until(const std::function<bool()>& done, Clock::time_point deadline) {
    // The condition is tested before the clock, so one that already holds succeeds even after the
    // deadline. Iterations never block, so the deadline is still noticed when no event arrives;
    // the short sleep keeps an idle wait from spinning.
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      if (!g_main_context_iteration(context_.get(), FALSE)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return true;
  }

 private:
  GMainContextPtr context_;
};

// Gives nullopt alike for an invalid address, a failed transfer and any status but 200, so the
// caller can simply try again while the shell is starting.
std::optional<std::string> get_text(SoupSession* session, const std::string& url) {
  auto message = GObjectPtr<SoupMessage>::adopt(soup_message_new("GET", url.c_str()));
  if (!message) return std::nullopt;
  GError* raw_error = nullptr;
  GBytesPtr body(soup_session_send_and_read(session, message.get(), nullptr, &raw_error));
  GErrorPtr error(raw_error);
  if (!body || soup_message_get_status(message.get()) != SOUP_STATUS_OK) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
  return std::string(data, size);
}

// The WebSocket path of the listed page at `page_url`, from the inspector's target list.
std::optional<std::string> socket_path(const std::string& listing, std::string_view page_url) {
  static const std::regex target(
      R"re(<div class="targeturl">([^<]*)</div>.*?'(/socket/\d+/\d+/WebPage)')re");
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), target);
       it != std::sregex_iterator(); ++it) {
    // The comparison is exact: an address given without its final slash does not match one listed
    // with it.
    if ((*it)[1].str() == page_url) return (*it)[2].str();
  }
  return std::nullopt;
}

// State shared by the callbacks and the waiting code. Its address is their user data, hence no
// copying.
struct Connection {
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // The socket may outlive this record inside the session; its messages must not reach it.
  ~Connection() {
    if (socket) g_signal_handlers_disconnect_by_data(socket.get(), this);
  }

  GObjectPtr<SoupWebsocketConnection> socket;
  std::string error;
  bool finished = false;
  std::deque<Json> messages;
};

// Text that is not JSON is dropped here, since no exception may leave a callback called from C.
void on_message(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) noexcept {
  auto* connection = static_cast<Connection*>(data);
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  gsize size = 0;
  const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  try {
    connection->messages.push_back(Json::parse(std::string(text, size)));
  } catch (const std::exception&) {
  }
}

void on_connected(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  auto* connection = static_cast<Connection*>(data);
  GError* raw_error = nullptr;
  auto* socket = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &raw_error);
  GErrorPtr error(raw_error);
  if (socket == nullptr) {
    connection->error = error ? error->message : "websocket connection failed";
  } else {
    connection->socket = GObjectPtr<SoupWebsocketConnection>::adopt(socket);
    // Connected before control returns to the loop, so the first announcement is not missed.
    g_signal_connect(socket, "message", G_CALLBACK(on_message), connection);
  }
  // Set on failure too, so that the wait ends at once instead of running to the deadline.
  connection->finished = true;
}

// Takes the first message that `match` accepts, waiting for it.
std::optional<Json> take(PrivateContext& context, Connection& connection,
                         const std::function<bool(const Json&)>& match,
                         Clock::time_point deadline) {
  std::optional<Json> found;
  context.run_until(
      [&] {
        // Each pass scans the whole queue from the oldest message. Those not accepted stay queued
        // in order for a later call.
        for (auto it = connection.messages.begin(); it != connection.messages.end(); ++it) {
          if (match(*it)) {
            found = std::move(*it);
            connection.messages.erase(it);
            return true;
          }
        }
        return false;
      },
      deadline);
  return found;
}

}  // namespace

EnvChange inspector_environment(std::uint16_t port) {
  return {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)};
}

std::expected<std::string, std::string> inspect_page(std::uint16_t port, std::string_view page_url,
                                                     std::string_view expression,
                                                     Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Declared before the session and the connection: it must be the thread default when the session
  // is created, and it is destroyed after both.
  PrivateContext context;
  auto session = GObjectPtr<SoupSession>::adopt(soup_session_new());
  const std::string base = "127.0.0.1:" + std::to_string(port);

  std::optional<std::string> path;
  while (!path) {
    if (auto listing = get_text(session.get(), "http://" + base + "/")) {
      path = socket_path(*listing, page_url);
    }
    // The deadline is checked only after an attempt, so even a zero timeout asks once.
    if (!path) {
      if (Clock::now() >= deadline)
        return std::unexpected("the inspector never listed " + std::string(page_url));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  Connection connection;
  auto message =
      GObjectPtr<SoupMessage>::adopt(soup_message_new("GET", ("ws://" + base + *path).c_str()));
  soup_session_websocket_connect_async(session.get(), message.get(), nullptr, nullptr,
                                       G_PRIORITY_DEFAULT, nullptr, on_connected, &connection);
  context.run_until([&] { return connection.finished; }, deadline);
  // Covers both outcomes without a socket: a refused connection left its error text, a timeout
  // left it empty.
  if (!connection.socket) {
    return std::unexpected("no inspector connection: " + (connection.error.empty()
                                                              ? std::string("timed out")
                                                              : connection.error));
  }

  auto created = take(
      context, connection,
      [](const Json& m) { return m.value("method", "") == "Target.targetCreated"; }, deadline);
  if (!created) return std::unexpected("the inspector announced no page target");
  const std::string target = (*created)["params"]["targetInfo"]["targetId"].get<std::string>();

  // The request is nested: this object travels as a string inside the message to the target.
  // returnByValue asks for the value itself in the reply rather than a reference to an object in
  // the page.
  const Json evaluate = {
      {"id", 1},
      {"method", "Runtime.evaluate"},
      {"params", {{"expression", std::string(expression)}, {"returnByValue", true}}}};
  const Json wrapped = {{"id", 1},
                        {"method", "Target.sendMessageToTarget"},
                        {"params", {{"targetId", target}, {"message", evaluate.dump()}}}};
  soup_websocket_connection_send_text(connection.socket.get(), wrapped.dump().c_str());

  std::optional<Json> inner;
  // The matcher keeps the unwrapped reply in `inner`, so the outer message take returns is not
  // needed. The outer acknowledgement with id 1 has no such method and is passed over; inner
  // events without an id read as 0 and are refused.
  take(
      context, connection,
      [&](const Json& m) {
        if (m.value("method", "") != "Target.dispatchMessageFromTarget") return false;
        try {
          Json candidate = Json::parse(m["params"]["message"].get<std::string>());
          if (candidate.value("id", 0) != 1) return false;
          inner = std::move(candidate);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      deadline);
  soup_websocket_connection_close(connection.socket.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  if (!inner) return std::unexpected("the page never answered the evaluation");
  const Json& result = (*inner)["result"];
  if (result.value("wasThrown", false) || !result.contains("result")) {
    return std::unexpected("the evaluation failed: " + inner->dump());
  }
  const Json& value = result["result"];
  // Only strings pass: `1 + 1` yields the number 2 and ends here, while `JSON.stringify(1 + 1)`
  // yields the text "2".
  if (!value.contains("value") || !value["value"].is_string()) {
    return std::unexpected("the evaluation gave no text: " + inner->dump());
  }
  return value["value"].get<std::string>();
}

}  // namespace talvo::e2e
