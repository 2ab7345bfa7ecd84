// The part of a test page's script that every test page shares: how it reports to its server,
// how it waits, how it calls the bridge and how it takes the steps a test queues.
#pragma once

#include <string>

namespace talvo::e2e {

// report(what) posts a report to the page's own server. Reports leave one at a time, so the
// server sees them in the order they were made.
// pause(ms) waits.
// call(cmd, args) invokes a command and gives {ok, value}: the answer, or the error as text.
// drive(run, idle) takes the steps queued on /next, runs each with run(step) and reports what
// that gives; it asks again every `idle` milliseconds while none is queued, and stops when run
// gives undefined (the page is leaving).
inline const std::string kPageDriver = R"js(
let pendingReports = Promise.resolve();
function report(what) {
  pendingReports = pendingReports
    .then(() => fetch("/report", { method: "POST", body: JSON.stringify(what) }))
    .catch(() => {});
  return pendingReports;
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
async function drive(run, idle) {
  for (;;) {
    let answer = null;
    try { answer = await fetch("/next"); } catch (error) { answer = null; }
    if (answer && answer.status === 200) {
      const outcome = await run(await answer.json());
      if (outcome === undefined) return;
      await report(outcome);
    } else {
      await pause(idle);
    }
  }
}
)js";

}  // namespace talvo::e2e
