'use strict'
const { test } = require('node:test')
const assert = require('node:assert/strict')
const { createPage, dump, plain, jsonOk } = require('./harness')

function listen(page, event, eventId, handler, target = '{"kind":"Any"}') {
  const [script] = dump({ listener_registration_script: [[event, eventId, target, handler]] })
    .listener_registration_script
  page.run(script)
}

function deliver(page, event, payload, ids) {
  const [script] = dump({ event_delivery_script: [[event, payload, ids]] }).event_delivery_script
  page.run(script)
}

test('a delivered event reaches the named listeners with its own id each', () => {
  const page = createPage()
  const internals = page.internals()
  const seen = []
  const first = internals.transformCallback((e) => seen.push(['first', e]))
  const second = internals.transformCallback((e) => seen.push(['second', e]))
  listen(page, 'bridge://resize', 1, first)
  listen(page, 'bridge://resize', 2, second, '{"kind":"Window","label":"main"}')

  deliver(page, 'bridge://resize', '{"width":800,"height":600}', [1, 2, 99])
  assert.deepEqual(plain(seen), [
    ['first', { event: 'bridge://resize', payload: { width: 800, height: 600 }, id: 1 }],
    ['second', { event: 'bridge://resize', payload: { width: 800, height: 600 }, id: 2 }]
  ])
  const registry = page.window.__internal_unstable_listeners_object_id__
  assert.deepEqual(plain(registry['bridge://resize'][2]), {
    target: { kind: 'Window', label: 'main' },
    handlerId: second
  })
  assert.equal(Object.getPrototypeOf(registry), null)
})

test('deliveries that find nothing do nothing', () => {
  const rows = [
    { name: 'no registry yet', setup: () => {}, event: 'a', ids: [1] },
    { name: 'no entry for the event', setup: (p, h) => listen(p, 'other', 1, h), event: 'a', ids: [1] },
    { name: 'unknown id', setup: (p, h) => listen(p, 'a', 1, h), event: 'a', ids: [2] },
    { name: 'empty list', setup: (p, h) => listen(p, 'a', 1, h), event: 'a', ids: [] }
  ]
  for (const row of rows) {
    const page = createPage()
    const seen = []
    row.setup(page, page.internals().transformCallback((e) => seen.push(e)))
    deliver(page, row.event, 'null', row.ids)
    assert.deepEqual(seen, [], row.name)
    assert.deepEqual(page.warnings, [], row.name)
  }
})

test('unregisterListener drops the callback and keeps the registry entry', () => {
  const page = createPage()
  const internals = page.internals()
  const seen = []
  const handler = internals.transformCallback((e) => seen.push(e))
  listen(page, 'bridge://focus', 7, handler)

  page.window.__BRIDGE_EVENT_PLUGIN_INTERNALS__.unregisterListener('bridge://focus', 7)
  page.window.__BRIDGE_EVENT_PLUGIN_INTERNALS__.unregisterListener('unknown', 7)
  assert.equal(internals.callbacks.has(handler), false)
  assert.ok(page.window.__internal_unstable_listeners_object_id__['bridge://focus'][7])

  // Listeners are configurable, so the global script API may remove them.
  assert.equal(page.run(`delete window.__internal_unstable_listeners_object_id__['bridge://focus'][7]`), true)
})

test('event names and payloads are inserted as script text safely', () => {
  const page = createPage()
  const seen = []
  const handler = page.internals().transformCallback((e) => seen.push(e))
  const name = "it's \\ odd\nname"
  listen(page, name, 3, handler)
  deliver(page, name, '{"s":"</script>\'"}', [3])
  deliver(page, name, '', [3])
  assert.deepEqual(plain(seen), [
    { event: name, payload: { s: "</script>'" }, id: 3 },
    { event: name, payload: null, id: 3 }
  ])
})

test('no event name can end the quoted name in a delivery script', () => {
  const rows = [
    { name: "'); globalThis.pwned = 1; ('", shows: 'a quote that would close the literal' },
    { name: 'a\u2028b\u2029c', shows: 'the two line separators' },
    { name: 'tab\there\u0000nul\u007f', shows: 'control characters' },
    { name: '\\\'', shows: 'a backslash before a quote' }
  ]
  for (const row of rows) {
    const page = createPage()
    const seen = []
    const handler = page.internals().transformCallback((e) => seen.push(e))
    listen(page, row.name, 1, handler)
    deliver(page, row.name, '1', [1])
    assert.equal(page.window.pwned, undefined, row.shows)
    assert.deepEqual(plain(seen), [{ event: row.name, payload: 1, id: 1 }], row.shows)
  }
})

test('a delivery whose payload is fetched keeps its place among the deliveries', async () => {
  const page = createPage()
  const internals = page.internals()
  const seen = []
  const handler = internals.transformCallback((e) => seen.push([e.event, e.payload]))
  listen(page, 'big', 1, handler)
  listen(page, 'small', 2, handler)
  const answers = { 41: '"first large"', 42: '"second large"' }
  page.respond = (request) => {
    const id = request.headers.get('Bridge-Channel-Id')
    if (!(id in answers)) return new Response('"data not found"', { headers: { ...jsonOk, 'Bridge-Response': 'error' } })
    return new Response(answers[id], { headers: jsonOk })
  }
  const [fetchFirst, fetchSecond, fetchMissing] = dump({
    fetched_event_delivery_script: [['big', 41, [1]], ['big', 42, [1]], ['big', 43, [1]]]
  }).fetched_event_delivery_script

  page.run(fetchFirst)
  deliver(page, 'small', '1', [2])
  page.run(fetchMissing)
  deliver(page, 'small', '2', [2])
  page.run(fetchSecond)
  assert.deepEqual(seen, [], 'nothing runs before the fetched payload is here')
  for (let i = 0; i < 5; i++) await page.settle()
  assert.deepEqual(plain(seen), [
    ['big', 'first large'],
    ['small', 1],
    ['small', 2],
    ['big', 'second large']
  ])
  // The fetch names its data id, and a failed fetch is logged and skipped.
  assert.deepEqual(page.fetches.map((f) => f.headers.get('Bridge-Channel-Id')), ['41', '43', '42'])
  assert.equal(page.errors.length, 1)
  // With nothing waiting, deliveries run at once again.
  deliver(page, 'small', '3', [2])
  assert.deepEqual(plain(seen).pop(), ['small', 3])
})
