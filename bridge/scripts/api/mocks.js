// `mocks`: test doubles for a page's own tests. They stand in for the members of
// __BRIDGE_INTERNALS__ as every namespace of __BRIDGE__ reaches them; whatever they answer is
// answered in the page, and nothing is sent to the shell.
api.mocks = (function () {
  const state = {
    handler: null,
    mockEvents: false,
    windows: null,
    listeners: new Map(),
    nextEventId: 1
  }

  // Which listeners an emit_to with this target reaches, as the shell's event service decides.
  const reachedKinds = {
    AnyLabel: ['AnyLabel', 'Window', 'Webview', 'WebviewWindow'],
    Window: ['AnyLabel', 'Window'],
    Webview: ['AnyLabel', 'Webview'],
    WebviewWindow: ['AnyLabel', 'WebviewWindow'],
    App: ['App']
  }

  function reaches(emitTarget, listenerTarget) {
    if (!emitTarget || emitTarget.kind === 'Any' || listenerTarget.kind === 'Any') {
      return true
    }
    const kinds = reachedKinds[emitTarget.kind] || []
    return kinds.includes(listenerTarget.kind) && listenerTarget.label === emitTarget.label
  }

  function deliver(event, payload, target) {
    const listeners = state.listeners.get(event)
    if (!listeners) {
      return
    }
    for (const [id, listener] of [...listeners]) {
      if (reaches(target, listener.target)) {
        internals().runCallback(listener.handlerId, {
          event,
          payload: payload === undefined ? null : payload,
          id
        })
      }
    }
  }

  function handleEvent(command, args) {
    switch (command) {
      case 'listen': {
        const id = state.nextEventId++
        if (!state.listeners.has(args.event)) state.listeners.set(args.event, new Map())
        state.listeners.get(args.event).set(id, { handlerId: args.handler, target: args.target })
        return id
      }
      case 'unlisten': {
        const listeners = state.listeners.get(args.event)
        if (listeners) listeners.delete(args.eventId)
        return null
      }
      case 'emit':
        deliver(args.event, args.payload, null)
        return null
      case 'emit_to':
        deliver(args.event, args.payload, args.target)
        return null
    }
    throw `Command ${command} not found`
  }

  async function mockedInvoke(cmd, args = {}, options) {
    if (state.mockEvents && cmd.startsWith('plugin:event|')) {
      return handleEvent(cmd.slice('plugin:event|'.length), args)
    }
    if (state.windows && cmd === 'plugin:window|get_all_windows') {
      return [...state.windows]
    }
    if (state.windows && cmd === 'plugin:webview|get_all_webviews') {
      return state.windows.map((label) => ({ label, windowLabel: label }))
    }
    if (state.handler) {
      return state.handler(cmd, args, options)
    }
    return window.__BRIDGE_INTERNALS__.invoke(cmd, args, options)
  }

  // Every invoke made through __BRIDGE__ goes to handler(cmd, args, options); its return value
  // (or promise) is the answer, and what it throws is the refusal. With shouldMockEvents, the
  // event commands are served in the page: emit reaches the page's own listeners.
  function mockIPC(handler, options = {}) {
    state.handler = handler
    state.mockEvents = options.shouldMockEvents === true
    overrides.invoke = mockedInvoke
    overrides.unregisterListener = function (event, eventId) {
      const listeners = state.listeners.get(event)
      const listener = listeners && listeners.get(eventId)
      if (listener) {
        internals().unregisterCallback(listener.handlerId)
      } else if (window.__BRIDGE_EVENT_PLUGIN_INTERNALS__) {
        window.__BRIDGE_EVENT_PLUGIN_INTERNALS__.unregisterListener(event, eventId)
      }
    }
  }

  // The page appears to run in the window `current`, beside windows named by the others; the
  // lists of windows and web views are answered in the page.
  function mockWindows(current, ...additionalWindows) {
    state.windows = [current, ...additionalWindows]
    overrides.metadata = {
      currentWindow: { label: current },
      currentWebview: { label: current }
    }
    overrides.invoke = mockedInvoke
  }

  // File URLs as a shell on the named system would make them.
  function mockConvertFileSrc(osName) {
    overrides.convertFileSrc = function (filePath, protocol = 'asset') {
      const path = encodeURIComponent(filePath)
      return osName === 'windows' || osName === 'android'
        ? `http://${protocol}.localhost/${path}`
        : `${protocol}://localhost/${path}`
    }
  }

  function clearMocks() {
    for (const name of Object.keys(overrides)) {
      delete overrides[name]
    }
    state.handler = null
    state.mockEvents = false
    state.windows = null
    state.listeners = new Map()
  }

  return { mockIPC, mockWindows, mockConvertFileSrc, clearMocks }
})()
