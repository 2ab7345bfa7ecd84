'use strict'
// The page global __BRIDGE__ itself, page channels, dpi conversions and the test doubles.
const { test } = require('node:test')
const assert = require('node:assert/strict')
const { apiPage, plain } = require('./api_harness')

test('__BRIDGE__ is read-only and frozen all the way down', () => {
  const page = apiPage()
  const bridge = page.bridge
  const descriptor = Object.getOwnPropertyDescriptor(page.window, '__BRIDGE__')
  assert.equal(descriptor.writable, false)
  assert.equal(descriptor.configurable, false)
  const frozen = [
    ['__BRIDGE__', bridge],
    ...Object.entries(bridge).map(([name, ns]) => [name, ns]),
    ['Window.prototype', bridge.window.Window.prototype],
    ['Channel', bridge.core.Channel],
    ['BridgeEvent', bridge.event.BridgeEvent],
    ['BaseDirectory', bridge.path.BaseDirectory]
  ]
  for (const [name, value] of frozen) assert.ok(Object.isFrozen(value), name)
  page.run('try { __BRIDGE__.core.invoke = () => 1 } catch (e) {}')
  assert.equal(bridge.core.invoke.name, 'invoke')
})

test('every object reachable from __BRIDGE__ is frozen, prototypes and nested records included', () => {
  const { bridge } = apiPage()
  const seen = new Set()
  const pending = [['__BRIDGE__', bridge]]
  while (pending.length > 0) {
    const [path, value] = pending.pop()
    if (value === null || (typeof value !== 'object' && typeof value !== 'function')) continue
    if (seen.has(value)) continue
    seen.add(value)
    assert.ok(Object.isFrozen(value), path)
    for (const name of Reflect.ownKeys(value)) {
      const descriptor = Object.getOwnPropertyDescriptor(value, name)
      if ('value' in descriptor) pending.push([`${path}.${String(name)}`, descriptor.value])
    }
    if (typeof value === 'function' && value.prototype) {
      pending.push([`${path}.prototype`, value.prototype])
    }
  }
  // The namespaces, their classes and the classes' methods: far more than a handful of objects.
  assert.ok(seen.size > 200, `only ${seen.size} objects reached`)
})

test('core reports the page globals it wraps', () => {
  const page = apiPage()
  const { core } = page.bridge
  assert.equal(core.isBridge(), true)
  assert.equal(core.SERIALIZE_TO_IPC_FN, '__BRIDGE_TO_IPC_KEY__')
  assert.equal(core.convertFileSrc('/a b'), 'asset://localhost/%2Fa%20b')
  assert.equal(core.convertFileSrc('/a', 'img'), 'img://localhost/%2Fa')
  const seen = []
  const id = core.transformCallback((v) => seen.push(v))
  page.internals().runCallback(id, 5)
  assert.deepEqual(seen, [5])
  assert.equal(page.bridge.path.sep(), '/')
  assert.equal(page.bridge.path.delimiter(), ':')
})

test('a channel delivers in index order, holds early messages back and goes after its end', async () => {
  const rows = [
    { name: 'in order', sends: [[0, 'a'], [1, 'b'], ['end', 2]], heard: ['a', 'b'], released: true },
    { name: 'reversed', sends: [[1, 'b'], [0, 'a'], ['end', 2]], heard: ['a', 'b'], released: true },
    { name: 'end before a late message', sends: [[0, 'a'], ['end', 3], [2, 'c'], [1, 'b']],
      heard: ['a', 'b', 'c'], released: true },
    { name: 'a gap keeps the channel', sends: [[0, 'a'], [2, 'c'], ['end', 3]], heard: ['a'], released: false },
    { name: 'an empty channel', sends: [['end', 0]], heard: [], released: true }
  ]
  for (const row of rows) {
    const page = apiPage({ answers: { 'plugin:demo|stream': null } })
    const heard = []
    const channel = new page.bridge.core.Channel((m) => heard.push(m))
    await page.call((b) => b.core.invoke('plugin:demo|stream', { onEvent: channel }))
    assert.deepEqual(plain(page.calls[0].args), { onEvent: `__CHANNEL__:${channel.id}` }, row.name)
    for (const [index, message] of row.sends) {
      const data = index === 'end' ? { end: true, index: message } : { message, index }
      page.internals().runCallback(channel.id, data)
    }
    assert.deepEqual(heard, row.heard, row.name)
    assert.equal(page.internals().callbacks.has(channel.id), !row.released, row.name)
  }
})

test('a channel handler set later receives the later messages', () => {
  const page = apiPage()
  const channel = new page.bridge.core.Channel()
  const heard = []
  channel.onmessage = (m) => heard.push(m)
  page.internals().runCallback(channel.id, { message: 1, index: 0 })
  assert.deepEqual(heard, [1])
  assert.equal(JSON.stringify({ c: channel }), `{"c":"__CHANNEL__:${channel.id}"}`)
})

test('dpi conversions multiply and divide by the scale factor, exactly, both ways', () => {
  const { dpi } = apiPage().bridge
  const scales = [1, 1.25, 1.5, 1.75, 2, 2.5, 3]
  const values = [[0, 0], [1, 1], [960, 600], [1280, 800], [1366, 768], [1920, 1080], [3840, 2160], [-7, 13]]
  for (const scale of scales) {
    for (const [a, b] of values) {
      const physical = new dpi.LogicalSize(a, b).toPhysical(scale)
      assert.ok(physical instanceof dpi.PhysicalSize)
      assert.deepEqual([physical.width, physical.height], [a * scale, b * scale])
      const back = physical.toLogical(scale)
      assert.ok(back instanceof dpi.LogicalSize)
      assert.deepEqual([back.width, back.height], [a, b], `size ${a}x${b} at ${scale}`)

      const position = new dpi.PhysicalPosition(a, b).toLogical(scale)
      assert.ok(position instanceof dpi.LogicalPosition)
      assert.deepEqual([position.x, position.y], [a / scale, b / scale])
      const again = position.toPhysical(scale)
      assert.ok(again instanceof dpi.PhysicalPosition)
      assert.deepEqual([again.x, again.y], [a, b], `position ${a},${b} at ${scale}`)
    }
  }
  assert.deepEqual(plain(new dpi.LogicalSize({ width: 3, height: 4 })), { type: 'Logical', width: 3, height: 4 })
  assert.deepEqual(plain(new dpi.PhysicalPosition({ x: 3, y: 4 })), { type: 'Physical', x: 3, y: 4 })
})

test('mocks answer in the page and send nothing to the shell', async () => {
  const page = apiPage()
  const { mocks } = page.bridge
  const handled = []
  mocks.mockIPC((cmd, args) => {
    handled.push([cmd, plain(args)])
    if (cmd === 'plugin:window|set_size') throw 'no resizing in tests'
    return cmd === 'load_settings' ? { width: 1280, height: 800, mode: 'windowed' } : null
  })
  const results = [
    await page.call((b) => b.core.invoke('load_settings')),
    await page.call((b) => b.window.getCurrentWindow().setSize(new b.dpi.LogicalSize(1, 2))),
    await page.call((b) => b.app.getName())
  ]
  assert.deepEqual(plain(results), [
    { resolved: { width: 1280, height: 800, mode: 'windowed' } },
    { rejected: 'no resizing in tests' },
    { resolved: null }
  ])
  assert.deepEqual(handled.map(([cmd]) => cmd), ['load_settings', 'plugin:window|set_size', 'plugin:app|name'])
  assert.deepEqual(page.fetches, [])
  assert.deepEqual(page.messages, [])

  mocks.clearMocks()
  await page.call((b) => b.app.getName())
  assert.deepEqual(page.commands(), ['plugin:app|name'])
})

test('mocked events reach the page listeners that their targets match', async () => {
  const page = apiPage()
  const { mocks } = page.bridge
  const handled = []
  mocks.mockIPC((cmd) => handled.push(cmd), { shouldMockEvents: true })
  const heard = []
  await page.call(async (b) => {
    await b.event.listen('score', (e) => heard.push(['any', e.payload]))
    await b.event.once('score', (e) => heard.push(['once', e.payload]))
    await b.window.getCurrentWindow().listen('score', (e) => heard.push(['window', e.payload]))
    const stop = await b.event.listen('score', (e) => heard.push(['stopped', e.payload]), { target: 'main' })
    await stop()
    await b.event.emit('score', 1)
    await b.event.emitTo({ kind: 'Window', label: 'main' }, 'score', 2)
    await b.event.emitTo('other', 'score', 3)
  })
  assert.deepEqual(heard, [
    ['any', 1], ['once', 1], ['window', 1],
    ['any', 2], ['window', 2],
    ['any', 3]
  ])
  assert.deepEqual(handled, [])
  assert.deepEqual(page.fetches, [])
})

test('mocked windows and file URLs', async () => {
  const page = apiPage()
  const { mocks } = page.bridge
  mocks.mockWindows('game', 'chat')
  assert.equal(page.bridge.window.getCurrentWindow().label, 'game')
  assert.equal(page.bridge.webview.getCurrentWebview().label, 'game')
  const labels = await page.call((b) => b.window.getAllWindows().then((ws) => ws.map((w) => w.label)))
  assert.deepEqual(plain(labels), { resolved: ['game', 'chat'] })
  mocks.mockConvertFileSrc('windows')
  assert.equal(page.bridge.core.convertFileSrc('/a'), 'http://asset.localhost/%2Fa')
  mocks.mockConvertFileSrc('linux')
  assert.equal(page.bridge.core.convertFileSrc('/a'), 'asset://localhost/%2Fa')
  assert.deepEqual(page.fetches, [])
  mocks.clearMocks()
  assert.equal(page.bridge.window.getCurrentWindow().label, 'main')
})
