// How the shell's URL schemes ("bridge" for its own files, "ipc" for commands) hand one answer to
// the engine: status, headers and body in one place, for both.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/gobject_ptr.h"

namespace talvo::config {

struct SchemeReply {
  unsigned status = 200;
  const char* reason = nullptr;  // null: the phrase the engine knows for the status
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string content_type;  // empty: none; else the response's type and its last header
  GBytesPtr body;            // null: empty
};

// Finishes `request` with `reply`. Main thread; throws only when memory runs out.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeReply reply);

}  // namespace talvo::config
