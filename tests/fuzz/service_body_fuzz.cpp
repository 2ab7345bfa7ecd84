// Fuzzes what the services do with a body a page sent, past the parser: the first line names a
// command, the rest is its JSON body. The body is read as the "ipc" scheme reads it, then taken
// through the steps the event and app services take with it: the copy handed to a worker, the
// argument readers, the event name and target, the payload's JSON text, and the error texts
// that quote the page's values. No crash and no stack exhaustion, however the body nests; error
// texts quote a bounded part of the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/events.h"
#include "bridge/request.h"
#include "bridge/services/args.h"
#include "platform/invoke.h"

namespace {

using namespace talvo;
using namespace talvo::bridge;

void check(bool condition) {
  if (!condition) std::abort();
}

// An error text names the command and key and quotes at most an excerpt of a value.
void check_error(const std::string& text, std::string_view command) {
  check(text.size() <= 2 * command.size() + 2 * kJsonExcerptSize + 256);
}

template <typename T>
void check_read(const std::expected<T, std::string>& read, std::string_view command) {
  if (!read) check_error(read.error(), command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::size_t end = rest.find('\n');
  const std::string command(rest.substr(0, std::min<std::size_t>(end, 64)));
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);

  auto body = parse_scheme_body(BodyKind::kJson, Bytes(rest.begin(), rest.end()));
  if (!body) {
    check(body.error().size() <= kMaxErrorTextSize);
    return 0;
  }
  // The event service copies the body for its worker; the copy and the original agree.
  const InvokeBody copied = *body;
  check(std::get<nlohmann::json>(copied) == std::get<nlohmann::json>(*body));

  // listen, emit, emit_to, unlisten; register_listener, remove_listener.
  auto event = arg_string(command, "event", copied);
  check_read(event, command);
  if (event) (void)is_valid_event_name(*event);
  if (auto target = arg_value(command, "target", copied); target) {
    auto decoded = decode_event_target(**target);
    check_read(decoded, command);
    if (decoded) (void)to_json(*decoded).dump();
  }
  check_read(arg_u32(command, "handler", copied), command);
  check_read(arg_u32(command, "eventId", copied), command);
  check_read(services::arg_optional_string(command, "label", copied), command);
  check_read(services::arg_strings(command, "paths", copied), command);
  check_read(services::arg_bytes(command, "bytes", copied), command);

  // The payload is sent on as JSON text; a handler that is not a channel is quoted.
  const auto& json = std::get<nlohmann::json>(copied);
  if (json.is_object()) {
    if (auto payload = json.find("payload"); payload != json.end()) {
      const nlohmann::json value = *payload;
      check(!dump_json(value).empty());
    }
    if (auto handler = json.find("handler"); handler != json.end()) {
      check(json_excerpt(*handler).size() <= kJsonExcerptSize);
      check_error(json_type_mismatch(*handler, "a string"), command);
    }
  }
  check(json_excerpt(json, 16).size() <= 16);
  return 0;
}
