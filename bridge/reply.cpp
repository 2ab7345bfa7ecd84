/*
 * Turns handler answers into what a page can take: responses of the "ipc" scheme, and JavaScript
 * source for the shell to evaluate. The script builders hold no state and nest as text.
 * run_callback_script pastes its expression unchanged, so whichever helper made the expression
 * must already have quoted it.
 */
#include "bridge/reply.h"

#include <nlohmann/json.hpp>

#include "bridge/page_scripts.h"
#include "platform/invoke.h"

namespace talvo::bridge {

SchemeResponse scheme_response(InvokeAnswer answer) {
  SchemeResponse response;
  switch (answer.kind) {
    case InvokeAnswer::Kind::kJson:
      response.headers.emplace_back("Bridge-Response", "ok");
      response.content_type = "application/json";
      response.body.assign(answer.json.begin(), answer.json.end());
      break;
    case InvokeAnswer::Kind::kBytes:
      response.headers.emplace_back("Bridge-Response", "ok");
      response.content_type = std::string(kOctetStream);
      response.body = std::move(answer.bytes);
      break;
    // An error keeps the default status 200; the Bridge-Response header alone tells it from a JSON
    // success.
    case InvokeAnswer::Kind::kError:
      response.headers.emplace_back("Bridge-Response", "error");
      response.content_type = "application/json";
      response.body.assign(answer.json.begin(), answer.json.end());
      break;
  }
  return response;
}

SchemeResponse dropped_response() {
  SchemeResponse response;
  response.status = 403;
  response.headers.emplace_back("Bridge-Response", std::string(kDroppedResponseValue));
  return response;
}

std::string reply_value_expression(std::string_view json) {
  // The size test comes first, so front() is never called on empty text. An object of 10240 bytes
  // stays inline and one of 10241 is wrapped; a long string stays inline at any length.
  if (json.size() > kInlineJsonLimit && (json.front() == '{' || json.front() == '[')) {
    return json_parse_literal(json);
  }
  return std::string(json);
}

std::string run_callback_script(std::uint32_t id, std::string_view value_expression) {
  std::string out;
  out.reserve(value_expression.size() + 64);
  out += "window.__BRIDGE_INTERNALS__.runCallback(";
  out += std::to_string(id);
  out += ", ";
  out += value_expression;
  out += ")";
  return out;
}

std::string bytes_json_array(std::span<const std::uint8_t> bytes) {
  std::string out;
  // A byte needs at most three digits and a comma, so this never reallocates: {1, 255} reserves 10
  // and uses 7.
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

std::string array_buffer_expression(std::span<const std::uint8_t> bytes) {
  return "new Uint8Array(" + bytes_json_array(bytes) + ").buffer";
}

std::string console_error_script(std::string_view message) {
  return "console.error(" + dump_json(std::string(message)) + ")";
}

}  // namespace talvo::bridge
