'use strict'
// A page with every script the shell installs, the script interface __BRIDGE__ included, in
// front of a fake shell: each request to the ipc scheme is recorded as {cmd, args} and answered
// from a table, the way the shell's dispatcher answers it. The fake shell's event service runs
// the shell's own registration and delivery scripts in the page.
const { createPage, dump, outcome, plain, shellScripts } = require('./harness')

let cachedBase = null
function base() {
  if (!cachedBase) cachedBase = dump()
  return cachedBase
}

function globalApiScript() {
  return base().global_api_script
}

function refusal(cmd) {
  return `Command ${cmd} not allowed by ACL`
}

// An answer is a value, a function of (args, page) giving one, or {error} for a failure.
function reply(answer) {
  if (answer && typeof answer === 'object' && 'error' in answer) {
    return new Response(JSON.stringify(answer.error), {
      headers: { 'Bridge-Response': 'error', 'Content-Type': 'application/json' }
    })
  }
  if (answer instanceof Uint8Array) {
    return new Response(answer, {
      headers: { 'Bridge-Response': 'ok', 'Content-Type': 'application/octet-stream' }
    })
  }
  return new Response(JSON.stringify(answer === undefined ? null : answer), {
    headers: { 'Bridge-Response': 'ok', 'Content-Type': 'application/json' }
  })
}

function apiPage({ answers = {}, before } = {}) {
  if (!apiPage.scripts) apiPage.scripts = shellScripts({ globalScripts: [globalApiScript()] })
  const page = createPage({ scripts: apiPage.scripts, before })
  page.calls = []
  page.listeners = []
  let nextEventId = 1

  const eventService = {
    'plugin:event|listen': (args) => {
      const id = nextEventId++
      const [script] = dump({
        listener_registration_script: [[args.event, id, JSON.stringify(args.target), args.handler]]
      }).listener_registration_script
      page.run(script)
      page.listeners.push({ id, event: args.event, target: args.target })
      return id
    },
    'plugin:event|unlisten': (args) => {
      page.listeners = page.listeners.filter(
        (l) => !(l.event === args.event && l.id === args.eventId)
      )
      return null
    },
    'plugin:event|emit': () => null,
    'plugin:event|emit_to': () => null
  }
  page.answers = { ...eventService, ...answers }

  page.respond = (request) => {
    const cmd = decodeURIComponent(new URL(request.url).pathname.slice(1))
    const type = request.headers.get('Content-Type')
    const args =
      type === 'application/json' ? JSON.parse(request.body) : Array.from(new Uint8Array(request.body))
    page.calls.push({ cmd, args })
    if (!(cmd in page.answers)) return reply({ error: refusal(cmd) })
    let answer = page.answers[cmd]
    if (typeof answer === 'function') answer = answer(args, page)
    return reply(answer)
  }

  // Delivers an event as the shell does, to the listeners named by id.
  page.deliver = (event, payload, ids) => {
    const [script] = dump({
      event_delivery_script: [[event, JSON.stringify(payload === undefined ? null : payload), ids]]
    }).event_delivery_script
    page.run(script)
  }
  page.listenerIds = (event) => page.listeners.filter((l) => l.event === event).map((l) => l.id)

  page.bridge = page.window.__BRIDGE__
  // Runs fn(__BRIDGE__) and lets every request and reply finish; gives the call's outcome.
  page.call = async (fn) => {
    const result = outcome(Promise.resolve().then(() => fn(page.bridge)))
    await page.settle()
    return result
  }
  page.commands = () => page.calls.map((c) => c.cmd)
  return page
}

module.exports = { apiPage, globalApiScript, refusal, plain }
