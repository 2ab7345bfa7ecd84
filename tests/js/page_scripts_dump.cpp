// Prints what the page-script functions produce, so that the script tests under Node run the
// very text that the shell installs. Reads one JSON request on standard input:
//   {"assemble": {options}, "json_parse_literal": [text...], "channel_fetch_script": [[cb, data,
//    index|null]...], "event_delivery_script": [[name, payload, [ids]]...],
//    "listener_registration_script": [[name, id, target, handler]...],
//    "fetched_event_delivery_script": [[name, data id, [ids]]...]}
// and writes an object with the same keys holding the results, plus the unwrapped service and
// channel-order scripts, two pieces of the core bundle and the global script.
#include <cstdint>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/page_script_sources.h"
#include "bridge/page_scripts.h"

namespace bridge = talvo::bridge;
using nlohmann::json;

int main() {
  const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
  const json request = json::parse(input);
  json out = json::object();

  out["path_service_script"] = bridge::path_service_script();
  out["event_service_script"] = bridge::event_service_script();
  out["drag_region_script"] = bridge::drag_region_script();
  out["channel_order_script"] = bridge::channel_order_script();
  // Pieces of the core bundle that need no filling in, for pages put together piece by piece.
  out["core_script"] = bridge::embedded::core_js;
  out["pattern_ipc_script"] = bridge::embedded::pattern_ipc_js;
  // The one global script, the page's script interface, that the configuration record turns on.
  out["global_api_script"] = talvo::bridge::global_api_script();

  for (const char* kind : {"assemble", "install"}) {
    if (!request.contains(kind)) continue;
    const json& o = request[kind];
    bridge::PageScriptOptions options;
    options.invoke_key = o.value("invoke_key", "");
    if (o.contains("window_label")) options.window_label = o["window_label"];
    if (o.contains("webview_label")) options.webview_label = o["webview_label"];
    options.service_scripts = o.value("service_scripts", std::vector<std::string>{});
    options.global_scripts = o.value("global_scripts", std::vector<std::string>{});
    if (o.contains("admitted_origins")) {
      std::vector<bridge::AdmittedOrigin> origins;
      for (const auto& origin : o["admitted_origins"]) {
        origins.push_back({origin.at("scheme"), origin.at("host"),
                           origin.at("port").is_null()
                               ? std::nullopt
                               : std::optional<std::string>(origin.at("port"))});
      }
      options.admitted_origins = std::move(origins);
    }
    if (std::string_view(kind) == "assemble") {
      out["assemble"] = bridge::assemble_page_scripts(options);
    } else {
      out["install"] = bridge::installed_page_script(options);
    }
  }
  if (request.contains("json_parse_literal")) {
    json results = json::array();
    for (const auto& text : request["json_parse_literal"]) {
      results.push_back(bridge::json_parse_literal(text.get<std::string>()));
    }
    out["json_parse_literal"] = results;
  }
  if (request.contains("channel_fetch_script")) {
    json results = json::array();
    for (const auto& row : request["channel_fetch_script"]) {
      std::optional<std::uint64_t> index;
      if (!row[2].is_null()) index = row[2].get<std::uint64_t>();
      results.push_back(bridge::channel_fetch_script(row[0], row[1], index));
    }
    out["channel_fetch_script"] = results;
  }
  if (request.contains("event_delivery_script")) {
    json results = json::array();
    for (const auto& row : request["event_delivery_script"]) {
      results.push_back(bridge::event_delivery_script(row[0].get<std::string>(),
                                                      row[1].get<std::string>(), row[2]));
    }
    out["event_delivery_script"] = results;
  }
  if (request.contains("fetched_event_delivery_script")) {
    json results = json::array();
    for (const auto& row : request["fetched_event_delivery_script"]) {
      results.push_back(
          bridge::fetched_event_delivery_script(row[0].get<std::string>(), row[1], row[2]));
    }
    out["fetched_event_delivery_script"] = results;
  }
  if (request.contains("listener_registration_script")) {
    json results = json::array();
    for (const auto& row : request["listener_registration_script"]) {
      results.push_back(bridge::listener_registration_script(row[0].get<std::string>(), row[1],
                                                             row[2].get<std::string>(), row[3]));
    }
    out["listener_registration_script"] = results;
  }
  std::cout << out.dump();
  return 0;
}
