// Pages for the bridge security tests. Each reports to its own server: once when loaded, with
// what it can see of the bridge, then once per step the test queues on /next. A step is
// {"name": ..., "js": body of an async function}; its report is {"name", "ok", "value"}.
#pragma once

#include <string>

#include "tests/e2e/page_driver.h"

namespace talvo::e2e {

inline const std::string kScriptPageHead = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>script page</title><script>
"use strict";
)html" + kPageDriver + R"html(
window.bridgeGlobals = () => ({
  isBridge: "isBridge" in window,
  internals: "__BRIDGE_INTERNALS__" in window,
  ipc: "ipc" in window,
  events: "__BRIDGE_EVENT_PLUGIN_INTERNALS__" in window,
});
// Every place where the page could catch the invoke key on its way out, wrapped before the first
// invoke; whatever passes is kept in window.caught.
window.caught = [];
{
  const keep = (what) => { try { window.caught.push(typeof what === "string" ? what : JSON.stringify(what)); } catch (e) {} };
  const plainFetch = window.fetch;
  window.fetch = function (url, init) {
    if (init && init.headers) { keep(init.headers); try { keep(Object.fromEntries(new Headers(init.headers))); } catch (e) {} }
    return plainFetch.apply(this, arguments);
  };
  for (const name of ["set", "append"]) {
    const original = Headers.prototype[name];
    Headers.prototype[name] = function (k, v) { keep(k + ": " + v); return original.apply(this, arguments); };
  }
  const stringify = JSON.stringify;
  JSON.stringify = function (value) { try { window.caught.push(stringify(value)); } catch (e) {} return stringify.apply(this, arguments); };
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (handler) {
    const post = handler.postMessage;
    handler.postMessage = function (text) { keep(text); return post.apply(this, arguments); };
  }
}
// The key, if anything above caught it.
window.stolenKey = () => {
  for (const text of window.caught) {
    const match = /"?[Bb]ridge-[Ii]nvoke-[Kk]ey"?\s*[:=,]\s*"?([^",}\]]{20})/.exec(text) ||
      /"__BRIDGE_INVOKE_KEY__":"([^"]{20})"/.exec(text);
    if (match) return match[1];
  }
  return null;
};
// A POST to the custom scheme with every bridge header, as a page can send it by hand.
window.post = (command, body, key, extra) => fetch("ipc://localhost/" + encodeURIComponent(command), {
  method: "POST", body,
  headers: Object.assign({ "Bridge-Callback": "1", "Bridge-Error": "2", "Bridge-Invoke-Key": key }, extra || {}),
}).then(async (r) => ({ status: r.status, kind: r.headers.get("Bridge-Response"), text: await r.text() }),
        (e) => ({ failed: String(e) }));
window.bodies = () => {
  const form = new FormData();
  form.append("a", new Blob(["q"]));
  return { blob: new Blob(["x"]), typedBlob: new Blob(["{}"], { type: "application/json" }),
           file: new File(["abc"], "f.txt"), emptyBlob: new Blob([]), formWithBlob: form };
};
const AsyncFunction = (async () => {}).constructor;
async function run(step) {
  let out;
  try { out = { ok: true, value: await new AsyncFunction(step.js)() }; }
  catch (error) { out = { ok: false, value: typeof error === "string" ? error : String(error) }; }
  out.name = step.name;
  if (out.value === undefined) out.value = null;
  return out;
}
addEventListener("load", async () => {
  await report({ event: "loaded", href: location.href, globals: bridgeGlobals() });
  drive(run, 100);
});
</script>)html";

inline const std::string kScriptPage = kScriptPageHead + "</head><body>script page</body></html>";

// The game page with a cross-origin iframe of the attacker (port 3000) over the whole window.
// `frame_query` selects what the iframe does.
inline std::string game_page_with_frame(const std::string& frame_query) {
  return kScriptPageHead +
         "<style>html,body{margin:0;height:100%}iframe{position:fixed;inset:0;width:100%;"
         "height:100%;border:0}</style></head><body><iframe "
         "src=\"http://127.0.0.1:3000/frame?" +
         frame_query + "\"></iframe></body></html>";
}

// The attacker's iframe. With "navigate": once the test queues a step on the attacker's server,
// tries to send the top window to the attacker's own page at once, and again on the player's
// click. With
// "post": posts save_settings and quit_app over the script-message path, without a key and with a
// guessed one (it has no other), then reports.
inline const std::string kAttackerFrame = R"html(<!doctype html>
<html><head><meta charset="utf-8"><script>
"use strict";
)html" + kPageDriver + R"html(
function messages(key) {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!handler) return false;
  for (const cmd of ["save_settings", "quit_app"]) {
    const record = { cmd, callback: 1, error: 2, payload: { width: 1280, height: 720, mode: "windowed" },
                     options: { headers: {}, customProtocolIpcBlocked: true } };
    if (key) record.__BRIDGE_INVOKE_KEY__ = key;
    handler.postMessage(JSON.stringify(record));
    record.__BRIDGE_INVOKE_KEY__ = key || "01234567890123456789";
    handler.postMessage(JSON.stringify(record));
  }
  return true;
}
addEventListener("load", async () => {
  const query = location.search;
  if (query.includes("navigate")) {
    // Waits for the test's go (any step on its server), so that the game page has reported.
    await drive(() => undefined, 100);
    const steal = () => { window.top.location = "http://127.0.0.1:3000/steal"; };
    document.body.onclick = steal;
    steal();
    return;
  }
  if (query.includes("post")) {
    const posted = messages(null);
    await report({ event: "frame-posted", posted });
  }
});
</script></head><body style="margin: 0; height: 100vh">frame</body></html>)html";

// A script address that, wherever it runs with the bridge, stores 2560 x 1440 fullscreen and
// reads a file of the player's: the target of the attacker's redirect. Percent-encoded, as a
// Location header carries it.
inline const std::string kScriptAddress =
    "javascript:(async()%3D%3E%7Bconst%20i%3Dwindow.__BRIDGE_INTERNALS__%3Bif(i)%7Bawait%20"
    "i.invoke(%22save_settings%22%2C%7Bwidth%3A2560%2Cheight%3A1440%2Cmode%3A%22fullscreen%22%7D)"
    "%3Bawait%20i.invoke(%22plugin%3Aimage%7Cfrom_path%22%2C%7Bpath%3A%22%2Fetc%2Fhostname%22%7D)"
    "%7D%7D)()%3Bvoid%200";

// The attacker's page, not admitted: it sends the window on to its redirect as soon as it loads.
inline const std::string kRedirectingPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><script>
addEventListener("load", () => { location.href = "/redirect"; });
</script></head><body>attacker</body></html>)html";

// The game page with a cross-origin ad frame over the whole window; the ad is one link to the
// attacker's redirect, for the top window, as ads open their targets.
inline const std::string kGamePageWithAd =
    kScriptPageHead +
    "<style>html,body{margin:0;height:100%}iframe{position:fixed;inset:0;width:100%;height:100%;"
    "border:0}</style></head><body><iframe "
    "src=\"http://127.0.0.1:3000/ad\"></iframe></body></html>";

inline const std::string kAdFrame = R"html(<!doctype html>
<html><head><meta charset="utf-8"><style>html,body,a{margin:0;height:100%;display:block}</style>
</head><body><a href="http://127.0.0.1:3000/redirect" target="_top">ad</a></body></html>)html";

}  // namespace talvo::e2e
