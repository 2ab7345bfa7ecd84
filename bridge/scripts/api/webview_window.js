// `webviewWindow`: a window and its one web view as one object, with the same label.
api.webviewWindow = (function () {
  const { BridgeEvent } = api.event
  const { Window } = api.window

  class WebviewWindow extends Window {
    constructor(label, options = {}) {
      super(label, { skip: true })
      if (!options.skip) {
        const { skip: _skip, ...windowOptions } = options
        invoke('plugin:webview|create_webview_window', { options: { ...windowOptions, label } }).then(
          () => this.emit(BridgeEvent.CREATED),
          (e) => this.emit(BridgeEvent.ERROR, e)
        )
      }
    }

    static async getByLabel(label) {
      return (await getAllWebviewWindows()).find((window) => window.label === label) || null
    }

    static getCurrent() {
      return getCurrentWebviewWindow()
    }

    static getAll() {
      return getAllWebviewWindows()
    }

    listen(event, handler) {
      return api.event.listen(event, handler, {
        target: { kind: 'WebviewWindow', label: this.label }
      })
    }

    once(event, handler) {
      return api.event.once(event, handler, {
        target: { kind: 'WebviewWindow', label: this.label }
      })
    }

    onDragDropEvent(handler) {
      const target = { kind: 'WebviewWindow', label: this.label }
      return helpers.listenToDrags(
        (event, callback) => api.event.listen(event, callback, { target }),
        handler
      )
    }
  }

  // The web view's own methods whose names the window does not already use.
  for (const name of helpers.sharedWebviewMethods) {
    Object.defineProperty(WebviewWindow.prototype, name, {
      value: helpers.webviewPrototype[name],
      writable: true,
      configurable: true
    })
  }

  function getCurrentWebviewWindow() {
    return new WebviewWindow(currentLabels().webview, { skip: true })
  }

  // The web views that fill a window of their own label.
  async function getAllWebviewWindows() {
    const webviews = await invoke('plugin:webview|get_all_webviews')
    return webviews
      .filter((webview) => webview.label === webview.windowLabel)
      .map((webview) => new WebviewWindow(webview.label, { skip: true }))
  }

  return { WebviewWindow, getCurrentWebviewWindow, getAllWebviewWindows }
})()
