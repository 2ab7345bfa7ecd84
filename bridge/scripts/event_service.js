// Lets the page drop the callback of one of its event listeners. The registry entry stays; the
// shell no longer names it once the listener is unlistened.
Object.defineProperty(window, '__BRIDGE_EVENT_PLUGIN_INTERNALS__', {
  value: {
    unregisterListener: function (event, eventId) {
      const registry = window.__internal_unstable_listeners_object_id__
      const listeners = registry && registry[event]
      if (!listeners) {
        return
      }
      const listener = listeners[eventId]
      if (listener) {
        window.__BRIDGE_INTERNALS__.unregisterCallback(listener.handlerId)
      }
    }
  }
})
