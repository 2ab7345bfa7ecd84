'use strict'
// types/bridge.d.ts against the script: every declared name exists with its declared kind, and
// no public name is undeclared.
const { test } = require('node:test')
const assert = require('node:assert/strict')
const { apiPage } = require('./api_harness')
const { parseDeclarations, compare } = require('./declarations')

test('the declarations describe __BRIDGE__ exactly', () => {
  const declarations = parseDeclarations()
  assert.ok(Object.keys(declarations.namespaces).length >= 12)
  assert.deepEqual(compare(declarations, apiPage().bridge), [])
})

test('the comparison notices each kind of difference', () => {
  const declarations = parseDeclarations(`
declare namespace Bridge {
  interface Ignored {
    a: { b: number };
  }
  namespace core {
    function invoke(cmd: string): Promise<unknown>;
    function gone(): void;
    const NAME: 'value';
    const TABLE: {
      readonly A: 'a';
      readonly B: 'b';
    };
    class Base {
      static make(): Base;
      get rid(): number;
      close(): Promise<void>;
    }
    class Thing extends Base {
      run(): void;
      stop(): void;
    }
  }
}
`)
  class Base {
    static make() {}
    get rid() { return 1 }
    close() {}
    extra() {}
  }
  class Thing extends Base {
    run() {}
  }
  const live = {
    core: {
      invoke: class {},
      NAME: 'other',
      TABLE: { A: 'a', C: 'c' },
      Base,
      Thing,
      undeclared() {}
    },
    more: {}
  }
  assert.deepEqual(compare(declarations, live).sort(), [
    '__BRIDGE__: more exists but is not declared',
    "core.NAME: declared 'value', is other",
    'core.Base (method): extra exists but is not declared',
    'core.TABLE: B is declared but missing',
    'core.TABLE: C exists but is not declared',
    'core.Thing (method): extra exists but is not declared',
    'core.Thing (method): stop is declared but missing',
    'core.invoke: declared a function',
    'core: gone is declared but missing',
    'core: undeclared exists but is not declared'
  ].sort())
})

test('a line out of the regular form is an error, not silently skipped', () => {
  assert.throws(() => parseDeclarations('declare namespace Bridge {\n  namespace core {\n    let x: number;\n  }\n}\n'),
    /unexpected bridge.d.ts:3/)
})
