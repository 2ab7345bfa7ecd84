// The page of the window service's end-to-end tests: a drag region that fills the window, and a
// driver that runs the steps the test queues.
#pragma once

#include <string>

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
function report(what) {
  return fetch("/report", { method: "POST", body: JSON.stringify(what) });
}
function pause(ms) { return new Promise((done) => setTimeout(done, ms)); }
async function call(step) {
  try {
    const value = await window.__BRIDGE_INTERNALS__.invoke(step.cmd, step.args);
    return { ok: true, value: value === undefined ? null : value };
  } catch (error) {
    return { ok: false, value: typeof error === "string" ? error : String(error) };
  }
}
async function run(step) {
  const results = [];
  for (const one of step.batch) results.push(await call(one));
  return { results };
}
let bubbled = false;
addEventListener("mousedown", (event) => {
  bubbled = false;
  setTimeout(() => report({ event: "mousedown", detail: event.detail,
                            defaultPrevented: event.defaultPrevented, bubbled }), 0);
}, true);
addEventListener("mousedown", () => { bubbled = true; });
async function drive() {
  for (;;) {
    let answer = null;
    try { answer = await fetch("/next"); } catch (error) { answer = null; }
    if (answer && answer.status === 200) {
      const step = await answer.json();
      const outcome = await run(step);
      outcome.step = step;
      await report(outcome);
    } else {
      await pause(100);
    }
  }
}
addEventListener("load", async () => {
  const bridge = !!window.__BRIDGE_INTERNALS__ &&
                 typeof window.__BRIDGE_INTERNALS__.invoke === "function";
  try { await report({ event: "loaded", bridge }); } catch (error) {}
  drive();
});
</script></body></html>
)html";

}  // namespace talvo::e2e
