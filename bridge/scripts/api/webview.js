// `webview`: the web view the page runs in, inside its window.
api.webview = (function () {
  const { BridgeEvent } = api.event
  const { PhysicalPosition, PhysicalSize } = api.dpi
  const { Window } = api.window

  class Webview {
    constructor(window, label, options = {}) {
      this.window = window
      this.label = label
      if (!options.skip) {
        const { skip: _skip, ...webviewOptions } = options
        invoke('plugin:webview|create_webview', {
          windowLabel: window.label,
          options: { ...webviewOptions, label }
        }).then(
          () => this.emit(BridgeEvent.CREATED),
          (e) => this.emit(BridgeEvent.ERROR, e)
        )
      }
    }

    static async getByLabel(label) {
      return (await getAllWebviews()).find((webview) => webview.label === label) || null
    }

    static getCurrent() {
      return getCurrentWebview()
    }

    static getAll() {
      return getAllWebviews()
    }

    listen(event, handler) {
      return api.event.listen(event, handler, { target: { kind: 'Webview', label: this.label } })
    }

    once(event, handler) {
      return api.event.once(event, handler, { target: { kind: 'Webview', label: this.label } })
    }

    emit(event, payload) {
      return api.event.emit(event, payload)
    }

    emitTo(target, event, payload) {
      return api.event.emitTo(target, event, payload)
    }

    // Where the web view sits inside its window, in physical pixels.
    async position() {
      return new PhysicalPosition(await invoke('plugin:webview|webview_position', { label: this.label }))
    }

    async size() {
      return new PhysicalSize(await invoke('plugin:webview|webview_size', { label: this.label }))
    }

    onDragDropEvent(handler) {
      const target = { kind: 'Webview', label: this.label }
      return helpers.listenToDrags(
        (event, callback) => api.event.listen(event, callback, { target }),
        handler
      )
    }
  }

  // Commands that change the web view, by method name; this shell refuses all of them.
  const actions = [
    ['close', 'webview_close', false],
    ['hide', 'webview_hide', false],
    ['show', 'webview_show', false],
    ['setFocus', 'set_webview_focus', false],
    ['clearAllBrowsingData', 'clear_all_browsing_data', false],
    ['setSize', 'set_webview_size', true],
    ['setPosition', 'set_webview_position', true],
    ['setAutoResize', 'set_webview_auto_resize', true],
    ['setZoom', 'set_webview_zoom', true],
    ['setBackgroundColor', 'set_webview_background_color', true]
  ]
  // The web view's actions that a combined web view window offers beside the window's own.
  const sharedActions = ['setZoom', 'clearAllBrowsingData']

  function webviewAction(command, takesValue) {
    return function (value) {
      const args = { label: this.label }
      if (takesValue) {
        args.value = value === undefined ? null : helpers.toIpcValue(value)
      }
      return invoke(`plugin:webview|${command}`, args)
    }
  }

  for (const [name, command, takesValue] of actions) {
    Object.defineProperty(Webview.prototype, name, {
      value: webviewAction(command, takesValue),
      writable: true,
      configurable: true
    })
  }

  // Moves the web view into another window.
  Object.defineProperty(Webview.prototype, 'reparent', {
    value: function (window) {
      return invoke('plugin:webview|reparent', {
        label: this.label,
        window: typeof window === 'string' ? window : window.label
      })
    },
    writable: true,
    configurable: true
  })

  helpers.webviewPrototype = Webview.prototype
  helpers.sharedWebviewMethods = [...sharedActions, 'position', 'size', 'reparent']

  function getCurrentWebview() {
    const labels = currentLabels()
    return new Webview(new Window(labels.window, { skip: true }), labels.webview, { skip: true })
  }

  async function getAllWebviews() {
    const webviews = await invoke('plugin:webview|get_all_webviews')
    return webviews.map(
      (webview) =>
        new Webview(new Window(webview.windowLabel, { skip: true }), webview.label, { skip: true })
    )
  }

  return { Webview, getCurrentWebview, getAllWebviews }
})()
