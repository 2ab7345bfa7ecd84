// The "ipc" URL scheme: one invoke per POST, answered with the handler's result as the body.
#include <libsoup/soup.h>

#include <cctype>

#include "bridge/core.h"
#include "bridge/request.h"
#include "platform/gobject_ptr.h"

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

Bytes read_body(WebKitURISchemeRequest* request) {
  Bytes body;
  auto stream = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return body;
  std::uint8_t chunk[65536];
  while (true) {
    GError* raw_error = nullptr;
    gssize n = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, &raw_error);
    GErrorPtr error(raw_error);
    if (n <= 0) break;
    body.insert(body.end(), chunk, chunk + n);
  }
  return body;
}

const char* reason_phrase(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 405:
      return "Method Not Allowed";
    default:
      return "Internal Server Error";
  }
}

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
  auto* body = new Bytes(std::move(response.body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) noexcept { delete static_cast<Bytes*>(data); },
      body));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  WebKitURISchemeResponse* raw = webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get())));
  auto scheme_response = GObjectPtr<WebKitURISchemeResponse>::adopt(raw);
  webkit_uri_scheme_response_set_status(raw, response.status, reason_phrase(response.status));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Bridge-Response");
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (!response.content_type.empty()) {
    soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
    webkit_uri_scheme_response_set_content_type(raw, response.content_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(raw, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, raw);
}

}  // namespace

void serve_ipc_request(WebKitURISchemeRequest* request,
                       const std::shared_ptr<Bridge::Core>& core) noexcept {
  try {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    Headers headers = read_headers(request);
    std::string_view method_text = method != nullptr ? method : "GET";
    Bytes body;
    if (method_text == "POST") body = read_body(request);
    auto labels = core->labels_of(webkit_uri_scheme_request_get_web_view(request));

    auto parsed = parse_scheme_request(
        SchemeRequest{method_text, path != nullptr ? path : "", headers, body, labels.has_value()});
    if (auto* response = std::get_if<SchemeResponse>(&parsed)) {
      finish(request, std::move(*response));
      return;
    }
    InvokeRequest invoke = std::move(std::get<InvokeRequest>(parsed));
    invoke.webview_label = labels->webview_label;
    invoke.window_label = labels->window_label;

    auto held = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(
        GObjectPtr<WebKitURISchemeRequest>::ref(request));
    Resolver resolver(
        [held](InvokeAnswer answer) { finish(held->get(), scheme_response(std::move(answer))); },
        [weak = std::weak_ptr(core), label = invoke.webview_label](std::uint32_t id) {
          auto strong = weak.lock();
          return strong ? strong->open_channel(ChannelKind::kPage, label, id) : nullptr;
        });
    dispatch(core->table, invoke, resolver);
  } catch (const std::exception& e) {
    // Out of memory and the like: the request still gets its one answer.
    SchemeResponse response;
    response.status = 500;
    response.content_type = "text/plain";
    std::string_view text = e.what();
    response.body.assign(text.begin(), text.end());
    try {
      finish(request, std::move(response));
    } catch (...) {
    }
  }
}

}  // namespace talvo::bridge
