// Pages for the desktop-integration tests: sound that starts with the page, and a console line.
#pragma once

#include <string>

namespace talvo::e2e {

// At load, before any input: creates an AudioContext and plays a short WAV made in the page, then
// reports {"event": "audio", "context": state, "play": "resolved" | the refusal}. The context
// starts asynchronously, so the page waits for it to leave "suspended", for ten seconds at most.
inline const std::string kAudioPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>audio</title></head>
<body><p>audio</p><script>
"use strict";
function tone() {
  const rate = 8000, samples = 800;
  const bytes = new ArrayBuffer(44 + samples * 2), view = new DataView(bytes);
  const text = (at, value) => { for (let i = 0; i < value.length; ++i) view.setUint8(at + i, value.charCodeAt(i)); };
  text(0, "RIFF"); view.setUint32(4, 36 + samples * 2, true); text(8, "WAVE");
  text(12, "fmt "); view.setUint32(16, 16, true); view.setUint16(20, 1, true);
  view.setUint16(22, 1, true); view.setUint32(24, rate, true); view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true); view.setUint16(34, 16, true);
  text(36, "data"); view.setUint32(40, samples * 2, true);
  for (let i = 0; i < samples; ++i) view.setInt16(44 + i * 2, Math.sin(i / 4) * 8000, true);
  return new Blob([bytes], { type: "audio/wav" });
}
function started(context) {
  return new Promise((done) => {
    if (context.state !== "suspended") return done();
    context.addEventListener("statechange", () => done());
    setTimeout(done, 10000);
  });
}
addEventListener("load", async () => {
  const outcome = { event: "audio" };
  try {
    const context = new AudioContext();
    await started(context);
    outcome.context = context.state;
  } catch (error) {
    outcome.context = String(error);
  }
  try {
    await new Audio(URL.createObjectURL(tone())).play();
    outcome.play = "resolved";
  } catch (error) {
    outcome.play = String(error);
  }
  fetch("/report", { method: "POST", body: JSON.stringify(outcome) });
});
</script></body></html>
)html";

// Writes kConsoleLine to the console at load, then reports {"event": "logged"}.
inline const std::string kConsoleLine = "talvo-console-line-7f3a";
inline const std::string kConsolePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>console</title></head>
<body><p>console</p><script>
"use strict";
addEventListener("load", () => {
  console.log("talvo-console-line-7f3a");
  fetch("/report", { method: "POST", body: JSON.stringify({ event: "logged" }) });
});
</script></body></html>
)html";

// Reports each key the page hears: {"event": "key", "key": name}.
inline const std::string kKeysPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>keys</title></head>
<body style="height: 100vh; margin: 0"><p>keys</p><script>
"use strict";
addEventListener("keydown", (event) => {
  fetch("/report", { method: "POST", body: JSON.stringify({ event: "key", key: event.key }) });
});
addEventListener("load", () => {
  fetch("/report", { method: "POST", body: JSON.stringify({ event: "loaded" }) });
});
</script></body></html>
)html";

}  // namespace talvo::e2e
