// Hands a delivered event to the page listeners that the shell named by event id. A delivery
// whose payload is fetched first holds back the deliveries after it, so that listeners hear
// events in the order the shell sent them.
;(function () {
  const waiting = []
  function deliver(eventData, ids) {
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
  function flush() {
    while (waiting.length > 0 && waiting[0].ready) {
      const entry = waiting.shift()
      if (entry.data) {
        deliver(entry.data, entry.ids)
      }
    }
  }
  function dispatch(eventData, ids) {
    if (waiting.length > 0) {
      waiting.push({ ready: true, data: eventData, ids })
      return
    }
    deliver(eventData, ids)
  }
  Object.defineProperty(dispatch, 'fetched', {
    value: function (event, payload, ids) {
      const entry = { ready: false, data: null, ids }
      waiting.push(entry)
      Promise.resolve(payload).then(
        (value) => { entry.data = { event, payload: value } },
        (error) => { console.error(error) }
      ).then(() => {
        entry.ready = true
        flush()
      })
    }
  })
  Object.defineProperty(window, '__internal_unstable_listeners_function_id__', { value: dispatch })
})()
