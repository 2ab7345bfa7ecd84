// The test page for the event system: it runs the steps that the test queues on /next and reports
// every delivered event, all reports in the order they happened.
#pragma once

#include <string>

namespace talvo::e2e {

// Steps:
//   {"cmd": name, "args": object}            invoke; reports {step, ok, value}
//   {"listen": event, "target": target}      listens with a callback that reports each delivery
//                                            as {"delivered": {event, payload, id}}; reports
//                                            {step, ok, value: id or error}
//   {"break_registry": true}                 makes the page's listener registry unusable
//   {"probe": true}                          reports {step, ok, value: {href}}
// The load report is {"event": "loaded", "bridge": bool, "href": ...}.
inline const std::string kEventPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>events</title></head>
<body><p>events</p><script>
"use strict";
let chain = Promise.resolve();
// Reports leave one at a time, so the server sees them in the order they were made.
function report(what) {
  chain = chain.then(() => fetch("/report", { method: "POST", body: JSON.stringify(what) }))
    .catch(() => {});
  return chain;
}
function pause(ms) { return new Promise((done) => setTimeout(done, ms)); }
async function call(cmd, args) {
  try {
    const value = await window.__BRIDGE_INTERNALS__.invoke(cmd, args);
    return { ok: true, value: value === undefined ? null : value };
  } catch (error) {
    return { ok: false, value: typeof error === "string" ? error : String(error) };
  }
}
async function run(step) {
  if (step.probe) return { ok: true, value: { href: location.href } };
  if (step.break_registry) {
    Object.defineProperty(window, "__internal_unstable_listeners_object_id__", { value: 5 });
    return { ok: true, value: null };
  }
  if (step.listen !== undefined) {
    const handler = window.__BRIDGE_INTERNALS__.transformCallback((e) => report({ delivered: e }));
    return call("plugin:event|listen", { event: step.listen, target: step.target, handler });
  }
  return call(step.cmd, step.args);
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
      await pause(50);
    }
  }
}
addEventListener("load", async () => {
  const internals = window.__BRIDGE_INTERNALS__;
  await report({ event: "loaded", href: location.href,
                 bridge: !!internals && typeof internals.invoke === "function" });
  drive();
});
</script></body></html>
)html";

}  // namespace talvo::e2e
