// The page's door to the script-message handler "ipc". Frozen so that a page script cannot swap
// the function that every fallback message goes through.
Object.defineProperty(window, 'ipc', {
  value: Object.freeze({
    postMessage: function postMessage(message) {
      window.webkit.messageHandlers.ipc.postMessage(message)
    }
  })
})
