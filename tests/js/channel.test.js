'use strict'
const { test } = require('node:test')
const assert = require('node:assert/strict')
const { createPage, dump, plain, jsonOk } = require('./harness')

const m = (index, message = `m${index}`) => ({ message, index })
const end = (index) => ({ end: true, index })

test('page-channel messages are delivered in index order and released after the last', () => {
  const rows = [
    { name: 'in order', arrivals: [m(0), m(1), m(2), end(3)], releasedAfter: 4 },
    { name: 'early ones held back', arrivals: [m(2), m(0), m(1), end(3)], releasedAfter: 4 },
    { name: 'end before the messages', arrivals: [end(3), m(1), m(0), m(2)], releasedAfter: 4 },
    { name: 'end between', arrivals: [m(0), end(3), m(2), m(1)], releasedAfter: 4 },
    { name: 'end of an empty channel', arrivals: [end(0)], releasedAfter: 1 },
    { name: 'a repeated index is dropped', arrivals: [m(0), m(0, 'again'), m(1), end(2)], releasedAfter: 4, delivered: ['m0', 'm1'] },
    { name: 'nothing after the release', arrivals: [m(0), end(1), m(1)], releasedAfter: 2, delivered: ['m0'] },
    { name: 'no end: never released', arrivals: [m(1), m(0)], releasedAfter: null, delivered: ['m0', 'm1'] },
    { name: 'JSON values of any kind', arrivals: [m(1, null), m(0, { a: [1] }), end(2)], releasedAfter: 3, delivered: [{ a: [1] }, null] }
  ]
  const page = createPage()
  const createChannelReceiver = page.run(dump().channel_order_script)
  for (const row of rows) {
    const delivered = []
    let releases = []
    let step = 0
    const receive = createChannelReceiver(
      (message) => delivered.push(message),
      () => releases.push(step)
    )
    for (const data of row.arrivals) {
      step++
      receive(page.run(`(${JSON.stringify(data)})`))
    }
    const expected = row.delivered || row.arrivals.filter((d) => !d.end).map((d) => d.message).sort()
    assert.deepEqual(plain(delivered), expected, row.name)
    assert.deepEqual(releases, row.releasedAfter === null ? [] : [row.releasedAfter], row.name)
  }
})

test('a page channel over runCallback: a fetched large message keeps its place', async () => {
  const page = createPage()
  const internals = page.internals()
  const createChannelReceiver = page.run(dump().channel_order_script)
  const delivered = []
  let released = false
  const id = internals.transformCallback(
    createChannelReceiver(
      (message) => delivered.push(message),
      () => {
        released = true
        internals.unregisterCallback(id)
      }
    )
  )
  let answerFetch
  page.respond = () => new Promise((resolve) => (answerFetch = resolve))
  const [fetchScript] = dump({ channel_fetch_script: [[id, 77, 0]] }).channel_fetch_script

  page.run(fetchScript) // message 0 is large and goes through the data store
  page.run(`window.__BRIDGE_INTERNALS__.runCallback(${id}, { message: 'small', index: 1 })`)
  page.run(`window.__BRIDGE_INTERNALS__.runCallback(${id}, { end: true, index: 2 })`)
  assert.deepEqual(delivered, [])
  assert.equal(released, false)

  const request = page.lastFetch()
  assert.equal(request.url, 'ipc://localhost/plugin%3A__BRIDGE_CHANNEL__%7Cfetch')
  assert.equal(request.headers.get('Bridge-Channel-Id'), '77')
  answerFetch(new Response('{"big":true}', { headers: jsonOk }))
  await page.settle()

  assert.deepEqual(plain(delivered), [{ big: true }, 'small'])
  assert.equal(released, true)
  assert.equal(internals.callbacks.has(id), false)
})

test('the fetch script of a reply channel passes the bare value; a failure goes to console.error', async () => {
  const rows = [
    { name: 'reply channel', index: null, answer: () => new Response('[1,2]', { headers: jsonOk }), expect: [1, 2] },
    { name: 'page channel', index: 5, answer: () => new Response('"v"', { headers: jsonOk }), expect: { message: 'v', index: 5 } },
    { name: 'data not found', index: 0, answer: () => new Response('"data not found"', { headers: { 'Bridge-Response': 'error', 'Content-Type': 'application/json' } }), error: 'data not found' }
  ]
  for (const row of rows) {
    const page = createPage()
    const received = []
    const id = page.internals().transformCallback((value) => received.push(value))
    page.respond = row.answer
    const [script] = dump({ channel_fetch_script: [[id, 1, row.index]] }).channel_fetch_script
    page.run(script)
    await page.settle()
    if (row.error) {
      assert.deepEqual(received, [], row.name)
      assert.deepEqual(page.errors, [[row.error]], row.name)
    } else {
      assert.deepEqual(plain(received), [row.expect], row.name)
      assert.deepEqual(page.errors, [], row.name)
    }
  }
})
