// The pattern's dispatcher: messages pass to the transport unchanged.
;(function () {
  Object.defineProperty(window.__BRIDGE_INTERNALS__, 'ipc', {
    value: Object.freeze(function ipc(message) {
      window.__BRIDGE_INTERNALS__.postMessage(message)
    })
  })
})()
