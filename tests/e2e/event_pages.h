// The test page for the event system: it runs the steps that the test queues on /next and reports
// every delivered event, all reports in the order they happened.
#pragma once

#include <string>

#include "tests/e2e/page_driver.h"

namespace talvo::e2e {

// Steps:
//   {"cmd": name, "args": object}            invoke; reports {step, ok, value}
//   {"listen": event, "target": target}      listens with a callback that reports each delivery
//                                            as {"delivered": {event, payload, id}}; reports
//                                            {step, ok, value: id or error}
//   {"break_registry": true}                 makes the page's listener registry unusable
//   {"probe": true}                          reports {step, ok, value: {href}}
//   {"close": true}                          calls window.close(); reports {step, ok, value:
//                                            window.closed}
// The load report is {"event": "loaded", "bridge": bool, "href": ...}.
inline const std::string kEventPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>events</title></head>
<body><p>events</p><script>
"use strict";
)html" + kPageDriver + R"html(
async function outcome_of(step) {
  if (step.probe) return { ok: true, value: { href: location.href } };
  if (step.close) {
    window.close();
    return { ok: true, value: window.closed };
  }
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
async function run(step) {
  const outcome = await outcome_of(step);
  outcome.step = step;
  return outcome;
}
addEventListener("load", async () => {
  const internals = window.__BRIDGE_INTERNALS__;
  await report({ event: "loaded", href: location.href,
                 bridge: !!internals && typeof internals.invoke === "function" });
  drive(run, 50);
});
</script></body></html>
)html";

}  // namespace talvo::e2e
