// The page's door to the script-message handler "ipc". Frozen so that a page script cannot swap
// the function that every fallback message goes through; the handler is taken at document start,
// so that a page cannot put itself between the door and the handler either.
;(function () {
  'use strict'
  const handler = window.webkit.messageHandlers.ipc
  const post = handler.postMessage
  const apply = Reflect.apply
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({
      postMessage: function postMessage(message) {
        apply(post, handler, [message])
      }
    })
  })
})()
