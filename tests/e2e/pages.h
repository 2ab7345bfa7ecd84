// Test pages served to the shell. Every page reports to its own server: once when loaded (what it
// can see of itself), then once per step that the test queues on /next.
#pragma once

#include <string>

namespace talvo::e2e {

// A step is {"cmd": name, "args": object} to call the bridge with, or {"probe": true} to report
// the page's state again. A step's report is {"step": step, "ok": bool, "value": answer}; the
// load report is the page's state with "event": "loaded".
inline const std::string kProbePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head>
<body><p>probe</p><script>
"use strict";
function report(what) {
  return fetch("/report", { method: "POST", body: JSON.stringify(what) });
}
function pause(ms) { return new Promise((done) => setTimeout(done, ms)); }
function state() {
  const internals = window.__BRIDGE_INTERNALS__;
  return {
    href: location.href,
    innerWidth: window.innerWidth,
    innerHeight: window.innerHeight,
    devicePixelRatio: window.devicePixelRatio,
    userAgent: navigator.userAgent,
    cookie: document.cookie,
    bridge: !!internals && typeof internals.invoke === "function",
    pathSeparators: internals && internals.plugins ? internals.plugins.path || null : null,
    eventInternals: typeof window.__BRIDGE_EVENT_PLUGIN_INTERNALS__,
  };
}
async function run(step) {
  if (step.probe) return { ok: true, value: state() };
  try {
    const value = await window.__BRIDGE_INTERNALS__.invoke(step.cmd, step.args);
    return { ok: true, value: value === undefined ? null : value };
  } catch (error) {
    return { ok: false, value: typeof error === "string" ? error : String(error) };
  }
}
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
  const loaded = state();
  loaded.event = "loaded";
  try { await report(loaded); } catch (error) {}
  drive();
});
</script></body></html>
)html";

}  // namespace talvo::e2e
