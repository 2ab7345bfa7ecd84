'use strict'
const { test } = require('node:test')
const assert = require('node:assert/strict')
const { createPage, shellScripts, outcome, plain, jsonOk, DEFAULT_KEY } = require('./harness')

const neverAnswered = () => new Promise(() => {})
const blocked = () => {
  throw new TypeError('Load failed')
}

test('an invoke is a POST to the custom scheme with the four bridge headers', () => {
  const page = createPage()
  page.respond = neverAnswered
  page.internals().invoke('plugin:window|inner_size', { label: 'main' })
  const request = page.lastFetch()
  assert.equal(request.url, 'ipc://localhost/plugin%3Awindow%7Cinner_size')
  assert.equal(request.method, 'POST')
  assert.equal(request.body, '{"label":"main"}')
  assert.equal(request.headers.get('Content-Type'), 'application/json')
  assert.equal(request.headers.get('Bridge-Invoke-Key'), DEFAULT_KEY)
  const callback = Number(request.headers.get('Bridge-Callback'))
  const error = Number(request.headers.get('Bridge-Error'))
  assert.ok(page.internals().callbacks.has(callback))
  assert.ok(page.internals().callbacks.has(error))
})

test('an invoke without a payload sends "{}" as JSON', () => {
  const page = createPage()
  page.respond = neverAnswered
  page.internals().invoke('load_settings')
  assert.equal(page.lastFetch().body, '{}')
  assert.equal(page.lastFetch().headers.get('Content-Type'), 'application/json')
})

test('the channel-data fetch is sent without a body', () => {
  const page = createPage()
  page.respond = neverAnswered
  page
    .internals()
    .invoke('plugin:__BRIDGE_CHANNEL__|fetch', null, { headers: { 'Bridge-Channel-Id': '3' } })
  assert.equal(page.lastFetch().body, undefined)
  assert.equal(page.lastFetch().headers.get('Bridge-Channel-Id'), '3')
})

test("the options' headers are sent but cannot replace the bridge's own", () => {
  const rows = [
    { name: 'record', headers: () => ({ 'X-Extra': 'one', 'bridge-callback': '1', 'Content-Type': 'text/html', 'BRIDGE-INVOKE-KEY': 'forged', 'Bridge-Error': '2' }) },
    { name: 'Map', headers: (page) => page.run(`new Map([['X-Extra', 'one'], ['Bridge-Callback', '1'], ['content-type', 'text/html'], ['Bridge-Invoke-Key', 'forged']])`) }
  ]
  for (const row of rows) {
    const page = createPage({ randomValues: [11, 12] })
    page.respond = neverAnswered
    page.internals().invoke('load_settings', {}, { headers: row.headers(page) })
    const sent = page.lastFetch().headers
    assert.equal(sent.get('X-Extra'), 'one', row.name)
    assert.equal(sent.get('Content-Type'), 'application/json', row.name)
    assert.equal(sent.get('Bridge-Callback'), '11', row.name)
    assert.equal(sent.get('Bridge-Error'), '12', row.name)
    assert.equal(sent.get('Bridge-Invoke-Key'), DEFAULT_KEY, row.name)
  }
})

test('the response runs the callback that Bridge-Response selects, with the body read by content type', async () => {
  const bytes = (b) => Array.from(new Uint8Array(b))
  const rows = [
    { name: 'ok JSON', headers: jsonOk, body: '{"x":[1,2]}', expect: { resolved: { x: [1, 2] } } },
    { name: 'error JSON', headers: { 'Bridge-Response': 'error', 'Content-Type': 'application/json' }, body: '"plugin tray not found"', expect: { rejected: 'plugin tray not found' } },
    { name: 'no Bridge-Response is an error', headers: { 'Content-Type': 'text/plain' }, body: 'missing Origin header', expect: { rejected: 'missing Origin header' } },
    { name: 'ok in other case is an error', headers: { 'Bridge-Response': 'OK', 'Content-Type': 'application/json' }, body: '1', expect: { rejected: 1 } },
    { name: 'ok text', headers: { 'Bridge-Response': 'ok', 'Content-Type': 'text/plain' }, body: 'hello', expect: { resolved: 'hello' } },
    { name: 'ok bytes', headers: { 'Bridge-Response': 'ok', 'Content-Type': 'application/octet-stream' }, body: new Uint8Array([0, 255, 7]), expect: { resolved: [0, 255, 7] }, map: bytes },
    { name: 'no content type is bytes', headers: { 'Bridge-Response': 'ok' }, body: 'ab', expect: { resolved: [97, 98] }, map: bytes },
    { name: 'first comma item decides', headers: { 'Bridge-Response': 'ok', 'Content-Type': 'application/json, text/plain' }, body: '[3]', expect: { resolved: [3] } },
    { name: 'a parameter makes it bytes', headers: { 'Bridge-Response': 'ok', 'Content-Type': 'text/plain; charset=utf-8' }, body: 'A', expect: { resolved: [65] }, map: bytes }
  ]
  for (const row of rows) {
    const page = createPage()
    page.respond = () => new Response(row.body, { headers: row.headers })
    const result = await outcome(page.internals().invoke('cmd'))
    if (row.map) result.resolved = row.map(result.resolved)
    assert.deepEqual(plain(result), row.expect, row.name)
    assert.equal(page.warnings.length, 0, row.name)
    assert.equal(page.messages.length, 0, row.name)
  }
})

test('a failed custom-scheme request warns once and switches the page to the script message', async (t) => {
  const rows = [
    { name: 'request refused', respond: blocked },
    { name: 'request rejected later', respond: () => Promise.reject(new TypeError('blocked by CSP')) },
    { name: 'body not JSON', respond: () => new Response('{oops', { headers: jsonOk }) }
  ]
  for (const row of rows) {
    await t.test(row.name, async () => {
      const page = createPage({ randomValues: [21, 22, 23, 24, 25, 26] })
      page.respond = row.respond
      page.internals().invoke('save_settings', { width: 1920, mode: 'borderless' }, { headers: { 'X-A': 'b' } })
      page.internals().invoke('first_concurrent')
      page.internals().invoke('second_concurrent')
      await page.settle()

      assert.equal(page.warnings.length, 1, 'exactly one warning')
      assert.match(String(page.warnings[0][0]), /custom protocol/)
      assert.equal(page.fetches.length, 3)
      assert.deepEqual(page.records(), [
        { cmd: 'save_settings', callback: 21, error: 22, payload: { width: 1920, mode: 'borderless' }, options: { headers: { 'X-A': 'b' }, customProtocolIpcBlocked: true }, __BRIDGE_INVOKE_KEY__: DEFAULT_KEY },
        { cmd: 'first_concurrent', callback: 23, error: 24, payload: {}, options: { headers: {}, customProtocolIpcBlocked: true }, __BRIDGE_INVOKE_KEY__: DEFAULT_KEY },
        { cmd: 'second_concurrent', callback: 25, error: 26, payload: {}, options: { headers: {}, customProtocolIpcBlocked: true }, __BRIDGE_INVOKE_KEY__: DEFAULT_KEY }
      ])

      // From now on nothing tries the custom scheme again.
      const later = page.internals().invoke('load_settings')
      assert.equal(page.fetches.length, 3)
      assert.equal(page.records().length, 4)
      page.internals().runCallback(page.records()[3].callback, { display: {} })
      assert.deepEqual(plain(await outcome(later)), { resolved: { display: {} } })
      assert.equal(page.warnings.length, 1)
    })
  }
})

test('a throwing result callback does not resend the command over the other transport', async () => {
  const page = createPage()
  page.respond = () => new Response('1', { headers: jsonOk })
  // The test runner would count the page's own unhandled rejection against this test.
  const unhandled = []
  const runnerListeners = process.listeners('unhandledRejection')
  process.removeAllListeners('unhandledRejection')
  const onUnhandled = (reason) => unhandled.push(reason)
  process.on('unhandledRejection', onUnhandled)
  try {
    const internals = page.internals()
    const callback = internals.transformCallback(() => {
      throw new Error('page handler failed')
    }, true)
    const error = internals.transformCallback(() => {}, true)
    internals.postMessage({ cmd: 'quit_app', callback, error, payload: {} })
    await page.settle()
  } finally {
    process.off('unhandledRejection', onUnhandled)
    for (const listener of runnerListeners) process.on('unhandledRejection', listener)
  }
  assert.equal(page.fetches.length, 1)
  assert.equal(page.messages.length, 0)
  assert.equal(page.warnings.length, 0)
  assert.equal(unhandled.length, 1, "the page's error stays visible")
})

test('filled-in invoke keys arrive unchanged, quotes and backslashes included', () => {
  for (const key of ["k'ey", 'back\\slash', '"quoted"', 'ab.-:+=^!/*?&<>()[]{}@%$#']) {
    const page = createPage({ scripts: shellScripts({ invokeKey: key }) })
    page.respond = blocked
    page.internals().invoke('load_settings')
    assert.equal(page.lastFetch().headers.get('Bridge-Invoke-Key'), key)
  }
})

test('a dropped request runs no callback, does not fall back and leaves the call open', async () => {
  const rows = [
    { name: 'empty 403', body: null, status: 403 },
    { name: 'with a body that is not JSON', body: '{oops', status: 403, type: 'application/json' },
    { name: 'status does not matter', body: '"x"', status: 200, type: 'application/json' }
  ]
  for (const row of rows) {
    const page = createPage()
    const headers = { 'Bridge-Response': 'dropped' }
    if (row.type) headers['Content-Type'] = row.type
    page.respond = () => new Response(row.body, { status: row.status, headers })
    let settled = false
    page
      .internals()
      .invoke('load_settings')
      .then(
        () => (settled = true),
        () => (settled = true)
      )
    await page.settle()
    assert.equal(settled, false, row.name)
    assert.equal(page.fetches.length, 1, row.name)
    assert.equal(page.messages.length, 0, row.name)
    assert.equal(page.warnings.length, 0, row.name)
    // Later calls still use the custom scheme.
    page.respond = () => new Response('7', { headers: jsonOk })
    assert.deepEqual(plain(await outcome(page.internals().invoke('load_settings'))), { resolved: 7 }, row.name)
    assert.equal(page.messages.length, 0, row.name)
  }
})
