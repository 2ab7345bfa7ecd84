'use strict'
// The error page's script, taken from the shipped template, on a small fake DOM with a stand-in
// for navigator.getGamepads: what a controller's buttons and the keys invoke, that a held button
// acts once, that only a button held when the page loads is no press, that nothing reads the pads
// while none is connected or the page is hidden, that the countdown changes the page at most once
// a second, and that a failed retry updates the page in place.
const { test } = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const path = require('node:path')
const vm = require('node:vm')

const templatePath = path.resolve(__dirname, '..', '..', 'app', 'pages', 'error.html')

// The text of the template's one script element, as the shell hashes and the engine runs it.
function pageScript() {
  const html = fs.readFileSync(templatePath, 'utf8')
  const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)]
  assert.equal(scripts.length, 1, 'the error page has one script element')
  return scripts[0][1]
}

const STANDARD = { A: 0, B: 1, X: 2, Y: 3 }
const STORED = { display: { width: 1600, height: 900, mode: 'fullscreen' } }

// A pad as the engine reports it: `down` lists the indices of the buttons held.
function gamepad({ index = 0, mapping = 'standard', down = [] } = {}) {
  const buttons = Array.from({ length: 17 }, (_, i) => ({ pressed: down.includes(i), value: down.includes(i) ? 1 : 0 }))
  return { index, id: 'Test pad', connected: true, mapping, buttons, axes: [0, 0, 0, 0] }
}

function eventTarget() {
  const listeners = new Map()
  return {
    listeners,
    addEventListener(type, listener) {
      if (!listeners.has(type)) listeners.set(type, [])
      listeners.get(type).push(listener)
    },
    dispatch(type, event = {}) {
      for (const listener of listeners.get(type) || []) listener(event)
    }
  }
}

// The page with its script run in a fresh context. `padsAtLoad` are the pads getGamepads already
// returns when the page loads.
function errorPage({ retrySeconds = 0, start = 1_000_000_500, padsAtLoad = [], copyFails = null } = {}) {
  let now = start
  let nextTimer = 1
  const timers = new Map()
  const invokes = []
  const statusTexts = []
  const pads = []
  for (const pad of padsAtLoad) pads[pad.index] = pad
  let padReads = 0
  let timersRun = 0

  const elements = new Map()
  const texts = {}
  for (const id of ['status', 'retry', 'windowed', 'quit', 'copy', 'reason-zh', 'reason-en', 'address']) {
    const el = eventTarget()
    let text = ''
    Object.defineProperty(el, 'textContent', {
      get: () => text,
      set: (value) => {
        text = value
        texts[id] = value
        if (id === 'status') statusTexts.push(value)
      }
    })
    elements.set(id, el)
  }
  const document = Object.assign(eventTarget(), {
    visibilityState: 'visible',
    body: { dataset: { retrySeconds: String(retrySeconds) } },
    getElementById: (id) => elements.get(id) || null
  })
  const window = eventTarget()
  Object.assign(window, {
    document,
    navigator: {
      getGamepads() {
        padReads++
        return pads.slice()
      }
    },
    __BRIDGE_INTERNALS__: {
      invoke(command, args) {
        // Copied out of the page's realm, so that deepEqual compares values only.
        invokes.push(args === undefined ? [command] : [command, JSON.parse(JSON.stringify(args))])
        if (command === 'copy_report' && copyFails) return Promise.reject(copyFails)
        return Promise.resolve(command === 'load_settings' ? STORED : null)
      }
    },
    setTimeout(fn, ms = 0) {
      const id = nextTimer++
      timers.set(id, { at: now + Math.max(0, ms), fn })
      return id
    },
    clearTimeout(id) {
      timers.delete(id)
    },
    Date: class extends Date {
      static now() {
        return now
      }
    },
    String,
    Number,
    Math,
    Boolean,
    Map,
    Set,
    Promise
  })
  window.window = window
  vm.runInNewContext(pageScript(), window, { filename: 'error.html' })

  const page = {
    invokes,
    statusTexts,
    texts,
    window,
    timers,
    get padReads() {
      return padReads
    },
    get timersRun() {
      return timersRun
    },
    // Runs the timers due within `ms`, in order, then lets the page's promises settle.
    async advance(ms) {
      const end = now + ms
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0]
        if (!due) break
        timers.delete(due[0])
        now = due[1].at
        timersRun++
        due[1].fn()
        await settle()
      }
      now = end
      await settle()
    },
    connect(pad) {
      pads[pad.index] = pad
      window.dispatch('gamepadconnected', { gamepad: pad })
    },
    disconnect(index) {
      const pad = pads[index]
      pads[index] = null
      window.dispatch('gamepaddisconnected', { gamepad: pad })
    },
    hold(index, down, mapping) {
      pads[index] = gamepad({ index, down, mapping })
    },
    setVisibility(state) {
      document.visibilityState = state
      document.dispatch('visibilitychange')
    },
    async key(key, modifiers = {}) {
      let prevented = false
      window.dispatch('keydown', { key, repeat: false, ...modifiers, preventDefault: () => { prevented = true } })
      await settle()
      return prevented
    },
    async click(id) {
      elements.get(id).dispatch('click')
      await settle()
    }
  }
  return page
}

function settle() {
  return new Promise((resolve) => setImmediate(resolve))
}

const POLL = 50 // the page's pad reading interval; the tests step in whole reads

const WINDOWED = [['load_settings'], ['save_settings', { width: 1600, height: 900, mode: 'windowed' }]]

test('each face button of a standard pad does what its glyph says, once per press', async () => {
  const cases = [
    { what: 'A retries', down: [STANDARD.A], expected: [['retry_load']] },
    { what: 'B quits', down: [STANDARD.B], expected: [['quit_app']] },
    { what: 'Y switches to windowed at the stored size', down: [STANDARD.Y], expected: WINDOWED },
    { what: 'X copies the report', down: [STANDARD.X], expected: [['copy_report']] },
    { what: 'a shoulder button does nothing', down: [4, 5, 6, 7], expected: [] },
    { what: 'a pad without the standard layout is not read for actions', down: [STANDARD.B], mapping: '', expected: [] }
  ]
  for (const c of cases) {
    const page = errorPage()
    page.connect(gamepad({ mapping: c.mapping ?? 'standard' }))
    await page.advance(POLL * 2)
    page.hold(0, c.down, c.mapping)
    // Held for a second: still one press.
    await page.advance(1000)
    assert.deepEqual(page.invokes, c.expected, c.what)
  }
})

test('a button acts again only after it was let go', async () => {
  const page = errorPage()
  page.connect(gamepad())
  await page.advance(POLL)
  page.hold(0, [STANDARD.A])
  await page.advance(POLL * 10)
  page.hold(0, [])
  await page.advance(POLL)
  page.hold(0, [STANDARD.A])
  await page.advance(POLL * 10)
  assert.deepEqual(page.invokes, [['retry_load'], ['retry_load']])
})

test('only a button already held when the page loads is no press', async () => {
  const page = errorPage({ padsAtLoad: [gamepad({ down: [STANDARD.B] })] })
  await page.advance(1000)
  assert.deepEqual(page.invokes, [], 'a B held from before the page quits nothing')
  page.hold(0, [])
  await page.advance(POLL)
  page.hold(0, [STANDARD.B])
  await page.advance(POLL)
  assert.deepEqual(page.invokes, [['quit_app']])
})

test('a pad the engine first reports after the load counts what it reports down as a press', async () => {
  const cases = [
    { what: 'A retries once', down: [STANDARD.A], expected: [['retry_load']] },
    { what: 'B quits', down: [STANDARD.B], expected: [['quit_app']] },
    { what: 'Y switches to windowed', down: [STANDARD.Y], expected: WINDOWED },
    { what: 'nothing down does nothing', down: [], expected: [] }
  ]
  for (const c of cases) {
    const page = errorPage()
    await page.advance(1000)
    // The engine reports the pad with its first press; the press may be over by the next read.
    page.connect(gamepad({ down: c.down }))
    await page.advance(1)
    assert.deepEqual(page.invokes, c.expected, `${c.what}, at once`)
    page.hold(0, c.down)
    await page.advance(1000)
    page.hold(0, [])
    await page.advance(POLL * 2)
    assert.deepEqual(page.invokes, c.expected, `${c.what}, once for the whole press`)
  }
})

test('two pads are read apart: a press on either acts', async () => {
  const page = errorPage({ padsAtLoad: [gamepad({ index: 0, down: [STANDARD.A] })] })
  page.connect(gamepad({ index: 1 }))
  await page.advance(POLL)
  page.hold(1, [STANDARD.A])
  await page.advance(POLL * 4)
  assert.deepEqual(page.invokes, [['retry_load']], 'pad 0 held A throughout, pad 1 pressed it')
})

test('a failed automatic retry updates the page in place and keeps the pads it knows', async () => {
  const page = errorPage({ retrySeconds: 2 })
  // The pad comes with its first press: A retries.
  page.connect(gamepad({ down: [STANDARD.A] }))
  await page.advance(POLL)
  page.hold(0, [])
  await page.advance(2000)
  assert.match(page.statusTexts.at(-1), /Trying again…$/)
  const timersBefore = page.timers.size
  page.window.retryFailed({ reasonZh: '连接被拒绝。', reasonEn: 'The connection was refused.', address: 'http://127.0.0.1:3002/<b>', retrySeconds: 4 })
  assert.equal(page.texts['reason-zh'], '连接被拒绝。')
  assert.equal(page.texts['reason-en'], 'The connection was refused.')
  assert.equal(page.texts.address, 'http://127.0.0.1:3002/<b>')
  assert.match(page.statusTexts.at(-1), /Trying again in 4 s\.$/)
  assert.equal(page.timers.size, timersBefore + 1, 'one countdown runs')
  // B pressed right after the retry quits at the first press.
  page.hold(0, [STANDARD.B])
  await page.advance(POLL)
  assert.deepEqual(page.invokes, [['retry_load'], ['quit_app']])
  await page.advance(5000)
  assert.match(page.statusTexts.at(-1), /Trying again…$/)
  assert.equal(page.timers.size, 1, 'only the pad reading is left')
})

test('a new failure during the countdown replaces it', async () => {
  const page = errorPage({ retrySeconds: 30 })
  await page.advance(5000)
  page.window.retryFailed({ reasonZh: 'z', reasonEn: 'e', address: 'a', retrySeconds: 3 })
  await page.advance(10_000)
  const countdown = page.statusTexts.filter((t) => t.includes('Trying again in')).map((t) => Number(t.match(/in (\d+) s/)[1]))
  assert.deepEqual(countdown, [30, 3, 2, 1])
  assert.equal(page.timers.size, 0)
})

test('without a connected pad nothing reads the pads or waits on a timer', async () => {
  const page = errorPage()
  assert.equal(page.timers.size, 0, 'no timer runs on a page with no countdown and no pad')
  assert.equal(page.padReads, 1, 'the pads are read once at load')
  await page.advance(10_000)
  assert.equal(page.padReads, 1)

  page.connect(gamepad())
  await page.advance(1000)
  const reads = page.padReads
  assert.ok(reads > 1 && reads - 1 <= 1000 / POLL, `read ${reads - 1} times in a second`)
  page.disconnect(0)
  await page.advance(1000)
  assert.equal(page.padReads, reads, 'reading stops with the last pad gone')
  assert.equal(page.timers.size, 0)
})

test('a hidden page reads no pad and reads afresh when shown again', async () => {
  const page = errorPage()
  page.connect(gamepad())
  await page.advance(POLL)
  page.setVisibility('hidden')
  const reads = page.padReads
  page.hold(0, [STANDARD.A])
  await page.advance(1000)
  assert.equal(page.padReads, reads)
  assert.equal(page.timers.size, 0)
  page.setVisibility('visible')
  await page.advance(1000)
  assert.deepEqual(page.invokes, [], 'A held while hidden is no press')
  page.hold(0, [])
  await page.advance(POLL)
  page.hold(0, [STANDARD.A])
  await page.advance(POLL)
  assert.deepEqual(page.invokes, [['retry_load']])
})

test('the keys and the buttons still work', async () => {
  const cases = [
    { key: 'r', expected: [['retry_load']] },
    { key: 'R', expected: [['retry_load']] },
    { key: 'q', expected: [['quit_app']] },
    { key: 'w', expected: WINDOWED },
    { key: 'c', expected: [['copy_report']] },
    { key: 'C', expected: [['copy_report']] },
    { key: 'x', expected: [], prevented: false },
    { key: 'q', modifiers: { ctrlKey: true }, expected: [], prevented: false },
    { key: 'r', modifiers: { repeat: true }, expected: [], prevented: false }
  ]
  for (const c of cases) {
    const page = errorPage()
    const prevented = await page.key(c.key, c.modifiers)
    assert.deepEqual(page.invokes, c.expected, `key ${c.key} ${JSON.stringify(c.modifiers || {})}`)
    assert.equal(prevented, c.prevented ?? true, `key ${c.key} prevented`)
  }
  for (const [id, expected] of [['retry', [['retry_load']]], ['quit', [['quit_app']]], ['windowed', WINDOWED], ['copy', [['copy_report']]]]) {
    const page = errorPage()
    await page.click(id)
    assert.deepEqual(page.invokes, expected, `the ${id} button`)
  }
})

test('copying says so on the page, and says why when it fails', async () => {
  const page = errorPage()
  await page.key('c')
  assert.match(page.statusTexts.at(-1), /The report is on the clipboard/)
  const failing = errorPage({ copyFails: 'window not found: main' })
  await failing.key('c')
  assert.equal(failing.statusTexts.at(-1), 'window not found: main')
})

test('the countdown changes the page in steps, once a second at most, and stops when over', async () => {
  const cases = [
    { seconds: 4, shown: [4, 3, 2, 1] },
    { seconds: 10, shown: [10, 9, 8, 7, 6, 5, 4, 3, 2, 1] },
    { seconds: 16, shown: [16, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1] },
    { seconds: 60, shown: [60, 50, 40, 30, 20, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1] }
  ]
  for (const c of cases) {
    const page = errorPage({ retrySeconds: c.seconds, start: 1_000_000_321 })
    const at = []
    const texts = page.statusTexts
    const watch = async (ms) => {
      for (let t = 0; t < ms; t += 100) {
        const before = texts.length
        await page.advance(100)
        if (texts.length !== before) at.push(t + 100)
      }
    }
    await watch(c.seconds * 1000 + 5000)
    const countdown = texts.filter((t) => t.includes('Trying again in')).map((t) => Number(t.match(/in (\d+) s/)[1]))
    assert.deepEqual(countdown, c.shown, `${c.seconds} s: ${JSON.stringify(texts)}`)
    assert.equal(texts.length, c.shown.length + 1, `${c.seconds} s: one change per step`)
    assert.match(texts.at(-1), /^正在重试… Trying again…$/)
    assert.equal(at.at(-1), c.seconds * 1000, 'the last change comes when the time is up')
    assert.ok(at.every((t, i) => i === 0 || t - at[i - 1] >= 1000), `changes at ${at}`)
    assert.equal(page.timersRun, c.shown.length, 'one wake-up for each change')
    assert.equal(page.timers.size, 0, 'no timer is left once the countdown is over')
  }
})
