'use strict'
const { test } = require('node:test')
const assert = require('node:assert/strict')
const { createPage } = require('./harness')

function bodyBytes(body) {
  if (body !== null && typeof body === 'object' && typeof body.byteLength === 'number') {
    return Array.from(new Uint8Array(body.buffer || body, body.byteOffset || 0, body.byteLength))
  }
  return body
}

// Each row builds its payload inside the page's realm, as page code would.
const rows = [
  { name: 'plain object', payload: '({ a: 1, b: [true, null] })', type: 'application/json', body: '{"a":1,"b":[true,null]}', record: { a: 1, b: [true, null] } },
  { name: 'Map becomes an object', payload: 'new Map([["x", 1], ["y", new Map([["z", 2]])]])', type: 'application/json', body: '{"x":1,"y":{"z":2}}', record: { x: 1, y: { z: 2 } } },
  { name: 'nested Uint8Array', payload: '({ data: new Uint8Array([1, 2, 255]) })', type: 'application/json', body: '{"data":[1,2,255]}', record: { data: [1, 2, 255] } },
  { name: 'nested ArrayBuffer', payload: '({ data: new Uint8Array([9, 8]).buffer })', type: 'application/json', body: '{"data":[9,8]}', record: { data: [9, 8] } },
  { name: 'object with the serialise method', payload: '({ r: { rid: 4, __BRIDGE_TO_IPC_KEY__() { return this.rid } } })', type: 'application/json', body: '{"r":4}', record: { r: 4 } },
  { name: 'string', payload: '"text"', type: 'application/json', body: '"text"', record: 'text' },
  { name: 'null', payload: 'null', type: 'application/json', body: 'null', record: null },
  { name: 'top-level ArrayBuffer', payload: 'new Uint8Array([1, 2, 3]).buffer', type: 'application/octet-stream', bytes: [1, 2, 3], record: [1, 2, 3] },
  { name: 'top-level Uint8Array', payload: 'new Uint8Array([4, 5])', type: 'application/octet-stream', bytes: [4, 5], record: [4, 5] },
  { name: 'top-level typed-array view', payload: 'new Uint16Array([258])', type: 'application/octet-stream', bytes: [2, 1], record: { 0: 258 } },
  { name: 'top-level array of bytes', payload: '[1, 2, 250]', type: 'application/octet-stream', bytes: [1, 2, 250], record: [1, 2, 250] }
]

test('payloads over the custom scheme: content type and body', () => {
  for (const row of rows) {
    const page = createPage()
    page.respond = () => new Promise(() => {})
    page.internals().invoke('cmd', page.run(row.payload))
    const request = page.lastFetch()
    assert.equal(request.headers.get('Content-Type'), row.type, row.name)
    if (row.bytes) {
      assert.deepEqual(bodyBytes(request.body), row.bytes, row.name)
    } else {
      assert.equal(request.body, row.body, row.name)
    }
  }
})

test('payloads in the script-message record: byte values as arrays of numbers', async () => {
  for (const row of rows) {
    const page = createPage()
    page.respond = () => {
      throw new TypeError('Load failed')
    }
    page.internals().invoke('cmd', page.run(row.payload))
    await page.settle()
    assert.deepEqual(page.records()[0].payload, row.record, row.name)
  }
})
