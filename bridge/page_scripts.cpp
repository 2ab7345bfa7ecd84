/*
 * Builds the JavaScript text the shell puts into a page: the start-up scripts, and the short
 * snippets that deliver channel data and events or register listeners. Start-up text comes from
 * embedded templates, filled in and ordered by assemble_page_scripts, then joined by
 * installed_page_script behind an optional origin test. Values from C++ enter as JSON or as quoted
 * literals, so that text stays data in the page. Everything here only returns strings and shares
 * no mutable state; running them is up to the caller.
 */
#include "bridge/page_scripts.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "bridge/global_api_script.h"
#include "bridge/page_script_sources.h"
#include "platform/invoke.h"
#include "platform/utf8.h"

namespace talvo::bridge {
namespace {

constexpr std::string_view kPlaceholderPrefix = "__TEMPLATE_";
constexpr std::string_view kPlaceholderSuffix = "__";

using Fills = std::vector<std::pair<std::string_view, std::string>>;

// Replaces each __TEMPLATE_<name>__ of the template by its fill in one pass, so that a filled-in
// text is never searched again for placeholders. An unknown name is left as it is.
std::string fill_template(std::string_view text, const Fills& fills) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = text.find(kPlaceholderPrefix, pos);
    if (start == std::string_view::npos) break;
    const std::size_t name_start = start + kPlaceholderPrefix.size();
    const std::size_t end = text.find(kPlaceholderSuffix, name_start);
    // An opening prefix without a closing suffix ends the search, and the append after the loop
    // copies the rest unchanged.
    if (end == std::string_view::npos) break;
    const std::string_view name = text.substr(name_start, end - name_start);
    out.append(text.substr(pos, start - pos));
    const std::string* fill = nullptr;
    for (const auto& [key, value] : fills) {
      // There is no break, so the last fill wins if a name is listed twice.
      if (key == name) fill = &value;
    }
    if (fill != nullptr) {
      out.append(*fill);
    } else {
      out.append(text.substr(start, end + kPlaceholderSuffix.size() - start));
    }
    pos = end + kPlaceholderSuffix.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Escapes text for a single-quoted JS string literal. Nothing in the text can end the literal:
// backslash and quote are escaped, and so is every control character and the two line
// separators, since a raw line break would end it with a syntax error. Invalid UTF-8 is replaced.
std::string single_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The unsigned value matters: with a signed char, bytes from 0x80 up would be negative and
    // fall into the control character branch.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\'') {
      out.append("\\'");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c < 0x20 || c == 0x7f) {
      // Two hex digits, high half first: byte 0x1b becomes \x1b.
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // One UTF-8 sequence, checked; U+2028 and U+2029 are escaped.
      const utf8::Decoded decoded = utf8::decode(text, i);
      if (decoded.code_point == utf8::kInvalid) {
        out.append("\\ufffd");
        // The loop's own ++i covers the last byte, so only length - 1 is added here and after a
        // valid sequence.
        i += decoded.length - 1;
        continue;
      }
      const std::size_t length = decoded.length;
      const std::string_view sequence = text.substr(i, length);
      if (sequence == "\xe2\x80\xa8") {
        out.append("\\u2028");
      } else if (sequence == "\xe2\x80\xa9") {
        out.append("\\u2029");
      } else {
        out.append(sequence);
      }
      i += length - 1;
    }
  }
  out.push_back('\'');
  return out;
}

// A filled-in value: the JSON text of a string, read back by the page's JSON.parse.
std::string parsed_string(std::string_view text) {
  // Two layers of escaping, undone in reverse order by the page. A line break in the text becomes
  // backslash and n in the JSON; single_quoted then doubles the backslash, the JS parser halves it
  // again, and JSON.parse turns the escape back into a line break.
  return json_parse_literal(js_string_literal(text));
}

// Parenthesised, so that an expression file can be placed anywhere an expression may stand.
std::string as_expression(std::string_view script) {
  // The line breaks keep a trailing // comment in the script from swallowing the closing
  // parenthesis. The script must be a single expression without a final semicolon, or the result
  // does not parse.
  std::string out = "(\n";
  out.append(script);
  out.append("\n)");
  return out;
}

// Gives the script its own scope, so its top-level declarations do not become globals. The leading
// semicolon keeps the parenthesis from being read as a call on whatever text comes before it.
std::string wrap_in_function(std::string_view script) {
  std::string out = ";(function () {\n";
  out.append(script);
  out.append("\n})();\n");
  return out;
}

// The listener ids of a delivery as a JSON array of numbers.
std::string id_array(const std::vector<std::uint32_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.append(std::to_string(ids[i]));
  }
  out.push_back(']');
  return out;
}

}  // namespace

// The argument must already be valid JSON; quoting only protects it inside the JS source, and a
// malformed text would throw in the page.
std::string json_parse_literal(std::string_view json_text) {
  return "JSON.parse(" + single_quoted(json_text) + ")";
}

std::string js_string_literal(std::string_view text) { return dump_json(std::string(text)); }

std::string path_service_script() {
  return fill_template(embedded::path_service_js,
                       {{"sep", parsed_string("/")}, {"delimiter", parsed_string(":")}});
}

std::string event_service_script() { return std::string(embedded::event_service_js); }

std::string drag_region_script() { return std::string(embedded::drag_region_js); }

std::string_view global_api_script() { return embedded::global_api_js; }

std::string channel_order_script() { return as_expression(embedded::channel_order_js); }

// The order is part of the result: the bridge's own pieces come first, so service and global
// scripts run after them and can rely on what they set up.
std::vector<std::string> assemble_page_scripts(const PageScriptOptions& options) {
  std::vector<std::string> scripts;
  // The five are ipc, base, transport, metadata and the core bundle.
  scripts.reserve(5 + options.service_scripts.size() + options.global_scripts.size());

  scripts.emplace_back(embedded::ipc_js);
  scripts.emplace_back(embedded::base_js);
  scripts.push_back(
      fill_template(embedded::transport_js,
                    {{"process_ipc_message_fn", as_expression(embedded::serialize_js)},
                     {"invoke_key", parsed_string(options.invoke_key)},
                     {"fetch_channel_data_command", parsed_string(kFetchChannelDataCommand)}}));
  scripts.push_back(fill_template(embedded::metadata_js,
                                  {{"window_label", js_string_literal(options.window_label)},
                                   {"webview_label", js_string_literal(options.webview_label)}}));

  // Filled before it goes into the core bundle, because fill_template does not search inserted
  // text: a placeholder still open in it would reach the page as it stands.
  const std::string pattern = fill_template(
      embedded::pattern_js, {{"pattern", json_parse_literal(R"({"pattern":"brownfield"})")}});
  // The prototype-freezing slot stays empty: this program does not freeze Object.prototype.
  scripts.push_back(
      fill_template(embedded::core_bundle_js,
                    {{"freeze_prototype", ""},
                     {"pattern_script", pattern},
                     {"ipc_script", std::string(embedded::pattern_ipc_js)},
                     {"core_script", std::string(embedded::core_js)},
                     {"event_initialization_script", std::string(embedded::event_init_js)}}));

  // Service scripts get a function scope of their own; global scripts are added without one.
  for (const auto& script : options.service_scripts) scripts.push_back(wrap_in_function(script));
  for (const auto& script : options.global_scripts) scripts.push_back(script);
  return scripts;
}

// Joins the pieces into one text, each in its own try block, so that an exception in one is logged
// and the next still runs. A syntax error is different: it stops the whole text from parsing. The
// blocks also confine top-level let and const to their piece. Without admitted_origins there is no
// location test and the scripts run wherever the text is installed.
std::string installed_page_script(const PageScriptOptions& options) {
  std::string out;
  if (options.admitted_origins) {
    out.append("if (").append(admitted_location_test(*options.admitted_origins)).append(") {\n");
  }
  for (const std::string& script : assemble_page_scripts(options)) {
    out.append("try {\n").append(script).append("\n} catch (e) {\nconsole.error(e)\n}\n");
  }
  if (options.admitted_origins) out.append("}\n");
  return out;
}

// Returns a JS expression that is true when the page's location matches at least one origin; an
// empty list gives false. For host "*.example.com", slice(1) leaves ".example.com", so
// a.example.com matches and example.com itself does not.
std::string admitted_location_test(const std::vector<AdmittedOrigin>& origins) {
  nlohmann::json list = nlohmann::json::array();
  for (const AdmittedOrigin& origin : origins) {
    // location.protocol includes the colon, hence "https:" for scheme "https". An unset port
    // becomes null, which the test reads as any port.
    list.push_back({{"protocol", origin.scheme + ":"},
                    {"host", origin.host},
                    {"port", origin.port ? nlohmann::json(*origin.port) : nlohmann::json()}});
  }
  // At document start no script of the page has run, so the location and the built-ins read
  // here are the engine's own.
  return "(function (l, list) { for (let i = 0; i < list.length; i++) { const o = list[i]; "
         "const host = o.host.startsWith('*.') ? l.hostname.endsWith(o.host.slice(1)) : "
         "l.hostname === o.host; if (l.protocol === o.protocol && host && (o.port === null || "
         "l.port === o.port)) return true; } return false; })(window.location, " +
         json_parse_literal(dump_json(list)) + ")";
}

// The snippet carries only the data id; the page fetches the stored value through invoke and hands
// it to the callback. With an index of 3 the callback receives { message: value, index: 3 },
// without one the bare value. A failed fetch is logged and the callback is not run.
std::string channel_fetch_script(std::uint32_t callback_id, std::uint32_t data_id,
                                 std::optional<std::uint64_t> page_channel_index) {
  const std::string value =
      page_channel_index ? "{ message: value, index: " + std::to_string(*page_channel_index) + " }"
                         : std::string("value");
  std::string out = "window.__BRIDGE_INTERNALS__.invoke(";
  out.append(js_string_literal(kFetchChannelDataCommand));
  out.append(", null, { headers: { ");
  out.append(js_string_literal(kChannelIdHeader));
  out.append(": ");
  out.append(js_string_literal(std::to_string(data_id)));
  out.append(" } }).then(function (value) { window.__BRIDGE_INTERNALS__.runCallback(");
  out.append(std::to_string(callback_id));
  out.append(", ");
  out.append(value);
  out.append("); }, function (e) { console.error(e); });");
  return out;
}

// The payload is placed in the source as it is, so it must be one complete JSON value; an empty
// text is sent as null. If the page has no dispatch function, the event is dropped silently.
std::string event_delivery_script(std::string_view event_name, std::string_view payload_json,
                                  const std::vector<std::uint32_t>& event_ids) {
  const std::string ids = id_array(event_ids);

  std::string out = "(function () { const fn = window['";
  // Inserted between single quotes without escaping, so the constant must contain no quote or
  // backslash.
  out.append(kListenersFunctionName);
  out.append("']; if (fn) { fn({ event: ");
  out.append(single_quoted(event_name));
  out.append(", payload: ");
  out.append(payload_json.empty() ? std::string_view("null") : payload_json);
  out.append(" }, ");
  out.append(ids);
  out.append("); } })();");
  return out;
}

// Hands the dispatcher a promise for the payload rather than the payload itself. When nobody takes
// the promise, the catch logs a failed fetch instead of leaving an unhandled rejection.
std::string fetched_event_delivery_script(std::string_view event_name, std::uint32_t data_id,
                                          const std::vector<std::uint32_t>& event_ids) {
  const std::string ids = id_array(event_ids);
  // The fetch is made even when the page has no dispatch function, so that the stored payload
  // never stays behind.
  std::string out = "(function () { const payload = window.__BRIDGE_INTERNALS__.invoke(";
  out.append(js_string_literal(kFetchChannelDataCommand));
  out.append(", null, { headers: { ");
  out.append(js_string_literal(kChannelIdHeader));
  out.append(": ");
  out.append(js_string_literal(std::to_string(data_id)));
  out.append(" } }); const fn = window['");
  out.append(kListenersFunctionName);
  out.append("']; if (fn && fn.fetched) { fn.fetched(");
  out.append(single_quoted(event_name));
  out.append(", payload, ");
  out.append(ids);
  out.append("); } else { payload.catch(function (e) { console.error(e); }); } })();");
  return out;
}

// The registry and its per-event tables have no prototype, so an event named "constructor" does
// not find an inherited member. The registry property is defined without writable, so plain
// assignment cannot replace it.
std::string listener_registration_script(std::string_view event_name, std::uint32_t event_id,
                                         std::string_view target_json, std::uint32_t handler_id) {
  const std::string event = js_string_literal(event_name);
  std::string out = "(function () { const name = '";
  out.append(kListenersObjectName);
  out.append(
      "'; if (window[name] === undefined) { Object.defineProperty(window, name, { value: "
      "Object.create(null) }); } const registry = window[name]; const event = ");
  out.append(event);
  out.append(
      "; if (registry[event] === undefined) { registry[event] = Object.create(null); } "
      "Object.defineProperty(registry[event], ");
  out.append(std::to_string(event_id));
  out.append(", { value: { target: ");
  // Also inserted unquoted: it must be the JSON text of the target, not a bare label.
  out.append(target_json);
  out.append(", handlerId: ");
  out.append(std::to_string(handler_id));
  // Being configurable lets an entry be deleted later, or replaced if the same id is registered
  // again. It is not enumerable, so loops over the table's keys do not show it.
  out.append(" }, configurable: true }); })();");
  return out;
}

}  // namespace talvo::bridge
