// A page that uses every namespace of __BRIDGE__ the way the guide shows, with the answers' types
// spelt out. It has no import or export, so that it compiles both as a module and as a plain
// script; its names therefore must not clash with the browser's globals.

const bridge = window.__BRIDGE__
const { core, event: events, window: win, webview, webviewWindow, app, dpi, image, menu, path, tray, mocks } = bridge

async function displayChoice(): Promise<Bridge.DisplaySettings> {
  const stored: Bridge.SettingsFile = await core.invoke('load_settings')
  const again = await core.invoke('load_settings', {})
  const saved = await core.invoke('save_settings', { width: 1920, height: 1080, mode: 'borderless' })
  const mode: Bridge.DisplayMode = saved.display.mode
  const size = '1600x900'.split('x').map(Number)
  await core.invoke('save_settings', { width: size[0], height: size[1], mode })
  return again.display.width === stored.display.width ? stored.display : saved.display
}

async function windowAndMonitor(): Promise<string> {
  const w = win.getCurrentWindow()
  const inner: Bridge.dpi.PhysicalSize = await w.innerSize()
  const label: string = (await core.invoke('plugin:window|inner_size', { label: w.label })).width > 0 ? w.label : ''
  const monitor = await win.currentMonitor()
  const scale: number = monitor ? monitor.scaleFactor : await w.scaleFactor()
  const theme: Bridge.Theme | null = await w.theme()
  await w.onResized((e) => console.log(e.payload.width, e.payload.height, e.id))
  await w.onMoved(({ payload }) => console.log(payload.x, payload.y))
  await w.onFocusChanged((e) => console.log(e.payload ? 'focused' : 'blurred'))
  await w.onCloseRequested(async (e) => {
    if (!(await Promise.resolve(true))) e.preventDefault()
  })
  await w.setSize(new dpi.LogicalSize(800, 600)).catch((text: string) => console.log(text))
  const both = webviewWindow.getCurrentWebviewWindow()
  const view = webview.getCurrentWebview()
  const where: Bridge.dpi.PhysicalPosition = await view.position()
  await view.onDragDropEvent((e) => {
    if (e.payload.type === 'drop') console.log(e.payload.paths, e.payload.position.x)
  })
  return `${label} ${inner.width}x${inner.height} ${scale} ${theme} ${await both.title()} ${where.x}`
}

async function eventsAndChannels(): Promise<void> {
  const stop: Bridge.UnlistenFn = await events.listen<{ slot: number }>('game-saved', (e) => console.log(e.payload.slot))
  await events.emit('game-saved', { slot: 2 })
  await events.once(events.BridgeEvent.WINDOW_RESIZED, (e) => console.log(e.event))
  await events.emitTo('main', 'chat', 'hi')
  await events.emitTo({ kind: 'WebviewWindow', label: 'main' }, 'chat', 'hi')
  await stop()
  const channel = new core.Channel<string>((message) => console.log(message.length))
  channel.onmessage = (message) => console.log(message.toUpperCase())
  console.log(channel.id, core.isBridge(), core.convertFileSrc('/tmp/a.png'))
}

async function appImageMenuPath(): Promise<void> {
  const name: string = await app.getName()
  console.log(name, await app.getVersion(), await app.getBridgeVersion(), await app.supportsMultipleWindows())
  const physical = new dpi.LogicalSize(1280, 800).toPhysical(1.5)
  console.log(physical.toLogical(1.5).width, new dpi.PhysicalPosition({ x: 1, y: 2 }).toJSON().type)
  const img = await image.Image.new(new Uint8Array([255, 0, 0, 255]), 1, 1)
  const pixels: Uint8Array = await img.rgba()
  console.log((await img.size()).width, pixels.length)
  await img.close()
  const quit = await menu.MenuItem.new({ id: 'quit', text: 'Quit', action: () => core.invoke('quit_app') })
  const separator = await menu.PredefinedMenuItem.new({ item: 'Separator' })
  const m = await menu.Menu.new({ items: [quit, separator, { text: 'About', action: (id) => console.log(id) }] })
  await m.popup({ x: 10, y: 10 })
  const saves: string = await path.join(await path.appDataDir(), 'saves')
  console.log(saves, path.BaseDirectory.AppData, await path.basename(saves, '.json'))
  await tray.TrayIcon.new({ tooltip: 'Talvo' }).catch((text) => console.log(text))
}

function pageTests(): void {
  // A command of the page's own, answered by the test double: only through the explicit raw form.
  mocks.mockIPC((cmd, args) => (cmd === 'load_settings' ? { display: { width: 1280, height: 800, mode: 'windowed' } } : args), {
    shouldMockEvents: true
  })
  mocks.mockWindows('main')
  const raw = core.invoke as Bridge.RawInvoke
  raw<number>('page_own_command', { level: 3 }).then((answer) => console.log(answer + 1))
  mocks.clearMocks()
}

if (window.isBridge === true && typeof __BRIDGE__ === 'object' && isBridge) {
  Promise.all([displayChoice(), windowAndMonitor(), eventsAndChannels(), appImageMenuPath()]).then(pageTests)
}
