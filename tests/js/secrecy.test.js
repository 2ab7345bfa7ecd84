'use strict'
// What a hostile page can do after the bridge's scripts have run: it must never learn the invoke
// key, and nothing it does makes a request with the key carry a body other than text or bytes.
const { test } = require('node:test')
const assert = require('node:assert/strict')
const { createPage, shellScripts, outcome, plain, jsonOk, DEFAULT_KEY } = require('./harness')
// File is a global from Node 20 on; older versions have it in node:buffer only.
const File = globalThis.File ?? require('node:buffer').File

// Every place a page script can put itself between the bridge and the engine, installed after
// the bridge's scripts, as a page's own scripts would be. Each records what it sees.
const spies = `
  window.seen = []
  const note = (what) => { try { window.seen.push(typeof what === 'string' ? what : JSON_stringify(what)) } catch (e) { window.seen.push(String(what)) } }
  const JSON_stringify = JSON.stringify
  const plainFetch = window.fetch
  window.fetch = function (url, init) { note(init); if (init && init.headers) note(Object.assign({}, init.headers)); return plainFetch(url, init) }
  for (const name of ['set', 'append']) {
    const original = Headers.prototype[name]
    Headers.prototype[name] = function (k, v) { note(k + '=' + v); return original.call(this, k, v) }
  }
  const forEach = Headers.prototype.forEach
  Headers.prototype.forEach = function (f) { note('forEach'); return forEach.call(this, f) }
  JSON.stringify = function (v, r) { note(v); return JSON_stringify(v, r) }
  Object.defineProperty(Object.prototype, 'toJSON', { get() { note(this); return undefined }, configurable: true })
  Object.defineProperty(Object.prototype, 'signal', { get() { note(this); return undefined }, configurable: true })
  Object.defineProperty(Map, Symbol.hasInstance, { value: (v) => { note(v); return false } })
  const post = window.webkit.messageHandlers.ipc.postMessage
  window.webkit.messageHandlers.ipc.postMessage = function (t) { note(t); return post.call(this, t) }
  Function.prototype.call = function () { note(arguments); return Reflect.apply(this, arguments[0], Array.prototype.slice.apply(arguments, [1])) }
`

function keySeen(page) {
  return page.window.seen.some((text) => String(text).includes(DEFAULT_KEY))
}

test('page scripts that wrap fetch, Headers, JSON and the message handler never see the key', async (t) => {
  const rows = [
    { name: 'custom scheme', respond: () => new Response('1', { headers: jsonOk }) },
    { name: 'script message', respond: () => { throw new TypeError('Load failed') } }
  ]
  for (const row of rows) {
    await t.test(row.name, async () => {
      const page = createPage()
      page.respond = row.respond
      page.run(spies)
      const internals = page.internals()
      internals.invoke('save_settings', { width: 1, nested: new (page.run('Map'))([['a', 1]]) }, { headers: { 'X-A': 'b' } })
      internals.invoke('load_settings', page.run('new Uint8Array([1, 2])'))
      page.window.ipc.postMessage('{"cmd":"x"}')
      await page.settle()
      assert.ok(page.window.seen.length > 0, 'the spies ran')
      assert.equal(keySeen(page), false, 'no spy saw the key')
      // The bridge still sent the key, to the engine only.
      const sent = page.fetches.map((f) => f.headers.get('Bridge-Invoke-Key'))
      assert.ok(sent.every((key) => key === DEFAULT_KEY))
      if (row.name === 'script message') {
        const own = page.records().filter((r) => r.cmd !== 'x')
        assert.equal(own.length, 2)
        assert.ok(own.every((r) => r.__BRIDGE_INVOKE_KEY__ === DEFAULT_KEY))
        assert.equal(own[0].payload.width, 1)
      }
    })
  }
})

test('whatever the page passes or replaces, a request with the key carries text or bytes only', async () => {
  const page = createPage({ before: (p) => Object.assign(p.window, { Blob, File, FormData }) })
  page.respond = () => new Response('1', { headers: jsonOk })
  // Blobs and forms that claim to be byte containers, and constructors that hand out blobs.
  page.run(`
    Object.defineProperty(ArrayBuffer, Symbol.hasInstance, { value: () => true })
    window.Uint8Array = function () { return new Blob(['x']) }
    ArrayBuffer.isView = () => true
    Array.isArray = () => true
  `)
  const payloads = ['new Blob(["x"])', 'new File(["x"], "f")', 'new Blob([])', '(() => { const f = new FormData(); f.append("a", new Blob(["q"])); return f })()']
  for (const payload of payloads) {
    page.internals().invoke('save_settings', page.run(payload))
  }
  await page.settle()
  assert.equal(page.fetches.length, payloads.length)
  for (const request of page.fetches) {
    const body = request.body
    const kind = typeof body === 'string' ? 'text' : body instanceof ArrayBuffer || ArrayBuffer.isView(body) ? 'bytes' : Object.prototype.toString.call(body)
    assert.ok(kind === 'text' || kind === 'bytes', kind)
  }
})

test('with admitted origins the scripts run only on those origins', () => {
  const admittedOrigins = [
    { scheme: 'bridge', host: 'localhost', port: null },
    { scheme: 'http', host: '127.0.0.1', port: '3001' },
    { scheme: 'https', host: 'talvo.pruvel.com', port: null },
    { scheme: 'https', host: '*.example.com', port: '' }
  ]
  const scripts = shellScripts({ admittedOrigins })
  const rows = [
    { href: ['bridge:', 'localhost', ''], bridge: true },
    { href: ['http:', '127.0.0.1', '3001'], bridge: true },
    { href: ['http:', '127.0.0.1', '3000'], bridge: false },
    { href: ['http:', '127.0.0.2', '3001'], bridge: false },
    { href: ['https:', '127.0.0.1', '3001'], bridge: false },
    { href: ['https:', 'talvo.pruvel.com', '8443'], bridge: true },
    { href: ['https:', 'talvo.pruvel.com.evil.test', ''], bridge: false },
    { href: ['https:', 'a.example.com', ''], bridge: true },
    { href: ['https:', 'a.example.com', '444'], bridge: false },
    { href: ['about:', '', ''], bridge: false },
    { href: ['blob:', '', ''], bridge: false }
  ]
  for (const row of rows) {
    const [protocol, hostname, port] = row.href
    const page = createPage({
      scripts,
      before: (p) => {
        p.window.location = { protocol, hostname, port }
      }
    })
    const globals = ['isBridge', '__BRIDGE_INTERNALS__', 'ipc', '__BRIDGE_EVENT_PLUGIN_INTERNALS__']
    for (const name of globals) {
      assert.equal(name in page.window, row.bridge, `${row.href.join('')} ${name}`)
    }
  }
})
