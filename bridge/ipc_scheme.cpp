// The "ipc" URL scheme: one invoke per POST, answered with the handler's result as the body.
#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "bridge/core.h"
#include "bridge/reply.h"
#include "bridge/request.h"
#include "config/scheme_reply.h"
#include "platform/gobject_ptr.h"
#include "platform/thread_handoff.h"

namespace talvo::bridge {
namespace {

Headers read_headers(WebKitURISchemeRequest* request) {
  Headers headers;
  SoupMessageHeaders* soup_headers = webkit_uri_scheme_request_get_http_headers(request);
  if (soup_headers == nullptr) return headers;
  soup_message_headers_foreach(
      soup_headers,
      [](const char* name, const char* value, gpointer data) {
        auto& out = *static_cast<Headers*>(data);
        std::string key(name);
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto [it, inserted] = out.try_emplace(std::move(key), value);
        // Repeated headers read as one comma-separated list, as HTTP defines.
        if (!inserted) it->second.append(", ").append(value);
      },
      &headers);
  return headers;
}

const char* reason_phrase(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 403:
      return "Forbidden";
    case 405:
      return "Method Not Allowed";
    default:
      return "Internal Server Error";
  }
}

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
  config::SchemeReply reply;
  reply.status = response.status;
  reply.reason = reason_phrase(response.status);
  reply.headers.reserve(response.headers.size() + 2);
  // Every page that calls the bridge is of another origin than ipc://localhost, so without this
  // header the engine would hold the answer back. Any origin may read it because admission does
  // not rest on CORS: the request was already checked against the invoke key and the page's
  // origin, and a refused request gets no answer of substance.
  reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
  reply.headers.emplace_back("Access-Control-Expose-Headers", "Bridge-Response");
  for (auto& header : response.headers) reply.headers.push_back(std::move(header));
  reply.content_type = std::move(response.content_type);
  auto* body = new Bytes(std::move(response.body));
  reply.body = GBytesPtr(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) noexcept { delete static_cast<Bytes*>(data); },
      body));
  config::finish_scheme_request(request, std::move(reply));
}

SchemeResponse plain_error(std::string_view text) { return plain_text_response(500, text); }

// Finishes `request`, whatever happens: an allocation failure on the way still gives an answer.
void finish_safely(WebKitURISchemeRequest* request, SchemeResponse response) noexcept {
  try {
    finish(request, std::move(response));
  } catch (const std::exception& e) {
    try {
      finish(request, plain_error(e.what()));
    } catch (...) {
    }
  }
}

void dispatch_admitted(const std::shared_ptr<Bridge::Core>& core, WebKitURISchemeRequest* request,
                       InvokeRequest invoke) {
  auto held = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(
      GObjectPtr<WebKitURISchemeRequest>::ref(request));
  Resolver resolver(
      [held](InvokeAnswer answer) { finish(held->get(), scheme_response(std::move(answer))); },
      [weak = std::weak_ptr(core), label = invoke.webview_label](std::uint32_t id) {
        auto strong = weak.lock();
        return strong ? strong->open_channel(ChannelKind::kPage, label, id) : nullptr;
      });
  // The key and the grant table admitted the request before its body was read.
  serve_admitted(core->table, invoke, resolver);
}

// The body bytes a view has in flight, held from the first chunk read until the request was
// dispatched or refused. Main thread only.
class InFlight {
 public:
  InFlight(std::shared_ptr<Bridge::Core> core, std::string webview_label)
      : core_(std::move(core)), label_(std::move(webview_label)) {}
  InFlight(InFlight&& other) noexcept
      : core_(std::move(other.core_)), label_(std::move(other.label_)), held_(other.held_) {
    other.held_ = 0;
  }
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() { release(); }

  // Adds `size` bytes, unless the view would then have more than the limit in flight.
  bool add(std::size_t size) {
    std::size_t& total = core_->body_bytes_in_flight[label_];
    if (size > kBodyBytesInFlightLimit - total) {
      if (total == 0) core_->body_bytes_in_flight.erase(label_);
      return false;
    }
    total += size;
    held_ += size;
    return true;
  }
  void release() noexcept {
    if (held_ == 0 || core_ == nullptr) return;
    auto it = core_->body_bytes_in_flight.find(label_);
    if (it != core_->body_bytes_in_flight.end()) {
      it->second -= std::min(it->second, held_);
      if (it->second == 0) core_->body_bytes_in_flight.erase(it);
    }
    held_ = 0;
  }

 private:
  std::shared_ptr<Bridge::Core> core_;
  std::string label_;
  std::size_t held_ = 0;
};

// A body that was read in full, parsed on a worker thread and dispatched back on the main
// thread. The worker touches only the head and the body.
struct ParseJob {
  std::shared_ptr<Bridge::Core> core;
  GObjectPtr<WebKitURISchemeRequest> request;
  ParsedHead head;
  Bytes body;
  std::optional<InFlight> held;
  std::optional<std::variant<SchemeResponse, InvokeRequest>> read;
};

// Dispatches the request read, or gives its refusal. Main thread.
void dispatch_read(const std::shared_ptr<Bridge::Core>& core, WebKitURISchemeRequest* request,
                   std::variant<SchemeResponse, InvokeRequest> read) noexcept {
  try {
    if (auto* response = std::get_if<SchemeResponse>(&read)) {
      finish_safely(request, std::move(*response));
      return;
    }
    dispatch_admitted(core, request, std::move(std::get<InvokeRequest>(read)));
  } catch (const std::exception& e) {
    finish_safely(request, plain_error(e.what()));
  }
}

void parse_in_worker(std::unique_ptr<ParseJob> job) {
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) noexcept {
        auto* job = static_cast<ParseJob*>(g_task_get_task_data(G_TASK(result)));
        note_taken_over(job);
        // Everything leaves the job here, on the main thread, whichever thread frees it.
        auto core = std::move(job->core);
        auto request = std::move(job->request);
        std::optional<InFlight> held = std::move(job->held);
        auto read = std::move(job->read);
        note_handed_off(job);
        if (!read) {
          finish_safely(request.get(), plain_error("request body could not be read"));
          return;
        }
        dispatch_read(core, request.get(), std::move(*read));
      },
      nullptr);
  g_task_set_task_data(task, job.release(), [](gpointer data) noexcept {
    note_taken_over(data);
    delete static_cast<ParseJob*>(data);
  });
  note_handed_off(g_task_get_task_data(task));
  g_task_run_in_thread(task, [](GTask* self, gpointer, gpointer data, GCancellable*) noexcept {
    auto* job = static_cast<ParseJob*>(data);
    note_taken_over(job);
    try {
      job->read = request_with_body(std::move(job->head), std::move(job->body));
    } catch (...) {
      // Left unread: the main thread answers with the failure.
    }
    note_handed_off(job);
    g_task_return_boolean(self, TRUE);
  });
  g_object_unref(task);
}

// The body of one admitted request, read on the main context at most a chunk a turn, so that a
// large body never holds up the window: what the stream has ready is taken at once, the rest by
// asynchronous reads. Reading stops as soon as the limit of one body or of the view's bodies in
// flight is passed. A large JSON body is parsed on a worker thread.
class BodyReader {
 public:
  static void start(std::shared_ptr<Bridge::Core> core, WebKitURISchemeRequest* request,
                    ParsedHead head) {
    auto stream = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    auto* reader = new BodyReader(std::move(core), request, std::move(stream), std::move(head));
    if (!reader->stream_) {
      reader->complete();
      return;
    }
    reader->read_next();
  }

 private:
  static constexpr gsize kChunk = gsize{1} << 18;

  BodyReader(std::shared_ptr<Bridge::Core> core, WebKitURISchemeRequest* request,
             GObjectPtr<GInputStream> stream, ParsedHead head)
      : core_(std::move(core)),
        request_(GObjectPtr<WebKitURISchemeRequest>::ref(request)),
        stream_(std::move(stream)),
        head_(std::move(head)),
        held_(core_, head_.request.webview_label) {}
  // A body the engine holds in memory is read at once, up to one chunk a turn; only what is not
  // ready yet, or more than a chunk, waits for a turn of the main loop.
  void read_next() {
    if (G_IS_POLLABLE_INPUT_STREAM(stream_.get())) {
      auto* pollable = G_POLLABLE_INPUT_STREAM(stream_.get());
      std::size_t taken = 0;
      while (taken < kChunk && g_pollable_input_stream_can_poll(pollable) &&
             g_pollable_input_stream_is_readable(pollable)) {
        const gssize n = take_ready(pollable);
        if (n < 0) return;  // done with, or waiting for the rest
        taken += static_cast<std::size_t>(n);
      }
    }
    read_async();
  }

  void read_async() {
    g_input_stream_read_bytes_async(
        stream_.get(), kChunk, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
          static_cast<BodyReader*>(data)->on_read(G_INPUT_STREAM(source), result);
        },
        this);
  }

  // Takes what the stream has ready without waiting: the bytes taken, or -1 once the reader is
  // done with (the body complete or refused; the reader is then freed) or waits for the rest.
  gssize take_ready(GPollableInputStream* pollable) noexcept {
    try {
      std::uint8_t buffer[16 * 1024];
      GError* raw_error = nullptr;
      const gssize n = g_pollable_input_stream_read_nonblocking(pollable, buffer, sizeof buffer,
                                                                nullptr, &raw_error);
      GErrorPtr error(raw_error);
      if (n < 0) {
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
          read_async();
        } else {
          fail_read(error.get());
        }
        return -1;
      }
      return take(buffer, static_cast<std::size_t>(n)) ? n : -1;
    } catch (const std::exception& e) {
      fail(e.what());
      return -1;
    }
  }

  void on_read(GInputStream* source, GAsyncResult* result) noexcept {
    GError* raw_error = nullptr;
    GBytesPtr chunk(g_input_stream_read_bytes_finish(source, result, &raw_error));
    GErrorPtr error(raw_error);
    try {
      if (!chunk) {
        fail_read(error.get());
        return;
      }
      gsize size = 0;
      const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk.get(), &size));
      if (take(data, size)) read_next();
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }

  // Adds a chunk read to the body: true when more is to be read. The empty chunk ends the body
  // and one past the limit refuses it; either way the reader is then freed.
  bool take(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
      complete();
      return false;
    }
    if (body_.size() + size > kMaxBodySize) {
      fail(std::string(kBodyTooLargeText));
      return false;
    }
    if (!held_.add(size)) {
      fail(std::string(kBodiesInFlightText));
      return false;
    }
    body_.insert(body_.end(), data, data + size);
    return true;
  }

  void fail_read(const GError* error) {
    fail(std::string("request body could not be read: ") +
         (error != nullptr ? error->message : "unknown error"));
  }

  // Ends the read with an error answer and frees the reader.
  void fail(std::string text) noexcept {
    std::unique_ptr<BodyReader> self(this);
    if (stream_) g_input_stream_close(stream_.get(), nullptr, nullptr);
    finish_safely(request_.get(), plain_error(text));
  }

  // The whole body is in: parse it and dispatch the request. Frees the reader.
  void complete() noexcept {
    std::unique_ptr<BodyReader> self(this);
    try {
      stream_.reset();
      if (head_.body_kind == BodyKind::kJson && body_.size() > kMainThreadParseLimit) {
        auto job = std::make_unique<ParseJob>(ParseJob{
            core_, std::move(request_), std::move(head_), std::move(body_), std::move(held_), {}});
        parse_in_worker(std::move(job));
        return;
      }
      dispatch_read(core_, request_.get(), request_with_body(std::move(head_), std::move(body_)));
    } catch (const std::exception& e) {
      finish_safely(request_.get(), plain_error(e.what()));
    }
  }

  std::shared_ptr<Bridge::Core> core_;
  GObjectPtr<WebKitURISchemeRequest> request_;
  GObjectPtr<GInputStream> stream_;
  ParsedHead head_;
  Bytes body_;
  InFlight held_;
};

}  // namespace

void serve_ipc_request(WebKitURISchemeRequest* request,
                       const std::shared_ptr<Bridge::Core>& core) noexcept {
  try {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    Headers headers = read_headers(request);
    std::string_view method_text = method != nullptr ? method : "GET";
    auto labels = core->labels_of(webkit_uri_scheme_request_get_web_view(request));

    auto parsed = parse_scheme_head(
        SchemeHead{method_text, path != nullptr ? path : "", headers, labels.has_value()});
    if (auto* response = std::get_if<SchemeResponse>(&parsed)) {
      finish(request, std::move(*response));
      return;
    }
    ParsedHead head = std::move(std::get<ParsedHead>(parsed));
    head.request.webview_label = labels->webview_label;
    head.request.window_label = labels->window_label;

    // Nothing of the body is touched before the key and the grant table have admitted the
    // request: the engine's body reader is not safe for every kind of body a page can send, and
    // a refused request must not cost the shell the reading of its body.
    Admission admission = admit(core->table, head.request);
    switch (admission.kind) {
      case Admission::Kind::kDropped:
        note_dropped_request();
        finish(request, dropped_response());
        return;
      case Admission::Kind::kRefused:
        finish(request, scheme_response(InvokeAnswer::error(admission.refusal)));
        return;
      case Admission::Kind::kAdmitted:
        break;
    }
    BodyReader::start(core, request, std::move(head));
  } catch (const std::exception& e) {
    // Out of memory and the like: the request still gets its one answer.
    finish_safely(request, plain_error(e.what()));
  }
}

}  // namespace talvo::bridge
