// Hands a delivered event to the page listeners that the shell named by event id.
;(function () {
  Object.defineProperty(window, '__internal_unstable_listeners_function_id__', {
    value: function (eventData, ids) {
      const registry = window.__internal_unstable_listeners_object_id__
      const listeners = registry && registry[eventData.event]
      if (!listeners) {
        return
      }
      for (const id of ids) {
        const listener = listeners[id]
        if (listener) {
          // Each listener gets its own record, so one that keeps it sees its own id.
          window.__BRIDGE_INTERNALS__.runCallback(listener.handlerId, { ...eventData, id })
        }
      }
    }
  })
})()
