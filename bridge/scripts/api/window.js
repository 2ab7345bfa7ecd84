// `window`: the window the page is shown in, its state, its events and the monitors.
api.window = (function () {
  const { BridgeEvent } = api.event
  const { PhysicalPosition, PhysicalSize } = api.dpi

  function toMonitor(monitor) {
    if (!monitor) {
      return null
    }
    return {
      name: monitor.name,
      scaleFactor: monitor.scaleFactor,
      position: new PhysicalPosition(monitor.position),
      size: new PhysicalSize(monitor.size),
      workArea: monitor.workArea
        ? {
            position: new PhysicalPosition(monitor.workArea.position),
            size: new PhysicalSize(monitor.workArea.size)
          }
        : null
    }
  }

  // What a close-request handler gets: the event, and the means to keep the window open.
  class CloseRequestedEvent {
    #prevented = false

    constructor(event) {
      this.event = event.event
      this.id = event.id
      this.payload = event.payload
    }

    preventDefault() {
      this.#prevented = true
    }

    isPreventDefault() {
      return this.#prevented
    }
  }

  // Listens to the four drag events under one target and hands the handler one record kind.
  async function listenToDrags(listen, handler) {
    const stops = await Promise.all([
      listen(BridgeEvent.DRAG_ENTER, (event) =>
        handler({
          ...event,
          payload: {
            type: 'enter',
            paths: event.payload.paths,
            position: new PhysicalPosition(event.payload.position)
          }
        })
      ),
      listen(BridgeEvent.DRAG_OVER, (event) =>
        handler({
          ...event,
          payload: { type: 'over', position: new PhysicalPosition(event.payload.position) }
        })
      ),
      listen(BridgeEvent.DRAG_DROP, (event) =>
        handler({
          ...event,
          payload: {
            type: 'drop',
            paths: event.payload.paths,
            position: new PhysicalPosition(event.payload.position)
          }
        })
      ),
      listen(BridgeEvent.DRAG_LEAVE, (event) =>
        handler({ ...event, payload: { type: 'leave' } })
      )
    ])
    return function () {
      return Promise.all(stops.map((stop) => stop())).then(function () {})
    }
  }

  class Window {
    constructor(label, options = {}) {
      this.label = label
      if (!options.skip) {
        const { skip: _skip, ...windowOptions } = options
        invoke('plugin:window|create', { options: { ...windowOptions, label } }).then(
          () => this.emit(BridgeEvent.CREATED),
          (e) => this.emit(BridgeEvent.ERROR, e)
        )
      }
    }

    static async getByLabel(label) {
      return (await getAllWindows()).find((window) => window.label === label) || null
    }

    static getCurrent() {
      return getCurrentWindow()
    }

    static getAll() {
      return getAllWindows()
    }

    listen(event, handler) {
      return api.event.listen(event, handler, { target: { kind: 'Window', label: this.label } })
    }

    once(event, handler) {
      return api.event.once(event, handler, { target: { kind: 'Window', label: this.label } })
    }

    emit(event, payload) {
      return api.event.emit(event, payload)
    }

    emitTo(target, event, payload) {
      return api.event.emitTo(target, event, payload)
    }

    async scaleFactor() {
      return invoke('plugin:window|scale_factor', { label: this.label })
    }

    async innerPosition() {
      return new PhysicalPosition(await invoke('plugin:window|inner_position', { label: this.label }))
    }

    async outerPosition() {
      return new PhysicalPosition(await invoke('plugin:window|outer_position', { label: this.label }))
    }

    async innerSize() {
      return new PhysicalSize(await invoke('plugin:window|inner_size', { label: this.label }))
    }

    async outerSize() {
      return new PhysicalSize(await invoke('plugin:window|outer_size', { label: this.label }))
    }

    // The user asked to close the window. Unless the handler calls preventDefault(), the window
    // is destroyed afterwards. This shell refuses `destroy`; since its only window closing ends
    // the program, the program is then ended with `quit_app` instead.
    onCloseRequested(handler) {
      return this.listen(BridgeEvent.WINDOW_CLOSE_REQUESTED, async (event) => {
        const request = new CloseRequestedEvent(event)
        await handler(request)
        if (!request.isPreventDefault()) {
          try {
            await this.destroy()
          } catch (e) {
            await invoke('quit_app')
          }
        }
      })
    }

    onResized(handler) {
      return this.listen(BridgeEvent.WINDOW_RESIZED, (event) =>
        handler({ ...event, payload: new PhysicalSize(event.payload) })
      )
    }

    onMoved(handler) {
      return this.listen(BridgeEvent.WINDOW_MOVED, (event) =>
        handler({ ...event, payload: new PhysicalPosition(event.payload) })
      )
    }

    // The handler gets true when the window gains focus and false when it loses it.
    async onFocusChanged(handler) {
      const stopFocus = await this.listen(BridgeEvent.WINDOW_FOCUS, (event) =>
        handler({ ...event, payload: true })
      )
      const stopBlur = await this.listen(BridgeEvent.WINDOW_BLUR, (event) =>
        handler({ ...event, payload: false })
      )
      return function () {
        return Promise.all([stopFocus(), stopBlur()]).then(function () {})
      }
    }

    onScaleChanged(handler) {
      return this.listen(BridgeEvent.WINDOW_SCALE_FACTOR_CHANGED, (event) =>
        handler({
          ...event,
          payload: {
            scaleFactor: event.payload.scaleFactor,
            size: new PhysicalSize(event.payload.size)
          }
        })
      )
    }

    onThemeChanged(handler) {
      return this.listen(BridgeEvent.WINDOW_THEME_CHANGED, handler)
    }

    // Drag events belong to the window's web view, which carries the window's label.
    onDragDropEvent(handler) {
      const target = { kind: 'Webview', label: this.label }
      return listenToDrags(
        (event, callback) => api.event.listen(event, callback, { target }),
        handler
      )
    }
  }

  // Commands that answer with one value for the window's label, by method name.
  const queries = [
    ['isFullscreen', 'is_fullscreen'],
    ['isMinimized', 'is_minimized'],
    ['isMaximized', 'is_maximized'],
    ['isFocused', 'is_focused'],
    ['isDecorated', 'is_decorated'],
    ['isResizable', 'is_resizable'],
    ['isMaximizable', 'is_maximizable'],
    ['isMinimizable', 'is_minimizable'],
    ['isClosable', 'is_closable'],
    ['isVisible', 'is_visible'],
    ['isEnabled', 'is_enabled'],
    ['isAlwaysOnTop', 'is_always_on_top'],
    ['title', 'title'],
    ['theme', 'theme'],
    ['activityName', 'activity_name'],
    ['sceneIdentifier', 'scene_identifier']
  ]

  // Commands that change the window, by method name; the argument, when one is taken, travels
  // as `value`. This shell refuses all of them: the page changes the window's mode and size
  // through `save_settings` and ends the program through `quit_app`.
  const actions = [
    ['center', 'center', false],
    ['close', 'close', false],
    ['destroy', 'destroy', false],
    ['hide', 'hide', false],
    ['show', 'show', false],
    ['maximize', 'maximize', false],
    ['minimize', 'minimize', false],
    ['unmaximize', 'unmaximize', false],
    ['unminimize', 'unminimize', false],
    ['toggleMaximize', 'toggle_maximize', false],
    ['setFocus', 'set_focus', false],
    ['startDragging', 'start_dragging', false],
    ['requestUserAttention', 'request_user_attention', true],
    ['setAlwaysOnBottom', 'set_always_on_bottom', true],
    ['setAlwaysOnTop', 'set_always_on_top', true],
    ['setBackgroundColor', 'set_background_color', true],
    ['setBadgeCount', 'set_badge_count', true],
    ['setBadgeLabel', 'set_badge_label', true],
    ['setClosable', 'set_closable', true],
    ['setContentProtected', 'set_content_protected', true],
    ['setCursorGrab', 'set_cursor_grab', true],
    ['setCursorIcon', 'set_cursor_icon', true],
    ['setCursorPosition', 'set_cursor_position', true],
    ['setCursorVisible', 'set_cursor_visible', true],
    ['setDecorations', 'set_decorations', true],
    ['setEffects', 'set_effects', true],
    ['setEnabled', 'set_enabled', true],
    ['setFocusable', 'set_focusable', true],
    ['setFullscreen', 'set_fullscreen', true],
    ['setIcon', 'set_icon', true],
    ['setIgnoreCursorEvents', 'set_ignore_cursor_events', true],
    ['setMaxSize', 'set_max_size', true],
    ['setMaximizable', 'set_maximizable', true],
    ['setMinSize', 'set_min_size', true],
    ['setMinimizable', 'set_minimizable', true],
    ['setOverlayIcon', 'set_overlay_icon', true],
    ['setPosition', 'set_position', true],
    ['setProgressBar', 'set_progress_bar', true],
    ['setResizable', 'set_resizable', true],
    ['setShadow', 'set_shadow', true],
    ['setSimpleFullscreen', 'set_simple_fullscreen', true],
    ['setSize', 'set_size', true],
    ['setSizeConstraints', 'set_size_constraints', true],
    ['setSkipTaskbar', 'set_skip_taskbar', true],
    ['setTheme', 'set_theme', true],
    ['setTitle', 'set_title', true],
    ['setTitleBarStyle', 'set_title_bar_style', true],
    ['setVisibleOnAllWorkspaces', 'set_visible_on_all_workspaces', true],
    ['startResizeDragging', 'start_resize_dragging', true]
  ]

  function defineMethod(prototype, name, fn) {
    Object.defineProperty(prototype, name, { value: fn, writable: true, configurable: true })
  }

  for (const [name, command] of queries) {
    defineMethod(Window.prototype, name, function () {
      return invoke(`plugin:window|${command}`, { label: this.label })
    })
  }
  for (const [name, command, takesValue] of actions) {
    defineMethod(Window.prototype, name, function (value) {
      const args = { label: this.label }
      if (takesValue) {
        args.value = value === undefined ? null : helpers.toIpcValue(value)
      }
      return invoke(`plugin:window|${command}`, args)
    })
  }

  helpers.listenToDrags = listenToDrags

  function getCurrentWindow() {
    return new Window(currentLabels().window, { skip: true })
  }

  async function getAllWindows() {
    const labels = await invoke('plugin:window|get_all_windows')
    return labels.map((label) => new Window(label, { skip: true }))
  }

  async function currentMonitor() {
    return toMonitor(
      await invoke('plugin:window|current_monitor', { label: currentLabels().window })
    )
  }

  async function primaryMonitor() {
    return toMonitor(
      await invoke('plugin:window|primary_monitor', { label: currentLabels().window })
    )
  }

  async function monitorFromPoint(x, y) {
    return toMonitor(
      await invoke('plugin:window|monitor_from_point', { label: currentLabels().window, x, y })
    )
  }

  async function availableMonitors() {
    const monitors = await invoke('plugin:window|available_monitors', {
      label: currentLabels().window
    })
    return monitors.map(toMonitor)
  }

  async function cursorPosition() {
    return new PhysicalPosition(
      await invoke('plugin:window|cursor_position', { label: currentLabels().window })
    )
  }

  return {
    Window,
    getCurrentWindow,
    getAllWindows,
    currentMonitor,
    primaryMonitor,
    monitorFromPoint,
    availableMonitors,
    cursorPosition
  }
})()
