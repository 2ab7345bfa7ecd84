// @ts-check
// A game-style page for the Talvo desktop shell. It uses only the page global __BRIDGE__:
// it shows and changes the stored display mode, lists the window's and monitor's state, logs
// every window event it receives, and quits through quit_app.
//
// `// @ts-check` above has TypeScript check this plain script against types/bridge.d.ts (the
// shell's test suite compiles it so); the JSDoc comments give the types the compiler cannot see.
//
// Opened with ?automation, it also takes steps from GET /next and reports each outcome with
// POST /report, so that a test can drive it (see tests/e2e/sample_page_test.cpp).
'use strict'

const bridge = window.__BRIDGE__
const automation = new URLSearchParams(location.search).has('automation')
/** @type {Array<{event: string, payload: unknown}>} */
const events = []

// The page's own elements, which are always there.
/** @param {string} id */
function $(id) {
  return /** @type {HTMLElement} */ (document.getElementById(id))
}

/** @param {unknown} value */
function text(value) {
  return typeof value === 'string' ? value : JSON.stringify(value)
}

// A failed call rejects with the shell's text, e.g. "Command plugin:window|set_size not
// allowed by ACL"; anything else that was thrown is turned into text.
/** @param {unknown} error */
function failureText(error) {
  if (typeof error === 'string') return error
  const message = error && /** @type {{message?: unknown}} */ (error).message
  return String(message ? message : error)
}

// Both commands answer with the stored record: {display: {width, height, mode}}.
async function loadSettings() {
  const stored = (await bridge.core.invoke('load_settings')).display
  $('stored').textContent = `${stored.width} × ${stored.height}, ${stored.mode}`
  const modeInput = /** @type {HTMLInputElement} */ (document.querySelector(`input[name=mode][value=${stored.mode}]`))
  modeInput.checked = true
  const sizeSelect = /** @type {HTMLSelectElement} */ (document.querySelector('select[name=size]'))
  sizeSelect.value = `${stored.width}x${stored.height}`
  return stored
}

// A size or mode outside the accepted ones is not an error: the shell stores its default.
/**
 * @param {number} width
 * @param {number} height
 * @param {Bridge.DisplayMode} mode
 */
async function saveSettings(width, height, mode) {
  const stored = (await bridge.core.invoke('save_settings', { width, height, mode })).display
  $('save-answer').textContent = `stored ${text(stored)}`
  await loadSettings()
  return stored
}

// The window's and its monitor's state, each entry either its value or its failure.
async function windowState() {
  const win = bridge.window.getCurrentWindow()
  /** @type {Record<string, () => unknown>} */
  const queries = {
    label: () => win.label,
    title: () => win.title(),
    innerSize: () => win.innerSize(),
    outerSize: () => win.outerSize(),
    innerPosition: () => win.innerPosition(),
    outerPosition: () => win.outerPosition(),
    scaleFactor: () => win.scaleFactor(),
    theme: () => win.theme(),
    isFullscreen: () => win.isFullscreen(),
    isDecorated: () => win.isDecorated(),
    isMaximized: () => win.isMaximized(),
    isFocused: () => win.isFocused(),
    isVisible: () => win.isVisible(),
    currentMonitor: () => bridge.window.currentMonitor(),
    primaryMonitor: () => bridge.window.primaryMonitor(),
    appName: () => bridge.app.getName(),
    appVersion: () => bridge.app.getVersion(),
    bridgeVersion: () => bridge.app.getBridgeVersion()
  }
  const names = Object.keys(queries)
  const outcomes = await Promise.allSettled(names.map((name) => queries[name]()))
  /** @type {State} */
  const state = {}
  names.forEach((name, i) => {
    const outcome = outcomes[i]
    state[name] =
      outcome.status === 'fulfilled'
        ? { value: JSON.parse(JSON.stringify(outcome.value === undefined ? null : outcome.value)) }
        : { error: failureText(outcome.reason) }
  })
  showState(state)
  return state
}

/** @typedef {Record<string, {value: unknown} | {error: string}>} State */

/** @param {State} state */
function showState(state) {
  const table = /** @type {HTMLTableElement} */ ($('state'))
  table.replaceChildren()
  for (const [name, entry] of Object.entries(state)) {
    const row = table.insertRow()
    row.insertCell().textContent = name
    const cell = row.insertCell()
    cell.textContent = 'error' in entry ? entry.error : text(entry.value)
    if ('error' in entry) cell.className = 'refused'
  }
}

// The page may not resize its window: the shell refuses, and the page shows the refusal.
/**
 * @param {number} width
 * @param {number} height
 */
async function trySetSize(width, height) {
  try {
    await bridge.window.getCurrentWindow().setSize(new bridge.dpi.LogicalSize(width, height))
    $('resize-answer').textContent = 'resized'
    return { ok: true, value: null }
  } catch (error) {
    $('resize-answer').textContent = failureText(error)
    return { ok: false, value: failureText(error) }
  }
}

/**
 * @param {string} name
 * @param {unknown} payload
 */
function logEvent(name, payload) {
  events.push({ event: name, payload: JSON.parse(JSON.stringify(payload === undefined ? null : payload)) })
  const item = document.createElement('li')
  item.textContent = `${new Date().toLocaleTimeString()} ${name} ${text(payload)}`
  $('events').prepend(item)
}

async function listenToWindowEvents() {
  const win = bridge.window.getCurrentWindow()
  const { BridgeEvent } = bridge.event
  const names = [
    BridgeEvent.WINDOW_RESIZED,
    BridgeEvent.WINDOW_MOVED,
    BridgeEvent.WINDOW_FOCUS,
    BridgeEvent.WINDOW_BLUR,
    BridgeEvent.WINDOW_SCALE_FACTOR_CHANGED,
    BridgeEvent.WINDOW_THEME_CHANGED,
    BridgeEvent.WINDOW_DESTROYED
  ]
  await Promise.all(names.map((name) => win.listen(name, (e) => logEvent(e.event, e.payload))))
  await win.onDragDropEvent((e) => logEvent(`drag-${e.payload.type}`, e.payload))
  // Not prevented, so the window closes: this shell ends the program through quit_app.
  await win.onCloseRequested((e) => logEvent(e.event, null))
}

function quit() {
  return bridge.core.invoke('quit_app')
}

// ---- Automation for tests: one step at a time from /next, each outcome to /report.

/** @typedef {{action: string, width: number, height: number, mode: Bridge.DisplayMode}} Step */

/** @type {Record<string, (step: Step) => unknown>} */
const steps = {
  load: () => loadSettings(),
  save: (step) => saveSettings(step.width, step.height, step.mode),
  state: () => windowState(),
  setSize: (step) => trySetSize(step.width, step.height),
  events: () => events,
  quit: () => quit()
}

/** @param {unknown} what */
function report(what) {
  return fetch('/report', { method: 'POST', body: JSON.stringify(what) })
}

async function automate() {
  for (;;) {
    let answer = null
    try {
      answer = await fetch('/next')
    } catch (error) {
      answer = null
    }
    if (!answer || answer.status !== 200) {
      await new Promise((done) => setTimeout(done, 100))
      continue
    }
    /** @type {Step} */
    const step = await answer.json()
    let outcome
    try {
      const value = await steps[step.action](step)
      outcome = { ok: true, value: value === undefined ? null : value }
    } catch (error) {
      outcome = { ok: false, value: failureText(error) }
    }
    await report({ step, ...outcome })
  }
}

// ---- Start

async function start() {
  if (!bridge) {
    $('status').textContent = 'Not inside the Talvo shell: window.__BRIDGE__ is missing.'
    if (automation) await report({ event: 'loaded', bridge: false })
    return
  }
  $('display-form').addEventListener('submit', (e) => {
    e.preventDefault()
    const form = new FormData(/** @type {HTMLFormElement} */ (e.target))
    const [width, height] = String(form.get('size')).split('x').map(Number)
    saveSettings(width, height, /** @type {Bridge.DisplayMode} */ (form.get('mode'))).catch((error) => {
      $('save-answer').textContent = failureText(error)
    })
  })
  $('refresh').addEventListener('click', () => windowState())
  $('try-resize').addEventListener('click', () => trySetSize(800, 600))
  $('quit').addEventListener('click', () => quit())

  /** @type {string[]} */
  const problems = []
  await listenToWindowEvents().catch((error) => problems.push(failureText(error)))
  await loadSettings().catch((error) => problems.push(failureText(error)))
  await windowState()
  $('status').textContent = problems.length ? problems.join('; ') : 'Connected to the shell.'

  if (automation) {
    await report({
      event: 'loaded',
      bridge: typeof bridge === 'object',
      namespaces: Object.keys(bridge),
      problems
    })
    automate()
  }
}

start()
