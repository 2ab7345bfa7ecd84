'use strict'
// Each wrapper of __BRIDGE__ sends the command and argument shape it stands for, and gives back
// the answer in its own form; a refused command rejects with the refusal text.
const { test } = require('node:test')
const assert = require('node:assert/strict')
const { apiPage, refusal, plain } = require('./api_harness')

const monitor = {
  name: 'Virtual-1',
  scaleFactor: 2,
  position: { x: 0, y: 0 },
  size: { width: 3840, height: 2160 },
  workArea: { position: { x: 0, y: 30 }, size: { width: 3840, height: 2130 } }
}

// call: what the page calls; cmd and args: the one request it should make; answer: the fake
// shell's answer (none: refused); result: what the call should resolve with, as plain data.
const rows = [
  // core
  { call: (b) => b.core.invoke('load_settings'), cmd: 'load_settings', args: {},
    answer: { display: { width: 1280, height: 800, mode: 'windowed' } },
    result: { display: { width: 1280, height: 800, mode: 'windowed' } } },
  { call: (b) => b.core.invoke('save_settings', { width: 1920, height: 1080, mode: 'borderless' }),
    cmd: 'save_settings', args: { width: 1920, height: 1080, mode: 'borderless' },
    answer: { display: { width: 1920, height: 1080, mode: 'borderless' } },
    result: { display: { width: 1920, height: 1080, mode: 'borderless' } } },
  { call: (b) => b.core.checkPermissions('camera'), cmd: 'plugin:camera|check_permissions', args: {} },
  { call: (b) => b.core.requestPermissions('camera'), cmd: 'plugin:camera|request_permissions', args: {} },
  { call: (b) => new b.core.Resource(7).close(), cmd: 'plugin:resources|close', args: { rid: 7 },
    answer: null, result: null },
  // event
  { call: (b) => b.event.emit('game-saved', { slot: 2 }), cmd: 'plugin:event|emit',
    args: { event: 'game-saved', payload: { slot: 2 } }, answer: null, result: null },
  { call: (b) => b.event.emit('ping'), cmd: 'plugin:event|emit', args: { event: 'ping' },
    answer: null, result: null },
  // window: queries with the window's label, sizes and positions as physical values
  { call: (b) => b.window.getCurrentWindow().innerSize(), cmd: 'plugin:window|inner_size',
    args: { label: 'main' }, answer: { width: 1280, height: 800 },
    result: { type: 'Physical', width: 1280, height: 800 } },
  { call: (b) => b.window.getCurrentWindow().outerSize(), cmd: 'plugin:window|outer_size',
    args: { label: 'main' }, answer: { width: 1282, height: 830 },
    result: { type: 'Physical', width: 1282, height: 830 } },
  { call: (b) => b.window.getCurrentWindow().innerPosition(), cmd: 'plugin:window|inner_position',
    args: { label: 'main' }, answer: { x: 10, y: -20 }, result: { type: 'Physical', x: 10, y: -20 } },
  { call: (b) => b.window.getCurrentWindow().outerPosition(), cmd: 'plugin:window|outer_position',
    args: { label: 'main' }, answer: { x: 9, y: -50 }, result: { type: 'Physical', x: 9, y: -50 } },
  { call: (b) => b.window.getCurrentWindow().scaleFactor(), cmd: 'plugin:window|scale_factor',
    args: { label: 'main' }, answer: 1.5, result: 1.5 },
  ...[
    ['isFullscreen', 'is_fullscreen'], ['isMinimized', 'is_minimized'], ['isMaximized', 'is_maximized'],
    ['isFocused', 'is_focused'], ['isDecorated', 'is_decorated'], ['isResizable', 'is_resizable'],
    ['isMaximizable', 'is_maximizable'], ['isMinimizable', 'is_minimizable'],
    ['isClosable', 'is_closable'], ['isVisible', 'is_visible'], ['isEnabled', 'is_enabled'],
    ['isAlwaysOnTop', 'is_always_on_top'], ['title', 'title'], ['theme', 'theme'],
    ['activityName', 'activity_name'], ['sceneIdentifier', 'scene_identifier']
  ].map(([method, command]) => ({
    call: (b) => b.window.getCurrentWindow()[method](), cmd: `plugin:window|${command}`,
    args: { label: 'main' }, answer: true, result: true })),
  { call: (b) => b.window.getAllWindows().then((ws) => ws.map((w) => w.label)),
    cmd: 'plugin:window|get_all_windows', args: {}, answer: ['main'], result: ['main'] },
  { call: (b) => b.window.currentMonitor(), cmd: 'plugin:window|current_monitor',
    args: { label: 'main' }, answer: monitor,
    result: { ...monitor, position: { type: 'Physical', x: 0, y: 0 },
      size: { type: 'Physical', width: 3840, height: 2160 },
      workArea: { position: { type: 'Physical', x: 0, y: 30 },
        size: { type: 'Physical', width: 3840, height: 2130 } } } },
  { call: (b) => b.window.primaryMonitor(), cmd: 'plugin:window|primary_monitor',
    args: { label: 'main' }, answer: null, result: null },
  { call: (b) => b.window.monitorFromPoint(100, 200).then((m) => m.name),
    cmd: 'plugin:window|monitor_from_point', args: { label: 'main', x: 100, y: 200 },
    answer: monitor, result: 'Virtual-1' },
  { call: (b) => b.window.availableMonitors().then((ms) => ms.map((m) => m.size)),
    cmd: 'plugin:window|available_monitors', args: { label: 'main' }, answer: [monitor],
    result: [{ type: 'Physical', width: 3840, height: 2160 }] },
  { call: (b) => b.window.cursorPosition(), cmd: 'plugin:window|cursor_position',
    args: { label: 'main' }, answer: { x: 1.5, y: 2 }, result: { type: 'Physical', x: 1.5, y: 2 } },
  // window: changes, refused by the shell; the argument travels as `value`
  { call: (b) => b.window.getCurrentWindow().setSize(new b.dpi.LogicalSize(800, 600)),
    cmd: 'plugin:window|set_size',
    args: { label: 'main', value: { type: 'Logical', width: 800, height: 600 } } },
  { call: (b) => b.window.getCurrentWindow().setPosition(new b.dpi.PhysicalPosition(1, 2)),
    cmd: 'plugin:window|set_position', args: { label: 'main', value: { type: 'Physical', x: 1, y: 2 } } },
  { call: (b) => b.window.getCurrentWindow().setTitle('x'), cmd: 'plugin:window|set_title',
    args: { label: 'main', value: 'x' } },
  { call: (b) => b.window.getCurrentWindow().setFullscreen(true), cmd: 'plugin:window|set_fullscreen',
    args: { label: 'main', value: true } },
  { call: (b) => b.window.getCurrentWindow().setIcon(new b.image.Image(4)), cmd: 'plugin:window|set_icon',
    args: { label: 'main', value: 4 } },
  { call: (b) => b.window.getCurrentWindow().setMaxSize(), cmd: 'plugin:window|set_max_size',
    args: { label: 'main', value: null } },
  { call: (b) => b.window.getCurrentWindow().destroy(), cmd: 'plugin:window|destroy', args: { label: 'main' } },
  { call: (b) => b.window.getCurrentWindow().close(), cmd: 'plugin:window|close', args: { label: 'main' } },
  { call: (b) => b.window.getCurrentWindow().toggleMaximize(), cmd: 'plugin:window|toggle_maximize',
    args: { label: 'main' } },
  { call: (b) => b.window.getCurrentWindow().startDragging(), cmd: 'plugin:window|start_dragging',
    args: { label: 'main' } },
  // webview
  { call: (b) => b.webview.getCurrentWebview().position(), cmd: 'plugin:webview|webview_position',
    args: { label: 'main' }, answer: { x: 0, y: 0 }, result: { type: 'Physical', x: 0, y: 0 } },
  { call: (b) => b.webview.getCurrentWebview().size(), cmd: 'plugin:webview|webview_size',
    args: { label: 'main' }, answer: { width: 5, height: 6 }, result: { type: 'Physical', width: 5, height: 6 } },
  { call: (b) => b.webview.getAllWebviews().then((ws) => ws.map((w) => [w.label, w.window.label])),
    cmd: 'plugin:webview|get_all_webviews', args: {}, answer: [{ label: 'main', windowLabel: 'main' }],
    result: [['main', 'main']] },
  { call: (b) => b.webview.getCurrentWebview().setZoom(2), cmd: 'plugin:webview|set_webview_zoom',
    args: { label: 'main', value: 2 } },
  { call: (b) => b.webview.getCurrentWebview().close(), cmd: 'plugin:webview|webview_close', args: { label: 'main' } },
  { call: (b) => b.webview.getCurrentWebview().reparent('other'), cmd: 'plugin:webview|reparent',
    args: { label: 'main', window: 'other' } },
  // webviewWindow: the window's commands and the web view's under one label
  { call: (b) => b.webviewWindow.getCurrentWebviewWindow().innerSize(), cmd: 'plugin:window|inner_size',
    args: { label: 'main' }, answer: { width: 1, height: 2 }, result: { type: 'Physical', width: 1, height: 2 } },
  { call: (b) => b.webviewWindow.getCurrentWebviewWindow().size(), cmd: 'plugin:webview|webview_size',
    args: { label: 'main' }, answer: { width: 1, height: 2 }, result: { type: 'Physical', width: 1, height: 2 } },
  { call: (b) => b.webviewWindow.getCurrentWebviewWindow().setSize(new b.dpi.PhysicalSize(3, 4)),
    cmd: 'plugin:window|set_size', args: { label: 'main', value: { type: 'Physical', width: 3, height: 4 } } },
  { call: (b) => b.webviewWindow.getAllWebviewWindows().then((ws) => ws.map((w) => w.label)),
    cmd: 'plugin:webview|get_all_webviews', args: {},
    answer: [{ label: 'main', windowLabel: 'main' }, { label: 'side', windowLabel: 'main' }],
    result: ['main'] },
  // app
  ...[
    ['getName', 'name', 'Talvo'], ['getVersion', 'version', '0.2.1'],
    ['getIdentifier', 'identifier', 'com.pruvel.talvo'], ['getBundleType', 'bundle_type', 'appimage'],
    ['getBridgeVersion', 'bridge_version', '2.0.0'], ['supportsMultipleWindows', 'supports_multiple_windows', false]
  ].map(([fn, command, answer]) => ({
    call: (b) => b.app[fn](), cmd: `plugin:app|${command}`, args: {}, answer, result: answer })),
  { call: (b) => b.app.show(), cmd: 'plugin:app|app_show', args: {} },
  { call: (b) => b.app.hide(), cmd: 'plugin:app|app_hide', args: {} },
  { call: (b) => b.app.setTheme('dark'), cmd: 'plugin:app|set_app_theme', args: { theme: 'dark' } },
  { call: (b) => b.app.defaultWindowIcon(), cmd: 'plugin:app|default_window_icon', args: {} },
  { call: (b) => b.app.fetchDataStoreIdentifiers(), cmd: 'plugin:app|fetch_data_store_identifiers', args: {} },
  { call: (b) => b.app.removeDataStore('id'), cmd: 'plugin:app|remove_data_store', args: { identifier: 'id' } },
  { call: (b) => b.app.setDockVisibility(false), cmd: 'plugin:app|set_dock_visibility', args: { visible: false } },
  // path
  { call: (b) => b.path.basename('/a/b.txt'), cmd: 'plugin:path|basename', args: { path: '/a/b.txt' },
    answer: 'b.txt', result: 'b.txt' },
  { call: (b) => b.path.basename('/a/b.txt', '.txt'), cmd: 'plugin:path|basename',
    args: { path: '/a/b.txt', ext: '.txt' }, answer: 'b', result: 'b' },
  { call: (b) => b.path.dirname('/a/b'), cmd: 'plugin:path|dirname', args: { path: '/a/b' }, answer: '/a', result: '/a' },
  { call: (b) => b.path.extname('b.txt'), cmd: 'plugin:path|extname', args: { path: 'b.txt' }, answer: 'txt', result: 'txt' },
  { call: (b) => b.path.isAbsolute('/a'), cmd: 'plugin:path|is_absolute', args: { path: '/a' }, answer: true, result: true },
  { call: (b) => b.path.join('a', 'b'), cmd: 'plugin:path|join', args: { paths: ['a', 'b'] }, answer: 'a/b', result: 'a/b' },
  { call: (b) => b.path.normalize('a//b'), cmd: 'plugin:path|normalize', args: { path: 'a//b' }, answer: 'a/b', result: 'a/b' },
  { call: (b) => b.path.resolve('a', '..'), cmd: 'plugin:path|resolve', args: { paths: ['a', '..'] }, answer: '/', result: '/' },
  ...[
    ['homeDir', 'home'], ['configDir', 'config'], ['dataDir', 'data'], ['localDataDir', 'localData'],
    ['cacheDir', 'cache'], ['runtimeDir', 'runtime'], ['desktopDir', 'desktop'], ['documentDir', 'documents'],
    ['downloadDir', 'downloads'], ['pictureDir', 'pictures'], ['audioDir', 'music'], ['videoDir', 'videos'],
    ['publicDir', 'public'], ['templateDir', 'templates'], ['tempDir', 'temp'], ['appConfigDir', 'appConfig'],
    ['appDataDir', 'appData'], ['appLocalDataDir', 'appLocalData'], ['appCacheDir', 'appCache'], ['appLogDir', 'appLog']
  ].map(([fn, directory]) => ({
    call: (b) => b.path[fn](), cmd: 'plugin:path|resolve_directory', args: { directory },
    answer: '/home/p', result: '/home/p' })),
  // image
  { call: (b) => b.image.Image.new(new Uint8Array([1, 2, 3, 4]), 1, 1).then((i) => i.rid),
    cmd: 'plugin:image|new', args: { rgba: [1, 2, 3, 4], width: 1, height: 1 }, answer: 3, result: 3 },
  { call: (b) => b.image.Image.fromBytes(new Uint8Array([137, 80]).buffer).then((i) => i.rid),
    cmd: 'plugin:image|from_bytes', args: { bytes: [137, 80] }, answer: 4, result: 4 },
  { call: (b) => b.image.Image.fromPath('/i.png').then((i) => i.rid), cmd: 'plugin:image|from_path',
    args: { path: '/i.png' }, answer: 5, result: 5 },
  { call: (b) => new b.image.Image(5).size(), cmd: 'plugin:image|size', args: { rid: 5 },
    answer: { width: 1, height: 1 }, result: { width: 1, height: 1 } },
  { call: (b) => new b.image.Image(5).rgba().then((bytes) => Array.from(bytes)), cmd: 'plugin:image|rgba',
    args: { rid: 5 }, answer: new Uint8Array([9, 8, 7, 6]), result: [9, 8, 7, 6] },
  { call: (b) => new b.image.Image(5).close(), cmd: 'plugin:resources|close', args: { rid: 5 }, answer: null, result: null },
  // menu
  { call: (b) => b.menu.Menu.new().then((m) => [m.rid, m.id, m.kind]), cmd: 'plugin:menu|new',
    args: { kind: 'Menu', options: {} }, answer: { rid: 1, id: 'm1' }, result: [1, 'm1', 'Menu'] },
  { call: (b) => b.menu.MenuItem.new({ text: 'Quit', id: 'quit' }).then((m) => m.kind), cmd: 'plugin:menu|new',
    args: { kind: 'MenuItem', options: { text: 'Quit', id: 'quit' } }, answer: { rid: 2, id: 'quit' }, result: 'MenuItem' },
  { call: (b) => b.menu.Menu.new({ items: [new b.menu.MenuItem(2, 'i'), { text: 'New', id: 'n' }, { item: 'Quit', kind: 'Predefined' }] }),
    cmd: 'plugin:menu|new',
    args: { kind: 'Menu', options: { items: [2, { kind: 'MenuItem', text: 'New', id: 'n' }, { kind: 'Predefined', item: 'Quit' }] } },
    answer: { rid: 3, id: 'm' }, result: {} },
  { call: (b) => b.menu.Menu.default().then((m) => m.rid), cmd: 'plugin:menu|create_default', args: {},
    answer: { rid: 3, id: 'd' }, result: 3 },
  { call: (b) => new b.menu.Menu(1, 'm').append(new b.menu.MenuItem(2, 'i')), cmd: 'plugin:menu|append',
    args: { rid: 1, items: [2] }, answer: null, result: null },
  { call: (b) => new b.menu.Submenu(1, 's').insert([new b.menu.CheckMenuItem(2, 'c')], 0), cmd: 'plugin:menu|insert',
    args: { rid: 1, items: [2], position: 0 }, answer: null, result: null },
  { call: (b) => new b.menu.Menu(1, 'm').remove(new b.menu.MenuItem(2, 'i')), cmd: 'plugin:menu|remove',
    args: { rid: 1, item: 2 }, answer: null, result: null },
  { call: (b) => new b.menu.Menu(1, 'm').items().then((is) => is.map((i) => i && [i.rid, i.kind, i.id])),
    cmd: 'plugin:menu|items', args: { rid: 1 },
    answer: [{ rid: 2, id: 'c', kind: 'Check' }, { rid: null, id: 'gone', kind: 'MenuItem' }],
    result: [[2, 'Check', 'c'], null] },
  { call: (b) => new b.menu.Menu(1, 'm').get('c').then((i) => i.kind), cmd: 'plugin:menu|get',
    args: { rid: 1, id: 'c' }, answer: { rid: 2, id: 'c', kind: 'Submenu' }, result: 'Submenu' },
  { call: (b) => new b.menu.CheckMenuItem(2, 'c').setChecked(true), cmd: 'plugin:menu|set_checked',
    args: { rid: 2, checked: true }, answer: null, result: null },
  { call: (b) => new b.menu.MenuItem(2, 'i').setText('Go'), cmd: 'plugin:menu|set_text',
    args: { rid: 2, text: 'Go' }, answer: null, result: null },
  { call: (b) => new b.menu.MenuItem(2, 'i').setAccelerator('Ctrl+Q'), cmd: 'plugin:menu|set_accelerator',
    args: { rid: 2, accelerator: 'Ctrl+Q' }, answer: null, result: null },
  { call: (b) => new b.menu.IconMenuItem(2, 'i').setIcon(new b.image.Image(9)), cmd: 'plugin:menu|set_icon',
    args: { rid: 2, icon: 9 }, answer: null, result: null },
  { call: (b) => new b.menu.Menu(1, 'm').popup(), cmd: 'plugin:menu|popup', args: { rid: 1 }, answer: null, result: null },
  { call: (b) => new b.menu.Menu(1, 'm').popup(new b.dpi.PhysicalPosition(5, 6)), cmd: 'plugin:menu|popup',
    args: { rid: 1, at: { x: 5, y: 6 } }, answer: null, result: null },
  { call: (b) => new b.menu.Menu(1, 'm').setAsWindowMenu().then((old) => old && old.rid), cmd: 'plugin:menu|set_as_window_menu',
    args: { rid: 1 }, answer: { rid: 7, id: 'old', kind: 'Menu' }, result: 7 },
  { call: (b) => new b.menu.Menu(1, 'm').close(), cmd: 'plugin:resources|close', args: { rid: 1 }, answer: null, result: null },
  // tray: no service, so the shell answers that the plugin is not found
  { call: (b) => b.tray.TrayIcon.new({ tooltip: 'Talvo' }), cmd: 'plugin:tray|new',
    args: { options: { tooltip: 'Talvo' } }, answer: { error: 'plugin tray not found' },
    error: 'plugin tray not found' },
  { call: (b) => b.tray.TrayIcon.getById('t'), cmd: 'plugin:tray|get_by_id', args: { id: 't' },
    answer: { error: 'plugin tray not found' }, error: 'plugin tray not found' }
]

test('each wrapper sends its command with its arguments and returns the answer', async () => {
  for (const row of rows) {
    const answers = 'answer' in row ? { [row.cmd]: row.answer } : {}
    const page = apiPage({ answers })
    const result = await page.call(row.call)
    const name = `${row.cmd} ${row.call}`
    assert.deepEqual(plain(page.calls), [{ cmd: row.cmd, args: row.args }], name)
    if ('result' in row) {
      assert.deepEqual(plain(result), { resolved: row.result }, name)
    } else {
      assert.deepEqual(result, { rejected: row.error || refusal(row.cmd) }, name)
    }
  }
})

test('a wrapper whose command fails rejects with the failure text and sends nothing more', async () => {
  const page = apiPage({ answers: { 'plugin:window|inner_size': { error: 'window not found: main' } } })
  assert.deepEqual(await page.call((b) => b.window.getCurrentWindow().innerSize()), {
    rejected: 'window not found: main'
  })
  assert.deepEqual(page.commands(), ['plugin:window|inner_size'])
})

test('plugin listeners travel as page channels', async () => {
  const page = apiPage({ answers: { 'plugin:app|register_listener': null, 'plugin:app|remove_listener': null } })
  const seen = []
  const listener = (await page.call((b) => b.core.addPluginListener('app', 'back', (m) => seen.push(m)))).resolved
  const [register] = page.calls
  assert.equal(register.cmd, 'plugin:app|register_listener')
  assert.equal(register.args.event, 'back')
  const match = /^__CHANNEL__:(\d+)$/.exec(register.args.handler)
  assert.ok(match, register.args.handler)
  const channelId = Number(match[1])
  assert.equal(listener.channelId, channelId)

  page.internals().runCallback(channelId, { message: 'pressed', index: 0 })
  assert.deepEqual(seen, ['pressed'])

  await page.call(() => listener.unregister())
  assert.deepEqual(plain(page.calls[1]), {
    cmd: 'plugin:app|remove_listener',
    args: { event: 'back', channelId }
  })
})

test('one page channel serves the actions of all the items a call makes', async () => {
  const page = apiPage({ answers: { 'plugin:menu|new': { rid: 1, id: 'm' } } })
  const picked = []
  await page.call((b) =>
    b.menu.Menu.new({
      items: [
        { text: 'Save', id: 'save', action: (id) => picked.push(['save', id]) },
        { text: 'Load', action: (id) => picked.push(['load', id]) },
        { text: 'Plain' }
      ]
    })
  )
  const [{ args }] = page.calls
  const [save, load, plainItem] = args.options.items
  assert.deepEqual(plainItem, { kind: 'MenuItem', text: 'Plain' })
  assert.equal(save.id, 'save')
  assert.equal(typeof load.id, 'string')
  const channelId = Number(/^__CHANNEL__:(\d+)$/.exec(args.handler)[1])
  page.internals().runCallback(channelId, { message: load.id, index: 0 })
  page.internals().runCallback(channelId, { message: 'save', index: 1 })
  page.internals().runCallback(channelId, { message: 'plain-has-none', index: 2 })
  assert.deepEqual(picked, [['load', load.id], ['save', 'save']])
})

test('a window made without skip asks the shell to create it, and hears the refusal', async () => {
  const page = apiPage()
  await page.call((b) => new b.window.Window('second', { title: 'Second' }))
  assert.deepEqual(plain(page.calls), [
    { cmd: 'plugin:window|create', args: { options: { title: 'Second', label: 'second' } } },
    { cmd: 'plugin:event|emit', args: { event: 'bridge://error', payload: refusal('plugin:window|create') } }
  ])
})
