// Test pages served to the shell. Every page reports to its own server: once when loaded (what it
// can see of itself), then once per step that the test queues on /next.
#pragma once

#include <string>

#include "tests/e2e/page_driver.h"

namespace talvo::e2e {

// A step is {"cmd": name, "args": object} to call the bridge with, or {"probe": true} to report
// the page's state again. A step's report is {"step": step, "ok": bool, "value": answer}; the
// load report is the page's state with "event": "loaded".
inline const std::string kProbePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head>
<body><p>probe</p><script>
"use strict";
)html" + kPageDriver + R"html(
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
  const outcome = step.probe ? { ok: true, value: state() } : await call(step.cmd, step.args);
  outcome.step = step;
  return outcome;
}
addEventListener("load", async () => {
  const loaded = state();
  loaded.event = "loaded";
  await report(loaded);
  drive(run, 100);
});
</script></body></html>
)html";

}  // namespace talvo::e2e
