'use strict'
// A small fake window for the page scripts: a vm context with fake fetch, crypto, timers and
// script-message handler, into which the scripts are run as the web view would run them.
const { execFileSync } = require('node:child_process')
const fs = require('node:fs')
const path = require('node:path')
const vm = require('node:vm')

const repoRoot = path.resolve(__dirname, '..', '..')

// The tool that prints the shell's page scripts: set by CTest, else the newest build of it.
function dumpTool() {
  if (process.env.TALVO_PAGE_SCRIPTS_DUMP) return process.env.TALVO_PAGE_SCRIPTS_DUMP
  const candidates = fs
    .readdirSync(repoRoot)
    .filter((name) => name.startsWith('build'))
    .map((name) => path.join(repoRoot, name, 'tests', 'js', 'page_scripts_dump'))
    .filter((file) => fs.existsSync(file))
    .sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs)
  if (candidates.length === 0) {
    throw new Error('page_scripts_dump not found: build it or set TALVO_PAGE_SCRIPTS_DUMP')
  }
  return candidates[0]
}

// Runs the tool with one request (see page_scripts_dump.cpp) and returns its answer.
function dump(request = {}) {
  return JSON.parse(execFileSync(dumpTool(), { input: JSON.stringify(request) }).toString())
}

const DEFAULT_KEY = 'Invoke.Key-0123456789'

function scriptOptions({ invokeKey = DEFAULT_KEY, windowLabel, webviewLabel, globalScripts, admittedOrigins } = {}) {
  const base = dump()
  const options = {
    invoke_key: invokeKey,
    service_scripts: [base.path_service_script, base.event_service_script],
    global_scripts: globalScripts || []
  }
  if (windowLabel !== undefined) options.window_label = windowLabel
  if (webviewLabel !== undefined) options.webview_label = webviewLabel
  if (admittedOrigins !== undefined) options.admitted_origins = admittedOrigins
  return options
}

// The script the shell installs, with the services that this program registers first: one text,
// as the web view gets it.
function shellScripts(settings) {
  return [dump({ install: scriptOptions(settings) }).install]
}

// The same scripts one by one, in the order in which the installed script runs them.
function listedScripts(settings) {
  return dump({ assemble: scriptOptions(settings) }).assemble
}

function createPage({ scripts, randomValues = [], before } = {}) {
  const page = {
    warnings: [],
    errors: [],
    messages: [],
    fetches: [],
    respond: () => new Response('null', { headers: jsonOk }),
    now: 0,
    timers: []
  }
  const pendingRandom = [...randomValues]
  let nextRandom = 1000

  // The page's Headers is a class of its own: what a page script does to its prototype stays in
  // the page, as it does in the engine, whose own copies of a request's headers run no page code.
  // (Some Node versions' Headers constructor calls the public append, which a page may replace.)
  class PageHeaders extends Headers {}

  const context = vm.createContext({
    console: {
      log() {},
      info() {},
      warn: (...args) => page.warnings.push(args),
      error: (...args) => page.errors.push(args)
    },
    crypto: {
      getRandomValues(array) {
        for (let i = 0; i < array.length; i++) {
          array[i] = pendingRandom.length > 0 ? pendingRandom.shift() : nextRandom++
        }
        return array
      }
    },
    webkit: { messageHandlers: { ipc: { postMessage: (text) => page.messages.push(text) } } },
    Headers: PageHeaders,
    Response,
    fetch(url, init = {}) {
      const request = { url, method: init.method, headers: new Headers(init.headers), body: init.body }
      page.fetches.push(request)
      return new Promise((resolve, reject) => {
        try {
          resolve(page.respond(request))
        } catch (e) {
          reject(e)
        }
      })
    },
    setTimeout(fn, ms = 0) {
      page.timers.push({ at: page.now + ms, fn })
    }
  })
  context.window = context
  page.window = context
  page.run = (code) => vm.runInContext(code, context)

  // Advances the fake clock, running the timers that fall due, in time order.
  page.tick = (ms) => {
    const end = page.now + ms
    for (;;) {
      page.timers.sort((a, b) => a.at - b.at)
      const next = page.timers[0]
      if (!next || next.at > end) break
      page.timers.shift()
      page.now = next.at
      next.fn()
    }
    page.now = end
  }

  // Lets pending promise reactions and response-body reads finish.
  page.settle = async () => {
    for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve))
  }

  page.internals = () => context.__BRIDGE_INTERNALS__
  page.lastFetch = () => page.fetches[page.fetches.length - 1]
  page.records = () => page.messages.map((text) => JSON.parse(text))

  if (before) before(page)
  for (const script of scripts || shellScripts()) page.run(script)
  return page
}

const jsonOk = { 'Bridge-Response': 'ok', 'Content-Type': 'application/json' }

// Resolves to the outcome of a promise from the page, for comparing in tables.
function outcome(promise) {
  return promise.then(
    (value) => ({ resolved: value }),
    (error) => ({ rejected: error })
  )
}

// Copies a value out of the page's realm, so that deepStrictEqual compares structure only.
function plain(value) {
  return JSON.parse(JSON.stringify(value))
}

module.exports = { createPage, shellScripts, listedScripts, dump, outcome, plain, jsonOk, DEFAULT_KEY }
