// The page of the window service's end-to-end tests: a drag region that fills the window, and a
// driver that runs the steps the test queues.
#pragma once

#include <string>

#include "tests/e2e/page_driver.h"

namespace talvo::e2e {

// Steps, taken from /next: {"batch": [{"cmd", "args"}...]} runs the commands in order and
// reports {"results": [{"ok", "value"}...]}. Each mousedown that reaches the window is reported
// as {"event": "mousedown", "detail", "defaultPrevented", "bubbled"}, where "bubbled" tells
// whether it went on to the window's own listener after the document.
inline const std::string kWindowServicePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>window service</title>
<style>
  html, body { margin: 0; height: 100%; overflow: hidden; }
  #region { position: fixed; inset: 0; background: #345; }
</style></head>
<body><div id="region" data-bridge-drag-region></div><script>
"use strict";
)html" + kPageDriver + R"html(
async function run(step) {
  const results = [];
  for (const one of step.batch) results.push(await call(one.cmd, one.args));
  return { results, step };
}
let bubbled = false;
addEventListener("mousedown", (event) => {
  bubbled = false;
  setTimeout(() => report({ event: "mousedown", detail: event.detail,
                            defaultPrevented: event.defaultPrevented, bubbled }), 0);
}, true);
addEventListener("mousedown", () => { bubbled = true; });
addEventListener("load", async () => {
  const bridge = !!window.__BRIDGE_INTERNALS__ &&
                 typeof window.__BRIDGE_INTERNALS__.invoke === "function";
  await report({ event: "loaded", bridge });
  drive(run, 100);
});
</script></body></html>
)html";

}  // namespace talvo::e2e
