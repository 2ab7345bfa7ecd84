/*
 * Builds a WebKit response from a reply's body, status and headers, then finishes the request with
 * it.
 */
#include "config/scheme_reply.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

namespace talvo::config {

void finish_scheme_request(WebKitURISchemeRequest* request, SchemeReply reply) {
  GBytesPtr body = reply.body ? std::move(reply.body) : GBytesPtr(g_bytes_new(nullptr, 0));
  // The stream holds its own reference to the bytes, so the engine can still read them after this
  // function returns.
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body.get()));
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(body.get()))));
  webkit_uri_scheme_response_set_status(response.get(), reply.status, reply.reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) {
    // Appending keeps repeated names as separate headers.
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (!reply.content_type.empty()) {
    // Replacing after the loop drops any Content-Type among the listed headers, so content_type
    // wins and stands last.
    soup_message_headers_replace(headers, "Content-Type", reply.content_type.c_str());
    webkit_uri_scheme_response_set_content_type(response.get(), reply.content_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace talvo::config
