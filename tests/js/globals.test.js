'use strict'
const { test } = require('node:test')
const assert = require('node:assert/strict')
const { createPage, shellScripts, dump, plain } = require('./harness')

// Every page global, as an expression in the page and where it hangs.
const globals = [
  { owner: 'window', name: 'isBridge' },
  { owner: 'window', name: '__BRIDGE_INTERNALS__' },
  { owner: 'window', name: 'ipc' },
  { owner: 'window', name: '__internal_unstable_listeners_function_id__' },
  { owner: 'window', name: '__BRIDGE_EVENT_PLUGIN_INTERNALS__' },
  { owner: 'window.__BRIDGE_INTERNALS__', name: 'postMessage' },
  { owner: 'window.__BRIDGE_INTERNALS__', name: 'metadata' },
  { owner: 'window.__BRIDGE_INTERNALS__', name: '__BRIDGE_PATTERN__' },
  { owner: 'window.__BRIDGE_INTERNALS__', name: 'ipc' },
  { owner: 'window.__BRIDGE_INTERNALS__', name: 'convertFileSrc' },
  { owner: 'window.__BRIDGE_INTERNALS__', name: 'transformCallback' },
  { owner: 'window.__BRIDGE_INTERNALS__', name: 'unregisterCallback' },
  { owner: 'window.__BRIDGE_INTERNALS__', name: 'runCallback' },
  { owner: 'window.__BRIDGE_INTERNALS__', name: 'callbacks' },
  { owner: 'window.__BRIDGE_INTERNALS__', name: 'invoke' }
]

// Errors thrown in the page come from its own realm.
const isTypeError = (e) => e.name === 'TypeError'

test('page globals are read-only, hidden from enumeration and cannot be redefined', () => {
  const page = createPage()
  for (const { owner, name } of globals) {
    const where = `${owner}.${name}`
    const before = page.run(where)
    assert.notEqual(before, undefined, where)
    page.run(`${where} = 'replaced'`) // a sloppy-mode page script: silently ignored
    assert.equal(page.run(where), before, where)
    assert.throws(() => page.run(`'use strict'; ${where} = 1`), isTypeError, where)
    assert.throws(
      () => page.run(`Object.defineProperty(${owner}, '${name}', { value: 1 })`),
      isTypeError,
      where
    )
    assert.equal(page.run(`delete ${where}`), false, where)
    assert.equal(page.run(`Object.keys(${owner}).includes('${name}')`), false, where)
  }
})

test('plugins stays an ordinary member that services extend', () => {
  const page = createPage()
  assert.deepEqual(plain(page.run('Object.keys(window.__BRIDGE_INTERNALS__)')), ['plugins'])
  assert.deepEqual(plain(page.internals().plugins), { path: { sep: '/', delimiter: ':' } })
})

test('values of the globals', () => {
  const page = createPage()
  const internals = page.internals()
  assert.equal(page.window.isBridge, true)
  assert.deepEqual(plain(internals.metadata), {
    currentWindow: { label: 'main' },
    currentWebview: { label: 'main' }
  })
  assert.deepEqual(plain(internals.__BRIDGE_PATTERN__), { pattern: 'brownfield' })
  assert.ok(Object.isFrozen(internals.__BRIDGE_PATTERN__))
  assert.ok(Object.isFrozen(internals.ipc))
  assert.ok(Object.isFrozen(page.window.ipc))
  assert.deepEqual(Object.keys(page.window.ipc), ['postMessage'])
  assert.equal(page.run('window.__BRIDGE_INTERNALS__.callbacks instanceof Map'), true)
})

test('window.ipc posts the text to the script-message handler "ipc"', () => {
  const page = createPage()
  page.window.ipc.postMessage('{"cmd":"x"}')
  assert.deepEqual(page.messages, ['{"cmd":"x"}'])
})

test('the pattern dispatcher forwards a message unchanged to postMessage', () => {
  const page = createPage()
  page.respond = () => new Promise(() => {})
  page.internals().ipc({ cmd: 'quit_app', callback: 1, error: 2, payload: { a: 1 } })
  assert.equal(page.lastFetch().url, 'ipc://localhost/quit_app')
  assert.equal(page.lastFetch().headers.get('Bridge-Callback'), '1')
  assert.equal(page.lastFetch().body, '{"a":1}')
})

test('labels are filled in as strings, whatever they contain', () => {
  for (const label of ['main', "it's", 'back\\slash', '"q"', '</script>']) {
    const page = createPage({ scripts: shellScripts({ windowLabel: label, webviewLabel: label + '!' }) })
    assert.equal(page.internals().metadata.currentWindow.label, label)
    assert.equal(page.internals().metadata.currentWebview.label, label + '!')
  }
})

test('an existing __BRIDGE_INTERNALS__ is kept by the base script', () => {
  const page = createPage({
    before(p) {
      p.window.__BRIDGE_INTERNALS__ = { plugins: {}, mine: true }
    }
  })
  assert.equal(page.internals().mine, true)
  assert.equal(typeof page.internals().invoke, 'function')
})

test('assembly order: ipc, base, transport, metadata, core bundle, services wrapped, global scripts', () => {
  const scripts = dump({
    assemble: {
      invoke_key: 'k',
      service_scripts: ['var serviceLocal = 1; window.order.push("service 1")', 'window.order.push("service 2")'],
      global_scripts: ['window.order.push("global")']
    }
  }).assemble
  assert.equal(scripts.length, 8)
  const page = createPage({
    scripts,
    before(p) {
      p.window.order = []
    }
  })
  assert.deepEqual(plain(page.window.order), ['service 1', 'service 2', 'global'])
  assert.equal(page.run('typeof serviceLocal'), 'undefined', 'each service runs in its own scope')
  assert.match(scripts[0], /messageHandlers\.ipc/)
  assert.match(scripts[3], /currentWindow/)
  for (const script of scripts) assert.doesNotMatch(script, /__TEMPLATE_/)
})

test('installed as one script: the same order and scopes, a failing script stops only itself', () => {
  const options = {
    invoke_key: 'k',
    service_scripts: [
      'var serviceLocal = 1; window.order.push("service 1")',
      'window.order.push("service 2"); throw new Error("service 2 broke")'
    ],
    global_scripts: ['const shared = 1; window.order.push("global")', 'const shared = 2; window.order.push("second global")']
  }
  const page = createPage({
    scripts: [dump({ install: options }).install],
    before(p) {
      p.window.order = []
    }
  })
  assert.deepEqual(plain(page.window.order), ['service 1', 'service 2', 'global', 'second global'])
  assert.equal(page.run('typeof serviceLocal'), 'undefined', 'each service runs in its own scope')
  assert.equal(page.run('typeof shared'), 'undefined', 'top-level constants stay in their own block')
  assert.equal(page.errors.length, 1)
  assert.match(String(page.errors[0][0]), /service 2 broke/)
  assert.equal(typeof page.internals().invoke, 'function')
})

test('installed as one script behind a single origin test', () => {
  const admitted = [{ scheme: 'http', host: '127.0.0.1', port: '3001' }]
  const script = dump({ install: { invoke_key: 'k', admitted_origins: admitted } }).install
  assert.equal(script.split('window.location').length - 1, 1, 'the location is tested once')
  assert.ok(script.startsWith('if ('))
})

test('json_parse_literal gives back the JSON value', () => {
  const texts = [
    '{"a":"it\'s"}',
    '"back\\\\slash \\" quote"',
    '{\n  "indented": [1,\r\n 2]\n}',
    '"\u2028\u2029 line separators"',
    '"</script><!--"',
    '"\\u0027\\u005c"',
    '[]',
    'null'
  ]
  const literals = dump({ json_parse_literal: texts }).json_parse_literal
  const page = createPage()
  texts.forEach((text, i) => {
    assert.match(literals[i], /^JSON\.parse\('.*'\)$/s)
    assert.deepEqual(plain(page.run(literals[i])), JSON.parse(text), text)
  })
})
