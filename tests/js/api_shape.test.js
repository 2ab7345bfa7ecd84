'use strict'
// The shape of every object reachable from __BRIDGE__, compared with api_shape.snapshot.txt: each
// own property's key, kind, attributes, and for functions their length, name and whether they
// have a prototype. Pages may feature-test any of these, so a cheaper way of building the
// namespaces must leave them all as they were. The walk runs on the interface as built, before
// the freeze that would make every property read-only alike. TALVO_UPDATE_SNAPSHOT=1 rewrites
// the file.
const { test } = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const path = require('node:path')
const { globalApiScript } = require('./api_harness')
const { createPage, shellScripts } = require('./harness')

const SNAPSHOT = path.join(__dirname, 'api_shape.snapshot.txt')

function kindOf(value) {
  if (value === null) return 'null'
  if (typeof value !== 'function') return typeof value
  const text = Function.prototype.toString.call(value)
  return text.startsWith('class') ? 'class' : 'function'
}

function describeFunction(fn) {
  const name = JSON.stringify(fn.name)
  return `length=${fn.length} name=${name} prototype=${Object.hasOwn(fn, 'prototype')}`
}

function unfrozenBridge() {
  const frozen = globalApiScript()
  const unfrozen = frozen.replace("{ value: deepFreeze(api) }", "{ value: api }")
  assert.notEqual(unfrozen, frozen, 'the interface is no longer published as deepFreeze(api)')
  return createPage({ scripts: shellScripts({ globalScripts: [unfrozen] }) }).window.__BRIDGE__
}

function shape(bridge) {
  const lines = []
  const seen = new Set()
  const pending = [['__BRIDGE__', bridge]]
  while (pending.length > 0) {
    const [where, value] = pending.shift()
    if (value === null || (typeof value !== 'object' && typeof value !== 'function')) continue
    if (seen.has(value)) continue
    seen.add(value)
    lines.push(where)
    for (const key of Reflect.ownKeys(value)) {
      const d = Object.getOwnPropertyDescriptor(value, key)
      const flags = `${d.enumerable ? 'e' : '-'}${d.configurable ? 'c' : '-'}`
      const name = String(key)
      if ('value' in d) {
        const kind = kindOf(d.value)
        const fn = typeof d.value === 'function' ? ` ${describeFunction(d.value)}` : ''
        lines.push(`  ${name} ${kind} ${d.writable ? 'w' : '-'}${flags}${fn}`)
        pending.push([`${where}.${name}`, d.value])
      } else {
        const get = d.get ? ` get(${describeFunction(d.get)})` : ''
        const set = d.set ? ` set(${describeFunction(d.set)})` : ''
        lines.push(`  ${name} accessor ${flags}${get}${set}`)
      }
    }
  }
  return lines.join('\n') + '\n'
}

test('every object reachable from __BRIDGE__ keeps its properties exactly as they were', () => {
  const actual = shape(unfrozenBridge())
  if (process.env.TALVO_UPDATE_SNAPSHOT === '1') fs.writeFileSync(SNAPSHOT, actual)
  const expected = fs.readFileSync(SNAPSHOT, 'utf8')
  // Line by line, so that a failure shows the properties that changed.
  assert.deepEqual(actual.split('\n'), expected.split('\n'))
})
