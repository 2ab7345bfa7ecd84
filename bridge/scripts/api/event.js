// `event`: listening to and emitting events through the event service.
api.event = (function () {
  // The names of the events the shell emits, and of the few the page itself may use.
  const BridgeEvent = {
    WINDOW_RESIZED: 'bridge://resize',
    WINDOW_MOVED: 'bridge://move',
    WINDOW_CLOSE_REQUESTED: 'bridge://close-requested',
    WINDOW_DESTROYED: 'bridge://destroyed',
    WINDOW_FOCUS: 'bridge://focus',
    WINDOW_BLUR: 'bridge://blur',
    WINDOW_SCALE_FACTOR_CHANGED: 'bridge://scale-change',
    WINDOW_THEME_CHANGED: 'bridge://theme-changed',
    WINDOW_CREATED: 'bridge://window-created',
    WEBVIEW_CREATED: 'bridge://webview-created',
    DRAG_ENTER: 'bridge://drag-enter',
    DRAG_OVER: 'bridge://drag-over',
    DRAG_DROP: 'bridge://drag-drop',
    DRAG_LEAVE: 'bridge://drag-leave',
    SUSPENDED: 'bridge://suspended',
    RESUMED: 'bridge://resumed',
    CREATED: 'bridge://created',
    ERROR: 'bridge://error'
  }

  // No target means everyone; a text names any window or web view with that label.
  function toTarget(target) {
    if (target === undefined || target === null) {
      return { kind: 'Any' }
    }
    if (typeof target === 'string') {
      return { kind: 'AnyLabel', label: target }
    }
    return target
  }

  async function unlisten(event, eventId) {
    internals().unregisterListener(event, eventId)
    await invoke('plugin:event|unlisten', { event, eventId })
  }

  async function listen(event, handler, options = {}) {
    const handlerId = internals().transformCallback(handler)
    let eventId
    try {
      eventId = await invoke('plugin:event|listen', {
        event,
        target: toTarget(options.target),
        handler: handlerId
      })
    } catch (e) {
      internals().unregisterCallback(handlerId)
      throw e
    }
    return function () {
      return unlisten(event, eventId)
    }
  }

  // The listener is removed before the handler sees its first event. The event record carries
  // the listener's id, so this works even when the event arrives before `listen` has answered.
  async function once(event, handler, options = {}) {
    let fired = false
    let stop = null
    const unlistenFn = await listen(
      event,
      function (eventData) {
        if (fired) {
          return
        }
        fired = true
        stop = unlisten(event, eventData.id)
        stop.catch(function () {})
        return handler(eventData)
      },
      options
    )
    return function () {
      return stop || unlistenFn()
    }
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload })
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: toTarget(target), event, payload })
  }

  return { BridgeEvent, listen, once, emit, emitTo }
})()
