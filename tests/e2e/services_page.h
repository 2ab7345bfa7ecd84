// The page of the built-in services' end-to-end tests. It runs the steps the test queues on
// /next and reports each answer with its type, so that raw byte answers can be told apart.
#pragma once

#include <string>

#include "tests/e2e/page_driver.h"

namespace talvo::e2e {

// A step is {"reload": true}, which reloads the page (it reports "loaded" again), or {"cmd",
// "args"} and optionally "channel": the name of an argument that gets a new page channel
// ("__CHANNEL__:<id>"). Its report is {"step", "ok", "type", "value"}: "type" is "arraybuffer"
// (value: the bytes as numbers), "null", or the JavaScript type of the value. Each message a
// channel receives is reported as {"event": "channel", "argument", "message"}.
inline const std::string kServicesPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>services</title></head>
<body><p>services</p><script>
"use strict";
)html" + kPageDriver + R"html(
function describe(value) {
  if (value instanceof ArrayBuffer) return { type: "arraybuffer", value: Array.from(new Uint8Array(value)) };
  if (value === null || value === undefined) return { type: "null", value: null };
  return { type: typeof value, value };
}
async function outcome_of(step) {
  if (step.probe) {
    return { ok: true, type: "object", value: { innerWidth: window.innerWidth, innerHeight: window.innerHeight } };
  }
  const internals = window.__BRIDGE_INTERNALS__;
  const args = step.args || {};
  if (step.channel) {
    const id = internals.transformCallback((data) => {
      report({ event: "channel", argument: step.channel, message: data && "message" in data ? data.message : data });
    });
    args[step.channel] = "__CHANNEL__:" + id;
  }
  try {
    const value = await internals.invoke(step.cmd, args);
    return Object.assign({ ok: true }, describe(value));
  } catch (error) {
    return { ok: false, type: "error", value: typeof error === "string" ? error : String(error) };
  }
}
async function run(step) {
  if (step.reload) { location.reload(); return undefined; }
  const outcome = await outcome_of(step);
  outcome.step = step;
  return outcome;
}
addEventListener("load", async () => {
  const internals = window.__BRIDGE_INTERNALS__;
  const loaded = { event: "loaded", href: location.href,
                   bridge: !!internals && typeof internals.invoke === "function" };
  await report(loaded);
  drive(run, 50);
});
</script></body></html>
)html";

}  // namespace talvo::e2e
