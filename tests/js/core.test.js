'use strict'
const { test } = require('node:test')
const assert = require('node:assert/strict')
const { createPage, shellScripts, listedScripts, dump, outcome, jsonOk } = require('./harness')

test('transformCallback takes its ids from crypto and a one-shot entry removes itself', () => {
  const page = createPage({ randomValues: [7, 8] })
  const internals = page.internals()
  const seen = []
  const once = internals.transformCallback((data) => seen.push(['once', data]), true)
  const kept = internals.transformCallback((data) => seen.push(['kept', data]))
  assert.equal(once, 7)
  assert.equal(kept, 8)

  internals.runCallback(once, 1)
  internals.runCallback(kept, 2)
  internals.runCallback(kept, 3)
  assert.deepEqual(seen, [['once', 1], ['kept', 2], ['kept', 3]])
  assert.equal(internals.callbacks.has(once), false)
  assert.equal(internals.callbacks.has(kept), true)

  internals.unregisterCallback(kept)
  assert.equal(internals.callbacks.has(kept), false)
})

test('a random id that is already in use is drawn again', () => {
  const page = createPage({ randomValues: [5, 5, 6] })
  const internals = page.internals()
  assert.equal(internals.transformCallback(() => {}), 5)
  assert.equal(internals.transformCallback(() => {}), 6)
})

test('runCallback of an unknown id only warns, naming the id', () => {
  const page = createPage()
  page.internals().runCallback(4242, { late: true })
  assert.equal(page.warnings.length, 1)
  assert.match(String(page.warnings[0][0]), /4242/)
  assert.equal(page.errors.length, 0)
})

test('invoke registers two one-shot callbacks and either one removes its twin', async (t) => {
  const cases = [
    { name: 'result', answer: 'callback', value: { ok: 1 }, expect: { resolved: { ok: 1 } } },
    { name: 'error', answer: 'error', value: 'refused', expect: { rejected: 'refused' } }
  ]
  for (const row of cases) {
    await t.test(row.name, async () => {
      const page = createPage()
      // The shell answers by evaluation later, as on the script-message path.
      page.respond = () => new Promise(() => {})
      const internals = page.internals()
      const before = internals.callbacks.size
      const result = outcome(internals.invoke('load_settings'))
      const request = page.lastFetch()
      const ids = {
        callback: Number(request.headers.get('Bridge-Callback')),
        error: Number(request.headers.get('Bridge-Error'))
      }
      assert.notEqual(ids.callback, ids.error)
      assert.equal(internals.callbacks.size, before + 2)

      internals.runCallback(ids[row.answer], row.value)
      assert.deepEqual(await result, row.expect)
      assert.equal(internals.callbacks.size, before)

      // The twin is gone: a second answer finds nothing and only warns.
      const other = row.answer === 'callback' ? 'error' : 'callback'
      internals.runCallback(ids[other], 'late')
      assert.equal(page.warnings.length, 1)
    })
  }
})

test('invokes made before the dispatcher exists are polled for every 50 ms and sent in order', async () => {
  // The shell's scripts with the core script run before the dispatcher, which comes later.
  const pieces = dump()
  const [ipc, base, transport, metadata] = listedScripts()
  const page = createPage({ scripts: [ipc, base, transport, metadata, pieces.core_script] })
  const internals = page.internals()
  internals.invoke('first')
  page.tick(10)
  internals.invoke('second')
  internals.invoke('third')
  assert.equal(page.fetches.length, 0)

  page.tick(40) // 50 ms after the first: one look, still absent.
  assert.equal(page.fetches.length, 0)
  assert.equal(page.timers.length, 1, 'one poll at a time, however many invokes wait')

  page.run(pieces.pattern_ipc_script)
  page.tick(49)
  assert.equal(page.fetches.length, 0)
  page.tick(1)
  assert.deepEqual(
    page.fetches.map((f) => f.url),
    ['ipc://localhost/first', 'ipc://localhost/second', 'ipc://localhost/third']
  )
  assert.equal(page.timers.length, 0)

  internals.invoke('fourth')
  assert.equal(page.lastFetch().url, 'ipc://localhost/fourth', 'sent at once when present')
  await page.settle()
})

test('the installed scripts send at once: the dispatcher exists before the page runs', () => {
  const page = createPage()
  page.internals().invoke('quit_app')
  assert.equal(page.fetches.length, 1)
  assert.equal(page.timers.length, 0)
})

test('convertFileSrc', () => {
  const page = createPage()
  const rows = [
    { args: ['/home/u/a b.png'], expect: 'asset://localhost/%2Fhome%2Fu%2Fa%20b.png' },
    { args: ['/tmp/x.mp3', 'stream'], expect: 'stream://localhost/%2Ftmp%2Fx.mp3' },
    { args: ['/d/ü?#&.txt'], expect: 'asset://localhost/%2Fd%2F%C3%BC%3F%23%26.txt' },
    { args: ['', 'asset'], expect: 'asset://localhost/' }
  ]
  for (const row of rows) {
    assert.equal(page.internals().convertFileSrc(...row.args), row.expect, row.args.join(' '))
  }
})

test('the result of a reloaded page finds fresh state: an old id only warns', async () => {
  const first = createPage({ scripts: shellScripts() })
  first.respond = () => new Promise(() => {})
  first.internals().invoke('load_settings')
  const oldId = Number(first.lastFetch().headers.get('Bridge-Callback'))

  const reloaded = createPage({ randomValues: [oldId + 1, oldId + 2] })
  reloaded.internals().runCallback(oldId, { width: 1 })
  assert.equal(reloaded.warnings.length, 1)
  reloaded.respond = () => new Response('{"a":1}', { headers: jsonOk })
  assert.deepEqual(await outcome(reloaded.internals().invoke('load_settings')), {
    resolved: { a: 1 }
  })
})
