// The namespaces of __BRIDGE__, filled by the files that follow.
const api = {}

// The page side of the bridge as the API reaches it. Every namespace goes through `internals()`
// rather than through window.__BRIDGE_INTERNALS__ directly, so that the test doubles of `mocks`
// can stand in for its members: the page globals themselves are read-only.
const overrides = Object.create(null)
// Pieces that one namespace shares with the later ones but that the page does not see.
const helpers = {}

function internals() {
  const page = window.__BRIDGE_INTERNALS__ || {}
  return {
    invoke: overrides.invoke || page.invoke,
    transformCallback: overrides.transformCallback || page.transformCallback,
    unregisterCallback: overrides.unregisterCallback || page.unregisterCallback,
    runCallback: overrides.runCallback || page.runCallback,
    convertFileSrc: overrides.convertFileSrc || page.convertFileSrc,
    metadata: overrides.metadata || page.metadata,
    unregisterListener:
      overrides.unregisterListener ||
      function (event, eventId) {
        const events = window.__BRIDGE_EVENT_PLUGIN_INTERNALS__
        if (events) {
          events.unregisterListener(event, eventId)
        }
      }
  }
}

function invoke(cmd, args = {}, options) {
  const send = internals().invoke
  if (typeof send !== 'function') {
    return Promise.reject('the bridge is not available in this page')
  }
  return send(cmd, args, options)
}

function currentLabels() {
  const metadata = internals().metadata || {}
  return {
    window: (metadata.currentWindow && metadata.currentWindow.label) || 'main',
    webview: (metadata.currentWebview && metadata.currentWebview.label) || 'main'
  }
}
