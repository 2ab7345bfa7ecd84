'use strict'
// Reads types/bridge.d.ts in the regular form that its header describes, and compares it with
// the live __BRIDGE__ object of a page: every declared name must exist with its declared kind,
// and every public name must be declared.
const fs = require('node:fs')
const path = require('node:path')

const declarationFile = path.resolve(__dirname, '..', '..', 'types', 'bridge.d.ts')

function braceBalance(text) {
  let balance = 0
  for (const c of text) {
    if (c === '{') balance++
    else if (c === '}') balance--
  }
  return balance
}

// Gives {namespaces: {name: {functions, consts: {name: value|{keys}}, classes: {name: {...}}}}}.
function parseDeclarations(text = fs.readFileSync(declarationFile, 'utf8')) {
  const namespaces = {}
  const stack = [{ type: 'root' }]
  let skipBalance = 0
  const lines = text.split('\n')
  lines.forEach((raw, index) => {
    const line = raw.trim()
    const where = `bridge.d.ts:${index + 1}: ${line}`
    if (skipBalance > 0) {
      skipBalance += braceBalance(line)
      return
    }
    if (line === '' || line.startsWith('//')) return
    const top = stack[stack.length - 1]
    let m
    if (line === '}' || line === '};') {
      if (stack.length === 1) throw new Error(`unbalanced ${where}`)
      stack.pop()
      return
    }
    switch (top.type) {
      case 'root':
        if (line === 'declare namespace Bridge {') stack.push({ type: 'bridge' })
        else if (/^(interface|declare (var|const)) /.test(line)) skipBalance = braceBalance(line)
        else throw new Error(`unexpected ${where}`)
        return
      case 'bridge':
        if ((m = /^namespace (\w+) \{$/.exec(line))) {
          const ns = { functions: new Set(), consts: {}, classes: {} }
          namespaces[m[1]] = ns
          stack.push({ type: 'namespace', ns })
        } else if (/^(interface|type) /.test(line) || line.startsWith('|')) {
          skipBalance = braceBalance(line)
        } else {
          throw new Error(`unexpected ${where}`)
        }
        return
      case 'namespace':
        if ((m = /^function (\w+)[<(]/.exec(line))) {
          top.ns.functions.add(m[1])
        } else if ((m = /^const (\w+): '([^']*)';$/.exec(line))) {
          top.ns.consts[m[1]] = { value: m[2] }
        } else if ((m = /^const (\w+): \{$/.exec(line))) {
          const entries = {}
          top.ns.consts[m[1]] = { entries }
          stack.push({ type: 'const', entries })
        } else if ((m = /^class (\w+)(?:<[^>]*>)?(?: extends ([\w.]+))? \{$/.exec(line))) {
          const cls = { base: m[2] ? m[2].split('.').pop() : null, statics: new Set(), methods: new Set(),
            accessors: new Set(), fields: new Set() }
          top.ns.classes[m[1]] = cls
          stack.push({ type: 'class', cls })
        } else {
          throw new Error(`unexpected ${where}`)
        }
        return
      case 'const':
        if ((m = /^readonly (\w+): '([^']*)';$/.exec(line))) top.entries[m[1]] = m[2]
        else throw new Error(`unexpected ${where}`)
        return
      case 'class':
        if (/^constructor\(/.test(line)) return
        if ((m = /^static (\w+)[<(]/.exec(line))) top.cls.statics.add(m[1])
        else if ((m = /^[gs]et (\w+)\(/.exec(line))) top.cls.accessors.add(m[1])
        else if ((m = /^readonly (\w+)\??:/.exec(line))) top.cls.fields.add(m[1])
        else if ((m = /^(\w+)[<(]/.exec(line))) top.cls.methods.add(m[1])
        else throw new Error(`unexpected ${where}`)
        return
    }
  })
  if (stack.length !== 1 || skipBalance !== 0) throw new Error('bridge.d.ts: unbalanced braces')
  return { namespaces }
}

const isClass = (value) =>
  typeof value === 'function' && /^class\b/.test(Function.prototype.toString.call(value))

// The declared members of a class and its declared ancestors.
function declaredMembers(classes, name) {
  const members = { statics: new Set(), methods: new Set(), accessors: new Set() }
  for (let cls = classes[name]; cls; cls = cls.base ? classes[cls.base] : null) {
    for (const kind of Object.keys(members)) for (const m of cls[kind]) members[kind].add(m)
  }
  return members
}

// Every mismatch between the declarations and the live object, as readable lines.
function compare(declarations, bridge) {
  const problems = []
  const allClasses = {}
  for (const ns of Object.values(declarations.namespaces)) Object.assign(allClasses, ns.classes)

  const same = (what, declared, actual) => {
    for (const name of declared) if (!actual.includes(name)) problems.push(`${what}: ${name} is declared but missing`)
    for (const name of actual) if (!declared.includes(name)) problems.push(`${what}: ${name} exists but is not declared`)
  }

  same('__BRIDGE__', Object.keys(declarations.namespaces), Object.keys(bridge))
  for (const [nsName, ns] of Object.entries(declarations.namespaces)) {
    const live = bridge[nsName]
    if (!live) continue
    same(nsName, [...ns.functions, ...Object.keys(ns.consts), ...Object.keys(ns.classes)], Object.keys(live))
    for (const name of ns.functions) {
      if (name in live && (typeof live[name] !== 'function' || isClass(live[name]))) {
        problems.push(`${nsName}.${name}: declared a function`)
      }
    }
    for (const [name, constant] of Object.entries(ns.consts)) {
      if (!(name in live)) continue
      if ('value' in constant) {
        if (live[name] !== constant.value) problems.push(`${nsName}.${name}: declared '${constant.value}', is ${live[name]}`)
      } else {
        const value = live[name]
        if (typeof value !== 'object' || value === null) {
          problems.push(`${nsName}.${name}: declared an object`)
          continue
        }
        same(`${nsName}.${name}`, Object.keys(constant.entries), Object.keys(value))
        for (const [key, text] of Object.entries(constant.entries)) {
          if (key in value && value[key] !== text) problems.push(`${nsName}.${name}.${key}: declared '${text}', is '${value[key]}'`)
        }
      }
    }
    for (const name of Object.keys(ns.classes)) {
      const cls = live[name]
      if (!(name in live)) continue
      if (!isClass(cls)) {
        problems.push(`${nsName}.${name}: declared a class`)
        continue
      }
      const declared = declaredMembers(allClasses, name)
      const what = `${nsName}.${name}`
      // Class functions, own and inherited.
      const statics = new Set()
      for (let c = cls; isClass(c); c = Object.getPrototypeOf(c)) {
        for (const key of Object.getOwnPropertyNames(c)) {
          if (!['length', 'name', 'prototype'].includes(key)) statics.add(key)
        }
      }
      same(`${what} (static)`, [...declared.statics], [...statics])
      for (const key of statics) {
        if (typeof cls[key] !== 'function') problems.push(`${what}.${key}: declared a static function`)
      }
      // Prototype members along the chain up to Object.prototype (of whichever realm).
      const methods = new Set()
      const accessors = new Set()
      for (let p = cls.prototype; p && Object.getPrototypeOf(p) !== null; p = Object.getPrototypeOf(p)) {
        for (const key of Object.getOwnPropertyNames(p)) {
          if (key === 'constructor' || methods.has(key) || accessors.has(key)) continue
          const descriptor = Object.getOwnPropertyDescriptor(p, key)
          if ('value' in descriptor) methods.add(key)
          else accessors.add(key)
        }
      }
      same(`${what} (method)`, [...declared.methods], [...methods])
      same(`${what} (accessor)`, [...declared.accessors], [...accessors])
      for (const key of methods) {
        if (typeof cls.prototype[key] !== 'function') problems.push(`${what}.${key}: declared a method`)
      }
    }
  }
  return problems
}

module.exports = { parseDeclarations, compare, declarationFile }
