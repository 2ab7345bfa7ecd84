#pragma once

// The scripts that every page gets at document start, in the top frame only, before any script
// of its own; and the small scripts that the shell evaluates in a page to answer it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::bridge {

// An origin whose top documents get the scripts: scheme and host as in the URL ("https",
// "talvo.pruvel.com"; a host "*.example.com" stands for its subdomains), and the port as text, ""
// for the scheme's default port, or nullopt for any port.
struct AdmittedOrigin {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
  friend bool operator==(const AdmittedOrigin&, const AdmittedOrigin&) = default;
};

struct PageScriptOptions {
  // The run's invoke key; every invoke message of the page carries it.
  std::string invoke_key;
  std::string window_label = "main";
  std::string webview_label = "main";
  // The services' own scripts in registration order; each is wrapped in an immediately invoked
  // function by the assembler.
  std::vector<std::string> service_scripts;
  // Inserted last, unchanged.
  std::vector<std::string> global_scripts;
  // When set, the installed script runs only in a document whose location is on one of these
  // origins (read before any script of the page has run, so the page cannot affect it); elsewhere
  // it defines nothing. Unset: every document (for tests of the scripts themselves).
  std::optional<std::vector<AdmittedOrigin>> admitted_origins;
};

// The command by which a page fetches a channel message that was too large to inline.
inline constexpr std::string_view kFetchChannelDataCommand = "plugin:__BRIDGE_CHANNEL__|fetch";
// The request header of that command naming the data id.
inline constexpr std::string_view kChannelIdHeader = "Bridge-Channel-Id";
// The page globals through which events reach their listeners.
inline constexpr std::string_view kListenersFunctionName =
    "__internal_unstable_listeners_function_id__";
inline constexpr std::string_view kListenersObjectName =
    "__internal_unstable_listeners_object_id__";

// The complete ordered list of document-start, top-frame-only scripts: window.ipc, base,
// transport, metadata, core bundle, service scripts, global scripts. The admitted origins play no
// part here: installed_page_script puts the whole list behind their test.
std::vector<std::string> assemble_page_scripts(const PageScriptOptions& options);

// The same scripts as the one document-start script that a web view gets: in order, each in a
// block of its own whose exception is logged and stops only that script, all behind a single test
// of the admitted origins. One script is parsed and tested once per load instead of once each.
std::string installed_page_script(const PageScriptOptions& options);

// The JS expression that is true when `location` is on one of the origins.
std::string admitted_location_test(const std::vector<AdmittedOrigin>& origins);

// A JS expression that evaluates to the given JSON text's value: JSON.parse('...') with
// backslash and single quote escaped (and line breaks, which a quoted literal cannot hold raw).
// Used for filled-in values and large replies.
std::string json_parse_literal(std::string_view json_text);

// A JS string literal (JSON-encoded, so double-quoted) holding the given text. Invalid UTF-8 is
// replaced, so the result is always a valid script token.
std::string js_string_literal(std::string_view text);

// The scripts of the path and event services, unwrapped, for those services' page_script().
std::string path_service_script();
std::string event_service_script();
// The window service's script: page elements marked data-bridge-drag-region act as the title bar.
std::string drag_region_script();

// The page's script interface __BRIDGE__, joined from scripts/api at build time: the global
// script that the configuration record turns on for every page.
std::string_view global_api_script();

// A JS expression that evaluates to createChannelReceiver(deliver, release): a function to
// register with transformCallback for a page channel. It hands `message` values to `deliver` in
// `index` order, holds early ones back, and calls `release` once after the end message
// {end: true, index: n} when all n messages were delivered. For the global script API's Channel.
std::string channel_order_script();

// The script the shell evaluates to deliver a channel message that sits in the channel data
// store under `data_id`: it invokes the fetch command with the Bridge-Channel-Id header and hands
// the fetched value to runCallback(callback_id, ...), wrapped as {message, index} when
// `page_channel_index` is given (page channels) and bare otherwise (reply channels). A failed
// fetch is logged with console.error.
std::string channel_fetch_script(std::uint32_t callback_id, std::uint32_t data_id,
                                 std::optional<std::uint64_t> page_channel_index = std::nullopt);

// The script that delivers one event to the listeners `event_ids` of a page: it calls the page's
// dispatch function, when present, with {event: '<name>', payload: <payload_json>} and the ids.
// `event_name` must already be a valid event name; `payload_json` is JSON text ("null" if none).
std::string event_delivery_script(std::string_view event_name, std::string_view payload_json,
                                  const std::vector<std::uint32_t>& event_ids);

// Payloads whose JSON text is longer than this are not put into a delivery script: the engine
// keeps the text of evaluated scripts, so many large deliveries would hold on to all of them.
inline constexpr std::size_t kInlineEventPayloadLimit = 8191;

// The delivery of an event whose payload waits in the channel data store under `data_id`: the
// page fetches it with the fetch command and hands it to the dispatch function's `fetched`
// member, which keeps the page's deliveries in the order they were sent.
std::string fetched_event_delivery_script(std::string_view event_name, std::uint32_t data_id,
                                          const std::vector<std::uint32_t>& event_ids);

// The script that `listen` evaluates: creates the page's listener registry and the event's entry
// when missing, then defines the listener {target, handlerId} under `event_id` as a configurable
// property. `target_json` is the event target as JSON text.
std::string listener_registration_script(std::string_view event_name, std::uint32_t event_id,
                                         std::string_view target_json, std::uint32_t handler_id);

}  // namespace talvo::bridge
