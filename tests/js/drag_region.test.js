'use strict'
// The window service's drag-region script on a small fake DOM: which mousedowns drag the window,
// what the script then invokes, and that it cancels and stops those events.
const { test } = require('node:test')
const assert = require('node:assert/strict')
const { createPage, dump, DEFAULT_KEY } = require('./harness')

const ATTRIBUTE = 'data-bridge-drag-region'

// An element of the fake DOM: a tag, attributes and a parent (an element, a shadow root or the
// document).
function element(tagName, attributes = {}, parent = null) {
  return {
    nodeType: 1,
    tagName,
    parentNode: parent,
    getAttribute(name) {
      return Object.prototype.hasOwnProperty.call(attributes, name) ? attributes[name] : null
    }
  }
}

function shadowRoot(host) {
  return { nodeType: 11, host, parentNode: null }
}

function fakeDocument() {
  const listeners = []
  return {
    nodeType: 9,
    listeners,
    addEventListener(type, listener, options) {
      listeners.push({ type, listener, options })
    }
  }
}

// The shell's scripts with the drag-region script among them, by window label.
const assembled = new Map()
function scriptsFor(windowLabel) {
  if (!assembled.has(windowLabel)) {
    const base = dump()
    const options = {
      invoke_key: DEFAULT_KEY,
      service_scripts: [base.path_service_script, base.event_service_script, base.drag_region_script]
    }
    if (windowLabel !== undefined) options.window_label = windowLabel
    assembled.set(windowLabel, dump({ assemble: options }).assemble)
  }
  return assembled.get(windowLabel)
}

// The page with those scripts, on a fake document.
function dragPage({ windowLabel } = {}) {
  const scripts = scriptsFor(windowLabel)
  const document = fakeDocument()
  const page = createPage({
    scripts,
    before: (p) => {
      p.window.document = document
    }
  })
  page.document = document
  return page
}

// The composed path of an event on `target`: up through parents, out of shadow roots to their
// hosts, then the document and the window.
function pathOf(target, page) {
  const path = []
  for (let node = target; node; node = node.nodeType === 11 ? node.host : node.parentNode) {
    path.push(node)
  }
  path.push(page.document, page.window)
  return path
}

function mousedown(page, target, { button = 0, detail = 1 } = {}) {
  const event = {
    type: 'mousedown',
    target,
    button,
    detail,
    defaultPrevented: false,
    stopped: false,
    composedPath: () => pathOf(target, page),
    preventDefault() {
      this.defaultPrevented = true
    },
    stopImmediatePropagation() {
      this.stopped = true
    }
  }
  for (const { type, listener } of page.document.listeners) {
    if (type === 'mousedown') listener.call(page.document, event)
  }
  return event
}

function invokedCommands(page) {
  return page.fetches.map((request) => ({
    command: decodeURIComponent(request.url.replace('ipc://localhost/', '')),
    body: JSON.parse(request.body)
  }))
}

// Builds a tree from the outside in and gives its innermost element, the event's target.
function chain(...levels) {
  let parent = null
  for (const [tag, attributes] of levels) {
    parent = element(tag, attributes, parent)
  }
  return parent
}

// Each rule of the walk, decided at the first element that decides.
const ruleRows = [
  { name: 'marked target drags', target: () => chain(['DIV', { [ATTRIBUTE]: '' }]), drags: true },
  { name: 'marked "true" target drags', target: () => chain(['DIV', { [ATTRIBUTE]: 'true' }]), drags: true },
  {
    name: 'a child of a marked element does not drag',
    target: () => chain(['DIV', { [ATTRIBUTE]: '' }], ['SPAN', {}]),
    drags: false
  },
  {
    name: 'a child of an element marked "true" does not drag',
    target: () => chain(['DIV', { [ATTRIBUTE]: 'true' }], ['SPAN', {}]),
    drags: false
  },
  {
    name: 'a marked element above stops the walk even when one higher is deep',
    target: () => chain(['DIV', { [ATTRIBUTE]: 'deep' }], ['HEADER', { [ATTRIBUTE]: '' }], ['SPAN', {}]),
    drags: false
  },
  {
    name: 'anything inside a deep region drags',
    target: () => chain(['DIV', { [ATTRIBUTE]: 'deep' }], ['P', {}], ['SPAN', {}]),
    drags: true
  },
  {
    name: '"false" ends the walk inside a deep region',
    target: () => chain(['DIV', { [ATTRIBUTE]: 'deep' }], ['P', { [ATTRIBUTE]: 'false' }], ['SPAN', {}]),
    drags: false
  },
  { name: '"false" on the target itself', target: () => chain(['DIV', { [ATTRIBUTE]: 'false' }]), drags: false },
  {
    name: 'a clickable element without the attribute ends the walk',
    target: () => chain(['DIV', { [ATTRIBUTE]: 'deep' }], ['BUTTON', {}], ['SPAN', {}]),
    drags: false
  },
  {
    name: 'a clickable element with the attribute decides by its value',
    target: () => chain(['BUTTON', { [ATTRIBUTE]: '' }]),
    drags: true
  },
  {
    name: 'a clickable element marked deep',
    target: () => chain(['A', { [ATTRIBUTE]: 'deep' }], ['SPAN', {}]),
    drags: true
  },
  { name: 'the end of the path without a mark', target: () => chain(['BODY', {}], ['DIV', {}], ['SPAN', {}]), drags: false },
  {
    name: 'the walk leaves a shadow tree for its host',
    target: () => {
      const host = element('DIV', { [ATTRIBUTE]: 'deep' }, null)
      return element('SPAN', {}, shadowRoot(host))
    },
    drags: true
  },
  {
    name: 'an unknown value keeps the window where it is',
    target: () => chain(['DIV', { [ATTRIBUTE]: 'deep' }], ['P', { [ATTRIBUTE]: 'yes' }], ['SPAN', {}]),
    drags: false
  },
  { name: 'the value is compared exactly', target: () => chain(['DIV', { [ATTRIBUTE]: 'Deep' }], ['SPAN', {}]), drags: false }
]

test('the walk decides by the six rules', async () => {
  for (const row of ruleRows) {
    const page = dragPage()
    const event = mousedown(page, row.target(page))
    await page.settle()
    assert.equal(event.defaultPrevented, row.drags, row.name)
    assert.equal(event.stopped, row.drags, row.name)
    assert.deepEqual(
      invokedCommands(page),
      row.drags ? [{ command: 'plugin:window|start_dragging', body: { label: 'main' } }] : [],
      row.name
    )
  }
})

// An element of each kind inside a deep region: a clickable one ends the walk, the others let
// it go on to the region.
const clickableRows = [
  ...['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY'].map((tag) => ({
    name: `tag ${tag}`,
    tag,
    attributes: {},
    clickable: true
  })),
  { name: 'tag names of an XML document', tag: 'summary', attributes: {}, clickable: true },
  { name: 'contenteditable empty', tag: 'DIV', attributes: { contenteditable: '' }, clickable: true },
  { name: 'contenteditable true', tag: 'DIV', attributes: { contenteditable: 'true' }, clickable: true },
  { name: 'contenteditable plaintext-only', tag: 'DIV', attributes: { contenteditable: 'plaintext-only' }, clickable: true },
  { name: 'contenteditable false', tag: 'DIV', attributes: { contenteditable: 'false' }, clickable: false },
  { name: 'tabindex 0', tag: 'DIV', attributes: { tabindex: '0' }, clickable: true },
  { name: 'tabindex 3', tag: 'SPAN', attributes: { tabindex: '3' }, clickable: true },
  { name: 'tabindex -1', tag: 'DIV', attributes: { tabindex: '-1' }, clickable: false },
  ...['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option'].map((role) => ({
    name: `role ${role}`,
    tag: 'DIV',
    attributes: { role },
    clickable: true
  })),
  { name: 'role presentation', tag: 'DIV', attributes: { role: 'presentation' }, clickable: false },
  { name: 'role heading', tag: 'DIV', attributes: { role: 'heading' }, clickable: false },
  { name: 'a plain element', tag: 'IMG', attributes: {}, clickable: false },
  { name: 'a clickable-looking data attribute', tag: 'DIV', attributes: { 'data-role': 'button' }, clickable: false }
]

test('each clickable kind ends the walk and the others do not', async () => {
  for (const row of clickableRows) {
    for (const asTarget of [true, false]) {
      const page = dragPage()
      const region = element('DIV', { [ATTRIBUTE]: 'deep' })
      const candidate = element(row.tag, row.attributes, region)
      const target = asTarget ? candidate : element('SPAN', {}, candidate)
      const event = mousedown(page, target)
      await page.settle()
      const what = `${row.name} (${asTarget ? 'target' : 'ancestor'})`
      assert.equal(event.defaultPrevented, !row.clickable, what)
      assert.equal(page.fetches.length, row.clickable ? 0 : 1, what)
    }
  }
})

test('the click count and button choose the command', async () => {
  const rows = [
    { name: 'single click', button: 0, detail: 1, command: 'plugin:window|start_dragging' },
    { name: 'second click of a double click', button: 0, detail: 2, command: 'plugin:window|internal_toggle_maximize' },
    { name: 'third click', button: 0, detail: 3, command: null },
    { name: 'a mousedown without a click count', button: 0, detail: 0, command: null },
    { name: 'middle button', button: 1, detail: 1, command: null },
    { name: 'secondary button double click', button: 2, detail: 2, command: null }
  ]
  for (const row of rows) {
    const page = dragPage()
    const event = mousedown(page, chain(['DIV', { [ATTRIBUTE]: 'deep' }]), row)
    await page.settle()
    assert.equal(event.defaultPrevented, row.command !== null, row.name)
    assert.equal(event.stopped, row.command !== null, row.name)
    assert.deepEqual(
      invokedCommands(page),
      row.command ? [{ command: row.command, body: { label: 'main' } }] : [],
      row.name
    )
  }
})

test("the window's label comes from the page's metadata", async () => {
  const page = dragPage({ windowLabel: "other 'window'" })
  mousedown(page, chain(['DIV', { [ATTRIBUTE]: '' }]), { detail: 2 })
  await page.settle()
  assert.deepEqual(invokedCommands(page), [
    { command: 'plugin:window|internal_toggle_maximize', body: { label: "other 'window'" } }
  ])
})

test('the handler listens for mousedown on the document', () => {
  const page = dragPage()
  assert.deepEqual(
    page.document.listeners.map(({ type }) => type),
    ['mousedown']
  )
})

// The shell refuses start_dragging; the refusal must not reach the page as an unhandled rejection.
test('a refused call is caught', async () => {
  const unhandled = []
  const onUnhandled = (reason) => unhandled.push(reason)
  process.on('unhandledRejection', onUnhandled)
  try {
    const rows = [
      {
        name: 'refusal answer',
        respond: () =>
          new Response(JSON.stringify('Command plugin:window|start_dragging not allowed by ACL'), {
            headers: { 'Bridge-Response': 'error', 'Content-Type': 'application/json' }
          })
      },
      {
        name: 'plain-text failure',
        respond: () => new Response('failed to acquire webview reference', { status: 500, headers: { 'Content-Type': 'text/plain' } })
      }
    ]
    for (const row of rows) {
      const page = dragPage()
      page.respond = row.respond
      for (const detail of [1, 2, 1]) mousedown(page, chain(['DIV', { [ATTRIBUTE]: '' }]), { detail })
      await page.settle()
      assert.equal(page.fetches.length, 3, row.name)
      assert.deepEqual(page.errors, [], row.name)
      // Every call settled: no callbacks are left behind.
      assert.equal(page.internals().callbacks.size, 0, row.name)
    }
    await new Promise((resolve) => setImmediate(resolve))
  } finally {
    process.off('unhandledRejection', onUnhandled)
  }
  assert.deepEqual(unhandled, [])
})
