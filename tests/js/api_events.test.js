'use strict'
// Events through __BRIDGE__: targets, once, unlistening, and the window's event helpers, against
// a fake shell whose event service runs the shell's own registration and delivery scripts.
const { test } = require('node:test')
const assert = require('node:assert/strict')
const { apiPage, refusal, plain } = require('./api_harness')

const argsOf = (page, cmd) => page.calls.filter((c) => c.cmd === cmd).map((c) => plain(c.args))

test('listen and emitTo send the target their rules give', async () => {
  const noop = () => {}
  const rows = [
    { name: 'no target is Any', call: (b) => b.event.listen('e', noop), target: { kind: 'Any' } },
    { name: 'a text is AnyLabel', call: (b) => b.event.listen('e', noop, { target: 'main' }),
      target: { kind: 'AnyLabel', label: 'main' } },
    { name: 'a target record as given', call: (b) => b.event.listen('e', noop, { target: { kind: 'App' } }),
      target: { kind: 'App' } },
    { name: 'once: the same rules', call: (b) => b.event.once('e', noop, { target: 'side' }),
      target: { kind: 'AnyLabel', label: 'side' } },
    { name: 'a window listens as Window', call: (b) => b.window.getCurrentWindow().listen('e', noop),
      target: { kind: 'Window', label: 'main' } },
    { name: 'a window once as Window', call: (b) => b.window.getCurrentWindow().once('e', noop),
      target: { kind: 'Window', label: 'main' } },
    { name: 'a web view listens as Webview', call: (b) => b.webview.getCurrentWebview().listen('e', noop),
      target: { kind: 'Webview', label: 'main' } },
    { name: 'a web view window listens as WebviewWindow',
      call: (b) => b.webviewWindow.getCurrentWebviewWindow().once('e', noop),
      target: { kind: 'WebviewWindow', label: 'main' } },
    { name: 'drag events of a window belong to its web view',
      call: (b) => b.window.getCurrentWindow().onDragDropEvent(noop), target: { kind: 'Webview', label: 'main' } }
  ]
  for (const row of rows) {
    const page = apiPage()
    const result = await page.call(row.call)
    assert.equal(typeof result.resolved, 'function', row.name)
    const listens = argsOf(page, 'plugin:event|listen')
    assert.ok(listens.length > 0, row.name)
    for (const args of listens) {
      assert.deepEqual(args.target, row.target, row.name)
      assert.equal(typeof args.handler, 'number', row.name)
    }
  }

  const emits = [
    { call: (b) => b.event.emitTo('main', 'e', 1), target: { kind: 'AnyLabel', label: 'main' } },
    { call: (b) => b.event.emitTo({ kind: 'Window', label: 'main' }, 'e', 1), target: { kind: 'Window', label: 'main' } },
    { call: (b) => b.window.getCurrentWindow().emitTo('x', 'e', 1), target: { kind: 'AnyLabel', label: 'x' } }
  ]
  for (const row of emits) {
    const page = apiPage()
    await page.call(row.call)
    assert.deepEqual(argsOf(page, 'plugin:event|emit_to'), [{ target: row.target, event: 'e', payload: 1 }])
  }
})

test('a listener hears its events until unlistened; the callback goes before the shell is told', async () => {
  const page = apiPage()
  const seen = []
  let callbackGoneFirst = null
  const stop = (await page.call((b) => b.event.listen('game-saved', (e) => seen.push(e)))).resolved
  const [{ handler }] = argsOf(page, 'plugin:event|listen')
  const [id] = page.listenerIds('game-saved')
  page.answers['plugin:event|unlisten'] = () => {
    callbackGoneFirst = !page.internals().callbacks.has(handler)
    return null
  }

  page.deliver('game-saved', { slot: 1 }, [id])
  await page.call(() => stop())
  page.deliver('game-saved', { slot: 2 }, [id])

  assert.deepEqual(plain(seen), [{ event: 'game-saved', payload: { slot: 1 }, id }])
  assert.deepEqual(argsOf(page, 'plugin:event|unlisten'), [{ event: 'game-saved', eventId: id }])
  assert.equal(callbackGoneFirst, true)
})

test('once runs its handler once, after the unlisten is on its way', async () => {
  const rows = [
    { name: 'events after listen answered', early: false },
    { name: 'an event before listen answered', early: true }
  ]
  for (const row of rows) {
    const page = apiPage()
    if (row.early) {
      const listen = page.answers['plugin:event|listen']
      page.answers['plugin:event|listen'] = (args) => {
        const id = listen(args)
        page.deliver('tick', 1, [id])
        return id
      }
    }
    const seen = []
    const result = await page.call((b) =>
      b.event.once('tick', (e) => seen.push([e.payload, argsOf(page, 'plugin:event|unlisten').length]))
    )
    const [id] = page.listenerIds('tick').concat(
      argsOf(page, 'plugin:event|unlisten').map((a) => a.eventId)
    )
    page.deliver('tick', 2, [id])
    page.deliver('tick', 3, [id, id])
    await page.settle()
    assert.equal(typeof result.resolved, 'function', row.name)
    assert.deepEqual(seen, [[row.early ? 1 : 2, 1]], row.name)
    assert.deepEqual(argsOf(page, 'plugin:event|unlisten'), [{ event: 'tick', eventId: id }], row.name)
  }
})

test('a refused listen rejects with the refusal text and keeps no callback', async () => {
  const page = apiPage()
  delete page.answers['plugin:event|listen']
  const before = page.internals().callbacks.size
  const result = await page.call((b) => b.event.listen('e', () => {}))
  assert.deepEqual(result, { rejected: refusal('plugin:event|listen') })
  assert.equal(page.internals().callbacks.size, before)
})

test('the window helpers give each event its own payload form', async () => {
  const rows = [
    { on: 'onResized', event: 'bridge://resize', payload: { width: 800, height: 600 },
      heard: [{ type: 'Physical', width: 800, height: 600 }] },
    { on: 'onMoved', event: 'bridge://move', payload: { x: -5, y: 7 }, heard: [{ type: 'Physical', x: -5, y: 7 }] },
    { on: 'onFocusChanged', event: 'bridge://focus', payload: null, heard: [true] },
    { on: 'onFocusChanged', event: 'bridge://blur', payload: null, heard: [false] },
    { on: 'onThemeChanged', event: 'bridge://theme-changed', payload: 'dark', heard: ['dark'] },
    { on: 'onScaleChanged', event: 'bridge://scale-change',
      payload: { scaleFactor: 2, size: { width: 2560, height: 1600 } },
      heard: [{ scaleFactor: 2, size: { type: 'Physical', width: 2560, height: 1600 } }] },
    { on: 'onDragDropEvent', event: 'bridge://drag-enter', payload: { paths: ['/a'], position: { x: 1, y: 2 } },
      heard: [{ type: 'enter', paths: ['/a'], position: { type: 'Physical', x: 1, y: 2 } }] },
    { on: 'onDragDropEvent', event: 'bridge://drag-over', payload: { position: { x: 3, y: 4 } },
      heard: [{ type: 'over', position: { type: 'Physical', x: 3, y: 4 } }] },
    { on: 'onDragDropEvent', event: 'bridge://drag-drop', payload: { paths: ['/b'], position: { x: 5, y: 6 } },
      heard: [{ type: 'drop', paths: ['/b'], position: { type: 'Physical', x: 5, y: 6 } }] },
    { on: 'onDragDropEvent', event: 'bridge://drag-leave', payload: null, heard: [{ type: 'leave' }] }
  ]
  for (const row of rows) {
    const page = apiPage()
    const heard = []
    await page.call((b) => b.window.getCurrentWindow()[row.on]((e) => heard.push(e.payload)))
    page.deliver(row.event, row.payload, page.listenerIds(row.event))
    assert.deepEqual(plain(heard), row.heard, `${row.on} ${row.event}`)
  }
})

test('a close request ends the program unless the handler prevents it', async () => {
  const rows = [
    { name: 'handler lets it close', prevent: false,
      after: ['plugin:window|destroy', 'quit_app'] },
    { name: 'handler prevents it', prevent: true, after: [] },
    { name: 'asynchronous handler prevents it', prevent: true, wait: true, after: [] }
  ]
  for (const row of rows) {
    const page = apiPage({ answers: { quit_app: null } })
    await page.call((b) =>
      b.window.getCurrentWindow().onCloseRequested(async (e) => {
        if (row.wait) await Promise.resolve()
        if (row.prevent) e.preventDefault()
      })
    )
    const [listen] = argsOf(page, 'plugin:event|listen')
    assert.deepEqual(listen.target, { kind: 'Window', label: 'main' }, row.name)
    const sent = page.calls.length
    page.deliver('bridge://close-requested', null, page.listenerIds('bridge://close-requested'))
    await page.settle()
    assert.deepEqual(page.commands().slice(sent), row.after, row.name)
  }
})

test('the unlisten of a combined helper stops every event it listens to', async () => {
  const page = apiPage()
  const stop = (await page.call((b) => b.window.getCurrentWindow().onDragDropEvent(() => {}))).resolved
  assert.equal(page.listeners.length, 4)
  await page.call(() => stop())
  assert.equal(page.listeners.length, 0)
  assert.deepEqual(
    argsOf(page, 'plugin:event|unlisten').map((a) => a.event).sort(),
    ['bridge://drag-drop', 'bridge://drag-enter', 'bridge://drag-leave', 'bridge://drag-over']
  )
})
